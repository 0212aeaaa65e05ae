# R/fit-accessors.R: the methods of a fit, with the conventions of stats.

test_that("the methods follow the conventions of stats", {
  set.seed(7)
  x <- rbibinom_series(250, 20, 0.4, 1.2)
  fit <- bibinom_fit(x, 20)
  cf <- coef(fit)
  expect_named(cf, c("prob", "assoc"))
  expect_identical(dimnames(vcov(fit)), list(c("prob", "assoc"), c("prob", "assoc")))
  ll <- logLik(fit)
  expect_identical(attr(ll, "df"), 2L)
  expect_identical(attr(ll, "nobs"), 249L)
  expect_equal(AIC(fit), -2 * ll[1] + 4)
  expect_equal(BIC(fit), -2 * ll[1] + 2 * log(249))
  se <- sqrt(diag(vcov(fit)))
  expect_equal(unname(confint(fit)), unname(cbind(cf - qnorm(0.975) * se, cf + qnorm(0.975) * se)))
  a <- (cf[[1]] + cf[[2]]) / (1 + cf[[2]]); b <- cf[[1]] / (1 + cf[[2]])
  mean_t <- x[-250] * a + (20 - x[-250]) * b
  # one value per observation, as arima and glm give them
  expect_equal(fitted(fit), c(NA, mean_t))
  expect_equal(residuals(fit, "response"), c(NA, x[-1] - mean_t))
  expect_equal(residuals(fit), c(NA, (x[-1] - mean_t) / sqrt(x[-250] * a * (1 - a) + (20 - x[-250]) * b * (1 - b))))
  s <- summary(fit)
  expect_identical(colnames(s$coefficients), c("Estimate", "Std. Error", "z value", "Pr(>|z|)"))
  expect_equal(s$rho[[1]], cf[[2]] / (1 + cf[[2]]))
  expect_output(print(s), "Lag-one autocorrelation")
  expect_output(print(fit), "Binomial AR\\(1\\) fit")

  sims <- simulate(fit, nsim = 3, seed = 9)
  expect_identical(dim(sims), c(250L, 3L))
  expect_identical(simulate(fit, nsim = 3, seed = 9), sims)
  expect_true(all(as.matrix(sims) >= 0 & as.matrix(sims) <= 20))
})

test_that("95% Wald intervals cover the truth about 95% of the time", {
  set.seed(2026)
  truth <- c(prob = 0.3, assoc = 0.5)
  covered <- replicate(60, {
    fit <- bibinom_fit(rbibinom_series(300, 15, truth[["prob"]], truth[["assoc"]]), 15)
    ci <- confint(fit)
    ci[, 1] <= truth & truth <= ci[, 2]
  })
  rate <- rowMeans(covered)
  expect_true(all(rate >= 0.85 & rate <= 1), info = toString(rate))
})
