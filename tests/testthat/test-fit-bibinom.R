# R/fit-bibinom.R: fits of the binomial AR(1) model, their convergence, boundary
# flags and standard errors, and covariates as glm() takes them (formulas,
# factors, missing values, scale, aliasing and separation).

# Sunspots: for each year 1749-2013, the number of months (out of 12) whose
# mean sunspot number is above the median of the whole record.
sunspot_counts <- function() {
  s <- datasets::sunspot.month
  year <- floor(stats::time(s))
  counts <- tapply(as.vector(s) > stats::median(s), year, sum)
  stats::ts(as.vector(counts[names(counts) <= "2013"]), start = 1749)
}

test_that("estimates equal a direct maximisation of an independent likelihood", {
  set.seed(11)
  x <- rbibinom_series(400, 10, 0.35, 0.8)
  fit <- bibinom_fit(x, 10)
  nll <- function(theta) {
    a <- plogis(theta[1]); b <- plogis(theta[2])
    -sum(log(reference_density(10, x[-400], x[-1], b / (1 - a + b), (a - b) / (1 - a + b))))
  }
  direct <- optim(c(0, 0), nll, method = "BFGS", control = list(reltol = 1e-14))
  a <- plogis(direct$par[1]); b <- plogis(direct$par[2])
  expect_equal(unname(coef(fit)), c(b / (1 - a + b), (a - b) / (1 - a + b)), tolerance = 1e-5)
  expect_equal(fit$loglik, -direct$value, tolerance = 1e-8)
  expect_true(fit$converged)
  # the stationary start adds dbinom of the first count
  full <- bibinom_fit(x, 10, conditional = FALSE)
  expect_equal(logLik(full)[1], sum(dbibinom(x[-1], x[-400], 10, coef(full)[1], coef(full)[2], log = TRUE)) +
                 dbinom(x[1], 10, coef(full)[1], log = TRUE), tolerance = 1e-10)
})

test_that("a real series: yearly months of high sunspot activity", {
  counts <- sunspot_counts()
  fit <- bibinom_fit(counts, 12)
  expect_true(fit$converged)
  cf <- coef(fit)
  # strongly persistent (the sample lag-one autocorrelation is 0.77)
  expect_gt(cf[[2]] / (1 + cf[[2]]), 0.5)
  expect_equal(cf[[1]], mean(counts) / 12, tolerance = 0.05)
  pit <- marlinstat:::pit_histogram(fit)
  expect_equal(sum(pit$density * diff(pit$breaks)), 1)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fit))
})

test_that("a fit that stops early says so", {
  set.seed(3)
  x <- rbibinom_series(100, 10, 0.3, 0.5)
  expect_warning(fit <- bibinom_fit(x, 10, start = c(0.9, 5), control = list(maxit = 1)), "did not converge")
  expect_false(fit$converged)
  expect_output(print(fit), "did not converge")
})

test_that("degenerate data and estimates on the boundary are flagged, without Wald standard errors", {
  constant <- bibinom_fit(rep(5, 50), 10)
  expect_true(all(constant$boundary))
  expect_true(all(is.na(vcov(constant))))
  expect_output(print(constant), "every count is the same")
  # prob 0.05, rho 0.05: the estimate runs to assoc = -prob
  set.seed(26)
  a <- 0.05 + 0.05 * 0.95; b <- 0.05 * 0.95
  x <- integer(300); x[1] <- rbinom(1, 20, 0.05)
  for (t in 2:300) x[t] <- rbinom(1, x[t - 1], a) + rbinom(1, 20 - x[t - 1], b)
  fit <- bibinom_fit(x, 20)
  expect_identical(fit$boundary, c(prob = FALSE, assoc = TRUE))
  expect_equal(coef(fit)[["assoc"]], -coef(fit)[["prob"]], tolerance = 1e-8)
  expect_true(is.na(vcov(fit)["assoc", "assoc"]) && is.finite(vcov(fit)["prob", "prob"]))
  expect_true(all(is.na(confint(fit)["assoc", ])))
  expect_output(print(summary(fit)), "On the boundary of the parameter space: assoc")
})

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

test_that("a maximum on an edge of the space is followed along the edge and reported as converged", {
  set.seed(200)
  x <- rbibinom_series(200, 20, 0.3, -0.25)
  fit <- expect_silent(bibinom_fit(x, 20))
  expect_true(fit$converged)
  expect_true(fit$boundary[["assoc"]])
  # the maximum along assoc = -prob, found independently
  along <- optimize(function(p) sum(dbibinom(x[-1], x[-200], 20, p, -p, log = TRUE)), c(0.01, 0.6),
                    maximum = TRUE, tol = 1e-12)
  expect_equal(coef(fit)[["prob"]], along$maximum, tolerance = 1e-6)
  expect_equal(fit$loglik, along$objective, tolerance = 1e-9)
  # series of two and three counts end without a false alarm
  for (n in 2:3) expect_true(expect_silent(bibinom_fit(c(3, 5, 4)[seq_len(n)], 10))$converged)
})

