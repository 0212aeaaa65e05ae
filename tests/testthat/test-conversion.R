test_that("malformed arguments give Rcpp's conversion errors", {
  cases <- list(
    list(args = list(1:2, 1L, 1L, 0.5, 0.5), message = "Expecting a single value: [extent=2]."),
    list(args = list(integer(0), 1L, 1L, 0.5, 0.5), message = "Expecting a single value: [extent=0]."),
    list(args = list(5L, 1L, 1L, c(0.1, 0.2, 0.3), 0.5), message = "Expecting a single value: [extent=3]."),
    list(args = list(5L, 1L, "a", 0.5, 0.5),
         message = "Not compatible with requested type: [type=character; target=integer]."),
    list(args = list(5L, list(1), 1L, 0.5, 0.5),
         message = "Not compatible with requested type: [type=list; target=integer]."),
    list(args = list(5L, 1L, 1L, 0.5, "x"),
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(args = list("5", 1L, 1L, 0.5, 0.5),
         message = "Not compatible with requested type: [type=character; target=integer]."),
    list(args = list(5L, 1L, NULL, 0.5, 0.5),
         message = "Not compatible with requested type: [type=NULL; target=integer].")
  )
  for (case in cases) {
    cond <- condition_of(do.call(routine, case$args))
    expect_s3_class(cond, "error")
    expect_identical(class(cond), c("Rcpp::not_compatible", "C++Error", "error", "condition"))
    expect_identical(conditionMessage(cond), case$message)
  }
})

test_that("arguments are converted last to first", {
  # Every argument malformed: the error names assoc; then prob; then y2; ...
  bad <- list(1:2, list(), "y2", 1:3, 1:4)
  expected <- c("[extent=2]", "[type=list; target=integer]",
                "[type=character; target=integer]", "[extent=3]", "[extent=4]")
  args <- bad
  for (k in 5:1) {
    expect_match(conditionMessage(condition_of(do.call(routine, args))), expected[k], fixed = TRUE)
    args[[k]] <- list(5L, 1L, 1L, 0.5, 0.5)[[k]]
  }
})

test_that("R's coercions apply to the arguments", {
  expect_identical(routine(3L, 1L, 0L, 0L, 0), routine(3L, 1L, 0L, 0, 0))
  expect_identical(routine(3L, 1L, 3L, TRUE, 0), 1)
  # doubles are truncated toward zero, attributes are ignored
  expect_identical(routine(5.9, c(a = 2.9), matrix(1.2), 0.3, 0.5), routine(5L, 2L, 1L, 0.3, 0.5))
  expect_identical(routine(5L, as.raw(2), 1+0i, 0.3, 0.5), routine(5L, 2L, 1L, 0.3, 0.5))
  expect_identical(routine(5L, factor("b", levels = c("a", "b")), 1L, 0.3, 0.5),
                   routine(5L, 2L, 1L, 0.3, 0.5))
})

test_that("an empty y1 returns numeric(0) whatever else holds", {
  expect_identical(routine(5L, integer(0), 1:3, 0.5, 0.5), numeric(0))
  expect_identical(routine(-5L, integer(0), integer(0), NaN, Inf), numeric(0))
  expect_identical(routine(NA_integer_, logical(0), TRUE, 0.5, 0.5), numeric(0))
})

test_that("a missing ntrials reaches the kernel as the smallest int", {
  cond <- condition_of(routine(NA, 1L, 1L, 0.5, 0.5))
  expect_identical(class(cond)[1], "std::length_error")
  expect_identical(routine(NA, integer(0), 1L, 0.5, 0.5), numeric(0))
})
