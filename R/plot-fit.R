#' Diagnostic plots for a bounded count model fit
#'
#' Up to five plots, chosen by `which` as for [stats::plot.lm()]: (1) the
#' series with its fitted conditional means (on the series' own time axis,
#' with gaps left open) and the forecast fan; (2) the autocorrelation
#' function of the Pearson residuals; (3) the non-randomised probability
#' integral transform (PIT) histogram for count data of Czado, Gneiting and
#' Held (2009), whose bars are near 1 when the model is calibrated; (4) the
#' forecast on the last stretch of the series, where a long series would
#' leave it a sliver; (5) the p-values of Ljung-Box tests of the Pearson
#' residuals by lag, as [stats::tsdiag()] shows them. The plots go into the
#' current layout (set `par(mfrow = )` to see several at once); the count
#' axis stays within 0 and `size`. For a fit whose model has a discrete
#' parameter chosen by profile likelihood (the threshold of
#' [bibinom_model_setbar()]), `which = 6` draws that profile.
#'
#' @param x A fit from [bibinom_fit()].
#' @param which Which plots to draw, a subset of 1:5 (and 6 for a profiled
#'   discrete parameter).
#' @param n.ahead,level The forecast fan: steps ahead and coverage.
#' @param bins The number of bins of the PIT histogram.
#' @param series Which series of a panel to draw in the first plot, and
#'   whose residuals go into the second (number or name).
#' @param newxreg For a fit with `xreg`, the covariates of the forecast (see
#'   [predict.bibinom_fit()]); without them (or `newdata`) the fan is left
#'   out. By default `n.ahead` is their number of rows.
#' @param newdata For a fit by a formula, the data of the forecast's time
#'   points, as for [predict.bibinom_fit()].
#' @param ask Whether to ask before each plot, as [stats::plot.lm()] does
#'   when the layout has fewer panels than plots.
#' @param last How many of the last time points the forecast plot shows.
#' @param ... Not used.
#' @references
#' Czado, C., Gneiting, T. and Held, L. (2009). Predictive model assessment
#' for count data. *Biometrics* 65(4), 1254--1261.
#' @return `x`, invisibly.
#' @examples
#' set.seed(3)
#' fit <- bibinom_fit(rbibinom_series(150, 12, 0.3, 0.8), size = 12)
#' old <- par(mfrow = c(2, 2))
#' plot(fit)
#' par(old)
#' plot(fit, which = 5)
#' @export
plot.bibinom_fit <- function(x, which = 1:4, n.ahead = 10, level = 0.95, bins = 10L, series = 1L,
                             newxreg = NULL, ask = prod(graphics::par("mfcol")) < length(which) &&
                               grDevices::dev.interactive(), last = max(30L, 5L * n.ahead), newdata = NULL, ...) {
  if (!is.numeric(which) || !length(which) || !all(which %in% 1:6)) stop("'which' must be in 1:6")
  if (!is.null(newdata) && is.null(x$terms)) stop("'newdata' is for fits by a formula; give 'newxreg'", call. = FALSE)
  if (missing(n.ahead) && (!is.null(newdata) || !is.null(newxreg))) n.ahead <- NROW(newdata %||% newxreg)
  if (6L %in% which && is.null(x$profile)) stop("the fit has no profiled parameter to plot (which = 6)")
  bins <- check_count(bins, "bins", 1L)
  n.ahead <- check_count(n.ahead, "n.ahead", 0L)
  last <- check_count(last, "last", 2L)
  ask <- check_flag(ask, "ask")
  if (length(level) != 1L) stop("'level' must be one coverage for the fan")
  k <- series_index(x, series)
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  # (a forecast that would take hours is left out)
  forecast <- NULL
  if (any(c(1L, 4L) %in% which) && n.ahead > 0 && any(!is.na(x$series[[k]])) &&
      (is.null(x$xreg) || !is.null(newxreg) || !is.null(newdata)))
    forecast <- tryCatch(stats::predict(x, n.ahead = n.ahead, level = level, newxreg = newxreg, series = k,
                                        distribution = FALSE, newdata = newdata),
                         marlinstat_forecast_cost = function(e) NULL)
  residuals <- stats::residuals(x)
  if (is.list(residuals)) residuals <- residuals[[k]]
  residuals <- as.vector(residuals)
  residuals[!is.finite(residuals)] <- NA
  varies <- length(unique(residuals[!is.na(residuals)])) > 1L
  for (plot in which) switch(plot,
    plot_series(x, k, forecast, level),
    if (varies) stats::acf(residuals, main = "ACF of Pearson residuals", na.action = stats::na.pass)
    else empty_plot("ACF of Pearson residuals"),
    plot(pit(x, bins)),
    plot_series(x, k, forecast, level, last = last),
    if (varies) plot_ljung_box(residuals) else empty_plot("Ljung-Box p-values"),
    plot_profile(x))
  invisible(x)
}

