# Scores, rolling evaluation and calibration with bad and edge arguments:
# every outcome must be a value or an R error with a message.
clear <- function(what, expr) {
  outcome <- tryCatch(suppressWarnings(expr), error = function(e) e)
  if (inherits(outcome, "error") && !nzchar(conditionMessage(outcome)))
    problems <<- c(problems, sprintf("%s: an error without a message", what))
  outcome
}
laws <- rbind(dbinom(0:4, 4, 0.3), dbinom(0:4, 4, 0.6))
odd_values <- list(NULL, NA, NaN, Inf, -1, 0, 1.5, "a", list(), matrix(0, 0, 0), laws[1, ], laws * NA,
                   laws[, 1:2], -laws, cbind(laws, 0), as.data.frame(laws), factor(1:2), TRUE, 1e300)
for (value in odd_values) {
  clear("scores(y, prob)", scores(c(1, 3), value))
  clear("scores(y, cdf)", scores(c(1, 3), cdf = value))
  clear("scores(value, laws)", scores(value, laws))
  clear("scores(which)", scores(c(1, 3), laws, which = value))
  clear("calibration_test(prob)", calibration_test(c(1, 3), value))
  clear("calibration_test(bins)", calibration_test(c(1, 3), laws, bins = value))
  clear("marginal_calibration(prob)", marginal_calibration(c(1, 3), value, plot = FALSE))
}
# every score is a number (or NA for dss of a law with no variance), never an error
for (k in 1:50) {
  size <- sample(c(0:3, 10, 50), 1)
  p <- if (runif(1) < 0.3) { q <- numeric(size + 1); q[sample(size + 1, 1)] <- 1; q }
       else { q <- rexp(size + 1)^sample(1:4, 1); q / sum(q) }
  y <- sample(0:size, 1)
  s <- clear("scores of a random law", scores(y, p, individual = TRUE))
  if (inherits(s, "error") || !is.numeric(s) || any(is.na(s[, c("logs", "qs", "sphs", "rps", "ses")])))
    problems <- c(problems, sprintf("scores of a law of size %d at %d: %s", size, y, toString(s)))
}
x <- rbibinom_series(30, 5, 0.4, 0.5)
for (args in list(list(origin = 0), list(origin = 30), list(origin = NA), list(origin = "a"), list(origin = 25, h = -1),
                  list(origin = 25, h = NA), list(origin = 25, h = list()), list(origin = 25, refit = NA),
                  list(origin = 25, refit = "rolling", window = 1), list(origin = 25, models = NULL),
                  list(origin = 25, models = list(a = "bar")), list(origin = 25, models = c("bar", "bar")),
                  list(origin = 25, models = "nothing"), list(origin = 28, size = 4), list(origin = 28, x = x * NA),
                  list(origin = 28, x = list(x, x[-1])))) {
  args <- utils::modifyList(list(x = x, size = 5, models = "bar"), args)
  clear(paste("rolling_forecasts", toString(names(args))), do.call(rolling_forecasts, args))
}
# the bootstrap of a fit's calibration tests with bad and edge arguments
small_fit <- bibinom_fit(rbibinom_series(40, 5, 0.4, 0.5), 5)
# (B is a count of refits: a large one is long work, not a bad value)
for (value in list(NULL, NA, -1, 0, 1.5, "a", 1e6, 2, c(3, 4), TRUE)) {
  if (!identical(value, 1e6))
    clear("calibration_test(B)", calibration_test(small_fit, method = "bootstrap", B = value, seed = 1))
  clear("calibration_test(seed)", calibration_test(small_fit, type = "scores", method = "bootstrap", B = 3,
                                                   seed = value))
  clear("calibration_test(method)", calibration_test(small_fit, method = value, B = 3))
  clear("calibration_test(fit, bins)", calibration_test(small_fit, bins = value))
  clear("dispersion_test(size 1)", dispersion_test(rbinom(20, 1, 0.4), 1, B = value))
}
