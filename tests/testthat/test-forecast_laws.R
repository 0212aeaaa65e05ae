# Forecast laws kept by the window of each horizon where they are positive.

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

test_that("a row's longer blocks at huge sizes stay within their documented accuracy", {
  size <- 2^30 - 2
  x <- 3e8
  law <- marlinstat:::new_law(0.3, 0.4)
  stride <- marlinstat:::recurrence_stride(x, size, law)
  expect_gt(stride, 32)
  window <- marlinstat:::recurrence_window(x, size, 0.3, 0.4, law, stride, .Machine$double.xmin)
  counts <- window$start + round(seq(1, length(window$values), length.out = 12)) - 1
  expect_equal(window$values[counts - window$start + 1], dbibinom(counts, x, size, 0.3, 0.4), tolerance = 5e-12)
  expect_equal(sum(window$values), 1, tolerance = 5e-12)
})
