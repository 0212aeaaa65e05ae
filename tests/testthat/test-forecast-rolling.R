# Rolling-origin evaluation against a plain loop of refits and forecasts,
# its backends, its failures, and the level of its paired test.

rolling_case <- function() {
  set.seed(51)
  x <- rbibinom_series(46, 6, 0.4, 0.7)
  z <- cbind(wave = sin(seq_along(x) / 4))
  list(x = x, z = z, models = list(plain = list(), inarch = list(model = "inarch"), wave = list(xreg = z)))
}

test_that("the rolling scores are those of a plain loop of refits and forecasts", {
  case <- rolling_case()
  x <- case$x
  for (refit in c("expanding", "rolling", "none")) {
    evaluation <- rolling_forecasts(x, 6, case$models, origin = 40, h = 1:2, refit = refit, window = 30)
    first <- list()
    for (name in names(case$models)) {
      for (t in 40:45) {
        span <- switch(refit, expanding = 1:t, rolling = (t - 29):t, none = 1:40)
        xreg <- if (name == "wave") case$z[span, , drop = FALSE]
        fit <- bibinom_fit(x[span], 6, model = if (name == "inarch") "inarch" else "bar", xreg = xreg)
        if (refit == "none") {
          # the first fit's parameters, forecasting from x[t]
          if (!is.null(first[[name]])) fit <- first[[name]]
          first[[name]] <- fit
          fit$series <- list(x[1:t])
          if (name == "wave") fit$xreg <- list(case$z[1:t, , drop = FALSE])
        }
        ahead <- min(2, 46 - t)
        law <- predict(fit, ahead, newxreg = if (name == "wave") case$z[t + seq_len(ahead), , drop = FALSE])$distribution
        for (h in seq_len(ahead)) {
          row <- evaluation$scores[evaluation$scores$model == name & evaluation$scores$origin == t &
                                     evaluation$scores$horizon == h, ]
          expect_equal(unlist(row[c("logs", "qs", "sphs", "rps", "dss", "ses")]),
                       hand_scores(law[h, ], x[t + h]), tolerance = 1e-8, info = paste(refit, name, t, h))
          expect_equal(row$pit_upto, sum(law[h, 1:(x[t + h] + 1)]), tolerance = 1e-12)
        }
      }
    }
    # every origin, model and horizon within the data, once
    expect_identical(nrow(evaluation$scores), 3L * (6L + 5L))
  }
})

test_that("a panel is refitted jointly and each series forecast from its own last count", {
  set.seed(53)
  panel <- list(a = rbibinom_series(30, 5, 0.4, 0.6), b = rbibinom_series(30, 5, 0.4, 0.6))
  evaluation <- rolling_forecasts(panel, 5, "density", origin = 27, h = 1:2)
  for (t in 27:29) {
    fit <- bibinom_fit(lapply(panel, `[`, 1:t), 5, model = "density")
    for (k in 1:2) {
      ahead <- min(2, 30 - t)
      law <- predict(fit, ahead, series = k)$distribution
      s <- evaluation$scores[evaluation$scores$origin == t & evaluation$scores$series == names(panel)[k], ]
      expect_equal(s$rps, sapply(seq_len(ahead), function(h) hand_scores(law[h, ], panel[[k]][t + h])[["rps"]]))
    }
  }
  expect_error(rolling_forecasts(list(1:5, 1:6), 9, "bar", origin = 3), "same length")
})

test_that("means compare the same forecasts, and the paired test is its formula", {
  case <- rolling_case()
  evaluation <- rolling_forecasts(case$x, 6, c("bar", "inarch"), origin = 30, h = 1:2)
  s <- evaluation$scores
  table <- summary(evaluation, score = "rps")
  expect_equal(table$means$rps[table$means$horizon == 2 & table$means$model == "inarch"],
               mean(s$rps[s$model == "inarch" & s$horizon == 2]))
  d <- s$rps[s$model == "bar" & s$horizon == 2] - s$rps[s$model == "inarch" & s$horizon == 2]
  n <- length(d)
  e <- d - mean(d)
  v <- (sum(e^2) + 2 * sum(e[-1] * e[-n])) / n
  if (v <= 0) v <- (sum(e^2) + sum(e[-1] * e[-n])) / n
  statistic <- sqrt((n + 1 - 4 + 2 / n) / n) * mean(d) / sqrt(v / n)
  test <- table$tests[table$tests$horizon == 2, ]
  expect_equal(test$statistic, statistic)
  expect_equal(test$p.value, 2 * pt(-abs(statistic), n - 1))
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(evaluation, score = "rps", horizon = 2, reference = "inarch"), evaluation)
})

test_that("the paired test holds its level for two equally good forecasts", {
  # prob 0.55 and 0.45 for counts of prob 0.5: by symmetry equally good
  set.seed(52)
  size <- 10
  rho <- 0.5
  for (h in 1:2) {
    a_h <- rho^h / (1 - rho^h)
    A <- t(sapply(0:size, plain_row, size = size, prob = 0.55, assoc = a_h))
    B <- t(sapply(0:size, plain_row, size = size, prob = 0.45, assoc = a_h))
    p <- replicate(1000, {
      x <- rbibinom_series(100 + h, size, 0.5, rho / (1 - rho))
      at <- cbind(x[1:100] + 1, x[h + 1:100] + 1)
      marlinstat:::paired_score_test(log(B[at]) - log(A[at]), h)$p.value
    })
    expect_gte(mean(p < 0.05), 0.03)
    expect_lte(mean(p < 0.05), 0.07)
  }
})

