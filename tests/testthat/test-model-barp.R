# The binomial AR(p) model against its likelihood written from the
# formula: a mixture over the lags of the plain model's dbinom convolution,
# conditional on the first p counts of each stretch, restarted at gaps with
# gaps = "restart" (test-fit-gaps.R has the fits bridging them).

barp_log_lik <- function(x, size, p, order) {
  prob <- p[1]; assoc <- p[2]; phi <- c(p[-(1:2)], 1 - sum(p[-(1:2)]))
  if (prob <= 0 || prob >= 1 || assoc < max(-prob, prob - 1) || any(phi < 0)) return(-Inf)
  a <- (prob + assoc) / (1 + assoc); b <- prob / (1 + assoc)
  one <- function(y, from) { j <- 0:from; sum(dbinom(j, from, a) * dbinom(y - j, size - from, b)) }
  total <- 0
  for (t in seq_along(x)[-seq_len(order)]) {
    back <- x[t - seq_len(order)]
    if (is.na(x[t]) || anyNA(back)) next
    total <- total + log(sum(phi * vapply(back, function(v) one(x[t], v), 0)))
  }
  total
}

barp_series <- function() {
  set.seed(401)
  x <- rbibinom_model(300, 6, c(prob = 0.4, assoc = 1, phi1 = 0.6), "bar", order = 2)
  x[150] <- NA
  x
}

# The plain model's transition matrix and the weights of a BAR(2) fit.
barp_chain <- function(fit) {
  cf <- coef(fit)
  a <- (cf[["prob"]] + cf[["assoc"]]) / (1 + cf[["assoc"]]); b <- cf[["prob"]] / (1 + cf[["assoc"]])
  list(P = transition_matrix(6, rep(a, 7), rep(b, 7)), phi = c(cf[["phi1"]], 1 - cf[["phi1"]]))
}

test_that("the BAR(2) fit is the direct maximisation of its mixture likelihood, restarted at a gap", {
  x <- barp_series()
  fit <- bibinom_fit(x, 6, order = 2, gaps = "restart")
  log_lik <- function(p) barp_log_lik(x, 6, p, 2)
  fits <- lapply(list(c(0.4, 0.5, 0.5), c(0.3, 1.5, 0.2)), function(s) direct_fit(log_lik, s))
  direct <- fits[[which.max(vapply(fits, `[[`, 0, "loglik"))]]
  expect_true(fit$converged)
  expect_equal(unname(coef(fit)), direct$par, tolerance = 1e-5)
  expect_equal(fit$loglik, direct$loglik, tolerance = 1e-8)
  expect_equal(unname(sqrt(diag(vcov(fit)))), direct$se, tolerance = 1e-4)
  objective <- marlinstat:::fit_objective(fit$model, fit$data, TRUE)
  theta <- fit$model$theta_of(c(0.35, 0.7, 0.3))
  expect_equal(objective$gradient(theta), numeric_gradient(objective$value, theta), tolerance = 1e-6)
  # order = 1 is the plain model exactly
  expect_identical(coef(bibinom_fit(x, 6, order = 1)), coef(bibinom_fit(x, 6)))
  expect_identical(bibinom_model_bar(order = 1), bibinom_model_bar())
})