test_that("fixed coefficients are held, the others maximise the likelihood, as in arima()", {
  set.seed(41)
  x <- rbibinom_series(300, 10, 0.3, 0.5)
  held <- bibinom_fit(x, 10, fixed = c(assoc = 0.5))
  along <- optimize(function(p) sum(dbibinom(x[-1], x[-300], 10, p, 0.5, log = TRUE)), c(0.01, 0.99),
                    maximum = TRUE, tol = 1e-12)
  expect_equal(coef(held)[["prob"]], along$maximum, tolerance = 1e-6)
  expect_equal(held$loglik, along$objective, tolerance = 1e-10)
  expect_identical(coef(held)[["assoc"]], 0.5)
  expect_identical(attr(logLik(held), "df"), 1L)
  expect_true(is.na(vcov(held)["assoc", "assoc"]))
  # the state-dependent model at zero slopes is the plain one
  nested <- bibinom_fit(x, 10, model = "density", fixed = c(alpha1 = 0, beta1 = 0))
  expect_equal(nested$loglik, bibinom_fit(x, 10)$loglik, tolerance = 1e-8)
  for (bad in list(c(rho = 1), c(assoc = NA), 0.5))
    expect_error(bibinom_fit(x, 10, fixed = bad), "'fixed'")
})

test_that("fixed = can hold every coefficient: the fit is the likelihood at that point", {
  set.seed(41)
  x <- rbibinom_series(120, 10, 0.3, 0.5)
  from <- x[-120]
  to <- x[-1]
  # the thinning probabilities from the formulas of each model
  cases <- list(
    list(model = "bar", fixed = c(prob = 0.3, assoc = 0.5), alpha = 0.8 / 1.5, beta = 0.3 / 1.5),
    list(model = "density", fixed = c(alpha0 = -1, alpha1 = 2, beta0 = -2, beta1 = 1),
         alpha = plogis(-1 + 2 * from / 10), beta = plogis(-2 + from / 10)),
    list(model = "inarch", fixed = c(a = 0.1, b = 0.5), alpha = 0.1 + 0.5 * from / 10, beta = 0.1 + 0.5 * from / 10))
  for (case in cases) {
    fit <- bibinom_fit(x, 10, model = case$model, fixed = case$fixed)
    expect_equal(fit$loglik, convolution_log_lik(from, to, 10, case$alpha, case$beta), tolerance = 1e-10,
                 label = case$model)
    expect_identical(coef(fit), case$fixed, label = case$model)
    expect_identical(attr(logLik(fit), "df"), 0L)
    expect_true(fit$converged)
    expect_true(all(is.na(vcov(fit))))
    expect_length(residuals(fit), length(x))
    expect_true(all(is.finite(predict(fit, 2)$mean)))
    expect_true(all(is.finite(as.matrix(scores(fit)))))
  }
})

test_that("fixed = holds a coefficient on its edge, where the model is a smaller one", {
  set.seed(1)
  x <- rbibinom_series(150, 10, 0.3, 0.5)
  # BAR(2) with all weight on the first lag is BAR(1) on the transitions it
  # does not condition on
  two <- bibinom_fit(x, 10, order = 2, fixed = c(phi1 = 1))
  one <- bibinom_fit(x[-1], 10)
  expect_equal(two$loglik, one$loglik, tolerance = 1e-10)
  expect_equal(coef(two)[c("prob", "assoc")], coef(one), tolerance = 1e-5)
  # INGARCH at c = 0 is INARCH
  held <- bibinom_fit(x, 10, model = "ingarch", fixed = c(c = 0))
  expect_lt(abs(held$loglik - bibinom_fit(x, 10, model = "inarch")$loglik), 1e-10)
  expect_identical(coef(held)[["c"]], 0)
})

test_that("BFGS with its far trial points bounded takes the same steps to the same result", {
  # a steep valley: BFGS's line searches try points far from it
  full <- 0L
  objective <- list(value = function(t) { full <<- full + 1L; 1e4 * (t[2] - t[1]^2)^2 + (1 - t[1])^2 },
                    gradient = function(t) c(-4e4 * t[1] * (t[2] - t[1]^2) - 2 * (1 - t[1]), 2e4 * (t[2] - t[1]^2)))
  # a bound below that is cheap and loose
  objective$value_below <- function(t, above = Inf) 0.5 * (1e4 * (t[2] - t[1]^2)^2) - 3
  control <- list(maxit = 200, reltol = 1e-10)
  plain <- optim(c(-1.2, 1), objective$value, objective$gradient, method = "BFGS", control = control)
  plain_full <- full
  full <- 0L
  sure <- marlinstat:::rejecting_far_points(objective, control)
  bounded <- optim(c(-1.2, 1), sure$value, sure$gradient, method = "BFGS", control = control)
  expect_identical(bounded[c("par", "value", "counts", "convergence")], plain[c("par", "value", "counts", "convergence")])
  expect_lt(full, plain_full)
  # without a bound the objective is used as it is
  expect_identical(marlinstat:::rejecting_far_points(objective[1:2], control), objective[1:2])
})

test_that("edge cases of the data fit or say why: no trials, extreme covariates, trial points off the law", {
  # counts out of 0 trials are certain: a degenerate fit, as for a constant series
  fit <- expect_silent(bibinom_fit(rep(0, 20), 0))
  expect_identical(fit$loglik, 0)
  expect_true(fit$converged)
  expect_match(fit$degenerate, "0 trials")
  expect_true(all(is.na(vcov(fit))))
  # covariates of magnitude 1e+-150: a clear error with the remedy
  set.seed(1)
  x <- rbibinom_series(60, 10, 0.3, 0.5)
  for (s in c(1e150, 1e-150))
    expect_error(bibinom_fit(x, 10, model = "inarch", xreg = cbind(t = seq_along(x) * s)), "'t' has values of magnitude.*rescale")
  # a trial point where the law cannot be evaluated is outside the space
  objective <- list(value = function(theta) if (theta[1] > 10) stop("0/0") else sum(theta^2), gradient = function(theta) 2 * theta)
  guarded <- marlinstat:::guarded_objective(objective)
  expect_identical(guarded$value(c(11, 0)), .Machine$double.xmax)
  expect_identical(guarded$value(c(1, 2)), 5)
})
