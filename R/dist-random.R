# Random draws: rbibinom() as rbinom(), and series of any model through one
# simulator.

#' @rdname bibinom
#' @export
rbibinom <- function(n, x, size, prob, assoc, dispersion = 0) {
  if (length(n) > 1L) n <- length(n)
  n <- suppressWarnings(as.integer(n))
  if (length(n) != 1L || is.na(n) || n < 0L) stop("invalid arguments")
  args <- list(x, size, prob, assoc, dispersion)
  check_numeric(args, sys.call())
  if (n == 0L) return(integer(0))
  if (any(lengths(args) == 0L)) {
    warning("NAs produced", call. = FALSE)
    return(rep(NA_integer_, n))
  }
  v <- lapply(args, as_double, n = n)
  ok <- valid_params(v[[2]], v[[3]], v[[4]])
  ok[ok] <- valid_first_count(v[[1]][ok], v[[2]][ok])
  ok <- ok & valid_dispersion(v[[5]])
  big <- ok & too_large(v[[2]])
  ok[big] <- FALSE
  result <- rep(NA_integer_, n)
  if (any(ok)) {
    first <- round(v[[1]][ok])
    size <- round(v[[2]][ok])
    law <- thinning_probabilities(v[[3]][ok], v[[4]][ok])
    phi <- v[[5]][ok]
    again_p <- law$a
    new_p <- law$b
    if (any(phi > 0)) {
      # the thinning probabilities drawn from their beta laws
      spread <- phi > 0 & again_p > 0 & again_p < 1
      c <- (1 - phi[spread]) / phi[spread]
      again_p[spread] <- stats::rbeta(sum(spread), again_p[spread] * c, (1 - again_p[spread]) * c)
      spread <- phi > 0 & new_p > 0 & new_p < 1
      c <- (1 - phi[spread]) / phi[spread]
      new_p[spread] <- stats::rbeta(sum(spread), new_p[spread] * c, (1 - new_p[spread]) * c)
    }
    again <- stats::rbinom(sum(ok), first, again_p)
    new <- stats::rbinom(sum(ok), size - first, new_p)
    result[ok] <- as.integer(again + new)
  }
  if (any(big)) warn_unsupported()
  if (!all(ok | big)) warning("NAs produced", call. = FALSE)
  result
}


