test_that("the bootstrap dispersion test is seeded, exact in its p-value's form, and leaves the random numbers alone", {
  set.seed(5)
  x <- rbibinom_series(80, 12, 0.4, 0.8)
  x[c(7, 40:41)] <- NA
  before <- .Random.seed
  one <- dispersion_test(x, 12, "greater", method = "bootstrap", B = 49, seed = 2)
  expect_identical(.Random.seed, before)
  expect_identical(one, dispersion_test(x, 12, "greater", method = "bootstrap", B = 49, seed = 2))
  # (1 + k) / (1 + B) for some k in 0..B
  expect_true(any(abs(one$p.value * 50 - 1:50) < 1e-9))
  expect_identical(one$statistic, dispersion_test(x, 12, "greater")$statistic)
  expect_error(dispersion_test(x, 12, method = "bootstrap", B = 0), "'B' must be")
})
