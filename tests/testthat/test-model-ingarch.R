# The binomial INGARCH(1, 1) model against its likelihood written from the
# formula: a dbinom product with p_t = a + b x_{t-1} / n + c p_{t-1} from
# p_1 = a / (1 - b - c), restarted after each gap with gaps = "restart"
# (test-fit-gaps.R has the fits bridging them).

ingarch_log_lik <- function(x, size, p) {
  a <- p[1]; b <- p[2]; c <- p[3]
  if (a <= 0 || c < 0 || c >= 1 || b + c >= 1) return(-Inf)
  total <- 0
  q <- NA
  for (t in seq_along(x)) {
    if (is.na(x[t])) { q <- NA; next }
    if (is.na(q)) { q <- a / (1 - b - c); if (q >= 1) return(-Inf); next_x <- x[t]; prev <- x[t]; next }
    q <- a + b * prev / size + c * q
    if (q <= 0 || q >= 1) return(-Inf)
    total <- total + dbinom(x[t], size, q, log = TRUE)
    prev <- x[t]
  }
  total
}

ingarch_series <- function() {
  set.seed(301)
  x <- rbibinom_model(300, 9, c(a = 0.08, b = 0.35, c = 0.4), "ingarch")
  x[c(100, 180:181)] <- NA
  x
}

test_that("the ingarch fit is the direct maximisation of its dbinom product, restarted at gaps", {
  x <- ingarch_series()
  fit <- bibinom_fit(x, 9, model = "ingarch", gaps = "restart")
  log_lik <- function(p) ingarch_log_lik(x, 9, p)
  fits <- lapply(list(c(0.1, 0.3, 0.3), c(0.05, 0.2, 0.6)), function(s) direct_fit(log_lik, s))
  direct <- fits[[which.max(vapply(fits, `[[`, 0, "loglik"))]]
  expect_true(fit$converged)
  expect_equal(unname(coef(fit)), direct$par, tolerance = 1e-5)
  expect_equal(fit$loglik, direct$loglik, tolerance = 1e-8)
  # (the curvature in c needs steps of 1e-4, not optimHess()'s 1e-3)
  nll <- function(p) { v <- -log_lik(p); if (is.finite(v)) v else 1e300 }
  se <- sqrt(diag(solve(optimHess(direct$par, nll, control = list(ndeps = rep(1e-4, 3))))))
  expect_equal(unname(sqrt(diag(vcov(fit)))), se, tolerance = 1e-4)
  # the gaps restart the recursion: three stretches
  expect_identical(nobs(fit), 300L - 3L - 3L)
  # the gradient is the numerical derivative
  data <- fit$data
  objective <- marlinstat:::fit_objective(fit$model, data, TRUE)
  theta <- fit$model$theta_of(c(0.1, 0.2, 0.5))
  expect_equal(objective$gradient(theta), numeric_gradient(objective$value, theta), tolerance = 1e-6)
})

test_that("ingarch at c = 0 is the INARCH model", {
  x <- ingarch_series()
  # the INGARCH recursion restarts at gaps; the INARCH fit does so too here
  inarch <- bibinom_fit(x, 9, model = "inarch", gaps = "restart")
  cf <- coef(inarch)
  data <- inarch$data
  model <- marlinstat:::make_model("ingarch", data)
  # c = 0 is held as 1e-10 on the logit scale
  value <- marlinstat:::fit_objective(model, data, TRUE)$value(model$theta_of(c(cf, c = 0)))
  expect_equal(-value, inarch$loglik, tolerance = 1e-8)
  ingarch <- bibinom_fit(x, 9, model = "ingarch", start = c(cf, c = 0), gaps = "restart")
  expect_gte(ingarch$loglik, inarch$loglik - 1e-8)
})