#' Simulate a series from any of the models
#'
#' Draws a series from one of the models of [bibinom_models] with given
#' coefficients: each count given the previous one is
#' \eqn{Bin(x, \alpha_t) + Bin(n - x, \beta_t)}{Bin(x, alpha[t]) + Bin(n - x,
#' beta[t])}. For `model = "bar"` without `xreg` this is
#' [rbibinom_series()], with the same random numbers.
#'
#' @param n The length of the series.
#' @param size The number of trials.
#' @param coef The model's coefficients, named as in [bibinom_models] (or in
#'   that order).
#' @param model One of `"bar"`, `"density"`, `"inarch"`, `"betabinomial"`, `"setbar"`, `"ingarch"`, `"zibar"`, the
#'   name of a constructor of one's own, or a model object such as the `model` of a fit (see
#'   [bibinom_models] and [bibinom_model_protocol]).
#' @param xreg For `model = "bar"`, `"betabinomial"`, `"inarch"` and `"ingarch"`:
#'   covariates, a numeric matrix or data frame with `n` rows; a row with a
#'   missing value gives a missing count, and the series starts afresh after
#'   it (as a fit restarts there).
#' @param x0 The first count; by default drawn from the model's first-count
#'   law where it has one (for the plain model its stationary law
#'   `Bin(size, prob)`), else from `Bin(size, p)` with `p` the model's mean
#'   proportion (after 100 steps from `size / 2` where it has none in
#'   closed form).
#' @param ... Settings of the model named by `model`, as in
#'   [bibinom_fit()]: `threshold` for `"setbar"` (which it needs here).
#' @return An integer vector of `n` counts.
#' @seealso [rbibinom_series()], [simulate.bibinom_fit()]
#' @examples
#' set.seed(1)
#' rbibinom_model(20, 10, c(alpha0 = 1, alpha1 = -2, beta0 = -1, beta1 = 1), "density")
#' rbibinom_model(20, 10, c(a = 0.2, b = 0.5), "inarch")
#' @export
rbibinom_model <- function(n, size, coef, model = "bar", xreg = NULL, x0 = NULL, ...) {
  n <- check_series_length(n)
  size <- check_series_size(size)
  if (!is.null(xreg)) xreg <- as_xreg(xreg, n, "xreg")
  # a model object over an empty data set, which is all simulation needs
  empty <- list(from = numeric(0), to = numeric(0), size = numeric(0), first = numeric(0),
                first_size = numeric(0), xreg = if (!is.null(xreg)) xreg[0L, , drop = FALSE])
  blueprint <- resolve_model(model, xreg, list(...))
  # a covariate named like a coefficient of the model is renamed as a fit
  # renames it, so that a fit's coef() simulates as it is
  if (!is.null(xreg)) {
    empty <- suppressMessages(unique_covariate_names(empty, blueprint))
    colnames(xreg) <- colnames(empty$xreg)
  }
  m <- bind_model(blueprint, empty)
  if (!is.numeric(coef) || length(coef) != length(m$coef_names))
    stop(sprintf("'coef' must be %d numbers (%s)", length(m$coef_names), paste(m$coef_names, collapse = ", ")),
         call. = FALSE)
  coef <- order_by_names(coef, m$coef_names, "coef")
  theta <- m$theta_of(coef, "coef")
  if (n == 0L) return(integer(0))
  complete <- if (!is.null(xreg)) stats::complete.cases(xreg) else TRUE
  if (!is.null(xreg) && any(complete) &&
      !m$feasible(theta, m$covariates(numeric(0), size, xreg[complete, , drop = FALSE])))
    stop("'coef' leaves the parameter space at some row of 'xreg'", call. = FALSE)
  x0 <- check_first_count(x0, size)
  if (all(complete)) return(simulate_model(m, theta, coef, n, size, x0, xreg))
  # a missing covariate makes its count missing, as in a fit, and the
  # series starts afresh after it
  counts <- rep(NA_integer_, n)
  runs <- rle(complete)
  ends <- cumsum(runs$lengths)
  for (r in which(runs$values)) {
    rows <- (ends[r] - runs$lengths[r] + 1L):ends[r]
    counts[rows] <- simulate_model(m, theta, coef, length(rows), size, if (rows[1L] == 1L) x0,
                                   xreg[rows, , drop = FALSE])
  }
  counts
}

#' Simulate a binomial autoregressive series
#'
#' Draws a whole series from the binomial AR(1) model: each count given the
#' previous one is drawn as by [rbibinom()] (the same random numbers in the
#' same order), without the cost of one call per step.
#'
#' @param n The length of the series.
#' @param size,prob,assoc The model's parameters, single values.
#' @param x0 The first count of the series; by default drawn from the
#'   stationary distribution `Bin(size, prob)`.
#' @return An integer vector of `n` counts, the first being `x0`.
#' @seealso [bibinom_fit()], [rbibinom()]
#' @examples
#' set.seed(1)
#' rbibinom_series(20, size = 10, prob = 0.3, assoc = 0.5)
#' @export
rbibinom_series <- function(n, size, prob, assoc, x0 = NULL) {
  n <- check_series_length(n)
  for (a in list(size, prob, assoc))
    if (length(a) != 1L || !is.numeric(a)) stop("'size', 'prob' and 'assoc' must be single numbers", call. = FALSE)
  size <- check_series_size(size)
  if (!isTRUE(valid_params(size, prob, assoc))) stop("invalid parameters", call. = FALSE)
  if (n == 0L) return(integer(0))
  x0 <- check_first_count(x0, size)
  law <- thinning_probabilities(prob, assoc)
  table <- list(alpha = law$a, beta = law$b, prob = prob, by = "constant")
  if (is.null(x0)) x0 <- stats::rbinom(1, size, prob)
  simulate_counts(binomial_step_law(), table, n, size, x0)
}

# ---------------------------------------------------------------------------
# The one simulator

