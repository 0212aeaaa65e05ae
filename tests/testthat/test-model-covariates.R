# Covariates for the INARCH and beta-binomial models against their
# likelihoods written from the formulas: a dbinom product with p_t = (1 - b)
# pi_t + b x_{t-1} / n, and a convolution of two beta-binomial laws.

covariate_case <- function() {
  set.seed(501)
  n <- 300
  t <- seq_len(n)
  season <- cbind(s = sin(2 * pi * t / 12), c = cos(2 * pi * t / 12))
  list(season = season, n = n,
       inarch = rbibinom_model(n, 10, c(-0.3, 0.5, -0.2, 0.4), "inarch", xreg = season),
       betabinomial = rbibinom_model(n, 10, c(-0.3, 0.5, -0.2, 0.6, 0.1), "betabinomial", xreg = season))
}

test_that("covariate INARCH and beta-binomial fits are the direct maximisations of their likelihoods", {
  case <- covariate_case()
  z <- case$season
  from_to <- function(x) list(from = x[-length(x)], to = x[-1], z = z[-1, , drop = FALSE])
  d <- from_to(case$inarch)
  inarch_lik <- function(p) {
    pi <- plogis(p[1] + d$z %*% p[2:3])
    q <- (1 - p[4]) * pi + p[4] * d$from / 10
    if (p[4] >= 1 || any(q <= 0 | q >= 1)) return(-Inf)
    sum(dbinom(d$to, 10, q, log = TRUE))
  }
  e <- from_to(case$betabinomial)
  betabinomial_lik <- function(p) {
    pr <- plogis(p[1] + e$z %*% p[2:3])
    a <- p[4]
    if (a <= -1 || p[5] < 0 || p[5] >= 1 || a < max(-pr, pr - 1)) return(-Inf)
    alpha <- (pr + a) / (1 + a); beta <- pr / (1 + a)
    # every term of every convolution side by side
    count <- e$from + 1
    t <- rep(seq_along(e$from), count)
    j <- sequence(count) - 1
    term <- dbetabinom(j, e$from[t], alpha[t], p[5]) * dbetabinom(e$to[t] - j, 10 - e$from[t], beta[t], p[5])
    sum(log(rowsum(term, t)))
  }
  cases <- list(list("inarch", case$inarch, inarch_lik, c(0, 0, 0, 0.3)),
                list("betabinomial", case$betabinomial, betabinomial_lik, c(0, 0, 0, 0.5, 0.05)))
  for (k in cases) {
    fit <- bibinom_fit(k[[2]], 10, model = k[[1]], xreg = z)
    direct <- direct_fit(k[[3]], k[[4]])
    expect_true(fit$converged, info = k[[1]])
    expect_equal(unname(coef(fit)), direct$par, tolerance = 1e-5, info = k[[1]])
    expect_equal(fit$loglik, direct$loglik, tolerance = 1e-8, info = k[[1]])
    expect_equal(unname(sqrt(diag(vcov(fit)))), direct$se, tolerance = 1e-4, info = k[[1]])
    objective <- marlinstat:::fit_objective(fit$model, fit$data, TRUE)
    theta <- fit$optim$par + 0.05
    expect_equal(objective$gradient(theta), numeric_gradient(objective$value, theta), tolerance = 1e-6, info = k[[1]])
  }
})

test_that("covariate INARCH forecasts are products of their transition matrices, and draws follow p_t", {
  case <- covariate_case()
  z <- case$season
  fit <- bibinom_fit(case$inarch, 10, model = "inarch", xreg = z)
  cf <- coef(fit)
  future <- cbind(s = sin(2 * pi * 301:302 / 12), c = cos(2 * pi * 301:302 / 12))
  step <- function(row) {
    pi <- plogis(cf[[1]] + sum(row * cf[2:3]))
    q <- (1 - cf[[4]]) * pi + cf[[4]] * (0:10) / 10
    transition_matrix(10, q, q)
  }
  start <- replace(numeric(11), case$inarch[300] + 1, 1)
  expected <- rbind(start %*% step(future[1, ]), start %*% step(future[1, ]) %*% step(future[2, ]))
  expect_equal(unname(predict(fit, 2, newxreg = future)$distribution), unname(expected), tolerance = 1e-12)
  expect_error(predict(fit, 2), "newxreg")
  coef <- c(-0.3, 0.5, -0.2, 0.4)
  set.seed(3)
  x <- rbibinom_model(20, 10, coef, "inarch", xreg = z[1:20, ], x0 = 4)
  set.seed(3)
  w <- integer(20); w[1] <- 4L
  for (t in 2:20) w[t] <- rbinom(1, 10, 0.6 * plogis(-0.3 + sum(z[t, ] * c(0.5, -0.2))) + 0.4 * w[t - 1] / 10)
  expect_identical(x, w)
  expect_length(fitted(fit), 300)
  expect_equal(nrow(simulate(fit, 1, seed = 1)), 300)
  expect_length(pit(bibinom_fit(case$betabinomial, 10, model = "betabinomial", xreg = z))$density, 10)
})

