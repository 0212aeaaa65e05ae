# Diagnostics of a fit: fitted values, residuals and the probability
# integral transform, each read from the law of every transition
# (transition_laws()).

# Values per transition laid out per observation: NA where no transition
# ends, with the attributes of the input series; a list for a panel.
per_observation <- function(object, values) {
  where <- object$data$where
  out <- lapply(seq_along(object$series), function(k) {
    s <- object$series[[k]]
    v <- rep(NA_real_, length(s))
    on <- where[, "series"] == k
    v[where[on, "time"]] <- values[on]
    if (stats::is.ts(s)) return(stats::ts(v, start = stats::start(s), frequency = stats::frequency(s)))
    names(v) <- names(s)
    v
  })
  if (length(out) == 1L) out[[1L]] else stats::setNames(out, names(object$series))
}

#' Fitted values and residuals of a bounded count model
#'
#' `fitted()` gives the conditional mean of each count given the previous
#' observed one, \eqn{E(X_t \mid X_{t-1}) = x_{t-1} \alpha_t + (n - x_{t-1})
#' \beta_t}{E(X[t] | X[t-1]) = x[t-1] alpha[t] + (n - x[t-1]) beta[t]}.
#' `residuals()` gives, for each count,
#' * `"pearson"` (default): the response residual over the conditional
#'   standard deviation;
#' * `"response"`: the count less its conditional mean;
#' * `"quantile"`: the randomised quantile residual of Dunn and Smyth (1996),
#'   \eqn{\Phi^{-1}(u)}{qnorm(u)} with \eqn{u} drawn uniformly between the
#'   conditional distribution function just below the count and at it;
#'   standard normal when the model is right (draws use R's random numbers);
#' * `"deviance"`: the signed root of the count's deviance, twice its log
#'   probability under the binomial law at its own proportion (the
#'   saturated binomial model, as [stats::glm()]'s binomial family has it)
#'   less its log probability under the fit's law; for a binomial law (the
#'   INARCH model's, or the plain model's from a count of 0 or size) this is
#'   the deviance residual of a binomial glm. A law less dispersed than the
#'   binomial may give the count more probability than that: its residual
#'   is then 0.
#'
#' Both are aligned with the data, as for `arima` and `glm` fits: one value
#' per observation, `NA` where no transition ends (the first count of a
#' series, missing values), with the `ts` attributes or names of the series;
#' a list of such for a panel. [pit()] gives the probability integral
#' transform behind the quantile residuals.
#'
#' @param object A fit from [bibinom_fit()].
#' @param type The kind of residual.
#' @param ... Not used.
#' @return A numeric vector (a `ts` for a `ts` series), or a list of them.
#' @references
#' Dunn, P. K. and Smyth, G. K. (1996). Randomized quantile residuals.
#' *Journal of Computational and Graphical Statistics* 5(3), 236--244.
#' @examples
#' set.seed(4)
#' fit <- bibinom_fit(rbibinom_series(100, 10, 0.4, 0.6), 10)
#' head(fitted(fit))
#' head(residuals(fit))
#' qqnorm(residuals(fit, "quantile"))
#' @export
fitted.bibinom_fit <- function(object, ...) {
  local_settings(object)
  per_observation(object, laws_mean(transition_laws(object)))
}

#' @rdname fitted.bibinom_fit
#' @export
residuals.bibinom_fit <- function(object, type = c("pearson", "response", "quantile", "deviance"), ...) {
  local_settings(object)
  type <- match.arg(type)
  laws <- transition_laws(object)
  if (type == "deviance") return(per_observation(object, deviance_residuals(laws, laws_log_likelihood(object))))
  per_observation(object, transition_residuals(laws, type))
}

transition_residuals <- function(laws, type) {
  if (type == "quantile") return(quantile_residuals(laws_pit(laws)))
  response <- laws$to - laws_mean(laws)
  if (type == "response") return(response)
  response / sqrt(laws_variance(laws))
}

# Signed roots of twice the log probability of each count under the
# binomial at its own proportion less its log P under the fit's law.
deviance_residuals <- function(laws, log_p) {
  saturated <- stats::dbinom(laws$to, laws$size, ifelse(laws$size > 0, laws$to / pmax(laws$size, 1), 0), log = TRUE)
  deviance <- pmax(2 * (saturated - log_p), 0)
  replace(sign(laws$to - laws_mean(laws)) * sqrt(deviance), !laws$included, NA_real_)
}

