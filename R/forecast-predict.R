# Forecasts: the h-step predictive laws of a fit, in closed form where the
# model has them, else pushed step by step through its law.

#' Forecasts from a bounded count model fit
#'
#' The `h`-step predictive distribution of a series, from its last observed
#' count \eqn{x_T}{x_T}. Horizons count from the end of the series: when the
#' series ends in `k` missing values, horizon `h` is `k + h` steps after the
#' last observed count. For the plain model the law is the transition
#' distribution with the same `prob` and association \eqn{\rho^s / (1 -
#' \rho^s)}{rho^s / (1 - rho^s)} for `s` steps (the model is closed under
#' thinning); for the other models it is the one-step law pushed through the
#' per-step transition laws. Forecasts are exact, not simulated.
#'
#' Cost: at sizes of \eqn{10^5}{1e5} and more the plain model's laws come
#' from exact values every 32 counts and the three-term recurrence of the
#' law between them, within about \eqn{10^{-14}}{1e-14} of [dbibinom()]'s
#' values (zeros where it has zeros) at a twentieth of their cost: ten
#' horizons at size \eqn{10^6}{1e6} take about a second. The other models
#' push the law at every step through the band of each row where its
#' probabilities exceed \eqn{10^{-20}}{1e-20}, from the counts where the
#' law exceeds it (the mass left out is below \eqn{10^{-14}}{1e-14} a step;
#' from 50 trials the bands come from recurrences within about
#' \eqn{10^{-13}}{1e-13} of [dbibinom()]'s values). The cost grows with the
#' square of the law's width: ten horizons at size \eqn{10^5}{1e5} take
#' about 4 s; where a step would need more than \eqn{10^8}{1e8} transition
#' probabilities (near size \eqn{10^6}{1e6}) it is an error that points to
#' [simulate()]. Long forecasts report progress (see [marlinstat-package]).
#'
#' @param object A fit from [bibinom_fit()].
#' @param n.ahead The number of steps ahead.
#' @param level The coverage of the prediction intervals: one or several.
#' @param newxreg For a fit with `xreg`: the covariates of the `n.ahead`
#'   future time points, a matrix or data frame with the columns of `xreg`.
#' @param series Which series of a panel to forecast (number or name).
#' @param newdata For a fit by a formula: a data frame with the covariates
#'   of the future time points (by default `n.ahead` is its number of rows).
#' @param distribution Whether to return the predictive distributions;
#'   `FALSE` skips storing them.
#' @param ... Not used.
#' @return An object of class `"bibinom_forecast"` (with `print()`,
#'   `plot()`, `as.data.frame()` and `quantile()` methods, see
#'   [bibinom_forecast_methods]): a list with `mean`, `sd`, `lower` and
#'   `upper` (quantiles of the
#'   discrete predictive distribution at `(1 - level) / 2` and
#'   `(1 + level) / 2`), each of length `n.ahead` (`ts` objects continuing
#'   the series' time index when it is a `ts`; with several levels `lower`
#'   and `upper` are matrices with a column per level), `distribution`, the
#'   predictive probabilities of the counts `0..size` at each horizon, `last`,
#'   the count forecast from, and `gap`, the number of missing values after
#'   it, `median`, the medians, and `level`, `size`, `model`, `series`,
#'   `observed` (the series forecast) and `method`. Up to \eqn{10^7}{1e7} probabilities `distribution` is an `n.ahead`
#'   by `size + 1` matrix; beyond, an object of class
#'   `"bibinom_forecast_law"` that keeps each horizon's probabilities only
#'   where they are positive (about 77 standard deviations of the law), with
#'   `dim()`, `[` (which gives the dense rows and columns asked for),
#'   `as.matrix()` and `print()` methods: ten horizons at 2^30 - 2 trials
#'   take about 5 s and 150 MB, within about 2e-12 of [dbibinom()]'s values
#'   (at \eqn{10^7}{1e7} trials and below, 1e-14 or better).
#' @examples
#' set.seed(2)
#' fit <- bibinom_fit(rbibinom_series(200, 15, 0.4, 1), size = 15)
#' forecast <- predict(fit, n.ahead = 5)
#' forecast$mean
#' rowSums(forecast$distribution)
#' @export
predict.bibinom_fit <- function(object, n.ahead = 1, level = 0.95, newxreg = NULL, series = 1L,
                                distribution = TRUE, newdata = NULL, ...) {
  local_settings(object)
  inputs <- forecast_inputs(object, n.ahead, missing(n.ahead), newxreg, newdata)
  if (!length(level) || !is.numeric(level) || !all(is.finite(level)) || any(level <= 0 | level >= 1))
    stop("'level' must be in (0, 1)")
  distribution <- check_flag(distribution, "distribution")
  end <- forecast_end(object, series)
  # many steps at a small size: the dense laws through the one-step matrix
  by_matrix <- function(steps) isTRUE(object$model$homogeneous) && is.null(object$xreg) &&
    end$size + 1 <= limit("matrix_forecast_size") && steps >= limit("matrix_forecast_size") &&
    (end$size + 1) * (end$gap + steps) <= limit("dense_forecast_cells")
  check_forecast_request(inputs$n.ahead, end, length(level), distribution, by_matrix)
  n.ahead <- check_count(inputs$n.ahead, "n.ahead", 1L)
  k <- end$k
  s <- end$s
  last <- end$last
  gap <- end$gap
  size <- end$size
  model <- object$model
  theta <- object$optim$par
  # the lower ends of every level, then their upper ends, then the median
  tails <- c((1 - level) / 2, (1 + level) / 2, 0.5)
  future <- future_covariates(object, k, inputs$newxreg, n.ahead, end$last_observed, gap)
  h <- gap + seq_len(n.ahead)
  law <- model$law
  method <- "exact"
  if (by_matrix(n.ahead)) {
    laws <- matrix_pushed_laws(model, theta, last, size, max(h))[h, , drop = FALSE]
    dimnames(laws) <- list(paste0("h=", seq_len(n.ahead)), 0:size)
    result <- c(law_moments(laws), list(ends = law_quantile(laws, tails)))
  } else if (!is.null(model$horizon_steps) && is.null(future)) {
    # the h-step laws in closed form
    steps <- model$horizon_steps(object$coefficients, h)
    progress <- progress_reporter("predict")
    windows <- lapply(seq_along(h), function(i) {
      progress(sprintf("horizon %d of %d", i, n.ahead))
      law$window(last, size, step_at(steps, i))
    })
    ends <- t(vapply(seq_along(h), function(i) law$quantile(tails, last, size, step_at(steps, i), windows[[i]]),
                     numeric(length(tails))))
    result <- list(mean = law$mean(last, size, steps), sd = sqrt(law$variance(last, size, steps)), ends = ends)
    laws <- forecast_laws(windows, size)
  } else {
    pushed <- tryCatch(pushed_laws(model, theta, last, size, gap + n.ahead, future, k, s),
                       marlinstat_forecast_cost = function(e) stop(simulation_advice(e, n.ahead, object)))
    moved <- attr(pushed, "merge_error")
    if (isTRUE(moved > 0)) method <- sprintf("exact within %.1e in total variation (close states merged)", moved)
    laws <- forecast_laws(pushed[h], size)
    result <- c(law_moments(laws), list(ends = law_quantile(laws, tails)))
  }
  levels <- length(level)
  ends <- function(columns) {
    v <- result$ends[, columns, drop = FALSE]
    if (levels == 1L) return(drop(v))
    dimnames(v) <- list(NULL, paste0(format(100 * level, trim = TRUE), "%"))
    v
  }
  result <- c(result[c("mean", "sd")], list(lower = ends(seq_len(levels)), upper = ends(levels + seq_len(levels)),
                                            median = result$ends[, 2L * levels + 1L]))
  original <- object$series[[k]]
  if (stats::is.ts(original)) {
    start <- stats::tsp(original)[2L] + 1 / stats::frequency(original)
    result <- lapply(result, stats::ts, start = start, frequency = stats::frequency(original))
  }
  result <- c(result[c("mean", "sd", "lower", "upper")], list(distribution = if (distribution) laws, last = last,
                                                               gap = gap, median = result$median))
  new_bibinom_forecast(result, level, size, model$label, names(object$series)[k], original, method)
}

