# R/fit-gaps.R: every model spans gaps by default, each through its own law
# pushed over the missing steps; checked against likelihoods written from
# the formulas (matrix products of dbinom and beta-binomial convolutions)
# and maximised apart.

# The maximum of `log_lik` from each start (Nelder-Mead, which steps back
# from points outside the space, then BFGS).
best_of_starts <- function(log_lik, starts) {
  nll <- function(p) { v <- -log_lik(p); if (is.finite(v)) v else 1e300 }
  ends <- lapply(starts, function(s) {
    inside <- optim(s, nll, control = list(reltol = 1e-10, maxit = 1000))
    optim(inside$par, nll, method = "BFGS", control = list(reltol = 1e-12, maxit = 500))
  })
  best <- ends[[which.min(vapply(ends, `[[`, 0, "value"))]]
  list(par = best$par, loglik = -best$value)
}

# A fit against a likelihood written apart: its value at the estimate, the
# exact gradient against central differences of the value, and the
# maximum of that likelihood from several starts.
expect_fit_of <- function(fit, log_lik, starts, info, coef_tolerance = 1e-3) {
  expect_true(fit$converged, info = info)
  expect_equal(fit$loglik, log_lik(unname(coef(fit))), tolerance = 1e-10, info = info)
  objective <- marlinstat:::fit_objective(fit$model, fit$data, TRUE)
  theta <- fit$optim$par + 0.05
  expect_equal(objective$gradient(theta), numeric_gradient(objective$value, theta), tolerance = 1e-6, info = info)
  best <- best_of_starts(log_lik, starts)
  expect_equal(fit$loglik, best$loglik, tolerance = 1e-7, info = info)
  expect_equal(unname(coef(fit)), best$par, tolerance = coef_tolerance, info = info)
}

# The laws gap_transition_windows() gives the transitions at `at` against
# law(k), the law over 0..size of the k-th written apart.
expect_windows <- function(fit, at, law, info) {
  windows <- marlinstat:::gap_transition_windows(fit, at)
  for (k in seq_along(at)) {
    expected <- law(k)
    got <- numeric(length(expected))
    got[windows[[k]]$start + seq_along(windows[[k]]$values)] <- windows[[k]]$values
    expect_equal(got, expected, tolerance = 1e-12, info = paste(info, k))
  }
}

gap_series <- function(model, coef, seed) {
  set.seed(seed)
  z <- cbind(s = sin(seq_len(48) / 3))
  x <- rbibinom_model(48, 6, coef, model, xreg = z)
  x[c(7, 16:18, 31, 40:41)] <- NA
  list(x = x, z = z)
}

# The one-step matrix of the covariate INARCH model into time t:
# Bin(6, (1 - b) pi_t + b x / 6) from each count x.
inarch_xreg_step <- function(cf, z) function(t) {
  p <- (1 - cf[3]) * plogis(cf[1] + cf[2] * z[t]) + cf[3] * (0:6) / 6
  matrix(dbinom(rep(0:6, each = 7), 6, rep(p, 7)), 7)
}

# The same for the covariate beta-binomial model: J + K, each beta-binomial
# with the plain model's thinning probabilities at prob_t; every term
# (x, j, k) of the convolutions side by side, summed into cell (x, j + k).
convolution_layout <- subset(expand.grid(j = 0:6, k = 0:6, x = 0:6), j <= x & k <= 6 - x)
convolution_layout$cell <- with(convolution_layout, x + 1 + 7 * (j + k))
betabinomial_xreg_step <- function(cf, z) function(t) {
  p <- plogis(cf[1] + cf[2] * z[t])
  l <- convolution_layout
  terms <- dbetabinom(l$j, l$x, (p + cf[3]) / (1 + cf[3]), cf[4]) * dbetabinom(l$k, 6 - l$x, p / (1 + cf[3]), cf[4])
  matrix(rowsum(terms, l$cell), 7)
}

