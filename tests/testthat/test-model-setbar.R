# The self-exciting threshold BAR model against its likelihood written
# from the formula: in regime i the step is the plain model's convolution
# with alpha_i = (p_i + a_i) / (1 + a_i) and beta_i = p_i / (1 + a_i).

setbar_series <- function() {
  set.seed(201)
  rbibinom_model(250, 8, c(prob1 = 0.25, assoc1 = 1.2, prob2 = 0.55, assoc2 = 0.1), "setbar", threshold = 3)
}

# The independent maximum at threshold r: the coefficients on their own
# scale, outside the space -Inf.
direct_setbar <- function(x, size, r) {
  from <- x[-length(x)]
  to <- x[-1]
  upper <- from > r
  log_lik <- function(p) {
    if (any(p[c(1, 3)] < 0 | p[c(1, 3)] > 1) || p[2] < max(-p[1], p[1] - 1) || p[4] < max(-p[3], p[3] - 1))
      return(-Inf)
    prob <- ifelse(upper, p[3], p[1])
    assoc <- ifelse(upper, p[4], p[2])
    convolution_log_lik(from, to, size, (prob + assoc) / (1 + assoc), prob / (1 + assoc))
  }
  # several starts, keeping the best
  fits <- lapply(list(c(0.4, 0.5, 0.4, 0.5), c(0.2, 1, 0.6, 0.1)), function(s) direct_fit(log_lik, s))
  fits[[which.max(vapply(fits, `[[`, 0, "loglik"))]]
}

test_that("the setbar fit is the direct maximisation at the profiled threshold", {
  x <- setbar_series()
  fit <- bibinom_fit(x, 8, model = "setbar")
  from <- x[-length(x)]
  candidates <- sort(unique(from))
  share <- vapply(candidates, function(r) mean(from <= r), 0)
  expect_equal(fit$profile$threshold, candidates[share >= 0.1 & share <= 0.9])
  # the profile at the chosen value and at its neighbours, directly
  for (r in intersect(fit$threshold + (-1:1), fit$profile$threshold)) {
    direct <- direct_setbar(x, 8, r)
    expect_equal(fit$profile$logLik[fit$profile$threshold == r], direct$loglik, tolerance = 1e-8, info = r)
    if (r == fit$threshold) {
      expect_equal(unname(coef(fit)), direct$par, tolerance = 1e-5)
      expect_equal(fit$loglik, direct$loglik, tolerance = 1e-8)
      expect_equal(unname(sqrt(diag(vcov(fit)))), direct$se, tolerance = 1e-4)
    }
  }
  expect_identical(fit$loglik, max(fit$profile$logLik))
  expect_identical(fit$threshold, 3)
  # the threshold counts among the degrees of freedom only when profiled
  fixed <- bibinom_fit(x, 8, model = "setbar", threshold = 3)
  expect_equal(coef(fixed), coef(fit))
  expect_identical(attr(logLik(fit), "df"), 5L)
  expect_identical(attr(logLik(fixed), "df"), 4L)
  expect_null(fixed$profile)
  # a model object, or the fitted one, fits the same
  expect_identical(coef(bibinom_fit(x, 8, model = bibinom_model_setbar(3))), coef(fixed))
  expect_identical(coef(bibinom_fit(x, 8, model = fit$model)), coef(fixed))
})