check_series_length <- function(n) {
  # (as.integer() would drop a fraction: 2.5 counts are not 2)
  value <- if (is.numeric(n) || is.character(n)) suppressWarnings(as.numeric(n))
  if (length(value) != 1L || is.na(value) || value < 0 || value != round(value) || value > .Machine$integer.max)
    stop("'n' must be a non-negative whole number", call. = FALSE)
  as.integer(value)
}

check_series_size <- function(size) {
  if (!is.numeric(size) || length(size) != 1L || !isTRUE(valid_params(size, 0.5, 0)) || too_large(size))
    stop(sprintf("'size' must be a single whole number of trials from 0 to %.0f", limit("max_size")), call. = FALSE)
  round(size)
}

check_first_count <- function(x0, size) {
  if (is.null(x0)) return(NULL)
  if (!is.numeric(x0) || length(x0) != 1L || !isTRUE(valid_first_count(x0, size)))
    stop("'x0' must be a count in 0..size", call. = FALSE)
  round(x0)
}

# A series of n counts of model `m` at theta (coefficients `coef`) from x0,
# drawn from its first-count law where x0 is NULL; row t of xreg drives the
# step into time t.
simulate_model <- function(m, theta, coef, n, size, x0 = NULL, xreg = NULL) {
  table <- simulation_table(m, theta, coef, n, size, xreg)
  if (is.null(x0)) x0 <- m$first_draw(coef, size)
  if (is.null(x0)) x0 <- stats::rbinom(1L, size, start_proportion(m, theta, table, size, xreg))
  simulate_counts(m$law, table, n, size, x0)
}

# The steps a simulation draws from: one for every step (`by = "constant"`),
# one per count the chain can be in ("count"), or one per time ("time").
simulation_table <- function(m, theta, coef, n, size, xreg) {
  # a model with its own table (with covariates where it takes them)
  if (!is.null(m$coef_steps)) return(m$coef_steps(coef, xreg))
  if (is.null(xreg) && size < max(n, limit("windowed_row_length"))) {
    # the thinning probabilities of every possible count, once
    table <- m$thinning(theta, m$covariates(0:size, rep(size, size + 1L)), rep(1L, size + 1L))
    table$by <- "count"
  } else if (is.null(xreg)) {
    # more counts than steps: each step's own, from the count it leaves
    table <- list(by = "state", advance = function(current, size, t)
      m$thinning(theta, m$covariates(current, size), 1L))
  } else {
    table <- m$thinning(theta, m$covariates(numeric(n), rep(size, n), xreg), rep(1L, n))
    table$by <- "time"
  }
  table
}

# The proportion a first count is drawn with: the law's own where it has
# one, else the mean proportion after 100 steps from size / 2.
start_proportion <- function(m, theta, table, size, xreg) {
  if (!is.null(table$prob)) return(table$prob)
  if (!is.null(m$first_prob)) {
    covariates <- if (is.null(xreg)) NULL else m$covariates(0, size, xreg[1L, , drop = FALSE])
    return(m$first_prob(theta, covariates)$prob[1L])
  }
  u <- 0.5
  # (with covariates, those of the first time)
  first_row <- if (!is.null(xreg)) xreg[1L, , drop = FALSE]
  for (i in seq_len(limit("start_steps"))) {
    t <- m$thinning(theta, m$covariates(u * size, size, first_row), 1L)
    u <- u * t$alpha + (1 - u) * t$beta
  }
  u
}

# Counts 2..n drawn step by step from x0 by the law's draws. A table `by`
# "state" carries the model's recursion: `advance(current, size, t)` gives
# the step into time t (its own state updated), from which the law draws.
simulate_counts <- function(law, table, n, size, x0) {
  series <- integer(n)
  current <- as.integer(x0)
  series[1L] <- current
  draw <- law$draw
  by_count <- table$by == "count"
  by_time <- table$by == "time"
  by_state <- table$by == "state"
  for (t in seq_len(n - 1L)) {
    if (by_state) {
      current <- draw(current, size, table$advance(current, size, t + 1L), 1L)
    } else {
      i <- if (by_count) current + 1L else if (by_time) t + 1L else 1L
      current <- draw(current, size, table, i)
    }
    series[t + 1L] <- current
  }
  series
}
