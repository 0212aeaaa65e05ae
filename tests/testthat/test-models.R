# Each model against an independent maximisation of its likelihood written
# from the formula, its gradient, gaps, forecasts and comparison.

model_cases <- function() {
  set.seed(101)
  n <- 400
  density_x <- rbibinom_model(n, 12, c(alpha0 = 1.2, alpha1 = -1.5, beta0 = -1.5, beta1 = 1), "density")
  inarch_x <- rbibinom_model(n, 12, c(a = 0.15, b = 0.6), "inarch")
  t <- seq_len(n)
  season <- cbind(sin = sin(2 * pi * t / 12), cos = cos(2 * pi * t / 12))
  xreg_x <- rbibinom_model(n, 15, c(-0.5, 0.6, -0.4, 0.7), "bar", xreg = season)
  list(
    list(name = "density", x = density_x, size = 12, xreg = NULL, start = c(0, 0, 0, 0),
         thinning = function(p, u) list(alpha = plogis(p[1] + p[2] * u), beta = plogis(p[3] + p[4] * u))),
    list(name = "inarch", x = inarch_x, size = 12, xreg = NULL, start = c(0.3, 0.3),
         thinning = function(p, u) { q <- p[1] + p[2] * u; list(alpha = q, beta = q) }),
    list(name = "bar", x = xreg_x, size = 15, xreg = season, start = c(0, 0, 0, 0.5),
         thinning = function(p, u, rows = seq_along(u) + 1) {
           q <- plogis(p[1] + season[rows, ] %*% p[2:3]); a <- p[4]
           list(alpha = (q + a) / (1 + a), beta = q / (1 + a))
         }))
}

test_that("every model's estimates, log-likelihood and standard errors equal a direct maximisation", {
  for (case in model_cases()) {
    x <- case$x
    from <- x[-length(x)]
    to <- x[-1]
    log_lik <- function(p) {
      th <- case$thinning(p, from / case$size)
      if (any(!is.finite(c(th$alpha, th$beta))) || any(th$alpha < 0 | th$alpha > 1 | th$beta < 0 | th$beta > 1))
        return(-Inf)
      convolution_log_lik(from, to, case$size, th$alpha, th$beta)
    }
    direct <- direct_fit(log_lik, case$start)
    fit <- bibinom_fit(x, case$size, model = case$name, xreg = case$xreg)
    info <- paste(case$name, if (!is.null(case$xreg)) "with xreg")
    expect_true(fit$converged, info = info)
    expect_equal(unname(coef(fit)), direct$par, tolerance = 1e-5, info = info)
    expect_equal(fit$loglik, direct$loglik, tolerance = 1e-9, info = info)
    # the direct standard errors come from a numerical Hessian
    expect_equal(unname(sqrt(diag(vcov(fit)))), direct$se, tolerance = 1e-4, info = info)
  }
})

test_that("a panel shares the coefficients of every model", {
  set.seed(102)
  a <- rbibinom_model(150, 10, c(a = 0.2, b = 0.5), "inarch")
  b <- rbibinom_model(120, 20, c(a = 0.2, b = 0.5), "inarch")
  fit <- bibinom_fit(list(a = a, b = b), c(a = 10, b = 20), model = "inarch")
  log_lik <- function(p) {
    if (p[1] <= 0 || sum(p) <= 0 || sum(p) >= 1) return(-Inf)
    q <- function(s, n) p[1] + p[2] * s[-length(s)] / n
    convolution_log_lik(a[-150], a[-1], 10, q(a, 10), q(a, 10)) +
      convolution_log_lik(b[-120], b[-1], 20, q(b, 20), q(b, 20))
  }
  direct <- direct_fit(log_lik, c(0.3, 0.3))
  expect_equal(unname(coef(fit)), direct$par, tolerance = 1e-5)
  expect_equal(fit$loglik, direct$loglik, tolerance = 1e-9)
  expect_identical(nobs(fit), 268L)
})

test_that("the gradient of every model is the numerical derivative, by both evaluation paths", {
  set.seed(103)
  x <- c(rbibinom_series(80, 9, 0.4, 0.7), NA, rbibinom_series(40, 9, 0.4, 0.7))
  t <- seq_along(x)
  season <- cbind(s = sin(t / 3), c = cos(t / 3))
  cases <- list(list("bar", NULL, c(0.4, -0.3)), list("bar", season, c(-0.2, 0.3, -0.1, 0.4)),
                list("density", NULL, c(0.5, -1, -0.7, 0.8)), list("inarch", NULL, c(-1, 0.2)))
  for (case in cases) {
    data <- marlinstat:::fit_data(x, 9, case[[2]], across_gaps = case[[1]] == "bar" && is.null(case[[2]]))
    model <- marlinstat:::make_model(case[[1]], data)
    for (path in c("routine", "convolution")) {
      objective <- marlinstat:::fit_objective(model, data, TRUE, path)
      expect_equal(objective$gradient(case[[3]]), numeric_gradient(objective$value, case[[3]]),
                   tolerance = 1e-6, info = paste(case[[1]], path))
    }
    routine <- marlinstat:::fit_objective(model, data, TRUE, "routine")
    convolution <- marlinstat:::fit_objective(model, data, TRUE, "convolution")
    expect_equal(routine$value(case[[3]]), convolution$value(case[[3]]), tolerance = 1e-12)
  }
})

