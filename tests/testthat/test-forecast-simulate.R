# R/forecast-simulate.R: whole series, and paths forward from the end of a
# series for every model.

test_that("paths forward follow each model's forecast laws, seeded", {
  set.seed(41)
  x <- rbibinom_series(150, 8, 0.35, 0.8)
  z <- cbind(s = sin(2 * pi * seq_len(153) / 12))
  cases <- list(
    list(model = "bar"), list(model = "density"), list(model = "betabinomial"),
    list(model = "setbar", threshold = 3), list(model = "zibar"), list(order = 2), list(model = "ingarch"),
    list(model = "inarch", xreg = z[1:150, , drop = FALSE]), list(model = "ingarch", xreg = z[1:150, , drop = FALSE]))
  nsim <- 3000
  for (case in cases) {
    fit <- suppressWarnings(do.call(bibinom_fit, c(list(x, 8), case)))
    future <- if (!is.null(case$xreg)) z[151:153, , drop = FALSE]
    paths <- simulate(fit, nsim = nsim, n.ahead = 3, newxreg = future, seed = 7)
    expect_identical(paths, simulate(fit, nsim = nsim, n.ahead = 3, newxreg = future, seed = 7))
    expect_equal(dim(paths), c(3, nsim))
    laws <- predict(fit, 3, newxreg = future)$distribution
    for (h in 1:3) {
      counts <- tabulate(unlist(paths[h, ]) + 1L, 9L)
      # every count within 5 binomial standard deviations of its expected number
      expect_true(all(abs(counts - nsim * laws[h, ]) <= 5 * sqrt(nsim * laws[h, ] * (1 - laws[h, ])) + 1),
                  label = paste(unlist(case[c("model", "order")]), "h =", h))
    }
  }
})

test_that("the plain model's paths from a gap at the end have the s-step law, and requests are sized first", {
  set.seed(42)
  x <- rbibinom_series(100, 10, 0.3, 1)
  fit <- bibinom_fit(c(x, NA, NA), 10)
  cf <- coef(fit)
  rho <- cf[[2]] / (1 + cf[[2]])
  paths <- simulate(fit, nsim = 4000, n.ahead = 1, seed = 1)
  expected <- dbibinom(0:10, x[100], 10, cf[[1]], rho^3 / (1 - rho^3))
  counts <- tabulate(unlist(paths[1, ]) + 1L, 11L)
  expect_true(all(abs(counts - 4000 * expected) <= 5 * sqrt(4000 * expected) + 1))
  expect_identical(rownames(paths), "h=3")
  expect_error(simulate(fit, nsim = 1e7), "max_request_cells", class = "marlinstat_request_size")
  expect_error(simulate(fit, nsim = 1e6, n.ahead = 1e3), "smaller 'nsim'", class = "marlinstat_request_size")
  expect_error(simulate(fit, 2, newxreg = cbind(a = 1)), "go with 'n.ahead'")
})

test_that("INGARCH forecasts merge close states within the bound they report", {
  # every path of three counts enumerated, from p after the last count
  size <- 4
  a <- 0.1; b <- 0.4; c <- 0.3
  paths <- as.matrix(expand.grid(0:size, 0:size, 0:size))
  set.seed(43)
  x <- rbibinom_model(120, size, c(a = a, b = b, c = c), "ingarch")
  fit <- bibinom_fit(x, size, model = "ingarch", start = c(a = a, b = b, c = c))
  cf <- coef(fit)
  p <- cf[["a"]] / (1 - cf[["b"]] - cf[["c"]])
  for (t in 2:120) p <- cf[["a"]] + cf[["b"]] * x[t - 1] / size + cf[["c"]] * p
  p1 <- cf[["a"]] + cf[["b"]] * x[120] / size + cf[["c"]] * p
  weight <- rep(1, nrow(paths))
  q <- rep(p1, nrow(paths))
  for (t in 1:3) {
    weight <- weight * dbinom(paths[, t], size, q)
    q <- cf[["a"]] + cf[["b"]] * paths[, t] / size + cf[["c"]] * q
  }
  exact <- unname(t(sapply(1:3, function(t) tapply(weight, factor(paths[, t], 0:size), sum))))
  plain <- predict(fit, 3)
  expect_equal(unname(plain$distribution), exact, tolerance = 1e-12)
  old <- options(marlinstat.limits = list(ingarch_states = 80, ingarch_merge_error = 0.1))
  merged <- predict(fit, 3)
  options(old)
  bound <- as.numeric(sub(".*within ([0-9.e+-]+) in total.*", "\\1", merged$method))
  expect_gt(bound, 0)
  expect_lte(max(rowSums(abs(merged$distribution - exact)) / 2), bound)
  old <- options(marlinstat.limits = list(ingarch_states = 80, ingarch_merge_error = 1e-3))
  expect_error(predict(fit, 3), "simulate\\(fit, nsim = 1000, n.ahead = 3\\)", class = "marlinstat_forecast_cost")
  options(old)
})
