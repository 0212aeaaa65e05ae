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

test_that("profile intervals over several coefficients reach the chi-square drop of an independent maximisation", {
  set.seed(206)
  x <- rbibinom_model(150, 8, c(prob = 0.35, assoc = 0.9, dispersion = 0.15), "betabinomial")
  fit <- bibinom_fit(x, 8, model = "betabinomial")
  profile <- confint(fit, method = "profile")
  lbb <- function(k, m, mu, phi) {
    c <- (1 - phi) / phi
    lchoose(m, k) + lbeta(k + mu * c, m - k + (1 - mu) * c) - lbeta(mu * c, (1 - mu) * c)
  }
  log_lik <- function(p) {
    if (p[1] <= 0 || p[1] >= 1 || p[2] < max(-p[1], p[1] - 1) || p[3] <= 0 || p[3] >= 1) return(-Inf)
    a <- (p[1] + p[2]) / (1 + p[2]); b <- p[1] / (1 + p[2])
    sum(log(mapply(function(u, v) {
      j <- max(0, u + v - 8):min(u, v)
      sum(exp(lbb(j, u, a, p[3]) + lbb(v - j, 8 - u, b, p[3])))
    }, x[-150], x[-1])))
  }
  for (name in c("prob", "dispersion")) {
    k <- match(name, names(coef(fit)))
    for (end in profile[name, ]) {
      others <- function(q) { p <- numeric(3); p[k] <- end; p[-k] <- q; log_lik(p) }
      best <- direct_fit(others, coef(fit)[-k])
      expect_equal(2 * (fit$loglik - best$loglik), qchisq(0.95, 1), tolerance = 1e-4, info = name)
    }
  }
  expect_true(all(profile[, 1] < coef(fit) & coef(fit) < profile[, 2]))
  # the INGARCH memory on its edge: the lower end is the edge itself, the
  # upper the point where the fit with c held leaves the chi-square drop
  set.seed(207)
  y <- rbibinom_model(300, 10, c(a = 0.3, b = 0.4, c = 0.05), "ingarch")
  ingarch <- bibinom_fit(y, 10, model = "ingarch")
  interval <- confint(ingarch, "c", method = "profile")
  # (from a start inside the space at that c)
  held <- function(value) {
    start <- replace(coef(ingarch), "c", value) * c(0.5, 0.5, 1)
    suppressWarnings(bibinom_fit(y, 10, model = "ingarch", start = start, fixed = c(c = value)))
  }
  upper <- held(interval[2])
  expect_equal(2 * (ingarch$loglik - upper$loglik), qchisq(0.95, 1), tolerance = 1e-3)
  if (interval[1] > 0) {
    lower <- held(interval[1])
    expect_equal(2 * (ingarch$loglik - lower$loglik), qchisq(0.95, 1), tolerance = 1e-3)
  }
})