covariate_gap_cases <- list(
  inarch = list(model = "inarch", coef = c(-0.2, 0.8, 0.4), step = inarch_xreg_step,
                inside = function(cf, z) {
                  p <- outer((1 - cf[3]) * plogis(cf[1] + cf[2] * z[, 1]), cf[3] * (0:6) / 6, `+`)
                  cf[3] < 1 && all(p > 0 & p < 1)
                }, starts = list(c(0, 0, 0.2), c(-0.5, 1, 0.6), c(0.3, 0, -0.2))),
  betabinomial = list(model = "betabinomial", coef = c(-0.3, 0.7, 0.8, 0.15), step = betabinomial_xreg_step,
                      inside = function(cf, z) {
                        p <- plogis(cf[1] + cf[2] * z)
                        cf[3] > -1 && cf[3] >= max(-p, p - 1) && cf[4] > 0 && cf[4] < 1
                      },
                      starts = list(c(0, 0, 0.5, 0.05), c(-0.5, 1, 1, 0.3), c(0, 0.5, 0.2, 0.1))))

test_that("covariate models bridge gaps by the product of each step's own matrix", {
  for (name in names(covariate_gap_cases)) {
    case <- covariate_gap_cases[[name]]
    d <- gap_series(case$model, case$coef, 71)
    log_lik <- function(cf) if (case$inside(cf, d$z)) gap_log_lik(d$x, case$step(cf, d$z)) else -Inf
    fit <- bibinom_fit(d$x, 6, model = case$model, xreg = d$z)
    expect_identical(nobs(fit), sum(!is.na(d$x)) - 1L)
    expect_fit_of(fit, log_lik, case$starts, name, coef_tolerance = 1e-4)
    # the law of each transition across a gap is the row of the product
    at <- which(fit$data$lag > 1)
    step <- case$step(unname(coef(fit)), d$z)
    row <- function(k) {
      to <- fit$data$where[at[k], "time"]
      Reduce(`%*%`, lapply((to - fit$data$lag[at[k]] + 1):to, step))[fit$data$from[at[k]] + 1, ]
    }
    expect_windows(fit, at, row, name)
    expect_equal(fitted(fit)[fit$data$where[at[1], "time"]], sum(row(1) * 0:6), tolerance = 1e-12, info = name)
  }
})

test_that("nobs() counts the transitions with a likelihood contribution", {
  set.seed(72)
  x <- rbibinom_series(40, 6, 0.4, 0.5)
  x[c(6, 19:20, 33)] <- NA
  observed <- !is.na(x)
  # a stretch of k counts in a row has k - p transitions of order p
  runs <- rle(observed)
  in_order <- function(p) sum(pmax(runs$lengths[runs$values] - p, 0))
  cases <- list(list(model = "bar", nobs = sum(observed) - 1L),
                list(model = "density", nobs = sum(observed) - 1L),
                list(model = "inarch", gaps = "restart", nobs = in_order(1)),
                list(model = "bar", order = 2, gaps = "restart", nobs = in_order(2)),
                list(model = "bar", order = 3, gaps = "restart", nobs = in_order(3)))
  for (case in cases) {
    fit <- do.call(bibinom_fit, c(list(x, 6), case[setdiff(names(case), "nobs")]))
    expect_identical(nobs(fit), as.integer(case$nobs), info = paste(case$model, case$order))
    expect_identical(attr(logLik(fit), "nobs"), as.integer(case$nobs))
  }
})

