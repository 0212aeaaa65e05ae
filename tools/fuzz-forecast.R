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

# The forecast object, simulations forward and the sized requests: odd
# arguments give a value or a clear error (a known message, never a raw one),
# and requests too large stop at once.
raw_messages <- c("missing value where TRUE/FALSE needed", "invalid 'length' argument", "subscript out of bounds",
                  "cannot allocate", "non-numeric argument", "argument is of length zero", "replacement has length zero")
object_calls <- 0
set.seed(sample.int(1e6, 1))
small <- bibinom_fit(rbibinom_series(60, 10, 0.3, 0.5), 10)
by_formula <- bibinom_fit(count ~ s, data.frame(count = rbibinom_series(60, 10, 0.3, 0.5), s = sin(1:60)), 10)
odd <- list(NA, -1, 0, 1.5, 2^31, 1e9, "a", NULL, c(1, 2), Inf)
requests <- list(
  function(v) predict(small, n.ahead = v),
  function(v) predict(small, n.ahead = 3, distribution = v),
  function(v) simulate(small, nsim = v, n.ahead = 2),
  function(v) simulate(small, nsim = 2, n.ahead = v),
  function(v) simulate(by_formula, nsim = 2, newdata = data.frame(s = v)),
  function(v) predict(by_formula, newdata = data.frame(s = c(0.5, v))),
  function(v) quantile(predict(small, 3), probs = v),
  function(v) as.data.frame(predict(small, n.ahead = 2, level = v)),
  function(v) rolling_forecasts(small$series[[1]], v, "bar", origin = 55),
  function(v) rolling_forecasts(small$series[[1]], 10, list(a = list(formula = v)), origin = 55))
for (request in requests) for (v in odd) {
  object_calls <- object_calls + 1
  started <- proc.time()[["elapsed"]]
  outcome <- tryCatch(suppressWarnings(request(v)), error = function(e) e)
  took <- proc.time()[["elapsed"]] - started
  what <- sprintf("%s with %s", paste(deparse(body(request)), collapse = " "), paste(deparse(v), collapse = " "))
  if (inherits(outcome, "error") && (!nzchar(conditionMessage(outcome)) || inherits(outcome, "C++Error") ||
                                     any(startsWith(conditionMessage(outcome), raw_messages))))
    problems <- c(problems, sprintf("%s: unclear error %s", what, conditionMessage(outcome)))
  if (inherits(outcome, "marlinstat_request_size") && took > 1)
    problems <- c(problems, sprintf("%s: a refused request took %.1f s", what, took))
}
cat(sprintf("%d forecast-object, simulation and rolling calls fuzzed\n", object_calls))