test_that("ingarch forecasts equal the law summed over every path", {
  set.seed(302)
  x <- rbibinom_model(120, 4, c(a = 0.1, b = 0.4, c = 0.3), "ingarch")
  fit <- bibinom_fit(x, 4, model = "ingarch")
  cf <- coef(fit)
  # p_T by the recursion, then every path of the next two counts
  q <- cf[["a"]] / (1 - cf[["b"]] - cf[["c"]])
  for (t in 2:120) q <- cf[["a"]] + cf[["b"]] * x[t - 1] / 4 + cf[["c"]] * q
  p1 <- cf[["a"]] + cf[["b"]] * x[120] / 4 + cf[["c"]] * q
  law <- matrix(0, 3, 5)
  for (y1 in 0:4) {
    w1 <- dbinom(y1, 4, p1)
    law[1, y1 + 1] <- w1
    p2 <- cf[["a"]] + cf[["b"]] * y1 / 4 + cf[["c"]] * p1
    for (y2 in 0:4) {
      w2 <- w1 * dbinom(y2, 4, p2)
      law[2, y2 + 1] <- law[2, y2 + 1] + w2
      p3 <- cf[["a"]] + cf[["b"]] * y2 / 4 + cf[["c"]] * p2
      law[3, ] <- law[3, ] + w2 * dbinom(0:4, 4, p3)
    }
  }
  forecast <- predict(fit, 3)
  expect_equal(unname(forecast$distribution), law, tolerance = 1e-12)
  expect_equal(as.vector(forecast$mean), drop(law %*% 0:4), tolerance = 1e-12)
  # a series ending in a gap: its rows are the laws further ahead
  gapped <- bibinom_fit(c(x, NA), 4, model = "ingarch")
  expect_identical(coef(gapped), coef(fit))
  expect_equal(unname(predict(gapped, 2)$distribution), law[2:3, ], tolerance = 1e-12)
  # past the state limit a classed error pointing to simulate()
  withr_limits <- options(marlinstat.limits = list(ingarch_states = 30))
  on.exit(options(withr_limits))
  expect_error(predict(fit, 4), class = "marlinstat_forecast_cost")
})

test_that("ingarch draws follow the recursion, and its estimates recover the coefficients", {
  coef <- c(a = 0.08, b = 0.35, c = 0.4)
  set.seed(7)
  z <- rbibinom_model(40, 9, coef, "ingarch", x0 = 3)
  set.seed(7)
  w <- integer(40); w[1] <- 3L
  q <- coef[["a"]] / (1 - coef[["b"]] - coef[["c"]])
  for (t in 2:40) {
    q <- coef[["a"]] + coef[["b"]] * w[t - 1] / 9 + coef[["c"]] * q
    w[t] <- rbinom(1, 9, q)
  }
  expect_identical(z, w)
  # a small version of bench/recovery.R
  # (c is biased down at short lengths, as GARCH persistence is: see
  # bench/recovery.R)
  set.seed(303)
  estimates <- t(replicate(10, coef(bibinom_fit(rbibinom_model(2000, 9, coef, "ingarch"), 9, model = "ingarch"))))
  expect_true(all(abs(colMeans(estimates) - coef) < 3 * apply(estimates, 2, sd) / sqrt(10)))
  fit <- bibinom_fit(rbibinom_model(200, 9, coef, "ingarch"), 9, model = "ingarch")
  expect_length(fitted(fit), 200)
  expect_equal(nrow(simulate(fit, 2, seed = 1)), 200)
  expect_length(pit(fit)$density, 10)
})

test_that("bad ingarch input is a clear error", {
  x <- ingarch_series()
  cases <- list(
    list(quote(bibinom_fit(x, 9, model = "ingarch", start = c(0.1, 0.5, 0.6))), "b \\+ c < 1"),
    list(quote(bibinom_fit(x, 9, model = "ingarch", start = c(-0.1, 0.5, 0.2))), "a > 0"),
    list(quote(bibinom_fit(x, 9, model = "ingarch", xreg = cbind(1:5))), "one row per time point"),
    list(quote(bibinom_fit(x[1], 9, model = "ingarch")), "no transitions"),
    list(quote(bibinom_fit(x, 9, model = "ingarch", conditional = FALSE)), "stationary"),
    list(quote(bibinom_fit(x, 9, model = "ingarch", order = 2)), "takes no settings"),
    list(quote(rbibinom_model(10, 9, c(a = 0.5, b = 0.4, c = 0.3), "ingarch")), "b \\+ c < 1"),
    list(quote(rbibinom_model(10, 9, c(0.1, 0.2), "ingarch")), "3 numbers"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})