test_that("fits over different transitions are refused, naming what differs", {
  set.seed(73)
  x <- rbibinom_series(60, 6, 0.4, 0.5)
  complete <- x
  x[c(10, 25:26, 40)] <- NA
  bridged <- bibinom_fit(x, 6, model = "inarch")
  restarted <- bibinom_fit(x, 6, model = "inarch", gaps = "restart")
  for (compare in list(function() AIC(bridged, restarted), function() BIC(restarted, bridged),
                       function() anova(restarted, bibinom_fit(x, 6, model = "density"))))
    expect_error(compare(), 'bridges every gap.*restarts the series at 3 gaps.*gaps = "restart"|restarts the series at 3 gaps.*bridges every gap.*gaps = "restart"',
                 class = "marlinstat_incomparable")
  # a model of order 2 conditions on one transition more of the series
  expect_error(AIC(bibinom_fit(complete, 6), bibinom_fit(complete, 6, order = 2)),
               "fit 1 conditions on 0 transitions, fit 2 conditions on 1", class = "marlinstat_incomparable")
})

test_that("a gap that cannot be bridged is said at the fit, and restarts the series there", {
  set.seed(74)
  x <- rbibinom_series(50, 6, 0.4, 0.5)
  x[c(12, 30:31)] <- NA
  restarted <- bibinom_fit(x, 6, model = "density", gaps = "restart")
  # pushed matrices above the size limit
  old <- options(marlinstat.limits = list(max_pushed_gap_size = 5))
  on.exit(options(old))
  expect_warning(fit <- bibinom_fit(x, 6, model = "density"), 'cannot bridge 2 of the 2 gaps.*gaps = "restart"')
  expect_identical(nobs(fit), nobs(restarted))
  expect_equal(fit$loglik, restarted$loglik, tolerance = 1e-10)
  # a model that bridges no gap
  blueprint <- marlinstat:::new_bibinom_model("inarch", "INARCH(1), restarting", marlinstat:::inarch_parts,
                                              gaps = "restart")
  expect_warning(fit <- bibinom_fit(x, 6, model = blueprint), 'cannot bridge gaps.*each of its 2 gaps.*gaps = "restart"')
  expect_identical(nobs(fit), nobs(restarted))
  expect_no_warning(bibinom_fit(x, 6, model = blueprint, gaps = "restart"))
})

# Every path of k missing counts out of n, one a row (one empty path for none).
every_path <- function(n, k) if (k) as.matrix(expand.grid(rep(list(0:n), k))) else matrix(0, 1L, 0L)

# The INGARCH likelihood of the observed counts summed over every path of
# the missing ones (each path a plain recursion p_t = i_t + b x_{t-1} / n +
# c p_{t-1} from `p_first` at the first count), and the law of the count at
# time s given the observed counts before it (s up to one past the end).
ingarch_paths <- function(x, n, intercept, b, c, p_first) {
  first <- min(which(!is.na(x)))
  missing <- which(is.na(x))
  paths <- every_path(n, sum(missing > first))
  counts <- matrix(x, nrow(paths), length(x), byrow = TRUE)
  counts[, missing[missing > first]] <- paths
  q <- matrix(p_first, nrow(paths), length(x) + 1L)
  log_w <- matrix(0, nrow(paths), length(x) + 1L)
  for (t in (first + 1L):(length(x) + 1L)) {
    q[, t] <- intercept[t] + b * counts[, t - 1L] / n + c * q[, t - 1L]
    if (!all(q[, t] > 0 & q[, t] < 1)) return(list(log_lik = -Inf))
    log_w[, t] <- log_w[, t - 1L] + if (t <= length(x)) dbinom(counts[, t], n, q[, t], log = TRUE) else 0
  }
  total <- function(w) max(w) + log(sum(exp(w - max(w))))
  list(log_lik = total(log_w[, length(x)]),
       law = function(s) {
         w <- exp(log_w[, s - 1L] - max(log_w[, s - 1L]))
         colSums(w * outer(q[, s], 0:n, function(q, y) dbinom(y, n, q))) / sum(w)
       })
}

