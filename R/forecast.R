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
#' per-step transition matrices (rows with probability below
#' \eqn{10^{-300}}{1e-300} of the current law are dropped). Forecasts are
#' exact, not simulated.
#'
#' Cost: at sizes of \eqn{10^5}{1e5} and more the plain model's laws come
#' from exact values every 32 counts and the three-term recurrence of the
#' law between them, within about \eqn{10^{-14}}{1e-14} of [dbibinom()]'s
#' values (zeros where it has zeros) at a twentieth of their cost: ten
#' horizons at size \eqn{10^6}{1e6} take about a second. The other models
#' push a law through a transition matrix over the law's support at every
#' step, which grows with the square of its width: practical up to sizes of
#' about \eqn{10^4}{1e4}; where a step would need more than
#' \eqn{2 \times 10^7}{2e7} transition probabilities it is an error that
#' points to [simulate()]. Long forecasts report progress (see
#' [marlinstat-package]).
#'
#' @param object A fit from [bibinom_fit()].
#' @param n.ahead The number of steps ahead.
#' @param level The coverage of the prediction intervals.
#' @param newxreg For a fit with `xreg`: the covariates of the `n.ahead`
#'   future time points, a matrix or data frame with the columns of `xreg`.
#' @param series Which series of a panel to forecast (number or name).
#' @param ... Not used.
#' @return A list with `mean`, `sd`, `lower` and `upper` (quantiles of the
#'   discrete predictive distribution at `(1 - level) / 2` and
#'   `(1 + level) / 2`), each of length `n.ahead` (`ts` objects continuing
#'   the series' time index when it is a `ts`), `distribution`, an
#'   `n.ahead` by `size + 1` matrix whose row `h` gives the probabilities of
#'   the counts `0..size`, `last`, the count forecast from, and `gap`, the
#'   number of missing values after it.
#' @examples
#' set.seed(2)
#' fit <- bibinom_fit(rbibinom_series(200, 15, 0.4, 1), size = 15)
#' forecast <- predict(fit, n.ahead = 5)
#' forecast$mean
#' rowSums(forecast$distribution)
#' @export
predict.bibinom_fit <- function(object, n.ahead = 1, level = 0.95, newxreg = NULL, series = 1L, ...) {
  n.ahead <- check_count(n.ahead, "n.ahead", 1L)
  if (length(level) != 1L || !is.numeric(level) || !is.finite(level) || level <= 0 || level >= 1)
    stop("'level' must be in (0, 1)")
  k <- series_index(object, series)
  s <- as.vector(object$series[[k]])
  observed <- which(!is.na(s))
  if (!length(observed)) stop(sprintf("series %s has no observed count to forecast from", format(series)))
  last <- round(s[max(observed)])
  gap <- length(s) - max(observed)
  size <- object$size[[k]]
  model <- object$model
  theta <- object$optim$par
  tails <- (1 + c(-1, 1) * level) / 2
  if (!is.null(object$xreg)) {
    if (is.null(newxreg)) stop("the fit has 'xreg': give 'newxreg' with n.ahead rows")
    newxreg <- as_xreg(newxreg, n.ahead, "newxreg")
    old <- object$xreg[[k]]
    if (!identical(colnames(newxreg), colnames(old)))
      newxreg <- newxreg[, match(colnames(old), colnames(newxreg)), drop = FALSE]
    if (anyNA(colnames(newxreg)) || ncol(newxreg) != ncol(old))
      stop("'newxreg' must have the columns of 'xreg': ", paste(colnames(old), collapse = ", "))
    future <- rbind(old[max(observed) + seq_len(gap), , drop = FALSE], newxreg)
  } else {
    if (!is.null(newxreg)) stop("the fit has no 'xreg': 'newxreg' is not used")
    future <- NULL
  }
  h <- gap + seq_len(n.ahead)
  law <- model$law
  if (!is.null(model$horizon_steps) && is.null(future)) {
    # the h-step laws in closed form
    steps <- model$horizon_steps(object$coefficients, h)
    progress <- progress_reporter("predict")
    rows <- lapply(seq_along(h), function(i) {
      progress(sprintf("horizon %d of %d", i, n.ahead))
      law$row(last, size, step_at(steps, i))
    })
    distribution <- matrix(unlist(rows, use.names = FALSE), n.ahead, byrow = TRUE)
    ends <- t(vapply(seq_along(h), function(i) law$quantile(tails, last, size, step_at(steps, i), rows[[i]]),
                     numeric(2L)))
    result <- list(mean = law$mean(last, size, steps), sd = sqrt(law$variance(last, size, steps)), ends = ends)
  } else {
    distribution <- pushed_laws(model, theta, last, size, gap + n.ahead, future, k)[h, , drop = FALSE]
    mean <- drop(distribution %*% (0:size))
    result <- list(mean = mean, sd = sqrt(pmax(drop(distribution %*% (0:size)^2) - mean^2, 0)),
                   ends = law_quantile(distribution, tails))
  }
  result <- c(result[c("mean", "sd")], list(lower = result$ends[, 1L], upper = result$ends[, 2L]))
  if (size == 0) distribution <- matrix(1, n.ahead, 1L)
  dimnames(distribution) <- list(paste0("h=", seq_len(n.ahead)), 0:size)
  original <- object$series[[k]]
  if (stats::is.ts(original)) {
    start <- stats::tsp(original)[2L] + 1 / stats::frequency(original)
    result <- lapply(result, stats::ts, start = start, frequency = stats::frequency(original))
  }
  c(result, list(distribution = distribution, last = last, gap = gap))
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

# The laws of the counts 1..steps ahead of `last`, row by row: each law is
# the previous one through the transition matrix of that step (row t of
# `future` drives step t). A model whose steps depend on more than the
# previous count (a recursion over its series) pushes its own laws from the
# end of series `series`.
pushed_laws <- function(model, theta, last, size, steps, future = NULL, series = 1L) {
  if (!is.null(model$pushed_laws)) return(model$pushed_laws(theta, last, size, steps, series, future))
  law <- numeric(size + 1L)
  law[last + 1L] <- 1
  laws <- matrix(0, steps, size + 1L)
  counts <- 0:size
  progress <- progress_reporter("predict")
  for (t in seq_len(steps)) {
    progress(sprintf("step %d of %d", t, steps))
    rows <- which(law > 1e-300)
    # each row of the law costs about the law's width in transition
    # probabilities; past that this takes hours, not minutes
    if (length(rows) * as.numeric(length(rows)) > limit("max_pushed_pairs")) {
      message <- sprintf(paste("forecasting model \"%s\" at size %.0f needs about %.1e transition probabilities",
                               "at step %d: use simulate() to forecast by simulation"),
                         model$name, size, length(rows) * as.numeric(length(rows)), t)
      stop(structure(class = c("marlinstat_forecast_cost", "error", "condition"),
                     list(message = message, call = NULL)))
    }
    from <- counts[rows]
    covariates <- model$covariates(from, rep(size, length(from)),
                                   if (!is.null(future)) future[rep(t, length(from)), , drop = FALSE])
    step <- model$thinning(theta, covariates, rep(1L, length(from)))
    next_law <- numeric(size + 1L)
    for (i in seq_along(rows)) next_law <- next_law + law[rows[i]] * model$law$row(from[i], size, step_at(step, i))
    law <- next_law
    laws[t, ] <- law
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
