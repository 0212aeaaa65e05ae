# Covariates as glm() takes them: formulas, factors, missing values, scale,
# aliasing and separation.

test_that("a formula fit is the matrix fit of its model matrix, and forecasts from new data", {
  set.seed(21)
  x <- rbibinom_series(180, 15, 0.3, 0.5)
  d <- data.frame(count = x, season = factor(seq_along(x) %% 4), t = seq_along(x))
  by_formula <- bibinom_fit(count ~ season + poly(t, 2), d, 15)
  z <- model.matrix(~ season + poly(t, 2), d)[, -1]
  by_matrix <- bibinom_fit(x, 15, xreg = z)
  expect_equal(unname(coef(by_formula)), unname(coef(by_matrix)), tolerance = 1e-10)
  new <- data.frame(season = factor(c(1, 2), levels = 0:3), t = 181:182)
  future <- cbind(model.matrix(~ season, new)[, -1, drop = FALSE], predict(poly(d$t, 2), 181:182))
  colnames(future) <- colnames(z)
  expected <- predict(by_matrix, 2, newxreg = future)$mean
  expect_equal(predict(by_formula, newdata = new)$mean, expected, tolerance = 1e-10)
  expect_identical(coef(bibinom_fit(count ~ 1, d, 15)), coef(bibinom_fit(x, 15)))
  expect_error(predict(by_matrix, newdata = new), "'newdata' is for fits by a formula")
})

test_that("fits do not depend on a covariate's scale; constant and collinear columns are aliased", {
  set.seed(22)
  x <- rbibinom_series(200, 20, 0.3, 0.5)
  t <- seq_along(x) / 200
  unit <- bibinom_fit(x, 20, xreg = cbind(t = t))
  scaled <- bibinom_fit(x, 20, xreg = cbind(t = t * 1e6))
  expect_true(scaled$converged)
  expect_equal(coef(scaled) * c(1, 1e6, 1), coef(unit), tolerance = 1e-7)
  expect_equal(sqrt(diag(vcov(scaled))) * c(1, 1e6, 1), sqrt(diag(vcov(unit))), tolerance = 1e-5)
  aliased <- bibinom_fit(x, 20, xreg = cbind(t = t, one = 1, twice = 2 * t))
  expect_identical(names(coef(aliased)), c("(Intercept)", "t", "one", "twice", "assoc"))
  expect_true(all(is.na(coef(aliased)[c("one", "twice")])))
  expect_equal(coef(aliased)[c("(Intercept)", "t", "assoc")], coef(unit), tolerance = 1e-8)
  expect_identical(attr(logLik(aliased), "df"), 3L)
  expect_error(bibinom_fit(x, 20, xreg = cbind(one = rep(1, 200))), "every column of 'xreg' is constant")
})

test_that("separation warns as glm does; a missing covariate makes its step missing", {
  x <- c(rep(0, 100), rep(20, 100))
  expect_warning(bibinom_fit(x, 20, xreg = cbind(s = rep(0:1, each = 100))), "numerically 0 or 1")
  set.seed(23)
  y <- rbibinom_series(120, 10, 0.4, 0.6)
  z <- data.frame(u = rnorm(120), g = factor(rep(c("a", "b"), 60)))
  z$u[c(30, 31, 90)] <- NA
  fit <- bibinom_fit(y, 10, xreg = z)
  expect_identical(names(coef(fit)), c("(Intercept)", "u", "gb", "assoc"))
  # the transitions into and across the missing steps are left out
  expect_identical(nobs(fit), 119L - 5L)
  expect_identical(is.na(fitted(fit))[c(30:32, 90:91)], rep(TRUE, 5))
})
