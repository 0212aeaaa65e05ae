# R/forecast-predict.R: the h-step predictive laws of every model, kept by the
# window of each horizon where they are positive beyond the dense limit.

test_that("forecasts are the h-step transition distributions", {
  set.seed(8)
  x <- rbibinom_series(300, 12, 0.3, 0.9)
  fit <- bibinom_fit(x, 12)
  cf <- coef(fit)
  forecast <- predict(fit, n.ahead = 3, level = 0.9)
  expect_equal(forecast$last, x[300])
  one_step <- outer(0:12, 0:12, function(u, v) dbibinom(v, u, 12, cf[[1]], cf[[2]]))
  expect_equal(forecast$distribution[1, ], one_step[x[300] + 1, ], ignore_attr = TRUE)
  # Chapman-Kolmogorov: the closed form equals powers of the one-step matrix
  expect_equal(forecast$distribution[3, ], (one_step %*% one_step %*% one_step)[x[300] + 1, ],
               ignore_attr = TRUE, tolerance = 1e-12)
  expect_equal(forecast$mean, drop(forecast$distribution %*% 0:12), ignore_attr = TRUE)
  expect_equal(forecast$sd^2, drop(forecast$distribution %*% (0:12)^2) - forecast$mean^2, ignore_attr = TRUE)
  cdf <- t(apply(forecast$distribution, 1, cumsum))
  for (h in 1:3) {
    expect_identical(forecast$lower[h], as.numeric(min(which(cdf[h, ] >= 0.05)) - 1))
    expect_identical(forecast$upper[h], as.numeric(min(which(cdf[h, ] >= 0.95)) - 1))
  }
})

test_that("forecasts count their horizons from the end of the series", {
  set.seed(202)
  x <- rbibinom_series(100, 10, 0.3, 0.5)
  fit <- bibinom_fit(c(x, NA, NA, NA), 10)
  cf <- coef(fit)
  rho <- cf[[2]] / (1 + cf[[2]])
  forecast <- predict(fit, 2)
  expect_identical(forecast$gap, 3L)
  expect_equal(unname(forecast$distribution[1, ]), dbibinom(0:10, x[100], 10, cf[[1]], rho^4 / (1 - rho^4)))
  # a ts forecast continues the time index
  monthly <- bibinom_fit(ts(x, start = c(2000, 1), frequency = 12), 10)
  expect_equal(stats::tsp(predict(monthly, 3)$mean), c(2008 + 4 / 12, 2008 + 6 / 12, 12))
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

test_that("forecasts that would take hours are a clear error, and the plot leaves their fan out", {
  set.seed(3)
  fit <- bibinom_fit(rbibinom_series(30, 2e6, 0.3, 0.5), 2e6, model = "inarch")
  expect_equal(dim(predict(fit, n.ahead = 1)$distribution), c(1, 2e6 + 1))
  expect_error(predict(fit, n.ahead = 3), "use simulate\\(\\) to forecast by simulation", class = "marlinstat_forecast_cost")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fit, which = 1))
})

test_that("beyond the dense limit the windows hold the dense law, for both kinds of forecast", {
  set.seed(12)
  x <- rbibinom_series(120, 30, 0.4, 0.8)
  for (model in c("bar", "density")) {
    fit <- bibinom_fit(x, 30, model = model)
    dense <- predict(fit, n.ahead = 4)
    old <- options(marlinstat.limits = list(dense_forecast_cells = 10))
    windowed <- predict(fit, n.ahead = 4)
    options(old)
    expect_s3_class(windowed$distribution, "bibinom_forecast_law")
    expect_identical(dim(windowed$distribution), dim(dense$distribution))
    expect_equal(as.matrix(windowed$distribution), dense$distribution, tolerance = 0, ignore_attr = TRUE)
    expect_equal(windowed$distribution[2, 11:15], dense$distribution[2, 11:15], ignore_attr = TRUE)
    expect_equal(windowed[c("mean", "sd")], dense[c("mean", "sd")], tolerance = 1e-13)
    expect_identical(windowed[c("lower", "upper")], dense[c("lower", "upper")])
  }
  expect_null(predict(fit, 2, distribution = FALSE)$distribution)
})

test_that("several levels give a column of interval ends each", {
  set.seed(13)
  fit <- bibinom_fit(rbibinom_series(150, 12, 0.3, 0.6), 12)
  both <- predict(fit, n.ahead = 3, level = c(0.8, 0.95))
  expect_identical(colnames(both$lower), c("80%", "95%"))
  for (level in c(0.8, 0.95)) {
    one <- predict(fit, n.ahead = 3, level = level)
    expect_identical(unname(both$lower[, paste0(100 * level, "%")]), one$lower)
    expect_identical(unname(both$upper[, paste0(100 * level, "%")]), one$upper)
  }
  expect_error(predict(fit, level = c(0.5, 1)), "'level' must be in")
})

