# R/fit-profile.R: profile likelihood intervals.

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
