# Calibration of count forecasts: a chi-square test of the non-randomised
# PIT histogram, a score-based test, and marginal calibration.

#' Calibration tests of count forecasts
#'
#' Tests whether forecasts are calibrated, that is whether the counts
#' behave as draws from their predictive laws.
#'
#' `type = "pit"`: the chi-square test of uniformity of the non-randomised
#' PIT histogram of Czado, Gneiting and Held (2009). Each count \eqn{y_t}{y[t]}
#' with predictive cdf \eqn{F_t}{F[t]} spreads a unit over the bins
#' \eqn{(u_{j-1}, u_j]}{(u[j-1], u[j]]} of \eqn{[0, 1]}: the fraction
#' \eqn{w_{tj} = \bar F_t(u_j) - \bar F_t(u_{j-1})}{w[t,j] = G[t](u[j]) -
#' G[t](u[j-1])}, where \eqn{\bar F_t(u)}{G[t](u)} is 0 below
#' \eqn{F_t(y_t - 1)}{F[t](y[t] - 1)}, 1 above \eqn{F_t(y_t)}{F[t](y[t])}
#' and linear between. Under calibration each \eqn{w_{tj}}{w[t,j]} has mean
#' \eqn{1/J}{1/J} given the past, so with \eqn{g}{g} the mean of
#' \eqn{w_t - 1/J}{w[t] - 1/J} over the \eqn{T} counts (its first \eqn{J -
#' 1} bins) the statistic \eqn{T g' \hat\Sigma^{-1} g}{T g' solve(S) g} is
#' asymptotically chi-square with \eqn{J - 1} degrees of freedom (the rank
#' of \eqn{\hat\Sigma}{S}), where \eqn{\hat\Sigma}{S} is the mean over
#' the forecasts of the covariance of \eqn{w_t}{w[t]} under the forecast's
#' own law (an exact sum over its outcomes). (Pearson's
#' statistic on the bar heights, as if each count fell into one bin, would
#' be conservative: a count spread over bins varies less.)
#'
#' `type = "scores"`: the test of Wei and Held (2014) with a proper score
#' \eqn{S}: under calibration each score has the expectation
#' \eqn{E_t = E_{F_t} S(F_t, Y)}{E[t] = E S(F[t], Y), Y ~ F[t]} and variance
#' \eqn{V_t}{V[t]} under its own forecast, both exact sums over
#' \eqn{0..n}, and \eqn{z = \sum_t (S(F_t, y_t) - E_t) / \sqrt{\sum_t
#' V_t}}{z = sum(S(F[t], y[t]) - E[t]) / sqrt(sum(V[t]))} is asymptotically
#' standard normal; the p-value is two-sided. A large positive `z` says the
#' counts score worse than the forecasts expect (too narrow, or biased).
#'
#' For a fit the forecasts are the one-step laws of its transitions at the
#' estimate; for [rolling_forecasts()] the out-of-sample forecasts of one
#' model at one horizon. The estimate was fitted to the same counts, so on
#' a fit the asymptotic tests (`method = "asymptotic"`) are conservative:
#' over 1000 series of 300 counts from the binomial AR(1) model (size 10,
#' prob 0.3, assoc 0.5), each fitted by that model, a nominal 5% test
#' rejected 3.4% (PIT, 10 bins), 1.7% (DSS) and 1.8% (logarithmic score)
#' of the time (`Rscript bench/calibration-level.R`).
#' With `method = "bootstrap"` the statistic's null law accounts for the
#' estimation: `B` series are drawn from the fit (with its sizes, covariates
#' and missing counts), each is refitted as the fit was made (its model,
#' covariates, fixed coefficients and settings; a threshold chosen by
#' profile stays at the fit's), and the p-value is \eqn{(1 + \#\{T_b \ge
#' T\}) / (1 + B)}{(1 + #(T[b] >= T)) / (1 + B)} over the refits' statistics
#' \eqn{T_b}{T[b]} (\eqn{|z|}{|z|} for the score test). On the same
#' series, with `B = 199`, the bootstrap PIT test rejected 6.1% and the
#' bootstrap DSS test 3.8% (each about 1.7 standard errors from 5%). The draws are
#' seeded by `seed`; the refits run through `future.apply` when it is
#' installed, on the backend set by `future::plan()`, with progress through
#' `progressr` (see [rolling_forecasts()]), and give the same p-value on any
#' backend. `h`-step forecast errors overlap,
#' so for horizon \eqn{h > 1} both tests add the autocovariances of their
#' terms up to lag \eqn{h - 1} with Newey--West weights \eqn{1 - k/h}.
#'
#' @param object A fit from [bibinom_fit()], a result of
#'   [rolling_forecasts()], or for the default method the observed counts.
#' @param type `"pit"` or `"scores"`.
#' @param bins The number of equal bins of the PIT histogram, at most 1000.
#' @param score The score of `type = "scores"`: one of `"logs"`, `"qs"`,
#'   `"sphs"`, `"rps"`, `"dss"`, `"ses"`.
#' @param model,horizon For a rolling evaluation: the model and horizon
#'   whose forecasts are tested. For the default method, `horizon` is the
#'   horizon of the forecasts, given in time order (forecasts of more than
#'   one step overlap).
#' @param prob,cdf For the default method: the predictive probabilities or
#'   cdfs of the counts, as for [scores()].
#' @param method For a fit: `"asymptotic"` (the chi-square or normal law of
#'   the statistic) or `"bootstrap"` (its law over refits of series drawn
#'   from the fit).
#' @param B For the bootstrap: the number of series drawn and refitted.
#' @param seed For the bootstrap: `NULL`, or an integer for [set.seed()]
#'   (the random-number state is restored afterwards).
#' @param ... Not used.
#' @return An object of class `"htest"`, with `histogram` (the PIT
#'   histogram's densities) for `type = "pit"`; for the bootstrap,
#'   `parameter` also gives the number of refits.
#' @references
#' Czado, C., Gneiting, T. and Held, L. (2009). Predictive model assessment
#' for count data. *Biometrics* 65(4), 1254--1261.
#'
#' Wei, W. and Held, L. (2014). Calibration tests for count data. *TEST*
#' 23(4), 787--805.
#' @seealso [pit()], [marginal_calibration()], [scores()]
#' @examples
#' set.seed(13)
#' x <- rbibinom_series(300, 10, 0.3, 0.5)
#' calibration_test(bibinom_fit(x, 10))
#' calibration_test(bibinom_fit(x, 10), type = "scores", score = "dss")
#' calibration_test(bibinom_fit(x, 10), method = "bootstrap", B = 99, seed = 1)
#' @export
calibration_test <- function(object, ...) UseMethod("calibration_test")