# The law of J + K, J and K binomial or beta-binomial, for every first
# count 0..size: from the formula, convolved by FFT.
reference_rows <- function(size, alpha, beta, phi = 0) {
  part <- function(n, p) {
    k <- 0:n
    if (phi == 0) return(dbinom(k, n, p))
    s <- (1 - phi) / phi
    exp(lchoose(n, k) + lbeta(k + p * s, n - k + (1 - p) * s) - lbeta(p * s, (1 - p) * s))
  }
  t(vapply(0:size, function(x) pmax(Re(stats::convolve(part(x, alpha[x + 1]), rev(part(size - x, beta[x + 1])),
                                                        type = "open")), 0), numeric(size + 1)))
}

test_that("pushed forecasts in bands equal the laws through the whole transition matrices", {
  t <- seq_len(60)
  season <- cbind(s = sin(2 * pi * t / 12))
  future <- cbind(s = sin(2 * pi * 61:63 / 12))
  # each model's thinning probabilities of counts 0..size, from its coefficients
  cases <- list(
    density = list(model = "density", sizes = c(20, 300, 2000), thinning = function(cf, u, r)
      list(plogis(cf[[1]] + cf[[2]] * u), plogis(cf[[3]] + cf[[4]] * u))),
    inarch = list(model = "inarch", sizes = c(20, 300, 2000), thinning = function(cf, u, r)
      list(cf[[1]] + cf[[2]] * u, cf[[1]] + cf[[2]] * u)),
    xreg = list(model = "bar", xreg = TRUE, sizes = c(20, 2000), thinning = function(cf, u, r) {
      q <- plogis(cf[[1]] + cf[[2]] * r)
      list(rep((q + cf[[3]]) / (1 + cf[[3]]), length(u)), rep(q / (1 + cf[[3]]), length(u)))
    }),
    betabinomial = list(model = "betabinomial", sizes = c(20, 300), thinning = function(cf, u, r)
      list(rep((cf[[1]] + cf[[2]]) / (1 + cf[[2]]), length(u)), rep(cf[[1]] / (1 + cf[[2]]), length(u)),
           cf[[3]]))
  )
  for (name in names(cases)) for (size in cases[[name]]$sizes) {
    case <- cases[[name]]
    set.seed(size)
    x <- rbibinom_series(60, size, 0.3, 0.5)
    xreg <- if (isTRUE(case$xreg)) season
    fit <- suppressWarnings(bibinom_fit(x, size, model = case$model, xreg = xreg))
    forecast <- predict(fit, n.ahead = 3, level = c(0.5, 0.99), newxreg = if (!is.null(xreg)) future)
    law <- replace(numeric(size + 1), x[60] + 1, 1)
    expected <- matrix(0, 3, size + 1)
    for (h in 1:3) {
      step <- case$thinning(coef(fit), (0:size) / size, if (!is.null(xreg)) future[h])
      law <- drop(law %*% reference_rows(size, step[[1]], step[[2]], if (length(step) > 2) step[[3]] else 0))
      expected[h, ] <- law
    }
    label <- sprintf("%s at size %d", name, size)
    expect_equal(unname(forecast$distribution), expected, tolerance = 1e-12, label = label)
    expect_lt(max(abs(rowSums(forecast$distribution) - 1)), 1e-12, label = label)
    expect_equal(forecast$mean, drop(expected %*% (0:size)), tolerance = 1e-12, label = label)
    expect_equal(forecast$sd^2, drop(expected %*% (0:size)^2) - forecast$mean^2, tolerance = 1e-10, label = label)
    ends <- t(apply(expected, 1, function(p) vapply(c(0.25, 0.005, 0.75, 0.995), function(q)
      min(which(cumsum(p) >= q - 1e-12)) - 1, 0)))
    expect_equal(cbind(forecast$lower, forecast$upper), ends, ignore_attr = TRUE, label = label)
  }
})

