# The forecast object predict() returns: the list it always returned (mean,
# sd, lower, upper, distribution, last, gap), with what its methods need to
# print, tabulate and draw it.

new_bibinom_forecast <- function(result, level, size, model, series_name, observed, method = "exact") {
  structure(c(result, list(level = level, size = size, model = model, series = series_name, observed = observed,
                           method = method)),
            class = "bibinom_forecast")
}

#' Methods for forecasts
#'
#' [predict()][predict.bibinom_fit()] returns an object of class
#' `"bibinom_forecast"`: the list of `mean`, `sd`, `lower`, `upper`,
#' `distribution`, `last` and `gap` described there, with the levels, the
#' size, the model's label and the observed series. `as.data.frame()` gives
#' one row per horizon (the mean, standard deviation, median and the ends of
#' each interval), `quantile()` the quantiles of the predictive laws at any
#' probabilities, `print()` the table, and `plot()` the end of the series
#' with the forecast's mean and its intervals (within 0..size).
#'
#' @param x A forecast from [predict()][predict.bibinom_fit()].
#' @param row.names,optional As for [as.data.frame()]; not used.
#' @param probs Probabilities.
#' @param include How many of the last observed counts to draw.
#' @param digits Significant digits to print.
#' @param ... Not used, or passed to [graphics::plot()].
#' @return `as.data.frame()`: a data frame with columns `horizon`, `time`
#'   (for a `ts` series), `mean`, `sd`, `median`, and `lower_L` and
#'   `upper_L` for each level `L` (in percent). `quantile()`: a matrix, one
#'   row per horizon and one column per probability (the smallest count
#'   whose predictive cdf reaches it). `print()` and `plot()`: `x`,
#'   invisibly.
#' @examples
#' set.seed(2)
#' fit <- bibinom_fit(rbibinom_series(200, 15, 0.4, 1), size = 15)
#' forecast <- predict(fit, n.ahead = 5, level = c(0.8, 0.95))
#' forecast
#' as.data.frame(forecast)
#' quantile(forecast, c(0.1, 0.5, 0.9))
#' plot(forecast)
#' @name bibinom_forecast_methods
NULL

#' @rdname bibinom_forecast_methods
#' @method as.data.frame bibinom_forecast
#' @export
as.data.frame.bibinom_forecast <- function(x, row.names = NULL, optional = FALSE, ...) {
  horizons <- length(x$mean)
  out <- data.frame(horizon = seq_len(horizons) + x$gap)
  if (stats::is.ts(x$mean)) out$time <- as.vector(stats::time(x$mean))
  out$mean <- as.vector(x$mean)
  out$sd <- as.vector(x$sd)
  if (!is.null(x$median)) out$median <- as.vector(x$median)
  lower <- matrix(x$lower, horizons)
  upper <- matrix(x$upper, horizons)
  for (i in seq_along(x$level)) {
    tag <- format(100 * x$level[i], trim = TRUE)
    out[[paste0("lower_", tag)]] <- lower[, i]
    out[[paste0("upper_", tag)]] <- upper[, i]
  }
  out
}

#' @rdname bibinom_forecast_methods
#' @method quantile bibinom_forecast
#' @export
quantile.bibinom_forecast <- function(x, probs = c(0.1, 0.5, 0.9), ...) {
  if (!is.numeric(probs) || !length(probs) || anyNA(probs) || any(probs < 0 | probs > 1))
    stop("'probs' must be probabilities in [0, 1]", call. = FALSE)
  if (is.null(x$distribution))
    stop("the forecast was made with distribution = FALSE: predict() again with distribution = TRUE", call. = FALSE)
  out <- law_quantile(x$distribution, probs)
  dimnames(out) <- list(paste0("h=", seq_len(nrow(out)) + x$gap), paste0(format(100 * probs, trim = TRUE), "%"))
  out
}

#' @rdname bibinom_forecast_methods
#' @method print bibinom_forecast
#' @export
print.bibinom_forecast <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Forecasts of %s from count %.0f (size %.0f)%s%s:\n", x$model, x$last, x$size,
              if (x$gap) sprintf(", %d missing after it", x$gap) else "",
              if (x$method != "exact") sprintf(", %s", x$method) else ""))
  table <- as.data.frame(x)
  # (times of a monthly series differ in the third decimal)
  if (!is.null(table$time)) table$time <- format(table$time, digits = 7L)
  shown <- utils::head(table, 20L)
  print(shown, digits = digits, row.names = FALSE)
  if (nrow(table) > nrow(shown)) cat(sprintf("... %d more horizons (see as.data.frame())\n", nrow(table) - nrow(shown)))
  invisible(x)
}

#' @rdname bibinom_forecast_methods
#' @method plot bibinom_forecast
#' @export
plot.bibinom_forecast <- function(x, include = 50, ...) {
  include <- check_count(include, "include", 0L)
  observed <- x$observed
  n <- length(observed)
  shown <- utils::tail(seq_len(n), include)
  at <- if (stats::is.ts(observed)) as.vector(stats::time(observed)) else seq_len(n)
  ahead <- if (stats::is.ts(x$mean)) as.vector(stats::time(x$mean)) else n + seq_along(x$mean)
  lower <- matrix(x$lower, length(ahead))
  upper <- matrix(x$upper, length(ahead))
  ylim <- range(c(0, x$size, as.vector(observed[shown])), na.rm = TRUE)
  graphics::plot(c(at[shown], ahead), c(as.vector(observed[shown]), x$mean), type = "n", ylim = ylim,
                 xlab = "time", ylab = "count", main = sprintf("Forecasts of %s", x$model), ...)
  # the widest interval first, the narrower ones darker over it
  widest_first <- order(x$level, decreasing = TRUE)
  shades <- grDevices::gray(seq(0.85, 0.6, length.out = length(widest_first)))
  for (i in seq_along(widest_first)) {
    j <- widest_first[i]
    graphics::polygon(c(ahead, rev(ahead)), c(pmax(lower[, j], 0), rev(pmin(upper[, j], x$size))),
                      col = shades[i], border = NA)
  }
  graphics::lines(at[shown], observed[shown])
  graphics::lines(ahead, x$mean, col = 4L, lwd = 2)
  graphics::legend("topleft", bty = "n", legend = c("observed", "forecast mean",
                   paste0(format(100 * x$level[widest_first], trim = TRUE), "% interval")),
                   col = c(1L, 4L, rep(NA, length(widest_first))), lty = c(1L, 1L, rep(NA, length(widest_first))),
                   fill = c(NA, NA, shades), border = NA)
  invisible(x)
}