# The number of steps and the future covariates of a forecast, from
# `newxreg` or (for a fit by a formula) `newdata`, which sets n.ahead where
# it is not given; missing covariates are an error here, not later.
forecast_inputs <- function(object, n.ahead, n_missing, newxreg, newdata) {
  by_formula <- !is.null(object$terms)
  if (!is.null(newdata)) {
    if (!by_formula) stop("'newdata' is for fits by a formula; give 'newxreg'", call. = FALSE)
    if (!is.data.frame(newdata)) stop("'newdata' must be a data frame of the future covariates", call. = FALSE)
    if (n_missing || is.null(n.ahead)) n.ahead <- nrow(newdata)
    newxreg <- if (!is.null(object$xreg)) formula_covariates(object, newdata)
  }
  if (!is.null(newxreg)) {
    given <- if (!is.null(newdata)) "newdata" else "newxreg"
    missing_rows <- which(!stats::complete.cases(as.data.frame(newxreg)))
    if (length(missing_rows))
      stop(sprintf(paste("'%s' has missing covariates at row%s %s (an NA, or an NA factor level):",
                         "every step forecast needs all its covariates"), given,
                   if (length(missing_rows) > 1L) "s" else "", paste(utils::head(missing_rows, 5L), collapse = ", ")),
           call. = FALSE)
  }
  list(n.ahead = n.ahead, newxreg = newxreg)
}