test_that("INARCH with covariates forecasts from a last count of 0 by its binomial law", {
  # a mean of a fraction of a count at 60 trials: a law far from normal
  set.seed(5)
  size <- 60
  z <- cbind(z = rnorm(302))
  x <- numeric(300)
  for (t in 2:300) x[t] <- rbinom(1, size, 0.7 * plogis(-5.5 + 0.5 * z[t]) + 0.3 * x[t - 1] / size)
  x[300] <- 0
  fit <- bibinom_fit(x, size, model = "inarch", xreg = z[1:300, , drop = FALSE])
  cf <- coef(fit)
  # p = (1 - b) pi + b x / size, logit(pi) = intercept + z gamma
  p_of <- function(h, from) (1 - cf[["b"]]) * plogis(cf[[1]] + cf[[2]] * z[300 + h]) + cf[["b"]] * from / size
  step <- function(h) t(vapply(0:size, function(from) dbinom(0:size, size, p_of(h, from)), numeric(size + 1)))
  one <- predict(fit, n.ahead = 1, newxreg = z[301, , drop = FALSE])
  expect_equal(unname(one$distribution[1, ]), dbinom(0:size, size, p_of(1, 0)), tolerance = 1e-12)
  expect_equal(one$mean, size * p_of(1, 0), tolerance = 1e-12)
  two <- predict(fit, n.ahead = 2, newxreg = z[301:302, , drop = FALSE])
  expect_equal(unname(two$distribution[2, ]), unname((step(1) %*% step(2))[1, ]), tolerance = 1e-12)
})

test_that("requests too large to hold stop before they run, and long forecasts at small sizes are the matrix powers", {
  set.seed(51)
  x <- rbibinom_series(100, 10, 0.3, 0.5)
  fit <- bibinom_fit(x, 10)
  expect_error(predict(fit, n.ahead = 1e9), "max_request_cells.*fewer steps", class = "marlinstat_request_size")
  expect_error(predict(fit, n.ahead = 2^31), "would hold about", class = "marlinstat_request_size")
  expect_error(predict(fit, n.ahead = 1e7), "at size 10", class = "marlinstat_request_size")
  cf <- coef(fit)
  rho <- cf[[2]] / (1 + cf[[2]])
  long <- predict(fit, n.ahead = 1e4)
  lean <- predict(fit, n.ahead = 1e4, distribution = FALSE)
  expect_null(lean$distribution)
  expect_identical(lean$mean, long$mean)
  for (h in c(1, 70, 1e4)) {
    law <- dbibinom(0:10, x[100], 10, cf[[1]], rho^h / (1 - rho^h))
    expect_equal(unname(long$distribution[h, ]), law, tolerance = 1e-13)
    expect_equal(long$mean[h], sum(law * 0:10), tolerance = 1e-13)
  }
  expect_equal(unname(long$distribution[1e4, ]), dbinom(0:10, 10, cf[[1]]), tolerance = 1e-13)
})

test_that("forecasts of a formula fit ask for newdata, and missing future covariates are a clear error", {
  set.seed(52)
  d <- data.frame(count = rbibinom_series(80, 10, 0.3, 0.5), g = factor(rep(c("a", "b"), 40)), t = 1:80)
  fit <- bibinom_fit(count ~ g + t, d, 10)
  expect_error(predict(fit), "give 'newdata'")
  expect_error(simulate(fit, 2, n.ahead = 2), "give 'newdata'")
  expect_error(predict(fit, newdata = data.frame(g = factor(c("a", NA)), t = 81:82)), "missing covariates at row 2")
  expect_error(predict(fit, newdata = data.frame(g = c("a", "b"), t = c(81, NA))), "missing covariates at row 2")
  ahead <- data.frame(g = c("b", "a"), t = 81:82)
  forecast <- predict(fit, newdata = ahead)
  cf <- coef(fit)
  q <- plogis(cf[["(Intercept)"]] + cf[["gb"]] + cf[["t"]] * 81)
  expect_equal(forecast$mean[1], d$count[80] * (q + cf[["assoc"]]) / (1 + cf[["assoc"]]) +
                 (10 - d$count[80]) * q / (1 + cf[["assoc"]]), ignore_attr = TRUE)
  expect_identical(dim(simulate(fit, 5, newdata = ahead, seed = 1)), c(2L, 5L))
})

test_that("beta-binomial forecasts push the law through the rows' windows, directly or by FFT", {
  set.seed(53)
  size <- 60
  x <- rbibinom_model(80, size, c(prob = 0.3, assoc = 0.5, dispersion = 0.05), "betabinomial")
  fit <- bibinom_fit(x, size, model = "betabinomial")
  cf <- coef(fit)
  one_step <- t(vapply(0:size, function(u) dbibinom(0:size, u, size, cf[["prob"]], cf[["assoc"]], cf[["dispersion"]]),
                       numeric(size + 1)))
  start <- replace(numeric(size + 1), x[80] + 1, 1)
  expected <- rbind(start %*% one_step, start %*% one_step %*% one_step, start %*% one_step %*% one_step %*% one_step)
  for (cells in c(Inf, 1)) {
    old <- options(marlinstat.limits = list(direct_convolution_cells = cells))
    forecast <- predict(fit, n.ahead = 3)
    options(old)
    expect_equal(unname(forecast$distribution), unname(expected), tolerance = 1e-12)
    expect_lt(max(abs(forecast$distribution - expected)), 1e-14)
  }
})
