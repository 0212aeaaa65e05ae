# Methods for "bibinom_fit" objects, with the conventions of stats.

#' @export
coef.bibinom_fit <- function(object, ...) object$coefficients

#' @export
vcov.bibinom_fit <- function(object, ...) object$vcov

#' @export
nobs.bibinom_fit <- function(object, ...) length(object$data$from)

#' @export
logLik.bibinom_fit <- function(object, ...) {
  structure(object$loglik, df = 2L, nobs = stats::nobs(object), class = "logLik")
}

#' @export
confint.bibinom_fit <- function(object, parm, level = 0.95, ...) {
  stats::confint.default(object, parm, level, ...)
}

# The two success probabilities of the transitions at the estimate.
fit_binomials <- function(object) {
  cf <- object$coefficients
  model_binomials(cf[["prob"]], cf[["assoc"]])
}

#' @export
fitted.bibinom_fit <- function(object, ...) {
  m <- fit_binomials(object)
  d <- object$data
  d$from * m$a + (d$size - d$from) * m$b
}

#' @export
residuals.bibinom_fit <- function(object, type = c("pearson", "response"), ...) {
  type <- match.arg(type)
  d <- object$data
  response <- d$to - stats::fitted(object)
  if (type == "response") return(response)
  m <- fit_binomials(object)
  response / sqrt(d$from * m$a * m$qa + (d$size - d$from) * m$b * m$qb)
}

#' @export
print.bibinom_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nBinomial AR(1) fit\n\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  table <- rbind(x$coefficients, s.e. = sqrt(diag(x$vcov)))
  rownames(table)[1L] <- ""
  cat("Coefficients:\n")
  print.default(format(table, digits = digits), print.gap = 2L, quote = FALSE)
  rho <- x$coefficients[["assoc"]] / (1 + x$coefficients[["assoc"]])
  cat(sprintf("\nlag-one autocorrelation %s; log likelihood %s, AIC %s; %d transitions\n",
              format(rho, digits = digits), format(x$loglik, nsmall = 2L),
              format(stats::AIC(x), nsmall = 2L), stats::nobs(x)))
  if (!x$converged) cat("The optimisation did not converge.\n")
  invisible(x)
}

