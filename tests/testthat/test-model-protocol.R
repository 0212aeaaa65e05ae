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

# A model of the user's own: the state-dependent model under another name,
# from its constructor, and its thinning written from the formula.
bibinom_model_mydensity <- function(...) {
  new_bibinom_model("mydensity", "My state-dependent model", marlinstat:::density_parts)
}
density_thinning <- function(p, u) list(alpha = plogis(p[1] + p[2] * u), beta = plogis(p[3] + p[4] * u))

test_that("a model that is not built in is fitted, refitted, forecast, scored, rolled, compared and charted", {
  set.seed(110)
  size <- 8
  x <- rbibinom_model(122, size, c(alpha0 = 1, alpha1 = -1, beta0 = -1.2, beta1 = 0.8), "density")
  y <- x[1:121]
  fit <- bibinom_fit(y, size, model = "mydensity")
  expect_identical(fit$model$name, "mydensity")
  direct <- direct_fit(function(p) {
    th <- density_thinning(p, y[-121] / size)
    convolution_log_lik(y[-121], y[-1], size, th$alpha, th$beta)
  }, c(0, 0, 0, 0))
  expect_equal(unname(coef(fit)), direct$par, tolerance = 1e-5)
  expect_equal(fit$loglik, direct$loglik, tolerance = 1e-9)
  # refitted from the fit's own model object
  expect_identical(coef(bibinom_fit(y, size, model = fit$model)), coef(fit))
  # the one-step law from the last count and the in-sample scores, by convolution
  th <- density_thinning(unname(coef(fit)), (0:size) / size)
  rows <- transition_matrix(size, th$alpha, th$beta)
  expect_equal(unname(predict(fit)$distribution[1, ]), rows[y[121] + 1, ], tolerance = 1e-12)
  hand <- vapply(2:121, function(t) hand_scores(rows[y[t - 1] + 1, ], y[t])[["logs"]], 0)
  expect_equal(scores(fit, which = "logs")[["logs"]], mean(hand), tolerance = 1e-10)
  # rolled from the object: its fit at the one origin is the fit of y
  rolled <- rolling_forecasts(x, size, list(mine = list(model = fit$model)), origin = 121)
  expect_equal(unname(rolled$laws[1, ]), rows[x[121] + 1, ], tolerance = 1e-10)
  expect_equal(rolled$scores$logs, -log(rows[x[121] + 1, x[122] + 1]), tolerance = 1e-10)
  # nested: alpha1 = beta1 = 0 is the plain model
  plain <- bibinom_fit(y, size)
  expect_equal(anova(plain, fit)$LR[2], 2 * (fit$loglik - plain$loglik), tolerance = 1e-12)
  # a Shewhart chart's ARL from the chain on the last count, started from
  # its stationary law
  chart <- control_chart(fit, "shewhart", limits = c(1, 6))
  e <- eigen(t(rows))
  law <- Re(e$vectors[, which.max(Re(e$values))])
  inside <- 2:7
  N <- solve(diag(6) - rows[inside, inside], rep(1, 6))
  expect_equal(run_length(chart)$arl, sum(law / sum(law) * (1 + rows[, inside] %*% N)), tolerance = 1e-9)
  # simulated from the first observed count: the model has no first-count
  # law of its own
  sims <- simulate(fit, nsim = 2, seed = 3)
  expect_identical(unlist(sims[1, ], use.names = FALSE), rep(y[1], 2))
  drawn <- rbibinom_model(50, size, coef(fit), fit$model, x0 = 4)
  expect_true(all(drawn %in% 0:size) && drawn[1] == 4)
})