#' @rdname calibration_test
#' @export
calibration_test.bibinom_fit <- function(object, type = c("pit", "scores"), bins = 10L, score = "dss",
                                         method = c("asymptotic", "bootstrap"), B = 199L, seed = NULL, ...) {
  local_settings(object)
  type <- match.arg(type)
  method <- match.arg(method)
  name <- paste("one-step forecasts of", deparse1(substitute(object)))
  test_of <- in_sample_test(type, bins, score)
  test <- test_of(object, name)
  if (method == "asymptotic") return(test)
  bootstrap_calibration(object, test, test_of, B, seed)
}

# The test of a fit's own one-step laws, as a function of the fit, with
# its settings checked once.
in_sample_test <- function(type, bins, score) {
  if (type == "pit") {
    bins <- check_bins(bins)
    return(function(fit, name = "") {
      laws <- transition_laws(fit)
      bounds <- lapply(laws_pit(laws), function(b) b[laws$included])
      pit_test(bounds, fit_pit_covariance(fit, laws, bins), bins, 1L, name)
    })
  }
  score <- check_score_names(score)[1L]
  function(fit, name = "") {
    laws <- transition_laws(fit)
    parts <- over_distinct_laws(fit, function(y, rows, law) observed_and_moments(y, rows, score, law), 3L, laws = laws)
    parts <- parts[laws$included, , drop = FALSE]
    score_test(parts[, 1L], parts[, 2L], parts[, 3L], 1L, score, name)
  }
}

