# The accessors of a fit with the conventions of stats: coefficients,
# covariance, likelihood, printing, summary, intervals and simulation;
# written once over the model object, so they work for every model.

#' Coefficients, covariance, likelihood and size of a fit
#'
#' The accessors of [stats] for a fit from [bibinom_fit()]: `coef()` gives
#' the estimates, named as in [bibinom_models]; `vcov()` their covariance
#' from the observed information (`NA` for an estimate on the edge of the
#' space); `logLik()` the maximised log-likelihood, with as `df` the number
#' of coefficients (and of any discrete parameter the fit chose) and as
#' `nobs` the number of transitions, so that [stats::AIC()] and
#' [stats::BIC()] work (they refuse fits of one series whose likelihoods are
#' over different transitions, and say why: restarts at gaps, or the first
#' counts a model of order \eqn{p} conditions on); `nobs()` the number of
#' transitions in the likelihood (not those a model conditions on);
#' `print()` a short account of the fit.
#'
#' @param object,x A fit from [bibinom_fit()].
#' @param digits Significant digits to print.
#' @param k The penalty per parameter of [stats::AIC()].
#' @param ... Other fits, for `AIC()` and `BIC()`; otherwise not used.
#' @return `coef()` a named vector, `vcov()` a matrix, `logLik()` an object
#'   of class `"logLik"`, `nobs()` an integer; `print()` returns `x`
#'   invisibly.
#' @examples
#' set.seed(6)
#' x <- rbibinom_series(150, 10, 0.3, 0.5)
#' fit <- bibinom_fit(x, 10)
#' coef(fit)
#' vcov(fit)
#' logLik(fit)
#' nobs(fit)
#' AIC(fit, bibinom_fit(x, 10, model = "inarch"))
#' @name bibinom_fit_methods
NULL

#' @rdname bibinom_fit_methods
#' @export
coef.bibinom_fit <- function(object, ...) object$coefficients

#' @rdname bibinom_fit_methods
#' @export
vcov.bibinom_fit <- function(object, ...) object$vcov

#' @rdname bibinom_fit_methods
#' @export
nobs.bibinom_fit <- function(object, ...) length(likelihood_transitions(object))

#' @rdname bibinom_fit_methods
#' @export
logLik.bibinom_fit <- function(object, ...) {
  structure(object$loglik, df = estimated_df(object), nobs = stats::nobs(object),
            class = "logLik")
}

#' @rdname bibinom_fit_methods
#' @method print bibinom_fit
#' @export
print.bibinom_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\n", x$model$label, " fit\n\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  table <- rbind(x$coefficients, s.e. = sqrt(diag(x$vcov)))
  rownames(table)[1L] <- ""
  cat("Coefficients:\n")
  print.default(format(table, digits = digits), print.gap = 2L, quote = FALSE)
  stationary <- stationary_summary(x)
  if (!is.null(stationary)) {
    cat(sprintf("\nlag-one autocorrelation %s; ", format(stationary$rho[[1L]], digits = digits)))
  } else cat("\n")
  cat(sprintf("log likelihood %s, AIC %s; %d transitions\n", format(x$loglik, nsmall = 2L),
              format(stats::AIC(x), nsmall = 2L), stats::nobs(x)))
  fit_notes(x)
  invisible(x)
}

fit_notes <- function(x) {
  if (!is.null(x$degenerate)) cat("Note: ", x$degenerate, ".\n", sep = "")
  if (length(x$aliased))
    cat(sprintf("Not defined because of singularities (constant or collinear covariates): %s.\n",
                paste(x$aliased, collapse = ", ")))
  if (is.null(x$edge_null)) x$edge_null <- x$model$edges$null
  boundary <- x$boundary
  # coefficients whose edge is a simpler model: an estimate there is legitimate
  for (name in intersect(names(x$edge_null), names(boundary)[boundary])) {
    cat(sprintf("%s is 0, a legitimate estimate on the boundary: %s.\n", name, x$edge_null[[name]]$note))
    boundary[name] <- FALSE
  }
  if (any(boundary))
    cat(sprintf("On the boundary of the parameter space: %s (no Wald standard error; see confint(method = \"profile\")).\n",
                paste(names(boundary)[boundary], collapse = ", ")))
  if (!x$converged) cat("The optimisation did not converge to a maximum.\n")
}

