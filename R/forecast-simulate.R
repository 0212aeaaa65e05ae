# Simulation from a fit: whole series like the data, or paths forward from
# the end of a series (the forecasts by simulation where the exact laws
# would cost too much).

#' Simulate series from a fitted model
#'
#' Without `n.ahead`, draws `nsim` series of the length of each series of
#' the fit from the fitted model, each starting from the first observed
#' count of its series, or from the model's first-count law where it has
#' one (for the plain model its stationary law, as [rbibinom_series()]
#' starts). With `n.ahead`, draws `nsim` paths of the next `n.ahead` counts
#' of a series from its end, as [predict()][predict.bibinom_fit()]
#' forecasts them (from the last observed count and, for the INGARCH and
#' BAR(p) models, the law of the model's state there; horizons count from
#' the end of the series, through any missing values at its end): the
#' forecast by simulation where the exact laws would cost too much.
#'
#' A request whose draws would pass `max_request_cells` numbers (see
#' [bibinom_control()]) stops before it runs, with the number it needs.
#'
#' @param object A fit from [bibinom_fit()].
#' @param nsim The number of series to draw, at least 1.
#' @param seed As for [stats::simulate()]: `NULL`, or an integer for
#'   [set.seed()].
#' @param n.ahead The number of steps ahead to simulate from the end of the
#'   series (by default the rows of `newdata` where it is given, else whole
#'   series like the data).
#' @param newxreg,newdata With `n.ahead`, the future covariates, as for
#'   [predict()][predict.bibinom_fit()].
#' @param series With `n.ahead`, which series of a panel (number or name).
#' @param ... Not used.
#' @return A data frame with one column per simulation (a list of them for a
#'   panel; with `n.ahead`, `n.ahead` rows of one series), with the
#'   random-number state as attribute `"seed"`.
#' @examples
#' set.seed(7)
#' fit <- bibinom_fit(rbibinom_series(100, 10, 0.4, 0.6), 10)
#' head(simulate(fit, nsim = 2, seed = 1))
#' paths <- simulate(fit, nsim = 1000, n.ahead = 3, seed = 1)
#' rowMeans(paths)
#' predict(fit, n.ahead = 3)$mean
#' @export
simulate.bibinom_fit <- function(object, nsim = 1, seed = NULL, n.ahead = NULL, newxreg = NULL, newdata = NULL,
                                 series = 1L, ...) {
  local_settings(object)
  nsim <- check_count(nsim, "nsim", 1L)
  # future covariates by a data frame set the steps, as for predict()
  if (is.null(n.ahead) && is.data.frame(newdata)) n.ahead <- nrow(newdata)
  steps <- if (is.null(n.ahead)) max(lengths(object$series)) * length(object$series) else n.ahead
  if (is.numeric(steps) && length(steps) == 1L && !is.na(steps))
    check_request(as.numeric(nsim) * steps, "simulation", "counts", {
      most <- floor(limit("max_request_cells") / max(steps, 1))
      if (most >= 1) sprintf("ask for a smaller 'nsim' (at most %.0f)", most) else "ask for fewer steps 'n.ahead'"
    })
  # the random-number state, as stats:::simulate.lm keeps it
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = globalenv())
  } else {
    saved <- get(".Random.seed", envir = globalenv())
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", saved, envir = globalenv()), add = TRUE)
  }
  if (!is.null(n.ahead))
    return(structure(simulate_forward(object, nsim, n.ahead, newxreg, newdata, series), seed = rng_state))
  if (!is.null(newxreg) || !is.null(newdata))
    stop("'newxreg' and 'newdata' go with 'n.ahead' (paths forward from the end of the series)", call. = FALSE)
  cf <- object$coefficients
  model <- object$model
  one_series <- function(k) {
    steps <- length(object$series[[k]])
    size <- object$size[[k]]
    s <- as.vector(object$series[[k]])
    # a model with a first-count law of its own starts from it
    x0 <- if (is.null(model$first_law(cf, size))) round(s[!is.na(s)][1L])
    sims <- lapply(seq_len(nsim), function(i) {
      simulate_model(model, object$optim$par, cf, steps, size, x0, object$xreg[[k]])
    })
    structure(as.data.frame(sims, col.names = paste0("sim_", seq_len(nsim))), seed = rng_state)
  }
  if (length(object$series) == 1L) return(one_series(1L))
  structure(stats::setNames(lapply(seq_along(object$series), one_series), names(object$series)), seed = rng_state)
}

# nsim paths of the n.ahead counts after the end of a series: rows the
# horizons, columns the paths.
simulate_forward <- function(object, nsim, n.ahead, newxreg, newdata, series) {
  inputs <- forecast_inputs(object, n.ahead, FALSE, newxreg, newdata)
  n.ahead <- check_count(inputs$n.ahead, "n.ahead", 1L)
  end <- forecast_end(object, series)
  future <- future_covariates(object, end$k, inputs$newxreg, n.ahead, end$last_observed, end$gap)
  model <- object$model
  steps <- end$gap + n.ahead
  paths <- if (!is.null(model$simulate_ahead)) {
    model$simulate_ahead(object$optim$par, end$last, end$size, steps, end$k, future, nsim)
  } else markov_paths(model, object$optim$par, end$last, end$size, steps, future, nsim)
  paths <- paths[, end$gap + seq_len(n.ahead), drop = FALSE]
  out <- as.data.frame(t(paths), col.names = paste0("sim_", seq_len(nsim)))
  names(out) <- paste0("sim_", seq_len(nsim))
  rownames(out) <- paste0("h=", end$gap + seq_len(n.ahead))
  out
}

# Paths of a model whose next count depends on the current one alone (and
# the step's covariates): every path's step at once, then one draw each.
markov_paths <- function(model, theta, last, size, steps, future, nsim) {
  current <- rep(as.integer(last), nsim)
  paths <- matrix(0L, nsim, steps)
  draw <- model$law$draw
  progress <- progress_reporter("simulate")
  for (t in seq_len(steps)) {
    progress(sprintf("step %d of %d", t, steps))
    covariates <- model$covariates(current, rep(size, nsim), if (!is.null(future)) future[rep(t, nsim), , drop = FALSE])
    table <- model$thinning(theta, covariates, rep(1L, nsim))
    current <- vapply(seq_len(nsim), function(i) as.integer(draw(current[i], size, table, i)), 0L)
    paths[, t] <- current
  }
  paths
}