# The sum of the exact covariances of the bin fractions under the fit's
# laws: each distinct law once, times the transitions that share it.
fit_pit_covariance <- function(fit, laws, bins) {
  total <- matrix(0, bins - 1L, bins - 1L)
  over_distinct_laws(fit, function(y, rows, law) {
    times <- tabulate(law, nrow(rows))
    for (j in which(times > 0)) total <<- total + times[j] * law_pit_covariance(rows[j, ], bins)
    matrix(0, length(y), 1L)
  }, 1L, laws = laws)
  total
}

# The bins of a PIT histogram: the covariance of the fractions is a
# square of side bins - 1, and its eigen decomposition costs its cube.
check_bins <- function(bins) {
  bins <- check_count(bins, "bins", 2L)
  if (bins > max_pit_bins)
    stop(sprintf("'bins' = %d would need a %s-cell covariance matrix: use at most %d bins", bins,
                 format((bins - 1) ^ 2, big.mark = ",", scientific = FALSE), max_pit_bins), call. = FALSE)
  bins
}

# (a 999-square eigen decomposition takes about a second)
max_pit_bins <- 1000L

#' @rdname calibration_test
#' @export
calibration_test.bibinom_rolling <- function(object, type = c("pit", "scores"), bins = 10L, score = "dss",
                                             model = object$models[1L], horizon = object$horizons[1L], ...) {
  type <- match.arg(type)
  on <- rolling_rows(object, model, horizon)
  name <- sprintf("rolling forecasts of model \"%s\", horizon %d", model, horizon)
  s <- object$scores[on, ]
  if (type == "pit") {
    bins <- check_bins(bins)
    return(pit_test(list(below = s$pit_below, upto = s$pit_upto),
                    null_pit_covariance(object$laws[on, , drop = FALSE], bins), bins, horizon, name))
  }
  score <- check_score_names(score)[1L]
  m <- object$moments[on, ]
  score_test(s[[score]], m[[paste0("expected_", score)]], m[[paste0("variance_", score)]], horizon, score, name)
}

#' @rdname calibration_test
#' @export
calibration_test.default <- function(object, prob = NULL, cdf = NULL, type = c("pit", "scores"), bins = 10L,
                                     score = "dss", horizon = 1L, ...) {
  type <- match.arg(type)
  name <- deparse1(substitute(object))
  horizon <- check_count(horizon, "horizon", 1L)
  prob <- predictive_matrix(prob, cdf, length(object))
  y <- as.vector(object)
  law_scores(y, prob) # checks the counts
  ok <- !is.na(y)
  y <- y[ok]
  prob <- prob[ok, , drop = FALSE]
  if (type == "pit") {
    cdf <- row_cumsum(prob)
    at <- cbind(seq_along(y), y + 1L)
    below <- ifelse(y > 0, cdf[cbind(seq_along(y), pmax(y, 1L))], 0)
    bins <- check_bins(bins)
    return(pit_test(list(below = below, upto = cdf[at]), null_pit_covariance(prob, bins), bins, horizon, name))
  }
  score <- check_score_names(score)[1L]
  parts <- observed_and_moments(y, prob, score)
  score_test(parts[, 1L], parts[, 2L], parts[, 3L], horizon, score, name)
}

# The rows of a rolling evaluation for one model and horizon that have a
# forecast.
rolling_rows <- function(object, model, horizon) {
  if (length(model) != 1L || !model %in% object$models)
    stop("'model' must be one of the models: ", paste(object$models, collapse = ", "), call. = FALSE)
  if (length(horizon) != 1L || !horizon %in% object$horizons)
    stop("'horizon' must be one of the horizons: ", paste(object$horizons, collapse = ", "), call. = FALSE)
  s <- object$scores
  on <- s$model == model & s$horizon == horizon & !is.na(s$pit_upto)
  if (!any(on)) stop(sprintf("model \"%s\" has no forecast at horizon %d", model, horizon), call. = FALSE)
  # in time order, for the autocovariances of h-step forecasts
  on <- which(on)
  on[order(s$series[on], s$origin[on])]
}

observed_and_moments <- function(y, rows, score, law = seq_along(y)) {
  m <- score_moments(rows, score)
  cbind(block_scores(y, rows, law)[, score], m$expectation[law], m$variance[law])
}