#' @export
summary.bibinom_fit <- function(object, ...) {
  cf <- object$coefficients
  se <- sqrt(diag(object$vcov))
  z <- cf / se
  coefficients <- cbind(Estimate = cf, `Std. Error` = se, `z value` = z,
                        `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  # rho = assoc / (1 + assoc), by the delta method
  rho <- cf[["assoc"]] / (1 + cf[["assoc"]])
  rho_se <- se[["assoc"]] / (1 + cf[["assoc"]])^2
  structure(list(
    call = object$call, coefficients = coefficients, rho = c(Estimate = rho, `Std. Error` = rho_se),
    marginal_mean = object$size * cf[["prob"]], size = object$size, loglik = object$loglik,
    aic = stats::AIC(object), bic = stats::BIC(object), nobs = stats::nobs(object),
    series = length(object$series), converged = object$converged,
    iterations = object$optim$counts, conditional = object$conditional),
    class = "summary.bibinom_fit")
}

#' @export
print.summary.bibinom_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nBinomial AR(1) fit\n\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Coefficients:\n")
  stats::printCoefmat(x$coefficients, digits = digits, signif.legend = FALSE)
  cat(sprintf("\nLag-one autocorrelation assoc / (1 + assoc): %s (s.e. %s)\n",
              format(x$rho[[1L]], digits = digits), format(x$rho[[2L]], digits = digits)))
  means <- unique(x$marginal_mean)
  cat(sprintf("Marginal mean size * prob: %s (size %s)\n",
              paste(format(means, digits = digits), collapse = ", "),
              paste(unique(x$size), collapse = ", ")))
  cat(sprintf("Log likelihood %s (%s), AIC %s, BIC %s\n",
              format(x$loglik, nsmall = 2L),
              if (x$conditional) "conditional on the first counts" else "with stationary first counts",
              format(x$aic, nsmall = 2L), format(x$bic, nsmall = 2L)))
  cat(sprintf("%d transitions in %d series; %s after %d evaluations\n", x$nobs, x$series,
              if (x$converged) "converged" else "NOT converged", x$iterations[[1L]]))
  invisible(x)
}

#' Forecasts from a binomial AR(1) fit
#'
#' The `h`-step predictive distribution from the last observed count
#' \eqn{x_T}{x_T} of a series is the transition distribution with the same
#' `prob` and association \eqn{\rho^h / (1 - \rho^h)}{rho^h / (1 - rho^h)}
#' (the model is closed under thinning), so forecasts are exact, not
#' simulated.
#'
#' @param object A fit from [bibinom_fit()].
#' @param n.ahead The number of steps ahead.
#' @param level The coverage of the prediction intervals.
#' @param series Which series of a panel to forecast.
#' @param ... Not used.
#' @return A list with `mean`, `sd`, `lower` and `upper` (quantiles of the
#'   discrete predictive distribution at `(1 - level) / 2` and
#'   `(1 + level) / 2`), each of length `n.ahead`, `distribution`, an
#'   `n.ahead` by `size + 1` matrix whose row `h` gives \eqn{P(X_{T+h} = 0,
#'   \ldots, size \mid X_T)}{P(X[T+h] = 0..size | X[T])}, and `last`, the count
#'   forecast from.
#' @examples
#' set.seed(2)
#' fit <- bibinom_fit(rbibinom_series(200, 15, 0.4, 1), size = 15)
#' forecast <- predict(fit, n.ahead = 5)
#' forecast$mean
#' rowSums(forecast$distribution)
#' @export
predict.bibinom_fit <- function(object, n.ahead = 1, level = 0.95, series = 1L, ...) {
  n.ahead <- as.integer(n.ahead)
  if (length(n.ahead) != 1L || is.na(n.ahead) || n.ahead < 1L) stop("'n.ahead' must be a positive whole number")
  if (length(level) != 1L || !is.finite(level) || level <= 0 || level >= 1) stop("'level' must be in (0, 1)")
  s <- as.vector(object$series[[series]])
  last <- round(utils::tail(s[!is.na(s)], 1L))
  size <- object$size[[series]]
  cf <- object$coefficients
  rho <- cf[["assoc"]] / (1 + cf[["assoc"]])
  h <- seq_len(n.ahead)
  assoc_h <- rho^h / (1 - rho^h)
  m <- model_binomials(cf[["prob"]], assoc_h)
  distribution <- t(vapply(assoc_h, function(a) dbibinom(last, 0:size, size, cf[["prob"]], a),
                           numeric(size + 1)))
  dimnames(distribution) <- list(paste0("h=", h), 0:size)
  tails <- (1 + c(-1, 1) * level) / 2
  list(mean = last * m$a + (size - last) * m$b,
       sd = sqrt(last * m$a * m$qa + (size - last) * m$b * m$qb),
       lower = qbibinom(tails[1L], last, size, cf[["prob"]], assoc_h),
       upper = qbibinom(tails[2L], last, size, cf[["prob"]], assoc_h),
       distribution = distribution, last = last)
}

#' @export
simulate.bibinom_fit <- function(object, nsim = 1, seed = NULL, ...) {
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
  one_series <- function(k) {
    steps <- length(object$series[[k]])
    sims <- lapply(seq_len(nsim), function(i)
      rbibinom_series(steps, object$size[[k]], cf[["prob"]], cf[["assoc"]]))
    structure(as.data.frame(sims, col.names = paste0("sim_", seq_len(nsim))), seed = rng_state)
  }
  if (length(object$series) == 1L) return(one_series(1L))
  structure(lapply(seq_along(object$series), one_series), seed = rng_state)
}

# The non-randomised PIT histogram of Czado, Gneiting and Held (2009): the
# mean over transitions of the PIT's distribution function, differenced
# over `bins` equal bins (heights near 1 for a calibrated model).
pit_histogram <- function(object, bins = 10L) {
  d <- object$data
  cf <- object$coefficients
  below <- pbibinom(d$to - 1, d$from, d$size, cf[["prob"]], cf[["assoc"]])
  upto <- pbibinom(d$to, d$from, d$size, cf[["prob"]], cf[["assoc"]])
  u <- seq(0, 1, length.out = bins + 1L)
  mean_cdf <- vapply(u, function(v) {
    mean(ifelse(v <= below, 0, ifelse(v >= upto, 1, (v - below) / (upto - below))))
  }, 0)
  list(breaks = u, density = diff(mean_cdf) * bins)
}

#' Diagnostic plots for a binomial AR(1) fit
#'
#' Plots the first series with its fitted conditional means and the
#' forecast fan; the autocorrelation function of the Pearson residuals; and
#' the non-randomised probability integral transform (PIT) histogram for
#' count data of Czado, Gneiting and Held (2009), whose bars are near 1
#' when the model is calibrated.
#'
#' @param x A fit from [bibinom_fit()].
#' @param which Which of the three plots to draw.
#' @param n.ahead,level The forecast fan: steps ahead and coverage.
#' @param bins The number of bins of the PIT histogram.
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
plot.bibinom_fit <- function(x, which = 1:3, n.ahead = 10, level = 0.95, bins = 10L,
                             ask = length(which) > 1L && grDevices::dev.interactive(), ...) {
  if (!all(which %in% 1:3)) stop("'which' must be in 1:3")
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  } else if (length(which) > 1L) {
    old <- graphics::par(mfrow = c(1L, length(which)))
    on.exit(graphics::par(old))
  }
  if (1L %in% which) {
    s <- as.vector(x$series[[1L]])
    steps <- length(s)
    forecast <- stats::predict(x, n.ahead = n.ahead, level = level)
    on_first <- x$data$where[, "series"] == 1L
    ahead <- steps + seq_len(n.ahead)
    graphics::plot(c(seq_len(steps), ahead), c(s, rep(NA, n.ahead)), type = "l", col = "grey40",
                   ylim = range(0, s, forecast$upper, na.rm = TRUE), xlab = "time", ylab = "count",
                   main = "Series, fitted means and forecast")
    graphics::polygon(c(steps, ahead, rev(ahead), steps),
                      c(forecast$last, forecast$upper, rev(forecast$lower), forecast$last),
                      col = grDevices::adjustcolor("steelblue", 0.3), border = NA)
    graphics::lines(x$data$where[on_first, "time"], stats::fitted(x)[on_first], col = "firebrick")
    graphics::lines(c(steps, ahead), c(forecast$last, forecast$mean), col = "steelblue", lwd = 2)
    graphics::legend("topleft", c("observed", "fitted mean", "forecast", paste0(100 * level, "% interval")),
                     col = c("grey40", "firebrick", "steelblue", grDevices::adjustcolor("steelblue", 0.3)),
                     lwd = c(1, 1, 2, 8), bty = "n", cex = 0.8)
  }
  if (2L %in% which)
    stats::acf(stats::residuals(x), main = "ACF of Pearson residuals", na.action = stats::na.pass)
  if (3L %in% which) {
    pit <- pit_histogram(x, bins)
    graphics::barplot(pit$density, width = diff(pit$breaks), space = 0, names.arg = NULL,
                      xlab = "probability integral transform", ylab = "relative frequency",
                      main = "Non-randomised PIT histogram", ylim = c(0, max(2, pit$density)))
    graphics::axis(1, at = seq(0, 1, 0.2))
    graphics::abline(h = 1, lty = 2)
  }
  invisible(x)
}
