# R/plot-fit.R: the diagnostic plots of a fit.

# The graphics primitives a plot drew, and the text it wrote.
drawn_calls <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(expr)
  items <- grDevices::recordPlot()[[1]]
  calls <- vapply(items, function(e) {
    f <- e[[2]][[1]]
    if (is.list(f)) f$name else paste(format(f), collapse = "")
  }, "")
  structure(calls, text = unlist(lapply(items[calls == "C_text"], function(e) e[[2]][[3]])))
}

test_that("the forecast fan is drawn from newdata or newxreg alone, and left out (with its legend) without", {
  set.seed(41)
  x <- rbibinom_series(60, 10, 0.4, 0.6)
  d <- data.frame(count = x, s = sin(seq_along(x) / 4))
  formula_fit <- bibinom_fit(count ~ s, d[1:50, ], size = 10)
  matrix_fit <- bibinom_fit(x[1:50], 10, xreg = cbind(s = d$s[1:50]))
  fans <- list(drawn_calls(plot(formula_fit, which = 4, newdata = d[51:60, ])),
               drawn_calls(plot(matrix_fit, which = 1, newxreg = cbind(s = d$s[51:60]))))
  for (calls in fans) expect_true("C_polygon" %in% calls)
  # no forecast: no fan, and a legend of two entries
  calls <- drawn_calls(plot(matrix_fit, which = 1))
  expect_false("C_polygon" %in% calls)
  expect_identical(attr(calls, "text"), c("observed", "fitted mean"))
  expect_identical(attr(fans[[1]], "text"), c("observed", "fitted mean", "forecast", "95% interval"))
  expect_error(plot(bibinom_fit(x, 10), which = 4, newdata = d), "'newdata' is for fits by a formula")
})

test_that("daily series are drawn on dates", {
  set.seed(42)
  x <- ts(rbibinom_series(40, 10, 0.4, 0.6), start = c(2020, 32), frequency = 365)
  fit <- bibinom_fit(x, 10)
  expect_identical(marlinstat:::series_times(fit, 1), as.Date("2020-02-01") + 0:39)
  weekly <- bibinom_fit(ts(as.vector(x), start = c(2020, 5), frequency = 52), 10)
  expect_equal(marlinstat:::series_times(weekly, 1), 2020 + (4:43) / 52)
})
