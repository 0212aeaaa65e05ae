# Pushed forecasts at sizes where the rows' bands come from recurrences,
# from series at and near the edges (thinning probabilities near 0 or 1):
# each law is a value that sums to 1, or an R error with a message.
forecasts <- 0
for (k in 1:12) {
  size <- sample(c(1000, 3001, 20000), 1)
  model <- sample(c("density", "inarch", "betabinomial"), 1)
  x <- switch(sample(4, 1), rep(0, 30), rep(size, 30), c(rep(0, 15), rep(size, 15)),
              rbibinom_series(30, size, runif(1, 0.01, 0.99), runif(1, 0, 3)))
  fit <- tryCatch(suppressWarnings(bibinom_fit(x, size, model = model)), error = function(e) e)
  if (inherits(fit, "error")) next
  forecasts <- forecasts + 1
  forecast <- tryCatch(predict(fit, n.ahead = sample(1:3, 1), level = c(0.5, 0.99)), error = function(e) e)
  what <- sprintf("predict(%s fit at size %.0f)", model, size)
  if (inherits(forecast, "error")) {
    if (!nzchar(conditionMessage(forecast)) || inherits(forecast, "C++Error"))
      problems <- c(problems, sprintf("%s: unexpected error %s", what, conditionMessage(forecast)))
  } else if (!isTRUE(all(abs(rowSums(as.matrix(forecast$distribution)) - 1) < 1e-10)) ||
             anyNA(forecast$mean) || anyNA(forecast$lower))
    problems <- c(problems, sprintf("%s: laws that do not sum to 1, or missing values", what))
}
cat(sprintf("%d pushed forecasts fuzzed\n", forecasts))
