# R/dist-routine.R: the raw interface to the routine.

test_that("dbibinom_g() is the routine, with its arguments passed as they are", {
  expect_identical(dbibinom_g(5L, rep(2L, 6), 0:5, 0.3, 0.5), routine(5L, rep(2L, 6), 0:5, 0.3, 0.5))
  expect_equal(sum(dbibinom_g(5L, rep(2L, 6), 0:5, 0.3, 0.5)), 1, tolerance = 1e-15)
  # no recycling: a shorter y2 warns for each missing second count
  expect_warning(got <- dbibinom_g(5L, 1:2, 1L, 0.3, 0.5), "subscript out of bounds")
  expect_identical(got[2], 0)
  # no validation: parameters outside the model's range flow through
  expect_equal(dbibinom_g(1L, c(0L, 1L), c(1L, 1L), -0.4, 2.5), c(-0.4, 2.1) / 3.5)
  expect_s3_class(condition_of(dbibinom_g(5L, 1L, "a", 0.3, 0.5)), "Rcpp::not_compatible")
})

test_that("a missing number of trials is a clear error, not the routine's", {
  for (ntrials in list(NA, NA_integer_, NA_real_))
    expect_error(dbibinom_g(ntrials, 1L, 1L, 0.3, 0.5), "'ntrials' must be a whole number of trials, not NA")
})

test_that("dbibinom_g() names the numbers of trials its tables take, keeping the routine's error class", {
  for (ntrials in list(-2L, -7, .Machine$integer.max)) {
    cond <- tryCatch(dbibinom_g(ntrials, 2L, 1L, 0.3, 0.5), error = function(e) e)
    expect_s3_class(cond, "std::length_error")
    expect_match(conditionMessage(cond), "outside the routine's tables: it takes -1 to 2^30 - 2 trials", fixed = TRUE)
  }
})