test_that("BAR(2) forecasts are powers of the chain on pairs of counts, and its draws mix the lags", {
  x <- barp_series()
  fit <- bibinom_fit(x, 6, order = 2)
  chain <- barp_chain(fit)
  P <- chain$P
  phi <- chain$phi
  # the chain on (x_t, x_{t-1}): state index x_t + 7 x_{t-1}
  pairs <- expand.grid(now = 0:6, before = 0:6)
  Q <- matrix(0, 49, 49)
  for (s in 1:49) for (y in 0:6)
    Q[s, y + 1 + 7 * pairs$now[s]] <- phi[1] * P[pairs$now[s] + 1, y + 1] + phi[2] * P[pairs$before[s] + 1, y + 1]
  state <- replace(numeric(49), x[300] + 1 + 7 * x[299], 1)
  marginal <- function(v) vapply(0:6, function(y) sum(v[pairs$now == y]), 0)
  expected <- rbind(marginal(state %*% Q), marginal(state %*% Q %*% Q), marginal(state %*% Q %*% Q %*% Q))
  expect_equal(unname(predict(fit, 3)$distribution), expected, tolerance = 1e-12)
  options(marlinstat.limits = list(barp_states = 100))
  on.exit(options(marlinstat.limits = NULL))
  expect_error(predict(fit, 1), class = "marlinstat_forecast_cost")
  options(marlinstat.limits = NULL)
  # draws: the lag chosen with phi, then the plain step from it
  coef <- c(prob = 0.4, assoc = 1, phi1 = 0.6)
  set.seed(8)
  z <- rbibinom_model(30, 6, coef, "bar", order = 2, x0 = 2)
  set.seed(8)
  w <- integer(30); w[1] <- 2L
  for (t in 2:30) {
    back <- c(w[t - 1], w[max(t - 2, 1)])[sample.int(2, 1, prob = c(0.6, 0.4))]
    w[t] <- rbinom(1, back, (0.4 + 1) / 2) + rbinom(1, 6 - back, 0.4 / 2)
  }
  expect_identical(z, w)
  expect_length(fitted(fit), 300)
  expect_length(pit(fit)$density, 10)
  expect_equal(nrow(simulate(fit, 2, seed = 1)), 300)
})

test_that("the BAR(2) law of each transition is the mixture of the plain rows from its lags", {
  x <- barp_series()
  fit <- bibinom_fit(x, 6, order = 2)
  chain <- barp_chain(fit)
  P <- chain$P
  phi <- chain$phi
  d <- fit$data
  time <- d$where[, "time"]
  usable <- which(time > 2 & !is.na(x[pmax(time - 2, 1)]) & !is.na(x[pmax(time - 1, 1)]))
  rows <- t(vapply(usable, function(i) phi[1] * P[x[time[i] - 1] + 1, ] + phi[2] * P[x[time[i] - 2] + 1, ], numeric(7)))
  steps <- marlinstat:::fit_steps(fit)
  law <- fit$model$law
  at <- usable[c(1, 40, 200)]
  for (k in match(at, usable))
    expect_equal(law$row(d$from[usable[k]], 6, marlinstat:::step_at(steps, usable[k])), rows[k, ], tolerance = 1e-13)
  on <- marlinstat:::index_steps(steps, usable)
  expect_equal(law$cdf(d$to[usable], d$from[usable], 6, on),
               vapply(seq_along(usable), function(k) sum(rows[k, seq_len(d$to[usable[k]] + 1)]), 0), tolerance = 1e-13)
  expect_equal(law$mean(d$from[usable], 6, on), drop(rows %*% 0:6), tolerance = 1e-13)
  expect_equal(law$variance(d$from[usable], 6, on), drop(rows %*% (0:6)^2) - drop(rows %*% 0:6)^2, tolerance = 1e-12)
  expect_equal(unname(fitted(fit)[time[usable]]), drop(rows %*% 0:6), tolerance = 1e-13)
})

test_that("BAR(2) estimates recover the coefficients of simulated series", {
  coef <- c(prob = 0.4, assoc = 1, phi1 = 0.6)
  set.seed(402)
  estimates <- t(replicate(12, coef(bibinom_fit(rbibinom_model(800, 6, coef, "bar", order = 2), 6, order = 2))))
  expect_true(all(abs(colMeans(estimates) - coef) < 3 * apply(estimates, 2, sd) / sqrt(12)))
})

test_that("bad BAR(p) input is a clear error", {
  x <- barp_series()
  cases <- list(
    list(quote(bibinom_fit(x, 6, order = 0)), "whole number, 1 or more"),
    list(quote(bibinom_fit(x, 6, order = 1.5)), "whole number"),
    list(quote(bibinom_fit(x, 6, order = "2")), "whole number"),
    list(quote(bibinom_fit(x, 6, order = c(1, 2))), "whole number"),
    list(quote(bibinom_fit(x[1:3], 6, order = 3)), "too short for order 3"),
    list(quote(bibinom_fit(x, 6, order = 2, xreg = cbind(seq_along(x)))), "takes no 'xreg'"),
    list(quote(bibinom_fit(x, 6, order = 2, start = c(0.4, 0.5, 1.2))), "weights at least 0"),
    list(quote(rbibinom_model(10, 6, c(0.4, 0.5), "bar", order = 2)), "3 numbers"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})