ingarch_gap_cases <- list(
  plain = list(coef = c(a = 0.1, b = 0.35, c = 0.35), xreg = NULL,
               paths = function(cf, x, z) ingarch_paths(x, 4, rep(cf[1], length(x) + 1), cf[2], cf[3], cf[1] / (1 - cf[2] - cf[3])),
               inside = function(cf) cf[1] > 0 && cf[3] >= 0 && cf[3] < 1 && cf[2] + cf[3] < 1,
               starts = list(c(0.1, 0.3, 0.3), c(0.05, 0.2, 0.6))),
  xreg = list(coef = c(-0.4, 0.6, 0.3, 0.4), xreg = TRUE,
              paths = function(cf, x, z) {
                pi <- plogis(cf[1] + cf[2] * z)
                ingarch_paths(x, 4, (1 - cf[3] - cf[4]) * pi, cf[3], cf[4], pi[min(which(!is.na(x)))])
              },
              inside = function(cf) cf[4] >= 0 && cf[4] < 1 && cf[3] + cf[4] < 1,
              starts = list(c(0, 0, 0.3, 0.3), c(-0.5, 1, 0.2, 0.6))))

test_that("INGARCH bridges gaps through the filtered law of its success probability", {
  for (name in names(ingarch_gap_cases)) {
    case <- ingarch_gap_cases[[name]]
    set.seed(76)
    z <- sin(seq_len(41) / 3)
    xreg <- if (!is.null(case$xreg)) cbind(s = z[1:40])
    x <- rbibinom_model(40, 4, case$coef, "ingarch", xreg = xreg)
    x[c(9, 22:23)] <- NA
    log_lik <- function(cf) if (case$inside(cf)) case$paths(cf, x, z)$log_lik else -Inf
    fit <- bibinom_fit(x, 4, model = "ingarch", xreg = xreg)
    expect_identical(nobs(fit), sum(!is.na(x)) - 1L)
    expect_fit_of(fit, log_lik, case$starts, name)
    # the laws of the transitions from the first gap on, and the forecast
    # from the last count, are those of the paths
    paths <- case$paths(unname(coef(fit)), x, z)
    at <- fit$model$filtered
    expect_identical(fit$data$where[at, "time"], which(!is.na(x) & seq_along(x) > 9))
    expect_windows(fit, at, function(k) paths$law(fit$data$where[at[k], "time"]), name)
    forecast <- predict(fit, n.ahead = 1, newxreg = if (!is.null(xreg)) cbind(s = z[41]), distribution = TRUE)
    expect_equal(forecast$mean, sum(paths$law(41) * 0:4), tolerance = 1e-12, info = name)
  }
})

test_that("INGARCH restarts at a gap past which its filter would carry too many points", {
  set.seed(76)
  x <- rbibinom_model(40, 4, c(a = 0.1, b = 0.35, c = 0.35), "ingarch")
  x[c(9, 22:23)] <- NA
  # 5 points after the first gap, 5 * 25 after the second
  old <- options(marlinstat.limits = list(ingarch_gap_states = 100))
  on.exit(options(old))
  expect_warning(fit <- bibinom_fit(x, 4, model = "ingarch"), 'cannot bridge 1 of the 2 gaps.*gaps = "restart"')
  expect_identical(nobs(fit), sum(!is.na(x)) - 2L)
  cf <- unname(coef(fit))
  piece <- function(y) ingarch_paths(y, 4, rep(cf[1], length(y) + 1), cf[2], cf[3], cf[1] / (1 - cf[2] - cf[3]))$log_lik
  expect_equal(fit$loglik, piece(x[1:21]) + piece(x[24:40]), tolerance = 1e-10)
})

