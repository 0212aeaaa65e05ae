# R/fit-likelihood.R: the likelihood and its exact gradient, by both evaluation
# paths and across gaps.

test_that("the gradient is the numerical derivative of the likelihood", {
  set.seed(5)
  panel <- list(rbibinom_series(60, 8, 0.6, -0.3), c(rbibinom_series(30, 25, 0.6, -0.3), NA, 3, 4, 7))
  data <- marlinstat:::fit_data(panel, c(8, 25), across_gaps = TRUE)
  model <- marlinstat:::make_model("bar", data)
  for (conditional in c(TRUE, FALSE)) {
    objective <- marlinstat:::fit_objective(model, data, conditional)
    for (theta in list(c(0.3, -0.8), c(-1.2, 0.9), c(2, -2))) {
      numeric <- vapply(1:2, function(k) {
        e <- 1e-5 * (1:2 == k)
        (objective$value(theta + e) - objective$value(theta - e)) / 2e-5
      }, 0)
      expect_equal(objective$gradient(theta), numeric, tolerance = 1e-6, info = toString(theta))
    }
  }
  # and far from the truth at a large size, where densities underflow
  set.seed(6)
  data <- marlinstat:::fit_data(rbibinom_series(40, 1e5, 0.3, 0.5), 1e5, across_gaps = TRUE)
  objective <- marlinstat:::fit_objective(marlinstat:::make_model("bar", data), data, TRUE)
  theta <- qlogis(c(0.05, 0.04))
  numeric <- vapply(1:2, function(k) {
    e <- 1e-6 * (1:2 == k)
    (objective$value(theta + e) - objective$value(theta - e)) / 2e-6
  }, 0)
  expect_true(is.finite(objective$value(theta)) && objective$value(theta) > 1e5)
  expect_equal(objective$gradient(theta), numeric, tolerance = 1e-6)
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

test_that("each model's likelihood across gaps is that of the matrix products, with its exact gradient", {
  set.seed(31)
  x <- rbibinom_series(80, 5, 0.4, 0.7)
  x[c(9, 30:32, 61)] <- NA
  z <- cbind(s = sin(seq_along(x) / 5))
  cases <- list(
    density = list(model = "density", step = function(cf) {
      u <- (0:5) / 5
      m <- transition_matrix(5, plogis(cf[1] + cf[2] * u), plogis(cf[3] + cf[4] * u))
      function(t) m
    }),
    inarch = list(model = "inarch", step = function(cf) {
      p <- cf[1] + cf[2] * (0:5) / 5
      m <- transition_matrix(5, p, p)
      function(t) m
    }),
    xreg = list(model = "bar", xreg = z, step = function(cf) function(t) {
      p <- plogis(cf[1] + cf[2] * z[t, 1])
      transition_matrix(5, rep(1 - (1 - p) / (1 + cf[3]), 6), rep(p / (1 + cf[3]), 6))
    }))
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- bibinom_fit(x, 5, model = case$model, xreg = case$xreg)
    expect_equal(fit$loglik, gap_log_lik(x, case$step(unname(coef(fit)))), tolerance = 1e-10, info = name)
    expect_identical(nobs(fit), sum(!is.na(x)) - 1L)
    data <- marlinstat:::fit_data(x, 5, case$xreg, across_gaps = TRUE)
    objective <- marlinstat:::fit_objective(fit$model, data, TRUE)
    theta <- fit$optim$par + 0.05
    expect_equal(objective$gradient(theta), numeric_gradient(objective$value, theta), tolerance = 1e-6, info = name)
  }
  # fitted values and the PIT across a gap come from the pushed law
  fit <- bibinom_fit(x, 5, model = "density")
  law <- Reduce(`%*%`, rep(list(cases$density$step(unname(coef(fit)))(1)), 2))[x[8] + 1, ]
  expect_equal(fitted(fit)[10], sum(law * 0:5), tolerance = 1e-12)
  expect_equal(pit(fit)$upto[10], sum(law[seq_len(x[10] + 1)]), tolerance = 1e-12)
})

test_that("integer keys group the steps as their exact values do", {
  # values that differ in the last bit are different steps; equal values
  # from different arithmetic are one
  v <- c(0.1 + 0.2, 0.3, 0.3, 0.1 + 0.2, 1 / 3, 1 / 3, 0)
  w <- c(1, 1, 1, 1, 2, 2, 2)
  codes <- marlinstat:::row_codes(list(v, w))
  text <- paste(sprintf("%a", v), w)
  expect_identical(match(codes, codes), match(text, text))
  # many columns (dummies of a factor, integer counts): codes that would
  # pass 2^52 are compacted on the way
  set.seed(4)
  month <- sample(0:11, 500, TRUE)
  columns <- c(list(as.integer(sample(0:1000, 500, TRUE)), as.integer(sample(0:1000, 500, TRUE))),
               lapply(1:11, function(k) as.numeric(month == k)), list(runif(500)[sample(50, 500, TRUE)]))
  many <- marlinstat:::row_codes(columns)
  text_many <- do.call(paste, lapply(columns, function(v) sprintf("%a", as.numeric(v))))
  expect_identical(match(many, many), match(text_many, text_many))
  groups <- marlinstat:::code_groups(codes)
  expect_identical(unname(groups), unname(split(seq_along(text), factor(text, levels = unique(text)))))
  # the plain model, whose steps repeat, and with a trend, which gives each
  # step its own: at every path the likelihood of each transition counted
  # once, from the formula sum_j Bin(j; x, alpha) Bin(y - j; n - x, beta)
  set.seed(2)
  x <- rbibinom_series(300, 12, 0.4, 0.5)
  trend <- cbind(trend = seq_along(x) / 300)
  from <- x[-300]
  to <- x[-1]
  cases <- list(
    plain = list(xreg = NULL, coef = c(prob = 0.35, assoc = 0.6), prob = function(cf) rep(cf[["prob"]], 299)),
    trend = list(xreg = trend, coef = c(`(Intercept)` = -0.4, trend = 0.5, assoc = 0.6),
                 prob = function(cf) plogis(cf[[1]] + cf[[2]] * trend[-1, 1])))
  for (name in names(cases)) {
    case <- cases[[name]]
    q <- case$prob(case$coef)
    a <- case$coef[["assoc"]]
    alpha <- (q + a) / (1 + a)
    beta <- q / (1 + a)
    expected <- -sum(log(vapply(seq_along(from), function(t) {
      j <- max(0, from[t] + to[t] - 12):min(from[t], to[t])
      sum(dbinom(j, from[t], alpha[t]) * dbinom(to[t] - j, 12 - from[t], beta[t]))
    }, 0)))
    data <- marlinstat:::fit_data(x, 12, case$xreg, across_gaps = TRUE)
    model <- marlinstat:::make_model("bar", data)
    theta <- model$theta_of(case$coef)
    for (path in c("auto", "routine", "convolution")) {
      objective <- marlinstat:::fit_objective(model, data, TRUE, path)
      expect_equal(objective$value(theta), expected, tolerance = 1e-13, info = paste(name, path))
      expect_equal(objective$gradient(theta), numeric_gradient(objective$value, theta), tolerance = 1e-6,
                   info = paste(name, path))
    }
  }
})