test_that("the plain model bridges gaps with the likelihood of matrix powers", {
  set.seed(104)
  x <- rbibinom_series(60, 6, 0.3, 0.9)
  x[c(10, 20:22, 40)] <- NA
  fit <- bibinom_fit(x, 6)
  cf <- coef(fit)
  a <- (cf[[1]] + cf[[2]]) / (1 + cf[[2]]); b <- cf[[1]] / (1 + cf[[2]])
  one_step <- transition_matrix(6, rep(a, 7), rep(b, 7))
  observed <- which(!is.na(x))
  power <- function(h) Reduce(`%*%`, rep(list(one_step), h))
  by_powers <- sum(vapply(seq_along(observed)[-1], function(i) {
    log(power(observed[i] - observed[i - 1])[x[observed[i - 1]] + 1, x[observed[i]] + 1])
  }, 0))
  expect_equal(fit$loglik, by_powers, tolerance = 1e-10)
  expect_identical(nobs(fit), length(observed) - 1L)
  # the other models restart after a gap
  expect_identical(nobs(bibinom_fit(x, 6, model = "inarch")), sum(!is.na(x[-1]) & !is.na(x[-60])))
})

test_that("forecasts of every model equal the laws through matrix powers", {
  set.seed(105)
  x <- rbibinom_model(200, 8, c(alpha0 = 1, alpha1 = -1, beta0 = -1, beta1 = 1.5), "density")
  x[200] <- NA
  fit <- bibinom_fit(x, 8, model = "density")
  cf <- coef(fit)
  u <- (0:8) / 8
  P <- transition_matrix(8, plogis(cf[[1]] + cf[[2]] * u), plogis(cf[[3]] + cf[[4]] * u))
  forecast <- predict(fit, n.ahead = 3)
  start <- replace(numeric(9), x[199] + 1, 1)
  # h = 1 is the step after the missing last count: two steps from x[199]
  expected <- rbind(start %*% P %*% P, start %*% P %*% P %*% P, start %*% P %*% P %*% P %*% P)
  expect_equal(unname(forecast$distribution), unname(expected), tolerance = 1e-12)
  expect_identical(forecast$gap, 1L)
  expect_equal(forecast$mean, drop(expected %*% 0:8))

  inarch <- bibinom_fit(x, 8, model = "inarch")
  q <- coef(inarch)[[1]] + coef(inarch)[[2]] * u
  Q <- transition_matrix(8, q, q)
  expect_equal(unname(predict(inarch, 2)$distribution[2, ]), drop(start %*% Q %*% Q %*% Q), tolerance = 1e-12)

  t <- seq_len(200)
  season <- cbind(s = sin(2 * pi * t / 12))
  xf <- bibinom_fit(x, 8, xreg = season)
  expect_error(predict(xf, 2), "newxreg")
  future <- cbind(s = sin(2 * pi * 201:202 / 12))
  cf <- coef(xf)
  step <- function(row) {
    q <- plogis(cf[[1]] + cf[[2]] * row)
    transition_matrix(8, rep((q + cf[[3]]) / (1 + cf[[3]]), 9), rep(q / (1 + cf[[3]]), 9))
  }
  expected <- start %*% step(season[200]) %*% step(future[1]) %*% step(future[2])
  expect_equal(unname(predict(xf, 2, newxreg = future)$distribution[2, ]), drop(expected), tolerance = 1e-12)
})

test_that("models are compared by anova and AIC, with clear errors", {
  set.seed(106)
  x <- rbibinom_series(300, 10, 0.4, 0.6)
  plain <- bibinom_fit(x, 10)
  density <- bibinom_fit(x, 10, model = "density")
  table <- anova(plain, density)
  expect_s3_class(table, "anova")
  expect_equal(table$LR[2], 2 * (density$loglik - plain$loglik))
  expect_equal(table$`Pr(>Chi)`[2], pchisq(table$LR[2], 2, lower.tail = FALSE))
  expect_equal(AIC(plain, density)$df, c(2, 4))
  expect_error(anova(plain, bibinom_fit(x[-1], 10)), "not of the same data")
  expect_error(anova(plain, bibinom_fit(x, 10, conditional = FALSE)), "mix conditional")
  expect_error(bibinom_fit(x, 10, model = "density", xreg = cbind(seq_along(x))), "model \"density\" takes no 'xreg'")
  expect_error(bibinom_fit(x, 10, model = "arma"), "unknown model")
  expect_error(bibinom_fit(x, 10, model = "density", conditional = FALSE), "stationary")
  expect_error(bibinom_fit(x, 10, xreg = cbind(1:5)), "one row per time point")
})

test_that("simulation from any model draws the steps it should", {
  set.seed(107)
  coef <- c(alpha0 = 0.5, alpha1 = -1, beta0 = -1, beta1 = 2)
  x <- rbibinom_model(30, 10, coef, "density", x0 = 4)
  set.seed(107)
  y <- rbibinom_model(30, 10, coef, "density", x0 = 4)
  expect_identical(x, y)
  # the same draws as one binomial pair per step
  set.seed(5)
  z <- rbibinom_model(20, 10, coef, "density", x0 = 4)
  set.seed(5)
  w <- integer(20); w[1] <- 4L
  for (t in 2:20) {
    u <- w[t - 1] / 10
    w[t] <- rbinom(1, w[t - 1], plogis(0.5 - u)) + rbinom(1, 10 - w[t - 1], plogis(-1 + 2 * u))
  }
  expect_identical(z, w)
  set.seed(6)
  expect_identical(rbibinom_model(50, 20, c(prob = 0.3, assoc = 0.5)), {
    set.seed(6); rbibinom_series(50, 20, 0.3, 0.5)
  })
  expect_error(rbibinom_model(10, 10, c(a = 0.5, b = 0.7), "inarch"), "0 < a \\+ b < 1")
  expect_error(rbibinom_model(10, 10, c(0.1, 0.2), "density"), "4 numbers")
})
