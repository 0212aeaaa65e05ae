# Methods for "bibinom_fit" objects, with the conventions of stats; written
# once over the model object, so they work for every model.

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

# The transitions with a contribution to the likelihood: a model may keep
# transitions it conditions on (its part `conditioned`, TRUE for each).
likelihood_transitions <- function(object) {
  all <- seq_along(object$data$from)
  conditioned <- object$model$conditioned
  if (is.null(conditioned)) all else all[!conditioned]
}

#' @rdname bibinom_fit_methods
#' @export
logLik.bibinom_fit <- function(object, ...) {
  structure(object$loglik, df = estimated_df(object), nobs = stats::nobs(object),
            class = "logLik")
}

# The steps of every transition of the data at the estimate.
fit_steps <- function(object) fit_thinning(object)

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
#'   standard normal when the model is right (draws use R's random numbers).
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
fitted.bibinom_fit <- function(object, ...) per_observation(object, transition_means(object))

transition_means <- function(object, s = fit_steps(object), across = gap_laws(object)) {
  d <- object$data
  means <- object$model$law$mean(d$from, d$size, s)
  means[across$at] <- vapply(across$rows, function(row) sum(row * (seq_along(row) - 1)), 0)
  means
}

transition_variances <- function(object, s = fit_steps(object), across = gap_laws(object)) {
  d <- object$data
  variances <- object$model$law$variance(d$from, d$size, s)
  variances[across$at] <- vapply(across$rows, function(row) {
    counts <- seq_along(row) - 1
    max(sum(row * counts^2) - sum(row * counts)^2, 0)
  }, 0)
  variances
}

# The laws of the transitions across gaps (pushed through the missing
# steps, or filtered through the model's state): their indices and their
# rows over 0..size, as the likelihood has them.
gap_laws <- function(object) {
  d <- object$data
  at <- bridged_transitions(object$model, d)
  if (!length(at)) return(list(at = at, rows = list()))
  rows <- lapply(seq_along(at), function(k) numeric(d$size[at[k]] + 1))
  windows <- gap_transition_windows(object, at)
  rows <- Map(function(row, law) replace(row, law$start + seq_along(law$values), law$values), rows, windows)
  list(at = at, rows = rows)
}

#' @rdname fitted.bibinom_fit
#' @export
residuals.bibinom_fit <- function(object, type = c("pearson", "response", "quantile"), ...) {
  type <- match.arg(type)
  per_observation(object, transition_residuals(object, type))
}

transition_residuals <- function(object, type) {
  d <- object$data
  if (type == "quantile") {
    bounds <- transition_pit(object)
    u <- stats::runif(length(d$to), bounds$below, bounds$upto)
    return(stats::qnorm(u))
  }
  s <- fit_steps(object)
  # the laws across gaps are pushed once for both moments
  across <- gap_laws(object)
  response <- d$to - transition_means(object, s, across)
  if (type == "response") return(response)
  response / sqrt(transition_variances(object, s, across))
}

# P(X_t < x_t | past) and P(X_t <= x_t | past) for every transition.
transition_pit <- function(object) {
  d <- object$data
  s <- with_params(fit_steps(object))
  cdf <- object$model$law$cdf
  bounds <- list(below = cdf(d$to - 1, d$from, d$size, s), upto = cdf(d$to, d$from, d$size, s))
  across <- gap_laws(object)
  for (k in seq_along(across$at)) {
    i <- across$at[k]
    cumulative <- cumsum(across$rows[[k]])
    bounds$below[i] <- if (d$to[i] > 0) cumulative[d$to[i]] else 0
    bounds$upto[i] <- cumulative[d$to[i] + 1]
  }
  bounds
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
#' @param ... Not used.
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
pit <- function(object, bins = 10L) {
  if (!inherits(object, "bibinom_fit")) stop("'object' must be a fit from bibinom_fit()")
  bins <- check_count(bins, "bins", 1L)
  bounds <- transition_pit(object)
  hist <- pit_histogram_of(bounds, bins)
  structure(list(below = per_observation(object, bounds$below), upto = per_observation(object, bounds$upto),
                 breaks = hist$breaks, density = hist$density, transitions = length(bounds$below)),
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

pit_histogram_of <- function(bounds, bins) {
  below <- bounds$below
  upto <- bounds$upto
  u <- seq(0, 1, length.out = bins + 1L)
  mean_cdf <- vapply(u, function(v) {
    mean(ifelse(v <= below, 0, ifelse(v >= upto, 1, (v - below) / (upto - below))))
  }, 0)
  list(breaks = u, density = diff(mean_cdf) * bins)
}

pit_histogram <- function(object, bins = 10L) pit_histogram_of(transition_pit(object), bins)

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
  if (is.null(x$edge_null)) x$edge_null <- x$model$edge_null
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
    # the index test's null is a stationary binomial marginal
    index_test = if (!is.null(stationary)) tryCatch(dispersion_test(object$series, object$size),
                                                     error = function(e) NULL),
    edge_null = object$model$edge_null, untested = setdiff(names(cf)[!is.na(cf)], object$model$tested),
    aliased = object$aliased,
    ljung_box = residual_ljung_box(object)),
    class = "summary.bibinom_fit")
}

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
  cat(sprintf("%d transitions in %d series; %s after %d evaluations\n", x$nobs, x$series,
              if (x$converged) "converged" else "NOT converged", x$iterations[[1L]]))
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