# Where a forecast of series `series` starts: its last observed count and
# the missing values after it.
forecast_end <- function(object, series) {
  k <- series_index(object, series)
  s <- as.vector(object$series[[k]])
  observed <- which(!is.na(s))
  if (!length(observed)) stop(sprintf("series %s has no observed count to forecast from", format(series)))
  list(k = k, s = s, last = round(s[max(observed)]), last_observed = max(observed), gap = length(s) - max(observed),
       size = object$size[[k]])
}

# A forecast too costly to compute exactly, with the simulation that
# forecasts it instead.
simulation_advice <- function(e, n.ahead, object) {
  covariates <- if (is.null(object$xreg)) "" else if (!is.null(object$terms)) ", newdata = ..." else ", newxreg = ..."
  e$message <- sprintf("%s, as simulate(fit, nsim = 1000, n.ahead = %d%s)", conditionMessage(e), n.ahead, covariates)
  e
}

# The covariates of the steps from the last observed count of series k to
# the last horizon: those of the missing steps, then `newxreg`.
future_covariates <- function(object, k, newxreg, n.ahead, last_observed, gap) {
  by_formula <- !is.null(object$terms)
  if (is.null(object$xreg)) {
    if (!is.null(newxreg)) stop(sprintf("the fit has no covariates: '%s' is not used",
                                        if (by_formula) "newdata" else "newxreg"))
    return(NULL)
  }
  if (is.null(newxreg)) stop(if (by_formula) "the fit is by a formula with covariates: give 'newdata', a data frame of the future covariates (one row per step ahead)"
                             else "the fit has 'xreg': give 'newxreg' with n.ahead rows", call. = FALSE)
  # both in the fit's names and columns
  newxreg <- as_fit_covariates(as_xreg(newxreg, n.ahead, "newxreg"), object$data, "newxreg")
  old <- as_fit_covariates(object$xreg[[k]], object$data, "xreg")
  rbind(old[last_observed + seq_len(gap), , drop = FALSE], newxreg)
}

# ---------------------------------------------------------------------------
# Forecast laws: each horizon's probabilities over the window of counts
# where they are positive, `start` being the count of the window's first
# value. Up to limit("dense_forecast_cells") probabilities they are kept as
# the n.ahead x (size + 1) matrix; beyond, as an object of class
# "bibinom_forecast_law" that keeps only the windows.

forecast_laws <- function(windows, size) {
  horizons <- length(windows)
  if ((size + 1) * horizons > limit("dense_forecast_cells"))
    return(structure(list(windows = windows, size = size), class = "bibinom_forecast_law"))
  dense <- matrix(0, horizons, size + 1L, dimnames = list(paste0("h=", seq_len(horizons)), 0:size))
  for (i in seq_len(horizons)) {
    w <- windows[[i]]
    dense[i, w$start + seq_along(w$values)] <- w$values
  }
  dense
}

law_windows <- function(laws) {
  if (inherits(laws, "bibinom_forecast_law")) return(laws$windows)
  lapply(seq_len(nrow(laws)), function(i) row_window(laws[i, ]))
}

# Means and standard deviations of forecast laws.
law_moments <- function(laws) {
  if (is.matrix(laws)) {
    counts <- seq_len(ncol(laws)) - 1
    mean <- unname(drop(laws %*% counts))
    return(list(mean = mean, sd = sqrt(pmax(unname(drop(laws %*% counts^2)) - mean^2, 0))))
  }
  moments <- vapply(laws$windows, function(w) {
    counts <- w$start + seq_along(w$values) - 1
    mean <- sum(w$values * counts)
    c(mean, sqrt(max(sum(w$values * counts^2) - mean^2, 0)))
  }, numeric(2L))
  list(mean = moments[1L, ], sd = moments[2L, ])
}