#' Summary of a bounded count model fit
#'
#' The coefficients with their standard errors, and a Wald test for those
#' coefficients whose value 0 means something (for the plain model `assoc =
#' 0`, independent counts; for the state-dependent model `alpha1 = beta1 =
#' 0`, the plain model; for the INARCH model `b = 0`; for covariates each
#' coefficient); the log-likelihood, AIC and BIC. For the plain model it also
#' gives the binomial index of dispersion of the counts and the p-value of
#' [dispersion_test()] when the data allow it.
#'
#' @param object A fit from [bibinom_fit()].
#' @param x A summary.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @return An object of class `"summary.bibinom_fit"`: `coefficients` (a
#'   matrix with estimates, standard errors, and z and p-values where the
#'   test means something, `NA` elsewhere), `loglik`, `aic`, `bic`, `nobs`,
#'   and for the plain model `rho`, `marginal_mean` and `index_test` (the
#'   [dispersion_test()]).
#' @examples
#' set.seed(5)
#' summary(bibinom_fit(rbibinom_series(200, 10, 0.4, 0.6), 10))
#' @method summary bibinom_fit
#' @export
summary.bibinom_fit <- function(object, ...) {
  cf <- object$coefficients
  se <- sqrt(diag(object$vcov))
  z <- ifelse(names(cf) %in% object$model$tested, cf / se, NA_real_)
  coefficients <- cbind(Estimate = cf, `Std. Error` = se, `z value` = z,
                        `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  # the lag-one autocorrelation and marginal mean of a stationary model
  stationary <- stationary_summary(object)
  structure(list(
    call = object$call, label = object$model$label, coefficients = coefficients, rho = stationary$rho,
    marginal_mean = stationary$marginal_mean, size = object$size, loglik = object$loglik,
    aic = stats::AIC(object), bic = stats::BIC(object), nobs = stats::nobs(object),
    series = length(object$series), converged = object$converged, boundary = object$boundary,
    degenerate = object$degenerate, iterations = object$optim$counts, conditional = object$conditional,
    starts = object$starts,
    # the index test's null is a stationary binomial marginal
    index_test = if (!is.null(stationary)) tryCatch(dispersion_test(object$series, object$size),
                                                     error = function(e) NULL),
    edge_null = if (length(object$model$edges$null)) object$model$edges$null, untested = setdiff(names(cf)[!is.na(cf)], object$model$tested),
    aliased = object$aliased,
    ljung_box = residual_ljung_box(object)),
    class = "summary.bibinom_fit")
}

#' @rdname summary.bibinom_fit
#' @method print summary.bibinom_fit
#' @export
print.summary.bibinom_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\n", x$label, " fit\n\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Coefficients:\n")
  stats::printCoefmat(x$coefficients, digits = digits, signif.legend = FALSE, na.print = "")
  if (!is.null(x$rho)) {
    cat(sprintf("\nLag-one autocorrelation assoc / (1 + assoc): %s (s.e. %s)\n",
                format(x$rho[[1L]], digits = digits), format(x$rho[[2L]], digits = digits)))
    means <- unique(x$marginal_mean)
    cat(sprintf("Marginal mean size * prob: %s (size %s)\n",
                paste(format(means, digits = digits), collapse = ", "), paste(unique(x$size), collapse = ", ")))
  } else cat("\n")
  cat(sprintf("Log likelihood %s (%s), AIC %s, BIC %s\n", format(x$loglik, nsmall = 2L),
              if (x$conditional) "conditional on the first counts" else "with stationary first counts",
              format(x$aic, nsmall = 2L), format(x$bic, nsmall = 2L)))
  cat(sprintf("%d transitions in %d series; %s after %d evaluations%s\n", x$nobs, x$series,
              if (x$converged) "converged" else "NOT converged", x$iterations[[1L]],
              if (is.null(x$starts)) "" else sprintf(" from %d starts (%d of the %d run to convergence reached the best value)",
                                                     x$starts[["tried"]], x$starts[["at_best"]], x$starts[["refined"]])))
  if (!is.null(x$index_test)) {
    cat(sprintf("Binomial index of dispersion %s, p-value %s: ",
                format(x$index_test$estimate[[1L]], digits = digits),
                format.pval(x$index_test$p.value, digits = max(1L, digits - 2L))))
    cat("a small p-value says the counts vary more (or less) than the binomial model allows.\n")
  }
  if (!is.null(x$ljung_box))
    cat(sprintf("Ljung-Box test of the Pearson residuals: X-squared %s on %.0f df, p-value %s\n",
                format(x$ljung_box$statistic[[1L]], digits = digits), x$ljung_box$parameter[[1L]],
                format.pval(x$ljung_box$p.value, digits = max(1L, digits - 2L))))
  if (length(x$untested))
    cat(sprintf("No z-test for %s: a value of 0 is not a simpler model of this one (or is the edge of the space).\n",
                paste(x$untested, collapse = ", ")))
  fit_notes(x)
  invisible(x)
}

#' Confidence intervals for the coefficients of a fit
#'
#' Wald intervals from the observed information (the default), or
#' profile-likelihood intervals, which respect the parameter space and are
#' the ones to use for an estimate near or on its boundary (where there is
#' no Wald interval): the coefficient is fixed, the likelihood maximised over
#' the others, and the interval is where twice the drop in log-likelihood
#' stays below the chi-square(1) quantile, cut at the edge of the space.
#'
#' @param object A fit from [bibinom_fit()].
#' @param parm Coefficients (names or numbers); all by default.
#' @param level The confidence level.
#' @param method `"wald"` or `"profile"`.
#' @param ... Not used.
#' @return A matrix with one row per coefficient and the lower and upper
#'   limits in its columns; Wald limits are `NA` for an estimate on the
#'   boundary.
#' @examples
#' set.seed(6)
#' fit <- bibinom_fit(rbibinom_series(200, 10, 0.4, 0.6), 10)
#' confint(fit)
#' confint(fit, "assoc", method = "profile")
#' @export
confint.bibinom_fit <- function(object, parm, level = 0.95, method = c("wald", "profile"), ...) {
  local_settings(object)
  method <- match.arg(method)
  if (length(level) != 1L || !is.numeric(level) || !is.finite(level) || level <= 0 || level >= 1)
    stop("'level' must be in (0, 1)")
  cf <- object$coefficients
  if (missing(parm)) parm <- names(cf)
  if (is.numeric(parm)) parm <- names(cf)[parm]
  if (!is.character(parm) || !length(parm) || anyNA(parm) || !all(parm %in% names(cf)))
    stop("'parm' must name coefficients of the fit: ", paste(names(cf), collapse = ", "))
  if (method == "wald") return(stats::confint.default(object, parm, level))
  tails <- (1 + c(-1, 1) * level) / 2
  out <- matrix(NA_real_, length(parm), 2L,
                dimnames = list(parm, paste(format(100 * tails, trim = TRUE, digits = 3), "%")))
  for (name in parm) if (!is.na(object$coefficients[[name]])) out[name, ] <- profile_interval(object, name, level)
  out
}

# The lag-one autocorrelation (with its standard error) and the marginal
# mean of a model that is stationary with a binomial marginal, or NULL.
stationary_summary <- function(object) {
  object$model$stationary_summary(object$coefficients, sqrt(diag(object$vcov)), object$size)
}

# Degrees of freedom a fit has beyond its coefficients (a discrete
# parameter chosen by the fit).
extra_df <- function(fit) length(fit$profiled) + if (is.null(fit$extra_df)) 0L else as.integer(fit$extra_df)

# The estimated coefficients (not the aliased) and any discrete parameter.
estimated_df <- function(fit) sum(!is.na(fit$coefficients)) + extra_df(fit)
