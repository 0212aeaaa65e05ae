# R/fit-optimiser.R: Newton steps on the coefficients at large sizes.

test_that("fits at large sizes take Newton steps on the coefficients: the BFGS optimum or better, exact standard errors", {
  set.seed(11)
  x <- rbibinom_series(121, 1e5, 0.3, 0.5)
  month <- seq_along(x) %% 12
  season <- cbind(sin = sin(2 * pi * month / 12), cos = cos(2 * pi * month / 12))
  for (case in list(list("bar", NULL), list("inarch", NULL), list("bar", season))) {
    newton <- bibinom_fit(x, 1e5, model = case[[1]], xreg = case[[2]])
    # a parscale keeps BFGS
    p <- length(coef(newton))
    bfgs <- suppressWarnings(bibinom_fit(x, 1e5, model = case[[1]], xreg = case[[2]],
                                         control = list(parscale = rep(1, p), maxit = 2000)))
    se <- sqrt(diag(vcov(newton)))
    expect_true(newton$converged)
    expect_gte(newton$loglik, bfgs$loglik - 1e-8)
    expect_lt(max(abs(coef(newton) - coef(bfgs)) / se), 0.01)
    # the information on the coefficient scale by second differences of the
    # likelihood, with steps of a tenth of a standard error
    objective <- marlinstat:::fit_objective(newton$model, newton$data, TRUE)
    value <- function(cf) objective$value(newton$model$theta_of(cf))
    cf <- coef(newton)
    h <- matrix(0, p, p)
    for (i in seq_len(p)) for (k in seq_len(p)) {
      ei <- replace(numeric(p), i, se[i] / 10)
      ek <- replace(numeric(p), k, se[k] / 10)
      h[i, k] <- (value(cf + ei + ek) - value(cf + ei - ek) - value(cf - ei + ek) + value(cf - ei - ek)) /
        (4 * se[i] * se[k] / 100)
    }
    expect_equal(unname(sqrt(diag(solve(h)))), unname(se), tolerance = 1e-3)
  }
})

test_that("Newton steps leave a direction the data do not determine alone, and say so", {
  # two coefficients the data see only through their sum (correlation
  # 1 - 2e-12), on scales 1e5 apart, and a third apart from them
  unit <- c(1e5, 1, 3)
  correlation <- diag(3)
  correlation[1, 2] <- correlation[2, 1] <- 1 - 2e-12
  hessian <- correlation * outer(unit, unit)
  gradient <- c(1, 1, 1)
  step <- marlinstat:::newton_step(hessian, gradient)
  # along the sum the full step, in the coefficients' own units
  expect_equal(as.vector(step), c(-(1e-5 + 1) / 2 * c(1e-5, 1) / 2, -1 / 9), tolerance = 1e-6)
  expect_equal(attr(step, "flat")$condition, 1e12, tolerance = 1e-3)
  expect_equal(abs(attr(step, "flat")$direction), c(1e-5, 1, 0), tolerance = 1e-6)
  expect_null(attr(marlinstat:::newton_step(diag(c(3, 2, 1)), gradient), "flat"))
  # curvatures that differ by their units alone are no flat direction
  units <- marlinstat:::newton_step(diag(c(1e10, 1, 1e-4)), gradient)
  expect_null(attr(units, "flat"))
  expect_equal(as.vector(units), -1 / c(1e10, 1, 1e-4))
})
