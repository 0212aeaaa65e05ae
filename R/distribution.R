#' The bivariate binomial transition distribution
#'
#' Density, distribution function, quantile function and random generation
#' for the second count of a pair given the first, in the bivariate binomial
#' model with `size` paired trials, success probability `prob` and
#' association `assoc`.
#'
#' Given the first count \eqn{x}, the second count is the sum of two
#' independent binomials, \eqn{J \sim Bin(x, (p + a) / (1 + a))}{J ~ Bin(x,
#' (p + a) / (1 + a))} and \eqn{K \sim Bin(n - x, p / (1 + a))}{K ~ Bin(n - x,
#' p / (1 + a))}: each trial that succeeded succeeds again with probability
#' \eqn{(p + a) / (1 + a)}, and each that failed succeeds with probability
#' \eqn{p / (1 + a)}. So
#' \deqn{P(Y = y \mid X = x) = (1 + a)^{-n} \sum_{j} {x \choose j}
#'   {n - x \choose y - j} (p + a)^j (1 - p)^{x - j} p^{y - j}
#'   (1 - p + a)^{n - x - y + j}}{P(Y = y | X = x) = (1 + a)^-n sum_j
#'   choose(x, j) choose(n - x, y - j) (p + a)^j (1 - p)^(x - j) p^(y - j)
#'   (1 - p + a)^(n - x - y + j)}
#' over \eqn{\max(0, x + y - n) \le j \le \min(x, y)}{max(0, x + y - n) <= j
#' <= min(x, y)}, with \eqn{n} = `size`, \eqn{p} = `prob` and \eqn{a} =
#' `assoc`. If \eqn{X \sim Bin(n, p)}{X ~ Bin(n, p)}, then \eqn{Y} has the same
#' distribution, and the correlation of \eqn{X} and \eqn{Y} is
#' \eqn{\rho = a / (1 + a)}{rho = a / (1 + a)}: a series \eqn{x_t} drawn step
#' by step from this distribution is the binomial autoregressive process of
#' order one of McKenzie (1985), with stationary marginal \eqn{Bin(n, p)} and
#' autocorrelation \eqn{\rho^h}{rho^h} at lag \eqn{h} (Weiss 2009).
#'
#' The support is \eqn{0, 1, \ldots, n}{0, 1, ..., n} for \eqn{y}, for every
#' \eqn{x} in the same range (narrower only where a success probability is 0
#' or 1). The parameters are valid when `size` is a non-negative integer,
#' \eqn{0 \le p \le 1}{0 <= p <= 1} and \eqn{a \ge \max(-p, p - 1)}{a >=
#' max(-p, p - 1)} (so that both success probabilities lie in \eqn{[0, 1]});
#' negative associations down to that bound are allowed. The largest size the
#' compiled routine supports is 1073741822 (\eqn{2^{30} - 2}{2^30 - 2}); a
#' larger integer size is an error.
#'
#' The functions follow the conventions of [stats::dbinom()],
#' [stats::pbinom()], [stats::qbinom()] and [stats::rbinom()]:
#' * all arguments but `n`, `log`, `lower.tail` and `log.p` are recycled to
#'   the longest; a zero-length argument gives a zero-length result, and
#'   `NULL` or a non-numeric argument is an error;
#' * a missing value in any argument gives `NA`, a `NaN` gives `NaN`,
#'   without warning;
#' * invalid parameters give `NaN` with the warning "NaNs produced" (`NA`
#'   with "NAs produced" for `rbibinom()`); for `pbibinom()` and
#'   `qbibinom()` the first count `x` is a parameter and must be an integer
#'   in \eqn{0, \ldots, n}{0..n}, and `qbibinom()` also needs `p` to be a
#'   probability (on the log scale with `log.p = TRUE`);
#' * in `dbibinom()`, a count that is not an integer (beyond a relative
#'   tolerance of 1e-7) has probability 0, with a warning; so has a count
#'   outside \eqn{0, \ldots, n}{0..n};
#' * `pbibinom()` takes `q` to be `floor(q + 1e-7)`; `qbibinom()` gives the
#'   smallest `y` with \eqn{P(Y \le y) \ge p}{P(Y <= y) >= p} (with the
#'   upper tail, \eqn{P(Y > y) \le p}{P(Y > y) <= p}), `p` being moved by a
#'   few units in the last place against rounding as in `qbinom()`;
#' * the result keeps the attributes (names, dim, dimnames) of the first
#'   argument that has the result's length;
#' * with `log = TRUE` or `log.p = TRUE`, values far below the range of
#'   doubles still have finite, accurate logs, and the upper tail is
#'   computed directly rather than as one minus the lower.
#'
#' Where a probability underflows, its log comes from an exponentially
#' tilted version of the same distribution, centred on the count in
#' question, which the compiled routine evaluates to full accuracy; exact
#' zeros (counts outside the support) cost no routine call. `dbibinom()`
#' calls the routine once for each distinct combination of `size`, `prob`
#' and `assoc`, and `pbibinom()` and `qbibinom()` once for each distinct
#' row, summing only the terms that matter in double precision; see
#' [dbibinom_g()] for the raw routine.
#'
#' Large sizes: a whole row (many second counts for one first count) is
#' evaluated only on the interval of counts whose probability is positive
#' (about 77 standard deviations wide), found by bisection; the rest are
#' exact zeros. A row of 10^6 + 1 values took 0.6 to 0.8 s here and one of
#' 10^7 + 1 about 7 s (with progress messages, see [marlinstat-package]).
#' Beyond the result (8 bytes a value) such a row holds about four times as
#' much in temporaries at its peak: the recycled first count, its checks
#' and the result before attributes, 0.35 GB beyond the 80 MB result at
#' 10^7 (peak resident memory), growing in proportion with the size. Above
#' 5e6 trials, `pbibinom()` sums \eqn{P(J = j) P(K
#' \le q - j)}{P(J = j) P(K <= q - j)} over the terms of \eqn{J} that matter,
#' with [stats::pbinom()] for \eqn{K}, at a cost of about the width of the
#' law (0.06 s a value at 2^30 - 2 trials), agreeing with the summed row to
#' about 1e-12 relative; `qbibinom()` there starts from a Cornish-Fisher
#' approximation and needs a few such tails (0.1 s).
#'
#' With `dispersion` \eqn{\phi > 0}{phi > 0} the thinning probabilities are
#' random: the second count is the sum of independent \eqn{BetaBin(x,
#' \alpha, \phi)}{BetaBin(x, alpha, phi)} and \eqn{BetaBin(n - x, \beta,
#' \phi)}{BetaBin(n - x, beta, phi)} counts (the beta-binomial AR(1) model of
#' [bibinom_models]), evaluated in R over every term of the convolution
#' (within 1e-13 relative of 256-bit values up to 1000 trials, 5e-13 at
#' 10^4). Its distribution and quantile functions sum the whole row, so they
#' are meant for moderate sizes, and their logs are `-Inf` more than about
#' 690 below the law's largest value.
#'
#' @param y Second counts: the variate, first as in [stats::dbinom()].
#' @param x First counts (the condition), second in all four functions.
#' @param q Quantiles: second counts.
#' @param p Probabilities.
#' @param n Number of draws; if `length(n) > 1`, the length is taken.
#' @param size Number of paired trials.
#' @param prob Success probability of each trial.
#' @param assoc Association between the two counts, at least
#'   `max(-prob, prob - 1)`.
#' @param dispersion The intra-class correlation \eqn{\phi}{phi} in \eqn{[0,
#'   1)} of the beta-binomial version of the law: the two thinning
#'   probabilities are drawn afresh from beta laws with means
#'   \eqn{\alpha}{alpha} and \eqn{\beta}{beta}, and \eqn{J} and \eqn{K} are
#'   beta-binomial. 0 (the default) is the binomial law exactly, computed as
#'   before.
#' @param log,log.p If `TRUE`, probabilities are given as their logs.
#' @param lower.tail If `TRUE`, probabilities are \eqn{P(Y \le y)}{P(Y <= y)},
#'   otherwise \eqn{P(Y > y)}.
#' @return `dbibinom()` gives the density, `pbibinom()` the distribution
#'   function and `qbibinom()` the quantile function (a double vector, as
#'   `qbinom()` gives); `rbibinom()` gives an integer vector of second counts
#'   drawn given the first counts `x`, using R's random number generator.
#' @references
#' McKenzie, E. (1985). Some simple models for discrete variate time series.
#' *Water Resources Bulletin* 21(4), 645--650.
#'
#' Weiss, C. H. (2009). A new class of autoregressive models for time series
#' of binomial counts. *Communications in Statistics -- Theory and Methods*
#' 38(4), 447--460.
#' @seealso [bibinom_fit()] to fit the model to a series; [dbibinom_g()] for
#'   the raw routine; [stats::dbinom()].
#' @examples
#' # the distribution of the second count given a first count of 3
#' dbibinom(0:10, 3, size = 10, prob = 0.3, assoc = 0.5)
#' sum(dbibinom(0:10, 3, size = 10, prob = 0.3, assoc = 0.5))
#' pbibinom(4, 3, size = 10, prob = 0.3, assoc = 0.5)
#' qbibinom(c(0.05, 0.5, 0.95), 3, size = 10, prob = 0.3, assoc = 0.5)
#'
#' # without association the second count is Bin(size, prob)
#' all.equal(dbibinom(0:10, 3, 10, 0.3, 0), dbinom(0:10, 10, 0.3))
#'
#' # far tails keep finite logs
#' dbibinom(9e5, 10, size = 1e6, prob = 0.3, assoc = 0.5, log = TRUE)
#' pbibinom(2e5, 3e5, size = 1e6, prob = 0.3, assoc = 0.5, log.p = TRUE)
#'
#' # a series, and its log-likelihood
#' set.seed(1)
#' x <- numeric(200)
#' x[1] <- rbinom(1, 20, 0.3)
#' for (t in 2:200) x[t] <- rbibinom(1, x[t - 1], size = 20, prob = 0.3, assoc = 0.5)
#' sum(dbibinom(x[-1], x[-200], size = 20, prob = 0.3, assoc = 0.5, log = TRUE))
#' @name bibinom
NULL

