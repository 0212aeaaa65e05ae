#' Diagnostic plots for a bounded count model fit
#'
#' Plots a series with its fitted conditional means and the forecast fan
#' (on the series' own time axis, with gaps left open); the autocorrelation
#' function of the Pearson residuals; and the non-randomised probability
#' integral transform (PIT) histogram for count data of Czado, Gneiting and
#' Held (2009), whose bars are near 1 when the model is calibrated. For a
#' fit whose model has a discrete parameter chosen by profile likelihood
#' (the threshold of [bibinom_model_setbar()]), `which = 4` draws that
#' profile.
#'
#' @param x A fit from [bibinom_fit()].
#' @param which Which of the plots to draw: 1 to 3, and 4 for a profiled
#'   discrete parameter.
#' @param n.ahead,level The forecast fan: steps ahead and coverage.
#' @param bins The number of bins of the PIT histogram.
#' @param series Which series of a panel to draw in the first plot, and
#'   whose residuals go into the second (number or name).
#' @param newxreg For a fit with `xreg`, the covariates of the forecast (see
#'   [predict.bibinom_fit()]); without them the fan is left out.
#' @param ask Whether to ask before each plot.
#' @param ... Not used.
#' @references
#' Czado, C., Gneiting, T. and Held, L. (2009). Predictive model assessment
#' for count data. *Biometrics* 65(4), 1254--1261.
#' @return `x`, invisibly.
#' @examples
#' set.seed(3)
#' fit <- bibinom_fit(rbibinom_series(150, 12, 0.3, 0.8), size = 12)
#' plot(fit)
#' @export
plot.bibinom_fit <- function(x, which = 1:3, n.ahead = 10, level = 0.95, bins = 10L, series = 1L,
                             newxreg = NULL, ask = length(which) > 1L && grDevices::dev.interactive(), ...) {
  if (!is.numeric(which) || !length(which) || !all(which %in% 1:4)) stop("'which' must be in 1:4")
  if (4L %in% which && is.null(x$profile)) stop("the fit has no profiled parameter to plot (which = 4)")
  bins <- check_count(bins, "bins", 1L)
  n.ahead <- check_count(n.ahead, "n.ahead", 0L)
  k <- series_index(x, series)
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  } else if (length(which) > 1L) {
    old <- graphics::par(mfrow = c(1L, length(which)))
    on.exit(graphics::par(old))
  }
  if (1L %in% which) plot_series(x, k, n.ahead, level, newxreg)
  if (2L %in% which) {
    r <- stats::residuals(x)
    if (is.list(r)) r <- r[[k]]
    r <- as.vector(r)
    r[!is.finite(r)] <- NA
    if (length(unique(r[!is.na(r)])) > 1L) {
      stats::acf(r, main = "ACF of Pearson residuals", na.action = stats::na.pass)
    } else {
      # a fit that explains every count leaves nothing to correlate
      graphics::plot.new()
      graphics::title("ACF of Pearson residuals")
      graphics::text(0.5, 0.5, "no variation in the residuals")
    }
  }
  if (3L %in% which) {
    pit <- pit_histogram(x, bins)
    graphics::barplot(pit$density, width = diff(pit$breaks), space = 0, names.arg = NULL,
                      xlab = "probability integral transform", ylab = "relative frequency",
                      main = "PIT histogram", ylim = c(0, max(2, pit$density)))
    graphics::axis(1, at = seq(0, 1, 0.2))
    graphics::abline(h = 1, lty = 2)
  }
  if (4L %in% which) {
    # the profile of a discrete parameter, with the chosen value marked
    graphics::plot(x$profile[[1L]], x$profile$logLik, type = "b", pch = 20, xlab = x$profiled,
                   ylab = "profile log-likelihood", main = sprintf("Profile of the %s", x$profiled))
    graphics::abline(v = x[[x$profiled]], lty = 2)
  }
  invisible(x)
}

plot_series <- function(x, k, n.ahead, level, newxreg) {
  original <- x$series[[k]]
  s <- as.vector(original)
  steps <- length(s)
  times <- if (stats::is.ts(original)) as.vector(stats::time(original)) else seq_len(steps)
  delta <- if (stats::is.ts(original)) 1 / stats::frequency(original) else 1
  fan <- n.ahead > 0 && any(!is.na(s)) && (is.null(x$xreg) || !is.null(newxreg))
  # (a forecast that would take hours is left out)
  forecast <- if (fan) tryCatch(stats::predict(x, n.ahead = n.ahead, level = level, newxreg = newxreg, series = k),
                                marlinstat_forecast_cost = function(e) NULL)
  fan <- fan && !is.null(forecast)
  ahead <- times[steps] + delta * seq_len(if (fan) n.ahead else 0L)
  fitted_values <- stats::fitted(x)
  if (is.list(fitted_values)) fitted_values <- fitted_values[[k]]
  top <- max(c(s, forecast$upper, 1), na.rm = TRUE)
  graphics::plot(c(times, ahead), c(s, rep(NA, length(ahead))), type = "l", col = "grey40",
                 ylim = c(0, top * 1.4), xlab = "time", ylab = "count",
                 main = if (length(x$series) > 1L) sprintf("Series %s and forecast", names(x$series)[k] %||% k)
                        else "Series and forecast")
  if (fan) {
    last_time <- times[max(which(!is.na(s)))]
    from <- c(last_time, ahead)
    graphics::polygon(c(from, rev(from)), c(forecast$last, forecast$upper, rev(forecast$lower), forecast$last),
                      col = grDevices::adjustcolor("steelblue", 0.3), border = NA)
    graphics::lines(from, c(forecast$last, forecast$mean), col = "steelblue", lwd = 2)
  }
  graphics::lines(times, as.vector(fitted_values), col = "firebrick")
  graphics::legend("top", c("observed", "fitted mean", "forecast", paste0(100 * level, "% interval")),
                   col = c("grey40", "firebrick", "steelblue", grDevices::adjustcolor("steelblue", 0.3)),
                   lwd = c(1, 1, 2, 8), bty = "n", cex = 0.7, ncol = 2L)
}