# The fractions of each count's PIT spread over the bins.
pit_fractions <- function(below, upto, bins) {
  u <- seq(0, 1, length.out = bins + 1L)
  spread <- vapply(u, function(v) {
    ifelse(v <= below, 0, ifelse(v >= upto, 1, (v - below) / (upto - below)))
  }, numeric(length(below)))
  spread <- matrix(spread, length(below), bins + 1L)
  spread[, -1L, drop = FALSE] - spread[, -(bins + 1L), drop = FALSE]
}

# The long-run mean of the cross products of the rows of e: lag 0 plus,
# for horizon h, the lags up to h - 1 with weights 1 - k/h.
long_run_covariance <- function(e, h) {
  count <- nrow(e)
  v <- crossprod(e) / count
  for (k in seq_len(min(h - 1L, count - 1L))) {
    g <- crossprod(e[-seq_len(k), , drop = FALSE], e[seq_len(count - k), , drop = FALSE]) / count
    v <- v + (1 - k / h) * (g + t(g))
  }
  v
}

# The chi-square test of the PIT histogram (see ?calibration_test); the
# covariance of the fractions at lag 0 is `null_covariance`, the sum of
# their exact covariances under the forecast laws.
pit_test <- function(bounds, null_covariance, bins, h, name) {
  ok <- !is.na(bounds$upto) & !is.na(bounds$below)
  w <- pit_fractions(bounds$below[ok], bounds$upto[ok], bins)
  count <- nrow(w)
  if (count < 2L) stop("the test needs at least two forecasts", call. = FALSE)
  e <- w[, -bins, drop = FALSE] - 1 / bins
  g <- colMeans(e)
  v <- null_covariance / count + long_run_covariance(e, h) - crossprod(e) / count
  # a pseudo-inverse: few distinct laws leave the fractions in a subspace
  eigen_v <- eigen((v + t(v)) / 2, symmetric = TRUE)
  keep <- eigen_v$values > max(eigen_v$values) * 1e-10
  df <- sum(keep)
  projected <- drop(crossprod(eigen_v$vectors[, keep, drop = FALSE], g))
  statistic <- if (df) count * sum(projected^2 / eigen_v$values[keep]) else NA_real_
  structure(list(
    statistic = c(`X-squared` = statistic), parameter = c(df = df),
    p.value = if (df) stats::pchisq(statistic, df, lower.tail = FALSE) else NA_real_,
    method = sprintf("Chi-square test of the non-randomised PIT histogram (%d bins, %d forecasts)", bins, count),
    data.name = name, histogram = colMeans(w) * bins),
    class = "htest")
}

# The sum over the forecast laws in the rows of `laws` of the covariance
# of their bin fractions (less 1/J) under each law itself: every outcome y
# spreads its PIT over (F(y - 1), F(y)].
null_pit_covariance <- function(laws, bins) {
  total <- matrix(0, bins - 1L, bins - 1L)
  for (i in seq_len(nrow(laws))) total <- total + law_pit_covariance(laws[i, ], bins)
  total
}

law_pit_covariance <- function(p, bins) {
  upto <- pmin(cumsum(p), 1)
  below <- c(0, upto[-length(upto)])
  # outcomes of probability 0 add nothing (most of a wide support)
  on <- p > 0
  w <- pit_fractions(below[on], upto[on], bins)[, -bins, drop = FALSE] - 1 / bins
  crossprod(w, p[on] * w)
}

score_test <- function(observed, expectation, variance, h, score, name) {
  ok <- !is.na(observed) & !is.na(expectation) & !is.na(variance) & is.finite(observed)
  e <- observed[ok] - expectation[ok]
  count <- length(e)
  if (count < 2L) stop("the test needs at least two forecasts with a finite score", call. = FALSE)
  v <- sum(variance[ok])
  # the overlap of h-step forecasts: autocovariances up to lag h - 1
  for (k in seq_len(min(h - 1L, count - 1L))) v <- v + 2 * (1 - k / h) * sum(e[-seq_len(k)] * e[seq_len(count - k)])
  statistic <- if (v > 0) sum(e) / sqrt(v) else NA_real_
  structure(list(
    statistic = c(z = statistic), p.value = 2 * stats::pnorm(-abs(statistic)),
    estimate = c(`mean score` = mean(observed[ok]), `expected under the forecasts` = mean(expectation[ok])),
    method = sprintf("Score-based calibration test (%s, %d forecasts)", score, count), data.name = name),
    class = "htest")
}