#' @rdname bibinom
#' @export
dbibinom <- function(y, x, size, prob, assoc, dispersion = 0, log = FALSE) {
  if (!is_zero(dispersion)) return(dbibinom_dispersed(y, x, size, prob, assoc, dispersion, log))
  args <- list(x, y, size, prob, assoc)
  check_numeric(list(y, x, size, prob, assoc), sys.call())
  log <- check_flag(log, "log")
  lens <- lengths(args)
  if (any(lens == 0L)) return(numeric(0))
  n <- max(lens)
  result <- if (all(lens[3:5] == 1L)) {
    density_one_set(as_count(x, n), as_count(y, n), as.double(size), as.double(prob),
                    as.double(assoc), log)
  } else {
    density_many_sets(lapply(args, as_double, n = n), log)
  }
  shape_like(result, list(y, x, size, prob, assoc), n)
}

#' @rdname bibinom
#' @export
pbibinom <- function(q, x, size, prob, assoc, dispersion = 0, lower.tail = TRUE, log.p = FALSE) {
  if (!is_zero(dispersion)) return(pbibinom_dispersed(q, x, size, prob, assoc, dispersion, lower.tail, log.p))
  lower.tail <- check_flag(lower.tail, "lower.tail")
  log.p <- check_flag(log.p, "log.p")
  by_rows(list(q, x, size, prob, assoc), sys.call(), function(row, q) {
    q <- floor(q + 1e-7)
    row$tail(q, lower.tail, log.p)
  })
}

