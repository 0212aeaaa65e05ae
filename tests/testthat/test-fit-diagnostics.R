# R/fit-diagnostics.R: fitted values, residuals and the PIT of a fit.

test_that("deviance residuals are binomial glm's where the law is binomial, and sum to twice the gap in log P", {
  set.seed(12)
  x <- rbibinom_series(120, 12, 0.35, 0.5)
  x[40] <- NA
  # the INARCH law is binomial(size, p_t): glm's binomial deviance residual
  fit <- bibinom_fit(x, 12, model = "inarch")
  r <- residuals(fit, type = "deviance")
  mu <- fitted(fit) / 12
  # (the count after the gap has a mixture of binomials: left out)
  on <- !is.na(r) & !is.na(mu) & seq_along(x) != 41
  expect_equal(r[on], sign(x[on] / 12 - mu[on]) *
                 sqrt(binomial()$dev.resids(x[on] / 12, mu[on], rep(12, sum(on)))), tolerance = 1e-8)
  expect_identical(is.na(r), is.na(residuals(fit)))
  # the plain model: twice the saturated binomial log P less the fit's,
  # summed over the transitions, is at least -2 logLik's gap to it
  plain <- bibinom_fit(x, 12)
  d <- residuals(plain, type = "deviance")
  y <- x[!is.na(d)]
  saturated <- sum(dbinom(y, 12, y / 12, log = TRUE))
  expect_gte(sum(d^2, na.rm = TRUE) + 1e-8, 2 * (saturated - as.numeric(logLik(plain))))
  expect_identical(sign(d[!is.na(d) & d != 0]), sign(residuals(plain, "response")[!is.na(d) & d != 0]))
})