#' Simulate series from a fitted model
#'
#' Draws `nsim` series of the length of each series of the fit from the
#' fitted model, each starting from the first observed count of its series
#' (for the plain model, from the stationary law as [rbibinom_series()]
#' does).
#'
#' @param object A fit from [bibinom_fit()].
#' @param nsim The number of series to draw, at least 1.
#' @param seed As for [stats::simulate()]: `NULL`, or an integer for
#'   [set.seed()].
#' @param ... Not used.
#' @return A data frame with one column per simulation (a list of them for a
#'   panel), with the random-number state as attribute `"seed"`.
#' @examples
#' set.seed(7)
#' fit <- bibinom_fit(rbibinom_series(100, 10, 0.4, 0.6), 10)
#' head(simulate(fit, nsim = 2, seed = 1))
#' @export
simulate.bibinom_fit <- function(object, nsim = 1, seed = NULL, ...) {
  nsim <- check_count(nsim, "nsim", 1L)
  # the random-number state, as stats:::simulate.lm keeps it
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = globalenv())
  } else {
    saved <- get(".Random.seed", envir = globalenv())
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", saved, envir = globalenv()))
  }
  cf <- object$coefficients
  model <- object$model
  one_series <- function(k) {
    steps <- length(object$series[[k]])
    size <- object$size[[k]]
    s <- as.vector(object$series[[k]])
    # a stationary model starts from its stationary law
    x0 <- if (isTRUE(model$stationary_start)) NULL else round(s[!is.na(s)][1L])
    sims <- lapply(seq_len(nsim), function(i) {
      simulate_model(model, object$optim$par, cf, steps, size, x0, object$xreg[[k]])
    })
    structure(as.data.frame(sims, col.names = paste0("sim_", seq_len(nsim))), seed = rng_state)
  }
  if (length(object$series) == 1L) return(one_series(1L))
  structure(stats::setNames(lapply(seq_along(object$series), one_series), names(object$series)), seed = rng_state)
}

#' Likelihood-ratio tests between nested fits
#'
#' Compares fits of the same data by likelihood-ratio tests, each against the
#' one before it, ordered by their number of coefficients. The fits must be
#' of the same counts with the same kind of likelihood (all conditional or
#' all with stationary first counts); nesting itself is the user's claim, as
#' for `anova.glm` (the plain model is nested in the state-dependent and in
#' the covariate models; the INARCH model is the plain one with `assoc = 0`
#' only when its `b` is 0, so it is not nested in it). The plain model is
#' the beta-binomial one at `dispersion = 0`, the edge of its space: there
#' the statistic's null law is a 50:50 mixture of 0 and chi-square(1), and
#' the p-value given is half the chi-square(1) tail.
#'
#' @param object,... Fits from [bibinom_fit()].
#' @return A data frame of class `"anova"` with the log-likelihoods, the
#'   degrees of freedom, the likelihood-ratio statistics and their
#'   chi-square p-values.
#' @examples
#' set.seed(8)
#' x <- rbibinom_series(300, 10, 0.4, 0.6)
#' anova(bibinom_fit(x, 10), bibinom_fit(x, 10, model = "density"))
#' @export
anova.bibinom_fit <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2L) stop("anova() needs at least two fits to compare")
  if (!all(vapply(fits, inherits, TRUE, "bibinom_fit"))) stop("every argument must be a fit from bibinom_fit()")
  same_data <- function(f) identical(lapply(f$series, as.vector), lapply(object$series, as.vector)) &&
    identical(f$size, object$size)
  if (!all(vapply(fits, same_data, TRUE))) stop("the fits are not of the same data")
  if (length(unique(vapply(fits, `[[`, TRUE, "conditional"))) > 1L)
    stop("the fits mix conditional and full likelihoods")
  check_same_transitions(fits)
  keys <- vapply(fits, function(f) f$model$key, "")
  labels <- make.unique(keys)
  # each fit against the one before it, which it must nest
  nests <- c(list(NULL), lapply(seq_along(fits)[-1L], function(i) {
    nest <- nesting(fits[[i]]$model, fits[[i - 1L]]$model)
    if (is.character(nest)) stop(nest, call. = FALSE)
    if (is.null(nest)) {
      hint <- if (!is.null(nesting(fits[[i - 1L]]$model, fits[[i]]$model)))
        "; list the fits from the smaller model to the larger" else
        ": compare non-nested models by AIC() or by their forecast scores"
      stop(sprintf("model \"%s\" is not nested in model \"%s\"%s", labels[i - 1L], labels[i], hint), call. = FALSE)
    }
    nest
  }))
  df <- vapply(fits, estimated_df, 1L)
  loglik <- vapply(fits, `[[`, 0, "loglik")
  # a nested fit cannot be better; a negative difference is rounding
  statistic <- c(NA, pmax(2 * diff(loglik), 0))
  difference <- c(NA, diff(df))
  p <- ifelse(difference > 0, stats::pchisq(statistic, difference, lower.tail = FALSE), NA)
  heading <- "Likelihood-ratio tests of bounded count models\n"
  for (i in seq_along(fits)[-1L]) {
    # a coefficient whose null value is the edge of its space: the
    # statistic's null law is a 50:50 mixture of 0 and chi-square(1)
    edge <- nests[[i]]$edge
    if (is.null(edge)) next
    p[i] <- 0.5 * p[i]
    heading <- c(heading, sprintf("%s = 0 is on the boundary: its p-value is half the chi-square(1) tail\n", edge))
  }
  table <- data.frame(`Log lik.` = loglik, Df = df, LR = statistic, `LR Df` = difference, `Pr(>Chi)` = p,
                      check.names = FALSE, row.names = labels)
  structure(table, heading = unique(heading), class = c("anova", "data.frame"))
}