#' Probability integral transform of a fit
#'
#' For each transition, the conditional distribution function just below
#' the observed count and at it, \eqn{F_t(x_t - 1)}{F[t](x[t] - 1)} and
#' \eqn{F_t(x_t)}{F[t](x[t])}; and the non-randomised PIT histogram of Czado,
#' Gneiting and Held (2009) built from them, whose bars are near 1 for a
#' calibrated model (U-shaped when the model's intervals are too narrow).
#'
#' @param object A fit from [bibinom_fit()].
#' @param bins The number of equal bins of the histogram.
#' @param x A PIT from `pit()`.
#' @param main,xlab,ylab Titles, as for [graphics::barplot()].
#' @param ... Not used for fits (passed on to surveillance's method for
#'   its own objects when marlinstat hides its generic).
#' @return An object of class `"bibinom_pit"`: a list with `below` and
#'   `upto` (aligned with the data as [fitted.bibinom_fit()] is), and
#'   `breaks` and `density`, the histogram; `print()` gives a short summary
#'   and `plot()` draws the histogram.
#' @references
#' Czado, C., Gneiting, T. and Held, L. (2009). Predictive model assessment
#' for count data. *Biometrics* 65(4), 1254--1261.
#' @examples
#' set.seed(4)
#' fit <- bibinom_fit(rbibinom_series(200, 10, 0.4, 0.6), 10)
#' u <- pit(fit)
#' u
#' plot(u)
#' @export
pit <- function(object, bins = 10L, ...) {
  foreign <- foreign_method("pit", object)
  if (!is.null(foreign)) return(foreign(object, ...))
  local_settings(object)
  if (!inherits(object, "bibinom_fit")) stop("'object' must be a fit from bibinom_fit()")
  bins <- check_count(bins, "bins", 1L)
  bounds <- laws_pit(transition_laws(object))
  hist <- pit_histogram_of(bounds, bins)
  structure(list(below = per_observation(object, bounds$below), upto = per_observation(object, bounds$upto),
                 breaks = hist$breaks, density = hist$density, transitions = sum(!is.na(bounds$upto))),
            class = "bibinom_pit")
}

#' @rdname pit
#' @method print bibinom_pit
#' @export
print.bibinom_pit <- function(x, ...) {
  cat(sprintf("Probability integral transform of %d transitions\n", x$transitions))
  cat(sprintf("histogram of %d bins (near 1 when calibrated): %s\n", length(x$density),
              paste(format(round(x$density, 2), nsmall = 2), collapse = " ")))
  invisible(x)
}

#' @rdname pit
#' @export
plot.bibinom_pit <- function(x, main = "PIT histogram", xlab = "probability integral transform",
                             ylab = "relative frequency", ...) {
  graphics::barplot(x$density, width = diff(x$breaks), space = 0, names.arg = NULL, xlab = xlab, ylab = ylab,
                    main = main, ylim = c(0, max(2, x$density)))
  graphics::axis(1, at = seq(0, 1, 0.2))
  graphics::abline(h = 1, lty = 2)
  invisible(x)
}

# Randomised quantile residuals from the PIT's bounds (NA where there is
# no law).
quantile_residuals <- function(bounds) {
  u <- rep(NA_real_, length(bounds$upto))
  has_law <- !is.na(bounds$upto)
  u[has_law] <- stats::runif(sum(has_law), bounds$below[has_law], bounds$upto[has_law])
  stats::qnorm(u)
}

pit_histogram_of <- function(bounds, bins) {
  # (transitions the likelihood conditions on have no law)
  has_law <- !is.na(bounds$upto)
  below <- bounds$below[has_law]
  upto <- bounds$upto[has_law]
  u <- seq(0, 1, length.out = bins + 1L)
  mean_cdf <- vapply(u, function(v) {
    mean(ifelse(v <= below, 0, ifelse(v >= upto, 1, (v - below) / (upto - below))))
  }, 0)
  list(breaks = u, density = diff(mean_cdf) * bins)
}

pit_histogram <- function(object, bins = 10L) pit_histogram_of(laws_pit(transition_laws(object)), bins)

# The Ljung-Box test of the Pearson residuals, over min(10, T / 5) lags;
# for a panel the statistics and degrees of freedom of its series add up.
residual_ljung_box <- function(object) {
  residuals <- stats::residuals(object)
  if (!is.list(residuals)) residuals <- list(residuals)
  tests <- lapply(residuals, function(r) {
    r <- as.vector(r)
    r[!is.finite(r)] <- NA
    lag <- min(10L, floor(sum(!is.na(r)) / 5))
    if (lag < 1L || length(unique(r[!is.na(r)])) < 2L) return(NULL)
    stats::Box.test(r, lag = lag, type = "Ljung-Box")
  })
  tests <- Filter(Negate(is.null), tests)
  if (!length(tests)) return(NULL)
  statistic <- sum(vapply(tests, function(t) t$statistic[[1L]], 0))
  df <- sum(vapply(tests, function(t) t$parameter[[1L]], 0))
  structure(list(statistic = c(`X-squared` = statistic), parameter = c(df = df),
                 p.value = stats::pchisq(statistic, df, lower.tail = FALSE),
                 method = "Ljung-Box test of the Pearson residuals", data.name = "residuals"), class = "htest")
}
