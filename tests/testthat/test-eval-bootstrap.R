# R/eval-bootstrap.R: tests on a fit whose null law comes from refits of
# series drawn from the fit.

test_that("the bootstrap p-value is that of refits of series drawn from the fit, the same on any backend", {
  set.seed(64)
  x <- rbibinom_series(80, 8, 0.4, 0.6)
  x[c(30, 31, 77)] <- NA
  z <- cbind(trend = seq(-1, 1, length.out = 80))
  # each fit refitted as it was made: its model, covariates, fixed coefficients
  cases <- list(list(), list(model = "inarch", xreg = z), list(fixed = c(assoc = 0.6)))
  for (case in cases) {
    fit <- suppressWarnings(do.call(bibinom_fit, c(list(x, 8), case)))
    for (type in c("pit", "scores")) {
      before <- .Random.seed
      test <- calibration_test(fit, type = type, method = "bootstrap", B = 5, seed = 3)
      expect_identical(.Random.seed, before)
      draws <- simulate(fit, nsim = 5, seed = 3)
      null <- sapply(draws, function(s) {
        s[is.na(x)] <- NA
        refit <- suppressWarnings(do.call(bibinom_fit, c(list(s, 8), case)))
        calibration_test(refit, type = type)$statistic
      })
      observed <- calibration_test(fit, type = type)$statistic
      beyond <- if (type == "pit") null >= observed else abs(null) >= abs(observed)
      expect_equal(test$p.value, (1 + sum(beyond)) / 6, info = paste(type, names(case)))
      expect_identical(test$statistic, observed)
    }
  }
  skip_if_not_installed("future.apply")
  future::plan(future::multisession, workers = 2)
  on.exit(future::plan(future::sequential))
  expect_identical(calibration_test(fit, method = "bootstrap", B = 5, seed = 3)$p.value,
                   calibration_test(fit, method = "bootstrap", B = 5, seed = 3)$p.value)
  parallel <- calibration_test(fit, type = "scores", method = "bootstrap", B = 5, seed = 3)
  future::plan(future::sequential)
  expect_identical(parallel, calibration_test(fit, type = "scores", method = "bootstrap", B = 5, seed = 3))
})

test_that("the bootstrap rejects a fit whose model is wrong, and its arguments are checked", {
  set.seed(65)
  x <- rbibinom_model(300, 10, c(prob = 0.3, assoc = 0.5, dispersion = 0.3), "betabinomial")
  fit <- bibinom_fit(x, 10)
  # no refit's statistic reaches the data's: the smallest p-value, 1 / (1 + B)
  expect_equal(calibration_test(fit, method = "bootstrap", B = 19, seed = 1)$p.value, 1 / 20)
  expect_error(calibration_test(fit, method = "bootstrap", B = 0), "'B' must be")
  expect_error(calibration_test(fit, method = "bootstrap", seed = "a"), "'seed'")
  expect_error(calibration_test(fit, method = "jackknife"), "'arg' should be one of")
})