# Degrees of freedom a fit has beyond its coefficients (a discrete
# parameter chosen by the fit).
extra_df <- function(fit) length(fit$profiled) + if (is.null(fit$extra_df)) 0L else as.integer(fit$extra_df)

# The estimated coefficients (not the aliased) and any discrete parameter.
estimated_df <- function(fit) sum(!is.na(fit$coefficients)) + extra_df(fit)

# Fits compared by likelihood must have the same transitions in their
# likelihoods: a fit that restarts at gaps leaves out transitions that one
# bridging them keeps, and a model may condition on more first counts.
check_same_transitions <- function(fits) {
  counts <- vapply(fits, stats::nobs, 1L)
  transitions <- lapply(fits, function(f) {
    used <- likelihood_transitions(f)
    lapply(f$data[c("from", "to", "lag")], `[`, used)
  })
  if (length(unique(transitions)) > 1L) {
    stop(structure(class = c("marlinstat_incomparable", "error", "condition"), list(message = sprintf(paste(
      "the fits use different transitions (%s): their likelihoods are not comparable; %s"),
      paste(counts, "transitions", collapse = " against "), incomparable_hint(fits)), call = NULL)))
  }
  invisible(TRUE)
}

# What makes the fits' transitions differ: restarts at gaps, the counts
# the likelihood conditions on, or other counts.
incomparable_hint <- function(fits) {
  each <- function(what) paste(sprintf("fit %d %s", seq_along(what), what), collapse = ", ")
  restarts <- vapply(fits, function(f) restart_count(f$data), 1L)
  if (length(unique(restarts)) > 1L)
    return(sprintf(paste("%s (with gaps = \"restart\", or where a model cannot bridge them):",
                         "fit them all with gaps = \"restart\" to compare them"),
                   each(ifelse(restarts > 0, sprintf("restarts the series at %d gaps", restarts), "bridges every gap"))))
  conditioned <- vapply(fits, function(f) length(f$data$from) - stats::nobs(f), 1L)
  if (length(unique(conditioned)) > 1L)
    return(sprintf("%s (a model of order p conditions on the first p counts of each stretch)",
                   each(sprintf("conditions on %d transitions", conditioned))))
  "they are fits of other counts"
}

#' @rdname bibinom_fit_methods
#' @importFrom stats AIC BIC
#' @export
AIC.bibinom_fit <- function(object, ..., k = 2) {
  fits <- Filter(function(f) inherits(f, "bibinom_fit"), list(object, ...))
  if (length(fits) > 1L) check_same_transitions(fits)
  # the default method, called as if it had been dispatched
  aic <- utils::getS3method("AIC", "default")
  table <- aic(object, ..., k = k)
  if (is.data.frame(table)) rownames(table) <- call_labels(match.call())
  table
}

#' @rdname bibinom_fit_methods
#' @export
BIC.bibinom_fit <- function(object, ...) {
  fits <- Filter(function(f) inherits(f, "bibinom_fit"), list(object, ...))
  if (length(fits) > 1L) check_same_transitions(fits)
  bic <- utils::getS3method("BIC", "default")
  table <- bic(object, ...)
  if (is.data.frame(table)) rownames(table) <- call_labels(match.call())
  table
}

# The fits' expressions in a call of AIC() or BIC(), as their default
# methods label the rows.
call_labels <- function(call) {
  call$k <- NULL
  as.character(call[-1L])
}

# The lag-one autocorrelation (with its standard error) and the marginal
# mean of a model that is stationary with a binomial marginal, or NULL.
stationary_summary <- function(object) {
  if (is.null(object$model$stationary_summary)) return(NULL)
  object$model$stationary_summary(object$coefficients, sqrt(diag(object$vcov)), object$size)
}