# The BAR(p) likelihood of the observed counts given the first p, summed
# over every path of the missing ones (each count's law the mixture over
# its p lags of the plain model's dbinom convolution), and the law of the
# count at time s given the observed counts before it (s up to one past
# the end).
barp_paths <- function(x, n, cf) {
  p <- length(cf) - 1L
  phi <- c(cf[-(1:2)], 1 - sum(cf[-(1:2)]))
  P <- transition_matrix(n, rep((cf[1] + cf[2]) / (1 + cf[2]), n + 1), rep(cf[1] / (1 + cf[2]), n + 1))
  missing <- which(is.na(x))
  paths <- every_path(n, length(missing))
  counts <- matrix(x, nrow(paths), length(x), byrow = TRUE)
  counts[, missing] <- paths
  step <- function(t) Reduce(`+`, lapply(seq_len(p), function(j) phi[j] * P[counts[, t - j] + 1, , drop = FALSE]))
  log_w <- matrix(0, nrow(paths), length(x))
  for (t in (p + 1):length(x)) log_w[, t] <- log_w[, t - 1] + log(step(t)[cbind(seq_len(nrow(paths)), counts[, t] + 1)])
  total <- function(w) max(w) + log(sum(exp(w - max(w))))
  list(log_lik = total(log_w[, length(x)]), law = function(s) {
    if (s > length(x)) counts <- cbind(counts, NA)
    w <- exp(log_w[, s - 1] - max(log_w[, s - 1]))
    colSums(w * step(s)) / sum(w)
  })
}

test_that("BAR(p) bridges gaps through the joint law of its last p counts", {
  cases <- list(list(coef = c(prob = 0.4, assoc = 0.8, phi1 = 0.6), starts = list(c(0.4, 0.5, 0.5), c(0.3, 1.5, 0.2))),
                list(coef = c(prob = 0.4, assoc = 0.8, phi1 = 0.5, phi2 = 0.3),
                     starts = list(c(0.4, 0.5, 0.3, 0.3), c(0.3, 1.5, 0.6, 0.2))))
  for (case in cases) {
    p <- length(case$coef) - 1L
    set.seed(77)
    x <- rbibinom_model(40, 4, case$coef, "bar", order = p)
    x[c(9, 22:23, 39)] <- NA
    inside <- function(cf) cf[1] > 0 && cf[1] < 1 && cf[2] >= max(-cf[1], cf[1] - 1) && all(cf[-(1:2)] > 0) &&
      sum(cf[-(1:2)]) < 1
    log_lik <- function(cf) if (inside(cf)) barp_paths(x, 4, cf)$log_lik else -Inf
    fit <- bibinom_fit(x, 4, order = p)
    # the first p counts are conditioned on
    expect_identical(nobs(fit), sum(!is.na(x)) - p)
    expect_fit_of(fit, log_lik, case$starts, p)
    # the laws of the transitions whose lags a gap hides, and the forecast
    # from the last counts (one of which is missing)
    paths <- barp_paths(x, 4, unname(coef(fit)))
    at <- fit$model$filtered
    expect_windows(fit, at, function(k) paths$law(fit$data$where[at[k], "time"]), p)
    expect_equal(unname(predict(fit, 1)$distribution[1, ]), paths$law(41), tolerance = 1e-12, info = p)
  }
})

test_that("BAR(p) restarts at a gap past which its joint law would be too large", {
  set.seed(77)
  x <- rbibinom_model(40, 4, c(prob = 0.4, assoc = 0.8, phi1 = 0.6), "bar", order = 2)
  x[c(9, 22:23)] <- NA
  # 5 pairs a step across the first gap, 25 across the second
  old <- options(marlinstat.limits = list(barp_gap_states = 10))
  on.exit(options(old))
  expect_warning(fit <- bibinom_fit(x, 4, order = 2), 'cannot bridge 1 of the 2 gaps.*gaps = "restart"')
  expect_identical(nobs(fit), sum(!is.na(x[1:21])) - 2L + sum(!is.na(x[24:40])) - 2L)
  cf <- unname(coef(fit))
  expect_equal(fit$loglik, barp_paths(x[1:21], 4, cf)$log_lik + barp_paths(x[24:40], 4, cf)$log_lik, tolerance = 1e-10)
})
