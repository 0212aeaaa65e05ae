# BAR() in fabletools' workflow: its numbers are those of bibinom_fit(),
# predict() and scores() on each key's series, and of sums over dbibinom().

# (tsibble's dependencies ask the system for its time zone when loaded)
for (package in c("fabletools", "tsibble", "distributional")) {
  suppressWarnings(requireNamespace(package, quietly = TRUE))
  skip_if_not_installed(package)
}
suppressPackageStartupMessages({
  library(fabletools)
  library(distributional)
})

stations <- function(n = 60, seed = 3) {
  set.seed(seed)
  tsibble::tsibble(station = rep(c("a", "b"), each = n), day = rep(seq_len(n), 2),
                   count = c(rbibinom_series(n, 16, 0.3, 0.6), rbibinom_series(n, 16, 0.2, 1)),
                   index = "day", key = "station")
}
series_of <- function(d, key) d$count[d$station == key]

test_that("tidy() and glance() are bibinom_fit()'s coef(), vcov() and logLik() per key", {
  d <- stations()
  cases <- list(plain = list(BAR(count, size = 16), list()),
                dens = list(BAR(count, size = 16, model = "density"), list(model = "density")),
                arch = list(BAR(count, size = 16, model = "inarch"), list(model = "inarch")),
                bar2 = list(BAR(count ~ order(2), size = 16), list(order = 2)),
                trend = list(BAR(count ~ trend(), size = 16), list(xreg = cbind(trend = 1:60))))
  fits <- do.call(model, c(list(d), lapply(cases, `[[`, 1L)))
  tidied <- tidy(fits)
  glanced <- glance(fits)
  for (name in names(cases)) for (key in c("a", "b")) {
    own <- do.call(bibinom_fit, c(list(series_of(d, key), 16), cases[[name]][[2L]]))
    rows <- tidied[tidied$.model == name & tidied$station == key, ]
    expect_equal(rows$estimate, unname(coef(own)), tolerance = 1e-10)
    expect_equal(rows$std.error, unname(sqrt(diag(vcov(own)))), tolerance = 1e-10)
    g <- glanced[glanced$.model == name & glanced$station == key, ]
    expect_equal(c(g$logLik, g$AIC, g$nobs), c(own$loglik, AIC(own), nobs(own)), tolerance = 1e-10)
  }
  expect_equal(glanced$dispersion[glanced$station == "a"][1],
               unname(dispersion_test(series_of(d, "a"), 16)$statistic))
})

test_that("forecasts are predict()'s laws, and the exact CRPS is the RPS of scores()", {
  d <- stations(70)
  train <- d[d$day <= 60, ]
  test <- d[d$day > 60, ]
  fits <- model(train, plain = BAR(count, size = 16), dens = BAR(count, size = 16, model = "density"))
  fc <- forecast(fits, h = 10)
  for (name in c("plain", "dens")) for (key in c("a", "b")) {
    own <- bibinom_fit(series_of(train, key), 16, model = c(plain = "bar", dens = "density")[[name]])
    p <- predict(own, n.ahead = 10, level = 0.8)
    laws <- fc$count[fc$.model == name & fc$station == key]
    expect_equal(do.call(rbind, density(laws, 0:16)), unname(p$distribution), tolerance = 1e-10,
                 ignore_attr = TRUE)
    expect_equal(mean(laws), as.vector(p$mean), tolerance = 1e-10)
    expect_equal(quantile(laws, 0.1), as.vector(p$lower))
    expect_equal(quantile(laws, 0.9), as.vector(p$upper))
    interval <- hilo(laws, 80)
    expect_true(all(interval$lower >= 0 & interval$upper <= 16))
    rps <- scores(series_of(test, key), prob = unname(p$distribution), which = "rps")
    expect_equal(exact_crps(laws, series_of(test, key)), unname(rps), tolerance = 1e-10)
  }
  table <- accuracy(fc, d, measures = list(CRPS = exact_crps))
  one <- table[table$.model == "plain" & table$station == "a", ]
  expect_equal(one$CRPS, exact_crps(fc$count[fc$.model == "plain" & fc$station == "a"], series_of(test, "a")))
  # fabletools' own CRPS approximates it from quantiles
  approx <- accuracy(fc, d, measures = distribution_accuracy_measures)
  expect_equal(approx$CRPS, table$CRPS, tolerance = 0.02)
})

test_that("every model's forecasts through BAR() are its predict()'s", {
  d <- stations(50)
  cases <- list(beta = list(BAR(count, size = 16, model = "betabinomial"), list(model = "betabinomial")),
                set = list(BAR(count ~ threshold(4), size = 16, model = "setbar"), list(model = "setbar", threshold = 4)),
                zero = list(BAR(count, size = 16, model = "zibar"), list(model = "zibar")),
                garch = list(BAR(count, size = 16, model = "ingarch"), list(model = "ingarch")),
                cycle = list(BAR(count ~ fourier(period = 7, K = 1), size = 16, model = "inarch"),
                             list(model = "inarch", xreg = cbind(sin(2 * pi * (1:53) / 7), cos(2 * pi * (1:53) / 7)))))
  fits <- suppressWarnings(do.call(model, c(list(d), lapply(cases, `[[`, 1L))))
  fc <- forecast(fits, h = 3)
  for (name in names(cases)) {
    arguments <- cases[[name]][[2L]]
    future <- NULL
    if (!is.null(arguments$xreg)) {
      future <- arguments$xreg[51:53, , drop = FALSE]
      arguments$xreg <- arguments$xreg[1:50, , drop = FALSE]
    }
    own <- suppressWarnings(do.call(bibinom_fit, c(list(series_of(d, "b"), 16), arguments)))
    p <- predict(own, n.ahead = 3, newxreg = future)
    laws <- fc$count[fc$.model == name & fc$station == "b"]
    expect_equal(mean(laws), as.vector(p$mean), tolerance = 1e-10)
    expect_equal(do.call(rbind, density(laws, 0:16)), unname(p$distribution), tolerance = 1e-10, ignore_attr = TRUE)
  }
})