# The quantiles of forecast laws (a matrix of probabilities over 0..size,
# or windows of them): one column per p, one row per law.
law_quantile <- function(laws, p) {
  if (!is.matrix(laws))
    return(matrix(vapply(laws$windows, window_quantile, numeric(length(p)), p = p), ncol = length(p), byrow = TRUE))
  top <- ncol(laws) - 1
  # the smallest count whose cdf reaches p is the number of counts below it
  below <- row_cumsum(laws)
  target <- fuzz_probability(p, TRUE, FALSE)
  out <- vapply(seq_along(p), function(j) pmin(rowSums(below < target[j]), top), numeric(nrow(laws)))
  out <- matrix(out, nrow(laws), length(p))
  out[, p == 0] <- 0
  out[, p == 1] <- top
  out
}

# The laws of the next `steps` counts of a homogeneous model from `last`,
# pushed through its one-step matrix: rows the steps.
matrix_pushed_laws <- function(model, theta, last, size, steps) {
  one_step <- transition_matrix(model, theta, size)
  laws <- matrix(0, steps, size + 1L)
  current <- one_step[last + 1L, ]
  progress <- progress_reporter("predict")
  for (t in seq_len(steps)) {
    if (t %% 1000L == 0L) progress(sprintf("step %d of %d", t, steps))
    laws[t, ] <- current
    current <- drop(current %*% one_step)
    # (rows summing to 1 within rounding would let the mass drift by ~1e-16 a step)
    current <- current / sum(current)
  }
  laws
}

#' @export
dim.bibinom_forecast_law <- function(x) c(length(x$windows), as.integer(x$size + 1))

#' @export
dimnames.bibinom_forecast_law <- function(x) list(paste0("h=", seq_along(x$windows)), NULL)

#' @export
`[.bibinom_forecast_law` <- function(x, i, j, drop = TRUE) {
  if (missing(i)) i <- seq_along(x$windows)
  if (missing(j)) j <- seq_len(x$size + 1)
  out <- t(vapply(x$windows[i], function(w) {
    values <- numeric(length(j))
    at <- j - w$start
    inside <- at >= 1 & at <= length(w$values)
    values[inside] <- w$values[at[inside]]
    values
  }, numeric(length(j))))
  if (length(j) == 1L) out <- t(out)
  dimnames(out) <- list(paste0("h=", i), j - 1)
  if (drop) drop(out) else out
}

#' @method as.matrix bibinom_forecast_law
#' @export
as.matrix.bibinom_forecast_law <- function(x, ...) {
  cells <- length(x$windows) * (x$size + 1)
  if (cells > 1e9) stop(sprintf("the dense law would hold %.3g probabilities: index it with [", cells), call. = FALSE)
  x[, , drop = FALSE]
}

#' @method print bibinom_forecast_law
#' @export
print.bibinom_forecast_law <- function(x, ...) {
  cat(sprintf("Forecast laws of %d horizons over 0..%.0f, kept where positive:\n", length(x$windows), x$size))
  for (i in seq_along(x$windows)) {
    w <- x$windows[[i]]
    cat(sprintf("  h=%d: counts %.0f to %.0f, total probability %.15g\n", i, w$start,
                w$start + length(w$values) - 1, sum(w$values)))
  }
  invisible(x)
}

series_index <- function(object, series) {
  count <- length(object$series)
  if (is.character(series) && length(series) == 1L) {
    k <- match(series, names(object$series))
    if (is.na(k)) stop(sprintf("no series named \"%s\" in the fit", series))
    return(k)
  }
  if (!is.numeric(series) || length(series) != 1L || is.na(series) || series != round(series) ||
      series < 1 || series > count)
    stop(sprintf("'series' must be a series number from 1 to %d, or a series name", count))
  as.integer(series)
}

