# Ordinary inputs that used to give wrong results or broken methods.

test_that("columns of a matrix, ts or data frame are the series of a panel", {
  set.seed(201)
  x <- rbibinom_series(100, 10, 0.3, 0.5)
  y <- rbibinom_series(100, 10, 0.3, 0.5)
  as_list <- bibinom_fit(list(x, y), 10)
  for (panel in list(cbind(x, y), ts(cbind(x, y)), data.frame(x = x, y = y))) {
    fit <- bibinom_fit(panel, 10)
    expect_identical(nobs(fit), 198L)
    expect_equal(fit$loglik, as_list$loglik)
  }
  expect_identical(nobs(bibinom_fit(data.frame(x = x), 10)), 99L)
})

test_that("forecasts count their horizons from the end of the series", {
  set.seed(202)
  x <- rbibinom_series(100, 10, 0.3, 0.5)
  fit <- bibinom_fit(c(x, NA, NA, NA), 10)
  cf <- coef(fit)
  rho <- cf[[2]] / (1 + cf[[2]])
  forecast <- predict(fit, 2)
  expect_identical(forecast$gap, 3L)
  expect_equal(unname(forecast$distribution[1, ]), dbibinom(0:10, x[100], 10, cf[[1]], rho^4 / (1 - rho^4)))
  # a ts forecast continues the time index
  monthly <- bibinom_fit(ts(x, start = c(2000, 1), frequency = 12), 10)
  expect_equal(stats::tsp(predict(monthly, 3)$mean), c(2008 + 4 / 12, 2008 + 6 / 12, 12))
})

test_that("named sizes go with the series of the same name", {
  set.seed(203)
  a <- rbibinom_series(60, 10, 0.3, 0.5)
  b <- rbibinom_series(60, 12, 0.3, 0.5)
  by_name <- bibinom_fit(list(a = a, b = b), c(b = 12, a = 10))
  expect_equal(by_name$loglik, bibinom_fit(list(a = a, b = b), c(10, 12))$loglik)
  expect_error(bibinom_fit(list(a = a, b = b), c(a = 10, c = 12)), "names of 'size'")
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

test_that("parameters on the boundary by rounding are valid, without spurious warnings", {
  expect_equal(dbibinom(0:5, 2, 5, 0.8, -0.2), c(0, 0, 0, dbinom(0:2, 2, 0.75)))
  expect_equal(pbibinom(4, 2, 5, 0.8, -0.2), 0.4375)
  expect_no_warning(value <- dbibinom(996, 999, 1000, 0.5, -0.5 + 1e-13, log = TRUE))
  expect_true(is.finite(value))
  expect_warning(dbibinom(1, 2, 5, 0.8, -0.21), "NaNs produced")
})

test_that("bad arguments to the fit and its methods are clear errors", {
  set.seed(204)
  x <- rbibinom_series(80, 10, 0.3, 0.5)
  fit <- bibinom_fit(list(a = x, b = x), 10)
  cases <- list(
    list(quote(bibinom_fit(x, 10, control = 5)), "named list"),
    list(quote(bibinom_fit(x, 10, control = list(fnscale = -1))), "cannot set 'fnscale'"),
    list(quote(bibinom_fit(x, 10, control = list(maxit = -1))), "maxit"),
    list(quote(bibinom_fit(list(x, NULL), 10)), "series 2 has no counts"),
    list(quote(bibinom_fit(x, 10, start = c(prob = 0.3, rho = 0.5))), "names of 'start'"),
    list(quote(simulate(fit, 0)), "'nsim'"),
    list(quote(plot(fit, which = 3, bins = 0)), "'bins'"),
    list(quote(predict(fit, series = "z")), "no series named"),
    list(quote(predict(fit, series = 3)), "from 1 to 2"),
    list(quote(predict(bibinom_fit(list(c(NA, NA), x), 10), series = 1)), "no observed count"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  expect_equal(predict(fit, series = "b")$mean, predict(fit, series = 2)$mean)
  named <- bibinom_fit(x, 10, start = c(assoc = 0.5, prob = 0.3))
  expect_equal(named$optim$par, bibinom_fit(x, 10, start = c(0.3, 0.5))$optim$par)
  # a series with no trials forecasts its one possible count
  empty <- bibinom_fit(list(x, rep(0, 5)), c(10, 0))
  expect_equal(unname(predict(empty, 2, series = 2)$distribution), matrix(1, 2, 1))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  near_constant <- suppressWarnings(bibinom_fit(c(rep(3, 20), 4, rep(3, 20)), 10))
  expect_invisible(plot(near_constant))
  expect_invisible(plot(bibinom_fit(rep(5, 50), 10)))
  # a first series with no counts draws without a fan
  expect_invisible(plot(bibinom_fit(list(c(NA, NA), x), 10), which = 1))
})

test_that("profile intervals drop the log-likelihood by the chi-square quantile and respect the space", {
  set.seed(205)
  x <- rbibinom_series(300, 10, 0.4, 0.6)
  fit <- bibinom_fit(x, 10)
  profile <- confint(fit, method = "profile")
  wald <- confint(fit)
  expect_equal(profile, wald, tolerance = 0.1)
  # at each end of the interval for prob, the best assoc by an independent
  # likelihood leaves twice the drop at qchisq(0.95, 1)
  log_lik <- function(prob, assoc) sum(log(reference_density(10, x[-300], x[-1], prob, assoc)))
  for (end in profile["prob", ]) {
    best <- optimize(function(a) log_lik(end, a), c(max(-end, end - 1), 20), maximum = TRUE, tol = 1e-10)
    expect_equal(2 * (fit$loglik - best$objective), qchisq(0.95, 1), tolerance = 1e-4)
  }
  # on the boundary: no Wald interval, a profile one inside the space
  set.seed(26)
  a <- 0.05 + 0.05 * 0.95; b <- 0.05 * 0.95
  y <- integer(300); y[1] <- rbinom(1, 20, 0.05)
  for (t in 2:300) y[t] <- rbinom(1, y[t - 1], a) + rbinom(1, 20 - y[t - 1], b)
  edge <- bibinom_fit(y, 20)
  interval <- confint(edge, "assoc", method = "profile")
  expect_true(all(is.finite(interval)))
  expect_true(interval[1] <= coef(edge)[["assoc"]] && coef(edge)[["assoc"]] <= interval[2])
  expect_gte(interval[1], -max(confint(edge, "prob", method = "profile")) - 1e-8)
  expect_error(confint(edge, "rho"), "'parm' must name")
})