#' @rdname bibinom
#' @export
qbibinom <- function(p, x, size, prob, assoc, dispersion = 0, lower.tail = TRUE, log.p = FALSE) {
  if (!is_zero(dispersion)) return(qbibinom_dispersed(p, x, size, prob, assoc, dispersion, lower.tail, log.p))
  lower.tail <- check_flag(lower.tail, "lower.tail")
  log.p <- check_flag(log.p, "log.p")
  by_rows(list(p, x, size, prob, assoc), sys.call(), function(row, p) {
    ok <- if (log.p) p <= 0 else p >= 0 & p <= 1
    out <- rep(NaN, length(p))
    out[ok] <- row$quantile(p[ok], lower.tail, log.p)
    out
  }, nan_when = function(p) if (log.p) p > 0 else p < 0 | p > 1)
}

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
  ok <- ok & !is.na(v[[5]]) & v[[5]] >= 0 & v[[5]] < 1
  big <- ok & v[[2]] > max_supported_size
  ok[big] <- FALSE
  result <- rep(NA_integer_, n)
  if (any(ok)) {
    first <- round(v[[1]][ok])
    size <- round(v[[2]][ok])
    prob <- v[[3]][ok]
    assoc <- snap_assoc(prob, v[[4]][ok])
    phi <- v[[5]][ok]
    again_p <- (prob + assoc) / (1 + assoc)
    new_p <- prob / (1 + assoc)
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

# ---------------------------------------------------------------------------
# Arguments

# The largest size the compiled routine accepts: its tables need size + 1
# below 2^30.
max_supported_size <- 1073741822

check_numeric <- function(args, call) {
  for (a in args)
    if (!is.numeric(a) && !is.logical(a))
      stop(simpleError("Non-numeric argument to mathematical function", call))
}

check_flag <- function(value, name) {
  value <- as.logical(value)[1L]
  if (is.na(value)) stop(sprintf("invalid '%s' argument", name), call. = FALSE)
  value
}

as_double <- function(a, n) {
  a <- as.double(a)
  if (length(a) == n) a else rep_len(a, n)
}

# Counts keep their integer type, so that valid ones need no conversion.
as_count <- function(a, n) {
  if (!is.integer(a)) a <- as.double(a)
  if (length(a) == n) a else rep_len(a, n)
}

# R's test for a value that is not an integer (as in stats::dbinom).
non_integer <- function(v) abs(v - round(v)) > 1e-7 * pmax(1, abs(v))

# The bound assoc >= max(-prob, prob - 1) is decided with a few units in the
# last place to spare, so that a boundary value computed by rounding (0.8 - 1
# is -0.19999999999999996) is on it; `snap_assoc` then moves such a value
# onto the bound exactly.
valid_params <- function(size, prob, assoc) {
  ok <- is.finite(size) & size >= 0 &
    is.finite(prob) & prob >= 0 & prob <= 1 & is.finite(assoc)
  ok[ok] <- !non_integer(size[ok]) & assoc[ok] >= pmax(-prob[ok], prob[ok] - 1) - 4 * .Machine$double.eps
  ok
}

snap_assoc <- function(prob, assoc) pmax(assoc, -prob, prob - 1)

valid_first_count <- function(x, size) {
  is.finite(x) & !non_integer(x) & x >= 0 & x <= size
}

# NA before NaN, as R's arithmetic has it: 1 for NA, 2 for NaN, 0 otherwise.
missing_state <- function(v) {
  state <- integer(length(v[[1]]))
  for (a in v) state[is.nan(a) & state == 0L] <- 2L
  for (a in v) state[is.na(a) & !is.nan(a)] <- 1L
  state
}

# Elements whose size the routine cannot take are NA, with one warning.
warn_unsupported <- function() {
  warning(sprintf("sizes above %.0f, the largest supported, give NA", max_supported_size), call. = FALSE)
}

# The attributes of the first argument with the result's length, as the
# distribution functions of stats keep them.
shape_like <- function(result, args, n) {
  for (a in args) {
    if (length(a) == n) {
      attrs <- attributes(a)
      if (!is.null(attrs)) attributes(result) <- attrs
      break
    }
  }
  result
}

# ---------------------------------------------------------------------------
# The density

# One parameter set, counts recycled to the same length.
density_one_set <- function(x, y, size, prob, assoc, log) {
  n <- length(x)
  state <- missing_state(list(size, prob, assoc))
  # (a scalar when nothing is missing: a whole row needs no such vector)
  missing_count <- if (anyNA(x) || anyNA(y)) is.na(x) | is.na(y) else FALSE
  if (state == 0L && !valid_params(size, prob, assoc)) {
    # as dbinom: a missing count gives NA without a warning
    if (!all(missing_count)) warning("NaNs produced", call. = FALSE)
    state <- 2L
  }
  if (state != 0L) {
    result <- rep(if (state == 1L) NA_real_ else NaN, n)
    result[(is.na(x) & !is.nan(x)) | (is.na(y) & !is.nan(y))] <- NA_real_
    return(result)
  }
  if (size > max_supported_size) {
    if (!all(missing_count)) warn_unsupported()
    return(rep(NA_real_, n))
  }
  assoc <- snap_assoc(prob, assoc)
  # whole-number doubles are counts like integers
  x <- as_whole(x)
  y <- as_whole(y)
  if (is.integer(x) && is.integer(y)) {
    result <- density_integer_counts(x, y, size, prob, assoc, log)
    if (!is.null(result)) return(result)
  }
  # a count whose partner is missing gives NA without a warning, as with
  # parameters that vary
  y_missing <- is.na(y)
  x <- clean_counts(x, size, "x", quiet = y_missing)
  y <- clean_counts(y, size, "y", quiet = missing_count & !y_missing)
  if (!anyNA(x) && !anyNA(y)) return(evaluate_density(x, y, size, prob, assoc, log))
  given <- lapply(list(x, y), function(v) if (is.null(attr(v, "given"))) v else attr(v, "given"))
  result <- rep(if (log) -Inf else 0, n)
  state <- missing_state(given)
  result[state == 1L] <- NA_real_
  result[state == 2L] <- NaN
  ok <- !is.na(x) & !is.na(y)
  if (any(ok)) result[ok] <- evaluate_density(x[ok], y[ok], size, prob, assoc, log)
  result
}

# `v` as integers when every element is one exactly, else unchanged.
as_whole <- function(v) {
  if (is.integer(v)) return(v)
  whole <- suppressWarnings(as.integer(v))
  if (isTRUE(all(whole == v))) whole else v
}

# Integer counts go to the routine unchecked: a count outside 0..size, or
# missing, has an empty sum there and so the probability 0, exact while the
# scale factor (1 + assoc)^-size is finite. Only the pairs whose value is
# below the doubles' normal range are looked at again. NULL where this does
# not apply (a point-mass part narrows the support, or the scale factor is
# infinite).
density_integer_counts <- function(x, y, size, prob, assoc, log) {
  m <- model_binomials(prob, assoc)
  if (!isTRUE(in_support(x, y, size, m)) || !is.finite((1 + assoc)^-size)) return(NULL)
  p <- windowed_routine(size, x, y, prob, assoc, m)
  # one pass without allocating tells whether any value needs a second look
  if (isTRUE(min(p) >= .Machine$double.xmin)) return(if (log) base::log(p) else p)
  small <- which(p < .Machine$double.xmin)
  if (log) p <- base::log(p)
  xs <- x[small]
  ys <- y[small]
  missing <- is.na(xs) | is.na(ys)
  if (log) {
    far <- !missing & xs >= 0 & xs <= size & ys >= 0 & ys <= size
    if (any(far)) p[small[far]] <- far_log_density(xs[far], ys[far], size, prob, assoc, m)
  }
  p[small[missing]] <- NA_real_
  p
}

# Counts as integers in 0..size (one size, or one per count), with NA for
# every count that has no probability (missing, non-integer, outside the
# range); the given values are kept as an attribute when any is dropped.
clean_counts <- function(v, size, name, quiet = FALSE) {
  if (length(v) && !anyNA(v) && (is.integer(v) || all(v == trunc(v)))) {
    bounds <- range(v)
    if (bounds[1L] >= 0 && bounds[2L] <= min(size)) return(if (is.integer(v)) v else as.integer(v))
  }
  given <- v
  rounded <- round(v)
  off <- which(v != rounded)
  bad <- off[non_integer(v[off])]
  for (value in v[bad[!rep_len(quiet, length(v))[bad]]]) warning(sprintf("non-integer %s = %f", name, value), call. = FALSE)
  rounded[bad] <- NA_real_
  rounded[!is.na(rounded) & (rounded < 0 | rounded > size)] <- NA_real_
  counts <- as.integer(rounded)
  attr(counts, "given") <- given
  counts
}

density_many_sets <- function(v, log) {
  names(v) <- c("x", "y", "size", "prob", "assoc")
  n <- length(v$x)
  result <- rep(if (log) -Inf else 0, n)
  state <- missing_state(v)
  invalid <- state == 0L & !valid_params(v$size, v$prob, v$assoc)
  result[state == 1L] <- NA_real_
  result[state == 2L | invalid] <- NaN
  todo <- which(state == 0L & !invalid)
  big <- todo[v$size[todo] > max_supported_size]
  if (length(big)) {
    result[big] <- NA_real_
    todo <- setdiff(todo, big)
    warn_unsupported()
  }
  x1 <- clean_counts(v$x[todo], v$size[todo], "x")
  y1 <- clean_counts(v$y[todo], v$size[todo], "y")
  counts_ok <- !is.na(x1) & !is.na(y1)
  if (any(counts_ok)) {
    idx <- todo[counts_ok]
    x1 <- x1[counts_ok]
    y1 <- y1[counts_ok]
    size1 <- round(v$size[idx])
    prob1 <- v$prob[idx]
    assoc1 <- snap_assoc(prob1, v$assoc[idx])
    # one routine call per distinct parameter set, keyed exactly (in hex)
    key <- sprintf("%.0f %a %a", size1, prob1, assoc1)
    for (sel in split(seq_along(key), factor(key, levels = unique(key)))) {
      k <- sel[1L]
      result[idx[sel]] <- evaluate_density(x1[sel], y1[sel], size1[k], prob1[k], assoc1[k], log)
    }
  }
  if (any(invalid)) warning("NaNs produced", call. = FALSE)
  result
}

# Valid counts (integers in 0..size) and one valid parameter set.
evaluate_density <- function(x, y, size, prob, assoc, log) {
  model <- model_binomials(prob, assoc)
  inside <- in_support(x, y, size, model)
  if (!isTRUE(inside) && !all(inside)) {
    result <- rep(if (log) -Inf else 0, length(x))
    if (any(inside))
      result[inside] <- evaluate_density(x[inside], y[inside], size, prob, assoc, log)
    return(result)
  }
  p <- windowed_routine(size, x, y, prob, assoc, model)
  if (!log) return(p)
  lp <- base::log(p)
  far <- which(p < .Machine$double.xmin)
  if (length(far)) lp[far] <- far_log_density(x[far], y[far], size, prob, assoc, model)
  lp
}

# Many second counts for few first counts (a whole row): each first
# count's probabilities are positive only on one interval of second counts
# (the law is log-concave), found by bisection with single-pair calls;
# outside it the routine's value is an exact 0, which costs nothing here.
windowed_routine <- function(size, x, y, prob, assoc, m) {
  firsts <- if (length(y) >= 4096L && size >= 4096) {
    # one first count (a row) is seen without hashing every pair
    ends <- suppressWarnings(range(x))
    if (!anyNA(x) && ends[1L] == ends[2L]) x[1L] else unique(x)
  }
  if (is.null(firsts) || length(firsts) > 16L) return(call_routine(size, x, y, prob, assoc))
  out <- numeric(length(y))
  progress <- progress_reporter("dbibinom")
  for (first in firsts) {
    if (is.na(first) || first < 0 || first > size) {
      sel <- if (is.na(first)) which(is.na(x)) else which(x == first)
      out[sel] <- call_routine(size, x[sel], y[sel], prob, assoc)
      next
    }
    window <- positive_window(size, first, prob, assoc, m)
    inside <- pairs_in_window(x, y, first, window, all_first = length(firsts) == 1L)
    # in pieces, so that a long row reports its progress (each value is
    # the same whatever else is in its call)
    pieces <- ceiling(length(inside) / row_piece)
    for (k in seq_len(pieces)) {
      progress(sprintf("%d of %d pieces of the row given %d done", k - 1L, pieces, first))
      piece <- inside[((k - 1) * row_piece + 1):min(k * row_piece, length(inside))]
      out[piece] <- call_routine(size, rep.int(as.integer(first), length(piece)), y[piece], prob, assoc)
    }
  }
  out
}

row_piece <- 16384L

# The indices of the pairs with first count `first` and second count in
# `window`, found block by block so that a row of 1e7 pairs makes no
# temporaries of its length.
pairs_in_window <- function(x, y, first, window, all_first) {
  block <- 1048576
  starts <- seq(1, length(y), by = block)
  unlist(lapply(starts, function(start) {
    i <- start:min(start + block - 1, length(y))
    keep <- y[i] >= window[1L] & y[i] <= window[2L]
    if (!all_first) keep <- keep & x[i] == first
    i[which(keep)]
  }))
}

# The first and last second count whose probability given `first` is
# positive.
positive_window <- function(size, first, prob, assoc, m) {
  value <- function(y) call_routine(size, as.integer(first), as.integer(y), prob, assoc)
  mode <- min(max(floor(first * m$a + (size - first) * m$b), 0), size)
  if (!(value(mode) > 0)) return(c(0, size))
  edge <- function(outer) {
    if (value(outer) > 0) return(outer)
    inner <- mode
    while (abs(outer - inner) > 1) {
      mid <- floor((outer + inner) / 2)
      if (value(mid) > 0) inner <- mid else outer <- mid
    }
    inner
  }
  c(edge(0), edge(size))
}

call_routine <- function(size, y1, y2, prob, assoc) {
  .Call(`_marlinstat_dbibinom_g`, as.integer(size), y1, y2, prob, assoc)
}

# ---------------------------------------------------------------------------
# The two binomials of the model and their support

# J ~ Bin(x, a) and K ~ Bin(size - x, b), with the complements qa = 1 - a
# and qb = 1 - b computed without cancellation.
model_binomials <- function(prob, assoc) {
  scale <- 1 + assoc
  m <- list(prob = prob, assoc = assoc,
            a = (prob + assoc) / scale, qa = (1 - prob) / scale,
            b = prob / scale, qb = (1 - prob + assoc) / scale)
  # the logits, which tilting shifts
  m$la <- base::log(m$a) - base::log(m$qa)
  m$lb <- base::log(m$b) - base::log(m$qb)
  m
}

# The lowest and highest second count for first count x.
support_low <- function(x, size, m) (if (m$qa == 0) x else 0) + (if (m$qb == 0) size - x else 0)
support_high <- function(x, size, m) (if (m$a == 0) 0 else x) + (if (m$b == 0) 0 else size - x)

# Where J or K is a point mass (a success probability of 0 or 1), Y is the
# other binomial shifted: its shift, number of trials and success
# probability. NULL where neither is.
point_mass_split <- function(x, size, m) {
  if (m$a == 0 || m$qa == 0) return(list(shift = if (m$qa == 0) x else 0, trials = size - x, success = m$b))
  if (m$b == 0 || m$qb == 0) return(list(shift = if (m$qb == 0) size - x else 0, trials = x, success = m$a))
  NULL
}

# TRUE alone when every count is (both success probabilities inside (0, 1)).
in_support <- function(x, y, size, m) {
  if (m$a > 0 && m$qa > 0 && m$b > 0 && m$qb > 0) return(TRUE)
  y >= support_low(x, size, m) & y <= support_high(x, size, m)
}

# ---------------------------------------------------------------------------
# Log densities where the probability underflows
#
# With J and K tilted by theta, a_t = a e^t / (qa + a e^t) (b_t alike),
#   P(Y = y) = P_t(Y = y) M(t) e^(-t y),  M(t) = (qa + a e^t)^x (qb + b e^t)^(size - x),
# and with t chosen so that the tilted mean is y, P_t(Y = y) is a moderate
# value that the routine computes to full accuracy. The tilted model is the
# same model at other parameters: prob_t = b_t / (qa_t + b_t), assoc_t =
# (a_t - b_t) / (qa_t + b_t).

far_log_density <- function(x, y, size, prob, assoc, m) {
  split <- point_mass_split(x, size, m)
  if (!is.null(split)) return(stats::dbinom(y - split$shift, split$trials, split$success, log = TRUE))
  out <- numeric(length(x))
  closed <- x == 0 | x == size | y == 0 | y == size
  if (any(closed)) {
    xc <- x[closed]
    yc <- y[closed]
    out[closed] <- ifelse(xc == 0, stats::dbinom(yc, size, m$b, log = TRUE),
                   ifelse(xc == size, stats::dbinom(yc, size, m$a, log = TRUE),
                   ifelse(yc == 0, xc * base::log(m$qa) + (size - xc) * base::log(m$qb),
                          xc * base::log(m$a) + (size - xc) * base::log(m$b))))
  }
  tilt <- which(!closed)
  if (length(tilt)) {
    out[tilt] <- tilted_log_density(x[tilt], y[tilt], size, m, tilt_to(x[tilt], y[tilt], size, m))
    for (i in tilt[is.na(out[tilt])]) out[i] <- log_density_terms(x[i], y[i], size, m)
  }
  out
}

# The tilt t for each (x, centre) that puts the mean of J + K at the centre,
# 0 < centre < size: safeguarded Newton steps on the logit scale.
tilt_to <- function(x, centre, size, m) {
  la <- m$la
  lb <- m$lb
  target <- stats::qlogis(centre / size)
  lo <- target - max(la, lb)
  hi <- target - min(la, lb)
  theta <- (lo + hi) / 2
  for (iteration in 1:100) {
    pa <- stats::plogis(la + theta)
    pb <- stats::plogis(lb + theta)
    g <- x * pa + (size - x) * pb - centre
    lo <- ifelse(g < 0, theta, lo)
    hi <- ifelse(g > 0, theta, hi)
    if (all(abs(g) < 1e-3)) break
    slope <- x * pa * (1 - pa) + (size - x) * pb * (1 - pb)
    step <- theta - g / slope
    theta <- ifelse(is.finite(step) & step > lo & step < hi, step, (lo + hi) / 2)
  }
  theta
}

# The routine's parameters for the model tilted by theta, and the two
# binomials as the routine sees them; `exact_a` is the tilted success
# probability before it went through (prob, assoc).
tilted_model <- function(m, theta) {
  la <- m$la + theta
  a <- stats::plogis(la)
  qa <- stats::plogis(-la)
  b <- stats::plogis(m$lb + theta)
  d <- qa + b
  prob <- b / d
  assoc <- snap_assoc(prob, a / d - prob)
  tm <- model_binomials(prob, assoc)
  tm$exact_a <- a
  tm
}

# log P(Y = y | x) for the second counts y at the model tilted by theta:
# one routine call when theta is one value, else one per pair (x, y and
# theta then have the same length). NA where the tilted value itself leaves
# the range of doubles (such terms are far from the centre).
tilted_log_density <- function(x, y, size, m, theta) {
  tm <- tilted_model(m, theta)
  # the routine's own success probabilities must match the tilt; where
  # prob + assoc cancels too far they do not, and the sum is done term by term
  usable <- tm$a > 0 & tm$qa > 0 & tm$b > 0 & tm$qb > 0 & abs(tm$a / tm$exact_a - 1) <= 1e-8
  x <- rep_len(as.integer(x), length(y))
  y <- as.integer(y)
  size <- as.integer(size)
  if (length(theta) == 1L) {
    if (!usable) return(vapply(seq_along(y), function(k) log_density_terms(x[k], y[k], size, m), 0))
    p <- call_routine(size, x, y, tm$prob, tm$assoc)
  } else {
    p <- vapply(seq_along(y), function(k)
      .Call(`_marlinstat_dbibinom_g`, size, x[k], y[k], tm$prob[k], tm$assoc[k]), 0)
    p[!usable] <- NA_real_
  }
  # log(term / tilted term) is linear in j; evaluate it at the conditional
  # mean of J, which makes the error second order in the rounding of the tilt
  ra <- base::log(m$a / tm$a) - base::log(m$qa / tm$qa)
  rb <- base::log(m$b / tm$b) - base::log(m$qb / tm$qb)
  vj <- x * tm$a * tm$qa
  vk <- (size - x) * tm$b * tm$qb
  mean_y <- x * tm$a + (size - x) * tm$b
  j <- pmin(pmax(x * tm$a + (y - mean_y) * vj / (vj + vk), pmax(0, y - (size - x))), pmin(x, y))
  lp <- base::log(p) + j * ra + (y - j) * rb + x * base::log(m$qa / tm$qa) +
    (size - x) * base::log(m$qb / tm$qb)
  lp[!(p >= .Machine$double.xmin)] <- NA_real_
  lp
}

# log P(Y = y | x) summed term by term on the log scale (the slow fallback).
log_density_terms <- function(x, y, size, m) {
  j <- max(0, y - (size - x)):min(x, y)
  terms <- stats::dbinom(j, x, m$a, log = TRUE) + stats::dbinom(y - j, size - x, m$b, log = TRUE)
  log_sum_exp(terms)
}

log_sum_exp <- function(v) {
  v <- v[!is.na(v)]
  top <- if (length(v)) max(v) else -Inf
  if (!is.finite(top)) return(top)
  top + base::log(sum(exp(v - top)))
}

# ---------------------------------------------------------------------------
# Distribution and quantile functions, row by row

# Recycles (value, x, size, prob, assoc), sorts out missing and invalid
# elements, and hands the values of each distinct row to `fun(row, values)`.
by_rows <- function(args, call, fun, nan_when = function(v) logical(length(v))) {
  check_numeric(args, call)
  lens <- lengths(args)
  if (any(lens == 0L)) return(numeric(0))
  n <- max(lens)
  scalar <- all(lens[2:5] == 1L)
  # scalar parameters are checked once, not recycled
  v <- lapply(seq_along(args), function(k) as_double(args[[k]], if (scalar && k > 1L) 1L else n))
  params <- v[2:5]
  state <- missing_state(params)
  invalid <- state == 0L & !valid_params(params[[2]], params[[3]], params[[4]])
  unchecked <- !invalid & state == 0L
  invalid[unchecked] <- !valid_first_count(params[[1]][unchecked], params[[2]][unchecked])
  if (scalar) {
    state <- rep.int(state, n)
    invalid <- rep.int(invalid, n)
  }
  value_state <- missing_state(v[1L])
  state <- ifelse(value_state == 1L | state == 1L, 1L, pmax(state, value_state))
  invalid <- state == 0L & (invalid | nan_when(v[[1L]]))
  result <- rep(NA_real_, n)
  result[state == 2L | invalid] <- NaN
  todo <- which(state == 0L & !invalid)
  big <- todo[params[[2]][if (scalar) rep.int(1L, length(todo)) else todo] > max_supported_size]
  if (length(big)) {
    todo <- setdiff(todo, big)
    warn_unsupported()
  }
  if (length(todo)) {
    at <- if (scalar) rep.int(1L, length(todo)) else todo
    groups <- if (scalar) list(seq_along(todo)) else {
      key <- sprintf("%.0f %.0f %a %a", params[[1]][at], params[[2]][at], params[[3]][at], params[[4]][at])
      split(seq_along(todo), factor(key, levels = unique(key)))
    }
    for (sel in groups) {
      k <- at[sel[1L]]
      row <- transition_row(round(params[[1]][k]), round(params[[2]][k]), params[[3]][k],
                            snap_assoc(params[[3]][k], params[[4]][k]))
      result[todo[sel]] <- fun(row, v[[1L]][todo[sel]])
    }
  }
  if (any(invalid)) warning("NaNs produced", call. = FALSE)
  shape_like(result, args, n)
}

# The distribution of the second count given first count x: its tails and
# quantiles. Only the probabilities that matter in double precision are
# computed, each range in one routine call; tails beyond exp(-750) come, on
# the log scale, from the tilted distribution.
transition_row <- function(x, size, prob, assoc) {
  m <- model_binomials(prob, assoc)
  low <- support_low(x, size, m)
  high <- support_high(x, size, m)
  # one part is a point mass, or has no trials: the other part's binomial
  split <- point_mass_split(x, size, m)
  if (is.null(split) && (x == 0 || x == size))
    split <- list(shift = 0, trials = size, success = if (x == 0) m$b else m$a)
  if (!is.null(split)) {
    return(list(
      tail = function(q, lower, log) stats::pbinom(q - split$shift, split$trials, split$success, lower, log),
      quantile = function(p, lower, log) split$shift + stats::qbinom(p, split$trials, split$success, lower, log)))
  }
  if (size > large_row_size) return(large_transition_row(x, size, m))

  pmf <- function(ys) call_routine(size, rep.int(as.integer(x), length(ys)), as.integer(ys), prob, assoc)
  log_density <- function(y) {
    p <- pmf(y)
    if (p >= .Machine$double.xmin) return(base::log(p))
    far_log_density(x, y, size, prob, assoc, m)
  }
  # The first count in lo..hi whose log density reaches `level` (rising
  # side), or the last (falling side); the end `lo` (`hi`) must not reach it
  # and the other end must.
  crossing <- function(lo, hi, level, rising) {
    while (hi - lo > 1) {
      mid <- floor((lo + hi) / 2)
      if ((log_density(mid) >= level) == rising) hi <- mid else lo <- mid
    }
    if (rising) hi else lo
  }
  # The mode is within one of the mean (J + K is a sum of Bernoulli trials),
  # and the probabilities fall away on either side of it.
  mean_y <- x * m$a + (size - x) * m$b
  left_mode <- max(low, floor(mean_y))
  right_mode <- min(high, ceiling(mean_y))
  floor_log <- -750
  small_row <- size <= 4096
  # counts from `bottom` to `top` have probabilities of at least exp(-750)
  bottom <- if (small_row || log_density(low) >= floor_log) low else
    crossing(low, left_mode, floor_log, TRUE)
  top <- if (small_row || log_density(high) >= floor_log) high else
    crossing(right_mode, high, floor_log, FALSE)

  # P(Y <= e) (lower) or P(Y >= e) for edges e in bottom..top on that side
  # of the mode, summing from the count where further terms stop mattering,
  # or read from the whole row once it has been summed
  whole_row <- NULL
  side_sums <- function(edges, lower) {
    if (!length(edges)) return(numeric(0))
    if (!is.null(whole_row)) return((if (lower) whole_row$below else whole_row$above)[edges - bottom + 1])
    if (lower) {
      inner <- min(edges)
      level <- max(floor_log, log_density(inner) - 66)
      from <- if (small_row || log_density(bottom) >= level) bottom else crossing(bottom, inner, level, TRUE)
      cumsum(pmf(from:max(edges)))[edges - from + 1]
    } else {
      inner <- max(edges)
      level <- max(floor_log, log_density(inner) - 66)
      to <- if (small_row || log_density(top) >= level) top else crossing(inner, top, level, FALSE)
      ys <- min(edges):to
      rev(cumsum(rev(pmf(ys))))[edges - ys[1L] + 1]
    }
  }

  # log P(Y <= q) (lower) or log P(Y > q) (upper), from the distribution
  # tilted to centre on the last count of the tail
  deep_tail <- function(q, lower) {
    vapply(q, function(qq) {
      edge <- if (lower) qq else qq + 1
      if (edge == low || edge == high) return(log_density(edge))
      theta <- tilt_to(x, edge, size, m)
      tm <- tilted_model(m, theta)
      spread <- sqrt(x * tm$a * tm$qa + (size - x) * tm$b * tm$qb)
      width <- ceiling(min(45 / abs(theta), 10 * spread)) + 2
      ys <- if (lower) seq(edge, max(low, edge - width)) else seq(edge, min(high, edge + width))
      log_sum_exp(tilted_log_density(x, ys, size, m, theta))
    }, 0)
  }

  tail <- function(q, lower, log) {
    out <- rep(if (lower) 0 else 1, length(q))
    out[q >= high] <- if (lower) 1 else 0
    mid <- which(q >= low & q < high)
    if (length(mid)) {
      qq <- q[mid]
      # the smaller tail is computed, the other is its complement
      on_left <- qq < mean_y
      edge <- qq + !on_left
      deep <- (on_left & qq < bottom) | (!on_left & edge > top)
      small <- numeric(length(qq))
      for (side in c(TRUE, FALSE)) {
        sel <- which(on_left == side & !deep)
        if (length(sel)) small[sel] <- side_sums(edge[sel], side)
      }
      other <- which(on_left != lower)  # where the wanted tail is the complement
      if (log) {
        value <- base::log(small)
        deep <- deep | small < 1e-300
        for (side in c(TRUE, FALSE)) {
          sel <- which(deep & on_left == side)
          if (length(sel)) value[sel] <- deep_tail(qq[sel], side)
        }
        value[other] <- log1p(-exp(value[other]))
        out <- base::log(out)
        out[mid] <- value
        return(out)
      }
      small[other] <- 1 - small[other]
      out[mid] <- small
    }
    if (log) base::log(out) else out
  }

  quantile <- function(p, lower, log) {
    # the ends of the support, then p moved against rounding as qbinom does
    bottom_end <- if (log) p == 0 else p == 1
    top_end <- if (log) p == -Inf else p == 0
    if (lower) {
      swap <- bottom_end
      bottom_end <- top_end
      top_end <- swap
    }
    if (log) {
      p <- if (lower) ifelse(p > -.Machine$double.xmax, p * (1 + 2 * .Machine$double.eps), p)
           else p * (1 - 2 * .Machine$double.eps)
    } else {
      e <- 8 * .Machine$double.eps
      p <- if (lower) p * (1 - e) else ifelse(1 - p > 4 * e, p * (1 + e), p)
    }
    # the whole row once; every step of the search then reads its sums
    if (is.null(whole_row)) {
      probabilities <- pmf(bottom:top)
      whole_row <<- list(below = cumsum(probabilities), above = rev(cumsum(rev(probabilities))))
    }
    lo <- rep(low - 1, length(p))   # never reaches p
    hi <- rep(high, length(p))      # always does
    repeat {
      open <- which(hi - lo > 1)
      if (!length(open)) break
      mid <- floor((lo[open] + hi[open]) / 2)
      value <- tail(mid, lower, log)
      ok <- if (lower) value >= p[open] else value <= p[open]
      hi[open[ok]] <- mid[ok]
      lo[open[!ok]] <- mid[!ok]
    }
    hi[bottom_end] <- low
    hi[top_end] <- high
    hi
  }
  list(tail = tail, quantile = quantile)
}
