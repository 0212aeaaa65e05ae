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

dbetabinom <- function(k, m, mean, phi) {
  if (phi == 0) return(dbinom(k, m, mean))
  c <- (1 - phi) / phi
  inside <- k >= 0 & k <= m
  k <- pmin(pmax(k, 0), m)
  ifelse(inside, exp(lchoose(m, k) + lbeta(k + mean * c, m - k + (1 - mean) * c) - lbeta(mean * c, (1 - mean) * c)), 0)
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