test_that("bad covariate input is a clear error", {
  case <- covariate_case()
  z <- case$season
  cases <- list(
    list(quote(bibinom_fit(case$inarch, 10, model = "inarch", xreg = z, start = c(0, 0, 0, 1.2))), "b < 1"),
    list(quote(bibinom_fit(case$inarch, 10, model = "inarch", xreg = z[1:10, ])), "one row per time point"),
    list(quote(bibinom_fit(case$betabinomial, 10, model = "betabinomial", xreg = z, start = c(0, 0, 0, 0.5, 1))),
         "dispersion in \\[0, 1\\)"),
    list(quote(bibinom_fit(case$inarch, 10, model = "setbar", xreg = z)), "takes no 'xreg'"),
    list(quote(rbibinom_model(10, 10, c(0, 0, 0, 1.5), "inarch", xreg = z[1:10, ])), "b < 1"))
  for (k in cases) expect_error(eval(k[[1]]), k[[2]], info = deparse(k[[1]]))
})

test_that("covariate INGARCH: the direct likelihood, forecasts over every path, draws, and c = 0", {
  set.seed(502)
  n <- 250
  z <- cbind(s1 = sin(2 * pi * seq_len(n) / 12))
  x <- rbibinom_model(n, 4, c(-0.3, 0.6, 0.3, 0.4), "ingarch", xreg = z)
  recursion <- function(p) {
    pi <- plogis(p[1] + z[, 1] * p[2])
    q <- numeric(n); q[1] <- pi[1]
    for (t in 2:n) q[t] <- (1 - p[3] - p[4]) * pi[t] + p[3] * x[t - 1] / 4 + p[4] * q[t - 1]
    q
  }
  log_lik <- function(p) {
    if (p[4] < 0 || p[4] >= 1 || p[3] + p[4] >= 1) return(-Inf)
    q <- recursion(p)
    if (any(q <= 0 | q >= 1)) return(-Inf)
    sum(dbinom(x[-1], 4, q[-1], log = TRUE))
  }
  fit <- bibinom_fit(x, 4, model = "ingarch", xreg = z)
  fits <- lapply(list(c(0, 0, 0.3, 0.3), c(-0.5, 0.5, 0.2, 0.6)), function(s) direct_fit(log_lik, s))
  direct <- fits[[which.max(vapply(fits, `[[`, 0, "loglik"))]]
  expect_equal(unname(coef(fit)), direct$par, tolerance = 1e-5)
  expect_equal(fit$loglik, direct$loglik, tolerance = 1e-8)
  nll <- function(p) { v <- -log_lik(p); if (is.finite(v)) v else 1e300 }
  se <- sqrt(diag(solve(optimHess(direct$par, nll, control = list(ndeps = rep(1e-4, 4))))))
  expect_equal(unname(sqrt(diag(vcov(fit)))), se, tolerance = 1e-4)
  # forecasts: every path of the next two counts
  cf <- unname(coef(fit))
  future <- cbind(s1 = sin(2 * pi * (n + 1:2) / 12))
  pi <- plogis(cf[1] + future[, 1] * cf[2])
  p1 <- (1 - cf[3] - cf[4]) * pi[1] + cf[3] * x[n] / 4 + cf[4] * recursion(cf)[n]
  second <- Reduce(`+`, lapply(0:4, function(y) {
    dbinom(y, 4, p1) * dbinom(0:4, 4, (1 - cf[3] - cf[4]) * pi[2] + cf[3] * y / 4 + cf[4] * p1)
  }))
  expect_equal(unname(predict(fit, 2, newxreg = future)$distribution), unname(rbind(dbinom(0:4, 4, p1), second)),
               tolerance = 1e-12)
  # draws follow the recursion from pi at the first count
  set.seed(4)
  y <- rbibinom_model(15, 4, c(-0.3, 0.6, 0.3, 0.4), "ingarch", xreg = z[1:15, , drop = FALSE], x0 = 2)
  set.seed(4)
  w <- integer(15); w[1] <- 2L
  q <- plogis(-0.3 + 0.6 * z[1, 1])
  for (t in 2:15) {
    q <- 0.3 * plogis(-0.3 + 0.6 * z[t, 1]) + 0.3 * w[t - 1] / 4 + 0.4 * q
    w[t] <- rbinom(1, 4, q)
  }
  expect_identical(y, w)
  # c = 0 (held as 1e-10) is the covariate INARCH model
  inarch <- bibinom_fit(x, 4, model = "inarch", xreg = z)
  objective <- marlinstat:::fit_objective(fit$model, fit$data, TRUE)
  expect_equal(-objective$value(fit$model$theta_of(c(coef(inarch), 0))), inarch$loglik, tolerance = 1e-8)
  expect_error(bibinom_fit(x, 4, model = "ingarch", xreg = z, start = c(0, 0, 0.7, 0.5)), "b \\+ c < 1")
})