# The laws of the counts 1..steps ahead of `last`, as windows: each law is
# the previous one through the transition probabilities of that step (row
# t of `future` drives step t). A model whose steps depend on more than the
# previous count (a recursion over its series) pushes its own laws from the
# end of series `series`. Only the counts of the law above
# limit("pushed_negligible") are pushed, each through the band of its row
# above that (about 20 standard deviations wide): the mass left out is
# below 1e-14 a step, and the cost follows the square of the law's width,
# not of the size.
pushed_laws <- function(model, theta, last, size, steps, future = NULL, series = 1L, counts = NULL) {
  if (!is.null(model$pushed_laws)) {
    # (the counts of the series to forecast from: a fit's own, or fewer)
    dense <- model$pushed_laws(theta, last, size, steps, series, future, counts)
    return(structure(lapply(seq_len(nrow(dense)), function(t) row_window(dense[t, ])),
                     merge_error = attr(dense, "merge_error")))
  }
  negligible <- limit("pushed_negligible")
  law <- list(start = last, values = 1)
  laws <- vector("list", steps)
  progress <- progress_reporter("predict")
  for (t in seq_len(steps)) {
    progress(sprintf("step %d of %d", t, steps))
    rows <- which(law$values > negligible)
    from <- law$start + rows - 1
    covariates <- model$covariates(from, rep(size, length(from)),
                                   if (!is.null(future)) future[rep(t, length(from)), , drop = FALSE])
    step <- model$thinning(theta, covariates, rep(1L, length(from)))
    # each row costs about the width of its band; past the limit this
    # takes hours, not minutes
    pairs <- sum(pmin(size + 1, 2 * limit("band_sds") * sqrt(model$law$variance(from, size, step)) + 1))
    if (pairs > limit("max_pushed_pairs")) {
      message <- sprintf(paste("forecasting model \"%s\" at size %.0f needs about %.1e transition probabilities",
                               "at step %d: use simulate() to forecast by simulation"),
                         model$name, size, pairs, t)
      stop(structure(class = c("marlinstat_forecast_cost", "error", "condition"),
                     list(message = message, call = NULL)))
    }
    law <- push_law(law$values[rows], model$law$band(from, size, step, negligible))
    laws[[t]] <- law
  }
  laws
}

# The one-step transition matrix of a homogeneous model at theta: row x + 1
# is the law of the next count given x.
transition_matrix <- function(model, theta, size) {
  if (!isTRUE(model$homogeneous))
    stop(sprintf("model \"%s\" has a law of its own at every step: it has no one transition matrix", model$name),
         call. = FALSE)
  counts <- 0:size
  steps <- model$thinning(theta, model$covariates(counts, rep(size, size + 1L)), rep(1L, size + 1L))
  matrix(unlist(lapply(counts, function(x) model$law$row(x, size, step_at(steps, x + 1L))), use.names = FALSE),
         size + 1L, byrow = TRUE)
}

# The numbers a forecast holds: its moments and interval ends, and each
# horizon's law (dense up to limit("dense_forecast_cells"), else its window
# of about 77 standard deviations, at most 40 sqrt(size) counts), kept
# while it runs whatever `distribution` says.
check_forecast_request <- function(n.ahead, end, levels, distribution, by_matrix) {
  if (!is.numeric(n.ahead) || length(n.ahead) != 1L || !is.finite(n.ahead) || n.ahead < 1 || n.ahead != round(n.ahead))
    return(invisible(NULL))
  size <- end$size
  steps <- end$gap + n.ahead
  width <- min(size + 1, 40 * sqrt(size) + 1)
  dense <- distribution && (size + 1) * n.ahead <= limit("dense_forecast_cells")
  # a list element's own overhead is some 30 numbers
  working <- if (by_matrix(n.ahead)) steps * (size + 1) else steps * (width + 30)
  kept <- n.ahead * (5 + 2 * levels) + if (distribution) n.ahead * (if (dense) size + 1 else width) else 0
  lean <- n.ahead * (5 + 2 * levels) + working
  fewer <- floor(limit("max_request_cells") / (width + 40 + 2 * levels))
  check_request(kept + working, sprintf("forecast of %.0f steps at size %.0f", n.ahead, size), "numbers",
                sprintf("ask for fewer steps (about %.3g at most)%s, or simulate(fit, nsim, n.ahead = h) a few horizons",
                        fewer, if (distribution && !(lean > limit("max_request_cells"))) " or distribution = FALSE" else ""))
  if (n.ahead > .Machine$integer.max)
    stop(sprintf("'n.ahead' (%.0f) is past the largest number of steps, %d", n.ahead, .Machine$integer.max),
         call. = FALSE)
  invisible(NULL)
}
