# Fitting the binomial AR(1) model, and the methods of the fit.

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

test_that("the gradient is the numerical derivative of the likelihood", {
  set.seed(5)
  panel <- list(rbibinom_series(60, 8, 0.6, -0.3), c(rbibinom_series(30, 25, 0.6, -0.3), NA, 3, 4, 7))
  data <- marlinstat:::fit_data(panel, c(8, 25), across_gaps = TRUE)
  model <- marlinstat:::make_model("bar", data)
  for (conditional in c(TRUE, FALSE)) {
    objective <- marlinstat:::fit_objective(model, data, conditional)
    for (theta in list(c(0.3, -0.8), c(-1.2, 0.9), c(2, -2))) {
      numeric <- vapply(1:2, function(k) {
        e <- 1e-5 * (1:2 == k)
        (objective$value(theta + e) - objective$value(theta - e)) / 2e-5
      }, 0)
      expect_equal(objective$gradient(theta), numeric, tolerance = 1e-6, info = toString(theta))
    }
  }
  # and far from the truth at a large size, where densities underflow
  set.seed(6)
  data <- marlinstat:::fit_data(rbibinom_series(40, 1e5, 0.3, 0.5), 1e5, across_gaps = TRUE)
  objective <- marlinstat:::fit_objective(marlinstat:::make_model("bar", data), data, TRUE)
  theta <- qlogis(c(0.05, 0.04))
  numeric <- vapply(1:2, function(k) {
    e <- 1e-6 * (1:2 == k)
    (objective$value(theta + e) - objective$value(theta - e)) / 2e-6
  }, 0)
  expect_true(is.finite(objective$value(theta)) && objective$value(theta) > 1e5)
  expect_equal(objective$gradient(theta), numeric, tolerance = 1e-6)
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

test_that("series, panels and missing values give the transitions they should", {
  x <- c(3, 4, NA, 5, 2, 6, NA, NA, 2)
  # gaps are bridged by the law of as many steps: 3->4, 4->5 (2 steps),
  # 5->2, 2->6, 6->2 (3 steps)
  fit <- suppressWarnings(bibinom_fit(x, 10))
  expect_identical(nobs(fit), 5L)
  expect_identical(fit$data$from, c(3, 4, 5, 2, 6))
  expect_identical(fit$data$lag, c(1L, 2L, 1L, 1L, 3L))
  cf <- coef(fit)
  rho <- cf[[2]] / (1 + cf[[2]])
  assoc_h <- function(h) rho^h / (1 - rho^h)
  expect_equal(fit$loglik, sum(dbibinom(c(4, 2, 6), c(3, 5, 2), 10, cf[1], cf[2], log = TRUE)) +
                 dbibinom(5, 4, 10, cf[1], assoc_h(2), log = TRUE) + dbibinom(2, 6, 10, cf[1], assoc_h(3), log = TRUE))
  panel <- suppressWarnings(bibinom_fit(list(stats::ts(c(1, 2, 3)), c(10, 12, 15, 11)), size = c(5, 20)))
  expect_identical(nobs(panel), 5L)
  expect_identical(panel$data$size, c(5, 5, 20, 20, 20))
  errors <- list(list(c(1, 2.5, 3), 5, "whole numbers"), list(c(1, 7, 3), 5, "whole numbers"),
                 list(c(1, -1), 5, "whole numbers"), list(list(1:3, 1:3), c(5, 6, 7), "one per series"),
                 list(c(1, NA, NA), 5, "no transitions"), list(1:3, 2.5, "whole number of trials"),
                 list(1:3, 5, "inside the parameter space", c(0.5, -0.9)))
  for (e in errors)
    expect_error(bibinom_fit(e[[1]], e[[2]], start = if (length(e) > 3) e[[4]]), e[[3]])
})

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

test_that("forecasts are the h-step transition distributions", {
  set.seed(8)
  x <- rbibinom_series(300, 12, 0.3, 0.9)
  fit <- bibinom_fit(x, 12)
  cf <- coef(fit)
  forecast <- predict(fit, n.ahead = 3, level = 0.9)
  expect_equal(forecast$last, x[300])
  one_step <- outer(0:12, 0:12, function(u, v) dbibinom(v, u, 12, cf[[1]], cf[[2]]))
  expect_equal(forecast$distribution[1, ], one_step[x[300] + 1, ], ignore_attr = TRUE)
  # Chapman-Kolmogorov: the closed form equals powers of the one-step matrix
  expect_equal(forecast$distribution[3, ], (one_step %*% one_step %*% one_step)[x[300] + 1, ],
               ignore_attr = TRUE, tolerance = 1e-12)
  expect_equal(forecast$mean, drop(forecast$distribution %*% 0:12), ignore_attr = TRUE)
  expect_equal(forecast$sd^2, drop(forecast$distribution %*% (0:12)^2) - forecast$mean^2, ignore_attr = TRUE)
  cdf <- t(apply(forecast$distribution, 1, cumsum))
  for (h in 1:3) {
    expect_identical(forecast$lower[h], as.numeric(min(which(cdf[h, ] >= 0.05)) - 1))
    expect_identical(forecast$upper[h], as.numeric(min(which(cdf[h, ] >= 0.95)) - 1))
  }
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

test_that("rbibinom_series draws what looping rbibinom draws", {
  set.seed(4)
  x <- rbibinom_series(50, 30, 0.2, 0.7)
  set.seed(4)
  y <- integer(50)
  y[1] <- rbinom(1, 30, 0.2)
  for (t in 2:50) y[t] <- rbibinom(1, y[t - 1], 30, 0.2, 0.7)
  expect_identical(x, y)
  expect_identical(rbibinom_series(3, 30, 0.2, 0.7, x0 = 30)[1], 30L)
  expect_identical(rbibinom_series(0, 30, 0.2, 0.7), integer(0))
  expect_error(rbibinom_series(3, 30, 0.2, -0.5), "invalid parameters")
  expect_error(rbibinom_series(3, 30, 0.2, 0.7, x0 = 31), "'x0' must be a count")
})
