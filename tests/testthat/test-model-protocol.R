# R/model-protocol.R and the model files: each model against an independent
# maximisation of its likelihood written from the formula, and model objects.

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

test_that("a model object gives the fit its name gives", {
  set.seed(108)
  x <- rbibinom_series(120, 10, 0.35, 0.6)
  season <- cbind(s = sin(seq_along(x) / 4))
  cases <- list(list("bar", bibinom_model_bar(), NULL), list("bar", bibinom_model_bar(), season),
                list("density", bibinom_model_density(), NULL), list("inarch", bibinom_model_inarch(), NULL),
                list("betabinomial", bibinom_model_betabinomial(), NULL))
  for (case in cases) {
    expect_s3_class(case[[2]], "bibinom_model")
    by_object <- bibinom_fit(x, 10, model = case[[2]], xreg = case[[3]])
    by_name <- bibinom_fit(x, 10, model = case[[1]], xreg = case[[3]])
    info <- paste(case[[1]], if (!is.null(case[[3]])) "with xreg")
    expect_identical(coef(by_object), coef(by_name), info = info)
    expect_identical(by_object$loglik, by_name$loglik, info = info)
  }
  expect_error(bibinom_fit(x, 10, model = bibinom_model_density(), xreg = season), "takes no 'xreg'")
})

test_that("a model that lacks a part is a clear error naming it", {
  set.seed(109)
  x <- rbibinom_series(60, 10, 0.3, 0.5)
  data <- marlinstat:::fit_data(x, 10)
  blueprint <- bibinom_model_inarch()
  parts <- names(blueprint$build(data))
  required <- intersect(marlinstat:::required_model_parts, parts)
  expect_true("thinning" %in% required)
  for (part in required) {
    lacking <- blueprint
    lacking$build <- function(data) {
      built <- blueprint$build(data)
      built[[part]] <- NULL
      built
    }
    expect_error(marlinstat:::bind_model(lacking, data), sprintf("model \"inarch\" lacks '%s'", part), fixed = TRUE,
                 info = part)
    expect_error(bibinom_fit(x, 10, model = lacking), sprintf("lacks '%s'", part), fixed = TRUE, info = part)
  }
  # the complete model binds
  expect_s3_class(marlinstat:::bind_model(blueprint, data), "bibinom_model")
})

test_that("degenerate data and previous proportions hold past the first steps and at size 0", {
  # a change of proportion only after the steps degenerate_data() looks at
  # first, panels whose counts differ but proportions agree, and no change
  cases <- list(
    list(data = list(from = c(rep(3, 100), 4), to = c(rep(3, 99), 4, 4), size = rep(10, 101)), degenerate = FALSE),
    list(data = list(from = c(rep(2, 70), rep(4, 70)), to = c(rep(2, 70), rep(4, 70)),
                     size = c(rep(10, 70), rep(20, 70))), degenerate = TRUE),
    list(data = list(from = rep(5, 80), to = rep(5, 80), size = rep(10, 80)), degenerate = TRUE),
    list(data = list(from = c(0, rep(5, 80)), to = c(5, rep(5, 80)), size = c(0, rep(10, 80))), degenerate = FALSE))
  for (case in cases)
    expect_identical(!is.null(marlinstat:::degenerate_data(case$data)), case$degenerate, info = toString(case$data$from[1:3]))
  # the proportion is x / n, and 0 for no trials, as written out
  from <- c(0, 3, 0, 7, 2)
  size <- c(0, 5, 4, 7, 0)
  expected <- vapply(seq_along(from), function(i) if (size[i] > 0) from[i] / size[i] else 0, 0)
  expect_identical(marlinstat:::previous_proportion(from, size), cbind(u = expected))
  expect_identical(marlinstat:::previous_proportion(from[2:4], size[2:4]), cbind(u = expected[2:4]))
})
