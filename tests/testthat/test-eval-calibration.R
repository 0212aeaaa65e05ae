# The calibration tests against computations from their formulas and by
# simulation, and marginal calibration.

test_that("the PIT chi-square statistic is its formula, with the exact null covariance", {
  set.seed(61)
  size <- 4
  laws <- t(sapply(c(0, 2, 4, 1, 3, 2), plain_row, size = size, prob = 0.4, assoc = 0.5))
  y <- c(0, 3, 4, 1, 2, 2)
  bins <- 4
  spread <- function(lo, hi) {
    u <- seq(0, 1, length.out = bins + 1)
    g <- sapply(u, function(v) if (v <= lo) 0 else if (v >= hi) 1 else (v - lo) / (hi - lo))
    diff(g)
  }
  w <- t(sapply(seq_along(y), function(i) spread(sum(laws[i, seq_len(y[i])]), sum(laws[i, 1:(y[i] + 1)]))))
  sigma <- Reduce(`+`, lapply(seq_along(y), function(i) {
    Reduce(`+`, lapply(0:size, function(k) {
      e <- spread(sum(laws[i, seq_len(k)]), sum(laws[i, 1:(k + 1)]))[-bins] - 1 / bins
      laws[i, k + 1] * tcrossprod(e)
    }))
  })) / length(y)
  g <- colMeans(w)[-bins] - 1 / bins
  statistic <- length(y) * drop(t(g) %*% solve(sigma, g))
  test <- calibration_test(y, laws, bins = bins)
  expect_equal(unname(test$statistic), statistic)
  expect_equal(unname(test$parameter), bins - 1)
  expect_equal(test$histogram, colMeans(w) * bins)
})

test_that("the score test is its formula: the exact mean and variance of each score under its law", {
  laws <- t(sapply(c(1, 5, 2), plain_row, size = 6, prob = 0.3, assoc = 1))
  y <- c(4, 3, 0)
  for (score in c("logs", "rps", "dss", "qs")) {
    own <- t(sapply(1:3, function(i) {
      values <- sapply(0:6, function(k) hand_scores(laws[i, ], k)[[score]])
      keep <- laws[i, ] > 0
      mean_score <- sum(laws[i, keep] * values[keep])
      c(hand_scores(laws[i, ], y[i])[[score]], mean_score, sum(laws[i, keep] * (values[keep] - mean_score)^2))
    }))
    z <- sum(own[, 1] - own[, 2]) / sqrt(sum(own[, 3]))
    expect_equal(unname(calibration_test(y, laws, type = "scores", score = score)$statistic), z, info = score)
  }
})

test_that("both tests hold their level for the true laws and reject overdispersed counts", {
  set.seed(62)
  size <- 10
  laws <- t(sapply(0:size, plain_row, size = size, prob = 0.3, assoc = 0.5))
  p <- replicate(300, {
    x <- rbibinom_series(150, size, 0.3, 0.5)
    c(calibration_test(x[-1], laws[x[-150] + 1, ])$p.value,
      calibration_test(x[-1], laws[x[-150] + 1, ], type = "scores", score = "rps")$p.value)
  })
  rates <- rowMeans(p < 0.05)
  expect_true(all(rates > 0.02 & rates < 0.09), info = paste(rates, collapse = " "))
  x <- rbibinom_model(300, size, c(prob = 0.3, assoc = 0.5, dispersion = 0.3), "betabinomial")
  fit <- bibinom_fit(x, size)
  expect_lt(calibration_test(fit)$p.value, 0.01)
  expect_lt(calibration_test(fit, type = "scores", score = "dss")$p.value, 0.01)
  expect_gt(calibration_test(bibinom_fit(x, size, model = "betabinomial"))$p.value, 0.01)
})

test_that("a fit's and a rolling evaluation's tests and marginal calibration are those of their laws", {
  set.seed(63)
  x <- rbibinom_series(80, 5, 0.4, 0.6)
  fit <- bibinom_fit(x, 5)
  laws <- t(sapply(x[-80], plain_row, size = 5, prob = coef(fit)[["prob"]], assoc = coef(fit)[["assoc"]]))
  expect_equal(calibration_test(fit)$statistic, calibration_test(x[-1], laws)$statistic)
  expect_equal(calibration_test(fit, type = "scores")$statistic,
               calibration_test(x[-1], laws, type = "scores")$statistic)
  margin <- marginal_calibration(fit, plot = FALSE)
  expect_equal(margin$predictive, colMeans(t(apply(laws, 1, cumsum))))
  expect_equal(margin$empirical, sapply(0:5, function(k) mean(x[-1] <= k)))
  evaluation <- rolling_forecasts(x, 5, c("bar", "inarch"), origin = 60, h = 1:2)
  on <- evaluation$scores$model == "inarch" & evaluation$scores$horizon == 2
  rows <- evaluation$laws[on, ]
  y <- evaluation$scores$observed[on]
  expect_equal(calibration_test(evaluation, model = "inarch", horizon = 2, type = "scores", score = "rps")$statistic,
               calibration_test(y, rows, type = "scores", score = "rps", horizon = 2)$statistic)
  expect_equal(marginal_calibration(evaluation, plot = FALSE, model = "inarch", horizon = 2)$predictive,
               unname(colMeans(t(apply(rows, 1, cumsum)))))
  expect_error(calibration_test(evaluation, model = "density"), "'model'")
  expect_error(calibration_test(evaluation, horizon = 3), "'horizon'")
  expect_error(calibration_test(fit, bins = 1), "'bins'")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(marginal_calibration(fit), margin)
})

test_that("a PIT histogram with more bins than can be held is refused before any work", {
  fit <- bibinom_fit(rbibinom_series(50, 5, 0.4, 0.5), 5)
  for (bins in c(1e6, 1001)) {
    expect_error(calibration_test(fit, bins = bins), "at most 1000 bins")
    expect_error(calibration_test(0:3, matrix(0.25, 4, 4), bins = bins), "at most 1000 bins")
  }
})