test_that("rolling_forecasts() gives each model its settings, by name or by a user's constructor", {
  set.seed(111)
  x <- rbibinom_series(62, 6, 0.4, 0.6)
  given <- list(ar2 = list(order = 2), threshold = list(model = "setbar", threshold = 2),
                mine = list(model = "mydensity"))
  rolled <- rolling_forecasts(x, 6, given, origin = 61)
  references <- list(ar2 = bibinom_fit(x[1:61], 6, order = 2),
                     threshold = bibinom_fit(x[1:61], 6, model = "setbar", threshold = 2),
                     mine = bibinom_fit(x[1:61], 6, model = "density"))
  expect_identical(lengths(lapply(references, coef)), c(ar2 = 3L, threshold = 4L, mine = 4L))
  for (name in names(given)) {
    expect_equal(unname(rolled$laws[rolled$scores$model == name, ]),
                 unname(predict(references[[name]])$distribution[1, ]), tolerance = 1e-10, info = name)
  }
  # settings go with a name, not with an object; unknown settings are named
  expect_error(rolling_forecasts(x, 6, list(a = list(model = references$mine$model, order = 2)), origin = 60),
               "'order' go to the model's constructor, not with a model object")
  expect_error(rolling_forecasts(x, 6, list(a = list(model = "setbar", order = 2)), origin = 60),
               "model \"setbar\" takes 'threshold': not 'order'")
})

test_that("an unknown model name lists the known ones, the user's own among them", {
  x <- c(3, 4, 4, 5, 3, 2, 4)
  expect_error(bibinom_fit(x, 10, model = "arma"),
               paste('unknown model "arma": use one of "bar", "betabinomial", "density", "inarch", "ingarch",',
                     '"setbar", "zibar", "mydensity"'), fixed = TRUE)
  expect_error(rbibinom_model(5, 10, c(a = 0.2), model = "arma"), 'unknown model "arma"', fixed = TRUE)
})

test_that("a model of only the required parts fits and forecasts with every default", {
  # the plain model with prob fixed at 0.3 and assoc = exp(theta) > 0
  p0 <- 0.3
  required <- function(data) list(
    coef_names = "assoc",
    start = function() 0,
    theta_of = function(coef, what = "start") log(coef[[1]]),
    coef = function(theta) c(assoc = exp(theta[[1]])),
    jacobian = function(theta) matrix(exp(theta[[1]])),
    thinning = function(theta, covariates, lag) {
      a <- exp(theta[[1]])
      n <- length(lag)
      list(alpha = rep((p0 + a) / (1 + a), n), beta = rep(p0 / (1 + a), n),
           d_alpha = matrix(a * (1 - p0) / (1 + a)^2, n), d_beta = matrix(-p0 * a / (1 + a)^2, n))
    })
  model <- new_bibinom_model("fixedprob", "Binomial AR(1) with prob 0.3", required)
  set.seed(112)
  x <- rbibinom_series(150, 9, p0, 1.5)
  fit <- bibinom_fit(x, 9, model = model)
  log_lik <- function(a) convolution_log_lik(x[-150], x[-1], 9, (p0 + a) / (1 + a), p0 / (1 + a))
  best <- optimize(log_lik, c(0.01, 50), maximum = TRUE, tol = 1e-12)
  expect_true(fit$converged)
  expect_equal(coef(fit)[["assoc"]], best$maximum, tolerance = 1e-6)
  expect_equal(fit$loglik, best$objective, tolerance = 1e-10)
  expect_false(fit$boundary[["assoc"]])
  # two steps ahead through the square of the transition matrix
  a <- coef(fit)[["assoc"]]
  P <- transition_matrix(9, rep((p0 + a) / (1 + a), 10), rep(p0 / (1 + a), 10))
  expect_equal(unname(predict(fit, n.ahead = 2)$distribution), rbind(P[x[150] + 1, ], (P %*% P)[x[150] + 1, ]),
               tolerance = 1e-12)
  expect_output(print(summary(fit)), "assoc")
  # a part of an earlier protocol is named with where it went
  old <- new_bibinom_model("old", "old", function(data) c(required(data), list(boundary = function(theta) FALSE)))
  expect_error(bibinom_fit(x, 9, model = old), "'boundary': now 'edges$coef'", fixed = TRUE)
})

test_that("a model of the same name with other settings says which takes covariates", {
  x <- c(3, 4, 4, 5, 3, 2, 3, 4, 5, 4)
  expect_error(bibinom_fit(x, 6, order = 2, xreg = cbind(seq_along(x))),
               "model \"bar\" with order = 2 takes no 'xreg'; covariates go with models \"bar\", .* at their default settings")
  expect_error(bibinom_fit(x, 6, model = "density", xreg = cbind(seq_along(x))),
               "model \"density\" takes no 'xreg'; covariates go with models \"bar\"")
})
