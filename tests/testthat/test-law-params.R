# R/law-params.R: the validation of the law's parameters: the largest size, and
# association on its bound by rounding.

test_that("sizes the routine cannot take are NA with one warning, in all four functions", {
  largest <- 2^30 - 2
  limit <- "sizes above 1073741822, the largest supported, give NA"
  calls <- list(
    function(s) dbibinom(0, 0, s, 0.3, 0.5),
    function(s) dbibinom(0, 0, s, c(0.3, 0.3), 0.5),
    function(s) pbibinom(0, 0, s, 0.3, 0.5),
    function(s) qbibinom(0.5, 0, s, 0.3, 0.5),
    function(s) { set.seed(1); rbibinom(2, 0, s, 0.3, 0.5) })
  for (call in calls) {
    for (big in c(largest + 1, 2^31, 1e15)) {
      got <- with_warnings(call(c(5, big)))
      expect_identical(got$warnings, limit)
      expect_true(is.na(got$value[2]) && !is.nan(got$value[2]))
      # the valid element keeps its value
      expect_identical(got$value[1], call(5)[1])
    }
  }
  expect_true(is.finite(dbibinom(3e8, 3e8, largest, 0.3, 0.5, log = TRUE)))
})

test_that("parameters on the boundary by rounding are valid, without spurious warnings", {
  expect_equal(dbibinom(0:5, 2, 5, 0.8, -0.2), c(0, 0, 0, dbinom(0:2, 2, 0.75)))
  expect_equal(pbibinom(4, 2, 5, 0.8, -0.2), 0.4375)
  expect_no_warning(value <- dbibinom(996, 999, 1000, 0.5, -0.5 + 1e-13, log = TRUE))
  expect_true(is.finite(value))
  expect_warning(dbibinom(1, 2, 5, 0.8, -0.21), "NaNs produced")
})