test_that("results are identical sequentially and on two workers", {
  skip_if_not_installed("future.apply")
  case <- rolling_case()
  run <- function() rolling_forecasts(case$x, 6, case$models, origin = 38, h = 1:2)
  future::plan(future::sequential)
  sequential <- run()
  future::plan(future::multisession, workers = 2)
  on.exit(future::plan(future::sequential))
  expect_identical(run(), sequential)
})

test_that("a model that fails at an origin gets NA there, with a warning naming both", {
  case <- rolling_case()
  flaky <- bibinom_model_bar()
  build <- flaky$build
  flaky$build <- function(data) {
    if (length(data$from) == 41L) stop("no fit here")
    build(data)
  }
  expect_warning(evaluation <- rolling_forecasts(case$x, 6, list(plain = list(), flaky = list(model = flaky)),
                                                 origin = 40),
                 "model \"flaky\" failed at origin 42: no fit here")
  s <- evaluation$scores
  expect_true(all(is.na(s[s$model == "flaky" & s$origin == 42, c("logs", "rps", "pit_upto")])))
  expect_equal(s$logs[s$model == "flaky" & s$origin != 42], s$logs[s$model == "plain" & s$origin != 42])
  expect_identical(evaluation$failures$origin, 42L)
  # the means leave out the origin that one model lacks
  expect_identical(summary(evaluation)$means$n, c(5L, 5L))
})

test_that("bad settings are clear errors", {
  x <- rolling_case()$x
  cases <- list(
    list(args = list(origin = 46), error = "leaves no count"),
    list(args = list(origin = 45, h = 2), error = "leaves no count"),
    list(args = list(origin = 1), error = "'origin'"),
    list(args = list(origin = 40, h = 0), error = "'h'"),
    list(args = list(origin = 40, h = 1.5), error = "'h'"),
    list(args = list(origin = 40, refit = "rolling", window = 41), error = "'window'"),
    list(args = list(origin = 40, refit = "sometimes"), error = "'arg'"),
    list(args = list(origin = 40, models = list(list())), error = "named list"),
    list(args = list(origin = 40, models = list(a = list(modl = "bar"))), error = "arguments among"),
    list(args = list(origin = 40, models = list(a = list(xreg = matrix(1, 10)))), error = "one row per time point"))
  for (case in cases) {
    args <- utils::modifyList(list(x = x, size = 6, models = "bar"), case$args)
    expect_error(do.call(rolling_forecasts, args), case$error, info = case$error)
  }
})

test_that("one model has mean scores and no tests", {
  x <- rolling_case()$x
  table <- summary(rolling_forecasts(x, 6, "bar", origin = 43, h = 1:2))
  expect_identical(table$means$n, c(3L, 2L))
  expect_null(table$tests)
})

test_that("models by formula take their covariates from the rows of the data", {
  set.seed(61)
  n <- 70
  d <- data.frame(count = rbibinom_series(n, 10, 0.3, 0.5), s1 = sin(2 * pi * seq_len(n) / 12),
                  g = factor(rep(c("a", "b"), n / 2)))
  by_formula <- rolling_forecasts(data = d, size = 10, origin = 64, h = 1:2,
                                  models = list(cov = list(formula = count ~ s1 + g, model = "inarch")))
  z <- cbind(s1 = d$s1, gb = as.numeric(d$g == "b"))
  by_matrix <- rolling_forecasts(d$count, 10, list(cov = list(xreg = z, model = "inarch")), origin = 64, h = 1:2)
  expect_equal(by_formula$scores, by_matrix$scores)
  # the first forecast is the fit's own, to the origin's rows
  fit <- bibinom_fit(count ~ s1 + g, d[1:64, ], 10, model = "inarch")
  expect_equal(by_formula$laws[1, ], predict(fit, newdata = d[65, ])$distribution[1, ], ignore_attr = TRUE)
  expect_error(rolling_forecasts(d$count, 10, list(cov = list(formula = ~ s1)), origin = 64), "give 'data'")
})

test_that("models, counts, future covariates and sizes are checked once, before any fit", {
  set.seed(62)
  x <- rbibinom_series(60, 10, 0.3, 0.5)
  z <- cbind(s = sin(seq_len(60)))
  z[57, 1] <- NA
  checks <- list(
    list(quote(rolling_forecasts(x, 10, "nosuchmodel", origin = 50)), "unknown model"),
    list(quote(rolling_forecasts(x, 5, "bar", origin = 50)), "from 0 to size"),
    list(quote(rolling_forecasts(x, 10, list(cov = list(xreg = z)), origin = 50)), "missing at time 57"),
    list(quote(rolling_forecasts(x, 1e6, c("bar", "inarch"), origin = 20, h = 1:5)), "max_request_cells"))
  for (check in checks) {
    warned <- 0
    withCallingHandlers(expect_error(eval(check[[1]]), check[[2]]),
                        warning = function(w) { warned <<- warned + 1; invokeRestart("muffleWarning") })
    expect_identical(warned, 0)
  }
})