test_that("generate() draws with the package's simulator from the last count", {
  d <- stations()
  fits <- model(d, plain = BAR(count, size = 16))
  set.seed(8)
  sims <- generate(fits, h = 5, times = 3)
  expect_true(all(sims$.sim %in% 0:16))
  expect_identical(nrow(sims), 2L * 5L * 3L)
  own <- bibinom_fit(series_of(d, "a"), 16)
  set.seed(8)
  path <- rbibinom_model(6, 16, coef(own), x0 = series_of(d, "a")[60])[-1]
  expect_equal(sims$.sim[sims$station == "a" & sims$.rep == "1"], path)
})

test_that("refit() keeps or re-estimates the coefficients on new series", {
  d <- stations()
  fits <- model(d[d$day <= 40, ], plain = BAR(count, size = 16))
  kept <- refit(fits, d)
  again <- refit(fits, d, reestimate = TRUE)
  for (key in c("a", "b")) {
    old <- bibinom_fit(series_of(d, key)[1:40], 16)
    k <- tidy(kept)[tidy(kept)$station == key, ]
    expect_equal(k$estimate, unname(coef(old)), tolerance = 1e-10)
    # the log likelihood of the new series at the old coefficients, by dbibinom()
    y <- series_of(d, key)
    loglik <- sum(log(dbibinom(y[-1], y[-60], 16, coef(old)[["prob"]], coef(old)[["assoc"]])))
    expect_equal(glance(kept)$logLik[glance(kept)$station == key], loglik, tolerance = 1e-10)
    expect_equal(tidy(again)$estimate[tidy(again)$station == key], unname(coef(bibinom_fit(y, 16))),
                 tolerance = 1e-10)
  }
})

transform_trials <- function(future, a, b) {
  future$trials <- ifelse(future$station == "a", a, b)
  future
}

test_that("gaps are bridged, interpolate() fills them from the bridged law, size may be a column", {
  d <- stations()
  y <- series_of(d, "a")
  # implicit gaps (rows left out) and explicit ones
  holes <- d[!(d$station == "a" & d$day %in% c(10, 11)), ]
  holes$count[holes$station == "b" & holes$day == 30] <- NA
  fits <- model(holes, plain = BAR(count, size = 16))
  with_na <- replace(y, 10:11, NA)
  expect_equal(tidy(fits)$estimate[1:2], unname(coef(bibinom_fit(with_na, 16))), tolerance = 1e-10)
  filled <- interpolate(fits, tsibble::fill_gaps(holes))
  own <- bibinom_fit(with_na, 16)
  P <- t(vapply(0:16, function(x) dbibinom(0:16, x, 16, coef(own)[["prob"]], coef(own)[["assoc"]]), numeric(17)))
  # day 10 lies one step after day 9 and two before day 12
  law <- P[y[9] + 1, ] * (P %*% P)[, y[12] + 1]
  expect_equal(filled$count[filled$station == "a" & filled$day == 10], sum(law * 0:16) / sum(law), tolerance = 1e-10)
  expect_false(anyNA(filled$count))
  # a size per key, and a size that changes within a series
  d$trials <- ifelse(d$station == "a", 16, 20)
  by_key <- model(d, plain = BAR(count, size = trials))
  expect_equal(tidy(by_key)$estimate[3:4], unname(coef(bibinom_fit(series_of(d, "b"), 20))), tolerance = 1e-10)
  d$trials[d$station == "a" & d$day > 30] <- 18
  changing <- model(d, plain = BAR(count, size = trials))
  expect_equal(tidy(changing)$estimate[1:2], unname(coef(bibinom_fit(list(y[1:30], y[31:60]), c(16, 18)))),
               tolerance = 1e-10)
  fc <- forecast(changing, new_data = tsibble::new_data(d, 2) |> transform_trials(18, 20))
  expect_equal(density(fc$count[1], 0:18)[[1]],
               as.vector(predict(bibinom_fit(list(y[1:30], y[31:60]), c(16, 18)), 2, series = 2)$distribution[1, ]),
               tolerance = 1e-10)
})

test_that("model() over keys on future workers gives the same fits, and cross-validation runs", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  d <- stations(40)
  sequential <- model(d, plain = BAR(count, size = 16), dens = BAR(count, size = 16, model = "density"))
  attached <- "package:future" %in% search()
  suppressPackageStartupMessages(library(future))
  old <- future::plan(future::multisession, workers = 2)
  on.exit({
    future::plan(old)
    if (!attached) detach("package:future")
  }, add = TRUE)
  parallel <- model(d, plain = BAR(count, size = 16), dens = BAR(count, size = 16, model = "density"))
  expect_identical(tidy(parallel), tidy(sequential))
  expect_identical(mean(forecast(parallel, h = 3)$count), mean(forecast(sequential, h = 3)$count))
  folds <- tsibble::stretch_tsibble(d[d$day <= 39, ], .init = 30, .step = 5)
  cv <- forecast(model(folds, plain = BAR(count, size = 16)), h = 1)
  expect_identical(nrow(cv), 2L * 2L)
  expect_true(all(is.finite(accuracy(cv, d, measures = list(CRPS = exact_crps))$CRPS)))
})
