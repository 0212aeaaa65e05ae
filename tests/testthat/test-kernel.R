# src/kernel.cpp: the sizes the tables can take, values outside the model's
# range, and accuracy where the literal evaluation overflows or underflows.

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

test_that("parameters outside the model's range flow through the arithmetic", {
  # the sum is written out by hand for ntrials = 1
  p <- -0.4; a <- 2.5
  expected <- c((1 - p + a), p, (1 - p), (p + a)) / (1 + a)
  expect_equal(routine(1L, c(0L, 0L, 1L, 1L), c(0L, 1L, 0L, 1L), p, a), expected)
  expect_identical(routine(3L, 1L, 1L, 0.5, -1), -Inf)  # -0.375 * (1 + assoc)^-3
  expect_identical(routine(3L, 1L, 1L, NaN, 0.1), NaN)
})

model_pairs <- function(ntrials, prob, assoc, pairs, seed) {
  set.seed(seed)
  y1 <- rbinom(pairs, ntrials, prob)
  y2 <- rbinom(pairs, y1, (prob + assoc) / (1 + assoc)) + rbinom(pairs, ntrials - y1, prob / (1 + assoc))
  list(y1 = y1, y2 = y2)
}

test_that("values match a 256-bit evaluation to the last few bits", {
  skip_if_not_installed("Rmpfr")
  for (case in list(c(2000, 0.3, 0.5), c(1e4, 0.5, 20), c(1e4, 0.9, -0.09), c(1e6, 0.02, 0.9))) {
    ntrials <- as.integer(case[1])
    p <- model_pairs(ntrials, case[2], case[3], 3, seed = 11)
    # and far into both tails, down to values below 1e-290
    spread <- round(c(8, -8, 60, -60) * sqrt(ntrials * case[2] * (1 - case[2]) + 1))
    y1 <- c(p$y1, rep(p$y1[1], 4))
    y2 <- pmin(pmax(c(p$y2, p$y2[1] + spread), 0L), ntrials)
    got <- routine(ntrials, y1, y2, case[2], case[3])
    exact <- exact_density(ntrials, y1, y2, case[2], case[3])
    tiny <- exact < 1e-290
    expect_true(all(abs(got[tiny] - exact[tiny]) < 1e-300), info = toString(case))
    tolerance <- if (ntrials > 1e4) 1e-12 else 1e-13
    expect_lt(max(abs(got[!tiny] / exact[!tiny] - 1)), tolerance)
  }
})

test_that("a scale factor that underflows does not turn tail values into zeros", {
  skip_if_not_installed("Rmpfr")
  # (1 + assoc)^-ntrials is below the doubles' range while the sums are not
  for (case in list(c(1000, 0.12, 1.3), c(600, 0.4, 3), c(3000, 0.05, 0.3))) {
    ntrials <- as.integer(case[1])
    y1 <- as.integer(round(c(0.12, 0.5, 0.9, 0.1) * ntrials))
    y2 <- c(0L, 3L, ntrials, ntrials %/% 2L)
    got <- routine(ntrials, y1, y2, case[2], case[3])
    exact <- exact_density(ntrials, y1, y2, case[2], case[3])
    normal <- exact > 1e-300
    expect_true(any(normal))
    expect_lt(max(abs(got[normal] / exact[normal] - 1)), 1e-13)
    expect_true(all(abs(got[!normal] - exact[!normal]) < 1e-300), info = toString(case))
  }
  expect_equal(routine(1000L, 120L, 0L, 0.12, 1.3), 2.830082e-71, tolerance = 1e-6)
})

test_that("a whole row, which shares its binomial probabilities, matches 256-bit values", {
  skip_if_not_installed("Rmpfr")
  for (case in list(c(1e5, 5e4, 0.05, 0.05), c(2e4, 100, 0.6, -0.35))) {
    size <- as.integer(case[1])
    x <- as.integer(case[2])
    row <- routine(size, rep(x, size + 1), 0:size, case[3], case[4])
    expect_equal(sum(row), 1, tolerance = 1e-13)
    # the same values one at a time, and against the exact sum far into the tails
    normal <- which(row > 1e-300)
    pick <- normal[unique(round(seq(1, length(normal), length.out = 7)))]
    expect_equal(row[pick], vapply(pick, function(k) routine(size, x, k - 1L, case[3], case[4]), 0),
                 tolerance = 2e-15)
    exact <- exact_density(size, rep(x, length(pick)), pick - 1L, case[3], case[4])
    expect_lt(max(abs(row[pick] / exact - 1)), 1e-14)
  }
})
