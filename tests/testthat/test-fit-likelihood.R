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

# P(y | x) and its derivatives in alpha and beta from the formula, one
# transition at a time: sum_j Bin(j; x, alpha) Bin(y - j; n - x, beta).
formula_parts <- function(x, y, n, alpha, beta) {
  one <- function(x, y, n, a, b) {
    j <- max(0, x + y - n):min(x, y)
    term <- dbinom(j, x, a) * dbinom(y - j, n - x, b)
    p <- sum(term)
    c(log(p), sum(term * (j / a - (x - j) / (1 - a))) / p,
      sum(term * ((y - j) / b - (n - x - y + j) / (1 - b))) / p)
  }
  out <- mapply(one, x, y, n, alpha, beta)
  list(log_p = out[1, ], d_alpha = out[2, ], d_beta = out[3, ])
}

test_that("each group's path gives the transition probabilities and their derivatives of the formula", {
  set.seed(11)
  cases <- list(
    # steps of their own, at small and large sizes and far in the tails
    own_small = list(n = 20, steps = 30, groups = 30),
    own_large = list(n = 1000, steps = 12, groups = 12),
    # groups of many steps, which go through the routine
    shared = list(n = 300, steps = 60, groups = 2),
    size_one = list(n = 1, steps = 8, groups = 8))
  for (name in names(cases)) {
    case <- cases[[name]]
    n <- rep(case$n, case$steps)
    x <- as.integer(sample(0:case$n, case$steps, TRUE))
    y <- as.integer(sample(0:case$n, case$steps, TRUE))
    group <- rep_len(seq_len(case$groups), case$steps)
    alpha <- runif(case$groups, 0.05, 0.95)[group]
    beta <- runif(case$groups, 0.05, 0.95)[group]
    expected <- formula_parts(x, y, n, alpha, beta)
    # the formula's terms underflow far in the tails: those are compared
    # on the log scale only where the formula has them
    known <- is.finite(expected$log_p) & expected$log_p > -700
    for (path in c("auto", "routine", "convolution")) {
      plan <- marlinstat:::binomial_plan(x, y, n, group, path)
      got <- marlinstat:::planned_parts(x, y, n, alpha, beta, plan)
      for (part in names(expected))
        expect_equal(got[[part]][known], expected[[part]][known], tolerance = 1e-10, info = paste(name, path, part))
      expect_true(all(is.finite(got$log_p)), info = paste(name, path))
    }
  }
})

test_that("steps at an edge of the thinning probabilities keep the formula's values", {
  x <- c(0L, 3L, 5L, 2L, 5L, 1L)
  y <- c(0L, 4L, 5L, 1L, 3L, 1L)
  n <- rep(5, 6)
  plan <- marlinstat:::binomial_plan(x, y, n, rep(1L, 6), "convolution")
  for (ab in list(c(1, 0.3), c(0, 0.3), c(0.4, 1), c(0.4, 0), c(1, 0))) {
    got <- marlinstat:::planned_parts(x, y, n, rep(ab[1], 6), rep(ab[2], 6), plan)
    expect_equal(got$log_p, formula_parts(x, y, n, rep(ab[1], 6), rep(ab[2], 6))$log_p, tolerance = 1e-12,
                 info = toString(ab))
  }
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
  # the plain model at every path keeps the likelihood of the text keys
  set.seed(2)
  x <- rbibinom_series(300, 12, 0.4, 0.5)
  trend <- cbind(trend = seq_along(x) / 300)
  for (xreg in list(NULL, trend)) {
    data <- marlinstat:::fit_data(x, 12, xreg, across_gaps = TRUE)
    model <- marlinstat:::make_model("bar", data)
    theta <- model$start() + 0.1
    before <- marlinstat:::fit_objective(model, data, TRUE, "previous")
    after <- marlinstat:::fit_objective(model, data, TRUE)
    expect_equal(after$value(theta), before$value(theta), tolerance = 1e-13)
    expect_equal(after$gradient(theta), before$gradient(theta), tolerance = 1e-11)
  }
})

test_that("steps far below the doubles' range keep the formula's log values and derivatives", {
  # the formula on the log scale: log-sum-exp of the terms
  formula_log_parts <- function(x, y, n, alpha, beta) {
    one <- function(x, y, n, a, b) {
      j <- max(0, x + y - n):min(x, y)
      l <- dbinom(j, x, a, log = TRUE) + dbinom(y - j, n - x, b, log = TRUE)
      w <- exp(l - max(l))
      c(max(l) + log(sum(w)), sum(w * (j / a - (x - j) / (1 - a))) / sum(w),
        sum(w * ((y - j) / b - (n - x - y + j) / (1 - b))) / sum(w))
    }
    out <- mapply(one, x, y, n, alpha, beta)
    list(log_p = out[1, ], d_alpha = out[2, ], d_beta = out[3, ])
  }
  set.seed(12)
  # a group of a few steps (one routine call) and one of many (two calls),
  # every step or a few of them far in the tails
  for (steps in c(6, 60)) for (far_share in c(1, 0.1)) {
    n <- rep(1000, steps)
    x <- as.integer(sample(5:40, steps, TRUE))
    far <- seq_len(steps) <= ceiling(far_share * steps)
    y <- as.integer(ifelse(far, sample(900:990, steps, TRUE), sample(20:60, steps, TRUE)))
    alpha <- rep(0.3, steps)
    beta <- rep(0.04, steps)
    plan <- marlinstat:::binomial_plan(x, y, n, rep(1L, steps), "routine")
    got <- marlinstat:::planned_parts(x, y, n, alpha, beta, plan)
    expected <- formula_log_parts(x, y, n, alpha, beta)
    expect_true(all(expected$log_p[far] < log(1e-280)))
    for (part in names(expected))
      expect_equal(got[[part]], expected[[part]], tolerance = 1e-10, info = paste(steps, far_share, part))
  }
})
