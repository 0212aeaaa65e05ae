# broom's tidy(), glance() and augment() for fits, registered for the
# generics package when it is installed (see zzz.R), with no dependency.

#' Tidy summaries of a bounded count model fit
#'
#' The methods of broom's `tidy()`, `glance()` and `augment()` for fits,
#' registered for the generics of the `generics` package when it is
#' installed (broom re-exports them), so `broom::tidy(fit)` or
#' `generics::tidy(fit)` work as for a `glm`. They return data frames.
#'
#' * `tidy()`: one row per coefficient with `term`, `estimate`, `std.error`,
#'   `statistic` and `p.value` (the Wald z test of
#'   [summary()][summary.bibinom_fit()], `NA` where a value of 0 means
#'   nothing), and with `conf.int = TRUE` the interval `conf.low`,
#'   `conf.high` of [confint()][confint.bibinom_fit()] (Wald or profile).
#' * `glance()`: one row with `model` (as [anova()][anova.bibinom_fit()]
#'   labels it: `"bar"`, `"bar + xreg"`, `"bar(2)"`, ...), `logLik`, `AIC`, `BIC`, `nobs`,
#'   `converged` and `logs`, the mean logarithmic score of the one-step
#'   forecasts (see [scores()]).
#' * `augment()`: one row per observation of every series with `series`,
#'   `time` (the index, the time of a `ts` (dates for a daily one), or the
#'   time index of a formula fit's data), `count`, and `.fitted`,
#'   `.resid` (Pearson), `.quantile_resid` (randomised, so drawn with R's
#'   random numbers), `.pit_below` and `.pit_upto` (see [pit()]); `NA`
#'   where no transition ends. With `newdata` (for a fit by a formula, the
#'   data of the time points after the series, as for
#'   [predict()][predict.bibinom_fit()]): `newdata` with `.fitted`, the
#'   forecast mean of each of its rows, and `.sd`, its standard deviation.
#'
#' @param newdata For `augment()` of a fit by a formula, the data of the
#'   time points to forecast.
#' @param x A fit from [bibinom_fit()].
#' @param conf.int Whether to add confidence intervals.
#' @param conf.level Their level.
#' @param conf.method `"wald"` or `"profile"`.
#' @param ... Not used.
#' @return A data frame.
#' @examples
#' set.seed(15)
#' fit <- bibinom_fit(rbibinom_series(200, 10, 0.3, 0.5), 10)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   print(generics::tidy(fit, conf.int = TRUE))
#'   print(generics::glance(fit))
#'   print(head(generics::augment(fit)))
#' }
#' @name tidy.bibinom_fit
NULL

#' @rdname tidy.bibinom_fit
tidy.bibinom_fit <- function(x, conf.int = FALSE, conf.level = 0.95, conf.method = c("wald", "profile"), ...) {
  conf.int <- check_flag(conf.int, "conf.int")
  conf.method <- match.arg(conf.method)
  table <- summary(x)$coefficients
  out <- data.frame(term = rownames(table), estimate = table[, 1L], std.error = table[, 2L],
                    statistic = table[, 3L], p.value = table[, 4L], row.names = NULL)
  if (conf.int) {
    limits <- stats::confint(x, level = conf.level, method = conf.method)
    out$conf.low <- unname(limits[, 1L])
    out$conf.high <- unname(limits[, 2L])
  }
  out
}

#' @rdname tidy.bibinom_fit
glance.bibinom_fit <- function(x, ...) {
  data.frame(model = x$model$key, logLik = x$loglik, AIC = stats::AIC(x), BIC = stats::BIC(x),
             nobs = stats::nobs(x), converged = x$converged, logs = unname(scores(x, "logs")))
}

#' @rdname tidy.bibinom_fit
augment.bibinom_fit <- function(x, newdata = NULL, ...) {
  if (!is.null(newdata)) {
    if (!is.data.frame(newdata)) stop("'newdata' must be a data frame", call. = FALSE)
    forecast <- stats::predict(x, newdata = newdata, distribution = FALSE)
    return(cbind(newdata, .fitted = as.vector(forecast$mean), .sd = as.vector(forecast$sd)))
  }
  laws <- transition_laws(x)
  bounds <- laws_pit(laws)
  columns <- list(.fitted = laws_mean(laws), .resid = transition_residuals(laws, "pearson"),
                  .quantile_resid = quantile_residuals(bounds),
                  .pit_below = bounds$below, .pit_upto = bounds$upto)
  parts <- lapply(seq_along(x$series), function(k) {
    s <- x$series[[k]]
    data.frame(series = if (is.null(names(x$series))) k else names(x$series)[k], time = series_times(x, k),
               count = as.vector(s))
  })
  out <- do.call(rbind, parts)
  for (name in names(columns)) {
    values <- per_observation(x, columns[[name]])
    out[[name]] <- unlist(lapply(if (is.list(values)) values else list(values), as.vector), use.names = FALSE)
  }
  out
}