#' Marginal calibration of count forecasts
#'
#' Compares the mean of the predictive distribution functions,
#' \eqn{\bar F(k) = T^{-1} \sum_t F_t(k)}{Fbar(k) = mean(F[t](k))}, with
#' the empirical distribution function of the counts, \eqn{\hat G(k) =
#' T^{-1} \sum_t 1\{y_t \le k\}}{G(k) = mean(y[t] <= k)}, at every count
#' \eqn{k} of \eqn{0..n}: for marginally calibrated forecasts the difference
#' is near 0 (Gneiting, Balabdaoui and Raftery 2007). The plot shows
#' \eqn{\bar F(k) - \hat G(k)}{Fbar(k) - G(k)}: positive where the forecasts
#' put too much mass below `k`.
#'
#' @inheritParams calibration_test
#' @param plot Whether to draw the differences.
#' @param ... Passed to [graphics::plot()].
#' @return A data frame with `count`, `predictive` (\eqn{\bar F}{Fbar}),
#'   `empirical` (\eqn{\hat G}{G}) and `difference`, invisibly when plotted.
#' @references
#' Gneiting, T., Balabdaoui, F. and Raftery, A. E. (2007). Probabilistic
#' forecasts, calibration and sharpness. *Journal of the Royal Statistical
#' Society B* 69(2), 243--268.
#' @examples
#' set.seed(14)
#' x <- rbibinom_series(300, 10, 0.3, 0.5)
#' marginal_calibration(bibinom_fit(x, 10))
#' @export
marginal_calibration <- function(object, ...) UseMethod("marginal_calibration")

#' @rdname marginal_calibration
#' @export
marginal_calibration.bibinom_fit <- function(object, plot = TRUE, ...) {
  local_settings(object)
  width <- max(object$size) + 1L
  padded <- function(y, rows, law) cbind(row_cumsum(rows), matrix(1, nrow(rows), width - ncol(rows)))[law, , drop = FALSE]
  laws <- transition_laws(object)
  cdf <- over_distinct_laws(object, padded, width, laws = laws)
  marginal_table(laws$to[laws$included], cdf[laws$included, , drop = FALSE], plot, "one-step forecasts of the fit", ...)
}

#' @rdname marginal_calibration
#' @export
marginal_calibration.bibinom_rolling <- function(object, plot = TRUE, model = object$models[1L],
                                                 horizon = object$horizons[1L], ...) {
  rolling_rows(object, model, horizon)
  table <- object$marginal[[model]][[paste0("h=", horizon)]]
  table$difference <- table$predictive - table$empirical
  finish_marginal(table, plot, sprintf("model \"%s\", horizon %d", model, horizon), ...)
}

#' @rdname marginal_calibration
#' @export
marginal_calibration.default <- function(object, prob = NULL, cdf = NULL, plot = TRUE, ...) {
  prob <- predictive_matrix(prob, cdf, length(object))
  y <- as.vector(object)
  law_scores(y, prob) # checks the counts
  ok <- !is.na(y)
  marginal_table(y[ok], row_cumsum(prob[ok, , drop = FALSE]), plot, deparse1(substitute(object)), ...)
}

marginal_table <- function(y, cdf, plot, what, ...) {
  counts <- seq_len(ncol(cdf)) - 1L
  table <- data.frame(count = counts, predictive = colMeans(cdf),
                      empirical = vapply(counts, function(k) mean(y <= k), 0))
  table$difference <- table$predictive - table$empirical
  finish_marginal(table, plot, what, ...)
}

finish_marginal <- function(table, plot, what, ...) {
  plot <- check_flag(plot, "plot")
  if (!plot) return(table)
  limit <- max(0.05, abs(table$difference), na.rm = TRUE)
  graphics::plot(table$count, table$difference, type = "s", ylim = c(-limit, limit), xlab = "count",
                 ylab = "mean predictive cdf - empirical cdf", main = paste("Marginal calibration:", what), ...)
  graphics::abline(h = 0, lty = 2L)
  invisible(table)
}