# A fit that explains every count leaves nothing to correlate.
empty_plot <- function(title) {
  graphics::plot.new()
  graphics::title(title)
  graphics::text(0.5, 0.5, "no variation in the residuals")
}

plot_ljung_box <- function(residuals, lags = 10L) {
  lags <- max(1L, min(lags, floor(sum(!is.na(residuals)) / 2)))
  p <- vapply(seq_len(lags), function(lag) stats::Box.test(residuals, lag, type = "Ljung-Box")$p.value, 0)
  graphics::plot(seq_len(lags), p, ylim = c(0, 1), xlab = "lag", ylab = "p-value",
                 main = "Ljung-Box p-values of Pearson residuals")
  graphics::abline(h = 0.05, lty = 2, col = "steelblue")
}

# The series with its fitted means and the forecast fan; with `last`, only
# the last `last` time points before the forecast.
plot_series <- function(x, k, forecast, level, last = NULL) {
  s <- as.vector(x$series[[k]])
  steps <- length(s)
  size <- x$size[[k]]
  times <- series_times(x, k)
  fan <- !is.null(forecast)
  ahead <- times[steps] + time_step(x, k, times) * seq_along(if (fan) forecast$mean else NULL)
  fitted_values <- stats::fitted(x)
  if (is.list(fitted_values)) fitted_values <- fitted_values[[k]]
  fitted_values <- as.vector(fitted_values)
  shown <- if (is.null(last)) seq_len(steps) else max(1L, steps - last + 1L):steps
  top <- max(c(s[shown], forecast$upper, 1), na.rm = TRUE)
  graphics::plot(c(times[shown], ahead), c(s[shown], rep(NA, length(ahead))), type = "l", col = "grey40",
                 ylim = c(0, min(size, top * 1.1)), xlab = "time", ylab = "count",
                 main = sprintf("%s%s", if (length(x$series) > 1L) sprintf("Series %s", names(x$series)[k] %||% k)
                                          else "Series", if (!fan) "" else if (is.null(last)) " and forecast" else ": the forecast"))
  if (fan) {
    last_time <- times[max(which(!is.na(s)))]
    from <- c(last_time, ahead)
    graphics::polygon(c(from, rev(from)), c(forecast$last, forecast$upper, rev(forecast$lower), forecast$last),
                      col = grDevices::adjustcolor("steelblue", 0.3), border = NA)
    graphics::lines(from, c(forecast$last, forecast$mean), col = "steelblue", lwd = 2)
  }
  graphics::lines(times[shown], fitted_values[shown], col = "firebrick")
  # (only what is drawn)
  drawn <- c(TRUE, TRUE, fan, fan)
  margin_legend(c("observed", "fitted mean", "forecast", paste0(100 * level, "% interval"))[drawn],
                col = c("grey40", "firebrick", "steelblue", grDevices::adjustcolor("steelblue", 0.3))[drawn],
                lwd = c(1, 1, 2, 8)[drawn])
}

# A legend in one row above the plotting region, clear of the data.
margin_legend <- function(legend, col, lwd = 1, lty = 1) {
  graphics::legend("bottom", legend = legend, col = col, lwd = lwd, lty = lty, horiz = TRUE, bty = "n",
                   cex = 0.75, inset = c(0, 1), xpd = NA, seg.len = 1.5)
}

# The time of each count of series k: a formula fit's index, a ts's time
# (as dates for daily series), else the index of the count.
series_times <- function(x, k) {
  original <- x$series[[k]]
  if (!is.null(x$index) && length(x$index) == length(original)) return(x$index)
  if (!stats::is.ts(original)) return(seq_along(original))
  times <- as.vector(stats::time(original))
  frequency <- stats::frequency(original)
  if (!frequency %in% c(365, 365.25, 366)) return(times)
  year <- floor(times + 1e-9)
  as.Date(sprintf("%d-01-01", year)) + round((times - year) * frequency)
}

# The step between time points: the usual gap of a time index, else one
# period of a ts, else 1.
time_step <- function(x, k, times) {
  if (inherits(times, c("Date", "POSIXct"))) {
    gaps <- diff(as.numeric(times))
    return(if (length(gaps)) stats::median(gaps) else if (inherits(times, "Date")) 1 else 86400)
  }
  if (stats::is.ts(x$series[[k]])) 1 / stats::frequency(x$series[[k]]) else 1
}

# The profile of a discrete parameter, with the chosen value marked.
plot_profile <- function(x) {
  graphics::plot(x$profile[[1L]], x$profile$logLik, type = "b", pch = 20, xlab = x$profiled,
                 ylab = "profile log-likelihood", main = sprintf("Profile of the %s", x$profiled))
  graphics::abline(v = x[[x$profiled]], lty = 2)
}
