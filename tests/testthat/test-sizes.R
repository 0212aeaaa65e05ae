length_error <- c("std::length_error", "C++Error", "error", "condition")

test_that("impossible table sizes raise the length error", {
  for (ntrials in c(-2L, -5L, -.Machine$integer.max, .Machine$integer.max, 2^30 - 1, 2^30, 2^31 - 2)) {
    cond <- condition_of(routine(ntrials, 1L, 1L, 0.5, 0.5))
    expect_identical(class(cond), length_error, info = ntrials)
    expect_identical(conditionMessage(cond), "cannot create std::vector larger than max_size()")
  }
})

test_that("ntrials of -1 and 0 give the degenerate values", {
  expect_identical(routine(-1L, 0:2, 0:2, 0.3, 0.5), c(0, 0, 0))
  expect_identical(routine(-1L, 0L, 0L, 0.3, Inf), NaN)
  # pair (0, 0) is exactly 1 for any parameters; others 0 * (1 + assoc)^0
  expect_identical(routine(0L, c(0L, 0L, 1L, -1L), c(0L, 1L, 0L, 0L), -7, 123), c(1, 0, 0, 0))
  expect_identical(routine(0L, 0L, 0L, NaN, NaN), 1)
})

test_that("counts outside 0..ntrials give 0 times the scaling factor", {
  big <- .Machine$integer.max
  y1 <- c(-1L, 6L, big, NA, 2L, 2L)
  y2 <- c(1L, 1L, big, 2L, -3L, NA)
  expect_identical(routine(5L, y1, y2, 0.3, 0.5), rep(0, 6))
  expect_identical(routine(5L, y1, y2, 0.3, -1), rep(NaN, 6))
  expect_identical(routine(5L, y1, y2, 0.3, NaN), rep(NaN, 6))
})