test_that("setbar forecasts are matrix powers of its two-regime transition matrix, and its draws its steps", {
  x <- setbar_series()
  fit <- bibinom_fit(x, 8, model = "setbar", threshold = 3)
  cf <- coef(fit)
  regime <- ifelse(0:8 > 3, 2, 1)
  prob <- cf[c("prob1", "prob2")][regime]
  assoc <- cf[c("assoc1", "assoc2")][regime]
  P <- transition_matrix(8, (prob + assoc) / (1 + assoc), prob / (1 + assoc))
  start <- replace(numeric(9), x[250] + 1, 1)
  expected <- rbind(start %*% P, start %*% P %*% P, start %*% P %*% P %*% P)
  expect_equal(unname(predict(fit, 3)$distribution), unname(expected), tolerance = 1e-12)
  expect_equal(unname(marlinstat:::transition_matrix(fit$model, fit$optim$par, 8)), P, tolerance = 1e-12)
  # draws: one binomial pair per step with the regime's thinning
  coef <- c(prob1 = 0.25, assoc1 = 1.2, prob2 = 0.55, assoc2 = 0.1)
  set.seed(9)
  z <- rbibinom_model(30, 8, coef, "setbar", threshold = 3, x0 = 2)
  set.seed(9)
  w <- integer(30); w[1] <- 2L
  for (t in 2:30) {
    i <- if (w[t - 1] > 3) 3 else 1
    a <- (coef[i] + coef[i + 1]) / (1 + coef[i + 1]); b <- coef[i] / (1 + coef[i + 1])
    w[t] <- rbinom(1, w[t - 1], a) + rbinom(1, 8 - w[t - 1], b)
  }
  expect_identical(z, w)
  # the methods run on it
  expect_length(fitted(fit), 250)
  expect_equal(nrow(simulate(fit, 2, seed = 1)), 250)
  expect_length(pit(fit)$density, 10)
  ci <- confint(fit, "assoc2", method = "profile")
  expect_true(ci[1] < cf[["assoc2"]] && cf[["assoc2"]] < ci[2])
  expect_silent({ pdf(NULL); plot(bibinom_fit(x, 8, model = "setbar"), which = c(1:3, 6)); dev.off() })
  expect_error(plot(fit, which = 6), "no profiled parameter")
})

test_that("setbar estimates recover the coefficients of simulated series", {
  # a small version of bench/recovery.R: 20 series, bias within 3 standard errors of the mean
  coef <- c(prob1 = 0.3, assoc1 = 1, prob2 = 0.6, assoc2 = 0.2)
  set.seed(202)
  estimates <- t(replicate(20, coef(bibinom_fit(rbibinom_model(400, 10, coef, "setbar", threshold = 4), 10,
                                                model = "setbar", threshold = 4))))
  bias <- colMeans(estimates) - coef
  expect_true(all(abs(bias) < 3 * apply(estimates, 2, sd) / sqrt(20)))
})

test_that("bad setbar input is a clear error", {
  x <- setbar_series()
  cases <- list(
    list(quote(bibinom_fit(x, 8, model = "setbar", threshold = 8)), "outside the data"),
    list(quote(bibinom_fit(x, 8, model = "setbar", threshold = -1)), "whole number"),
    list(quote(bibinom_fit(x, 8, model = "setbar", threshold = 2.5)), "whole number"),
    list(quote(bibinom_fit(x, 8, model = "setbar", threshold = c(2, 3))), "whole number"),
    list(quote(bibinom_fit(x[1:3], 8, model = "setbar")), "too short"),
    list(quote(bibinom_fit(rep(3, 50), 8, model = "setbar")), "too short"),
    list(quote(bibinom_fit(x, 8, model = "setbar", thresh = 3)), "takes 'threshold'"),
    list(quote(bibinom_fit(x, 8, model = bibinom_model_setbar(), threshold = 3)), "constructor"),
    list(quote(bibinom_fit(x, 8, model = "density", threshold = 3)), "takes no settings"),
    list(quote(bibinom_fit(x, 8, model = "setbar", xreg = cbind(seq_along(x)))), "takes no 'xreg'"),
    list(quote(bibinom_fit(x, 8, model = "setbar", conditional = FALSE)), "stationary"),
    list(quote(rbibinom_model(10, 8, c(0.2, 1, 0.6, 0.1), "setbar")), "needs 'threshold'"),
    list(quote(rbibinom_model(10, 8, c(0.2, -0.5, 0.6, 0.1), "setbar", threshold = 2)), "space"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  # anova against the plain model is refused by the model's own message
  expect_error(anova(bibinom_fit(x, 8), bibinom_fit(x, 8, model = "setbar")), "not identified")
})
