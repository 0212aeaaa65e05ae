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
#' Large sizes: a whole row (a long run of second counts for one first
#' count, filling at least half of the stretch it spans) is read from one
#' pass over the row. Its probabilities are positive only on an interval of
#' counts (about 77 standard deviations wide), found by bisection; the rest
#' are exact zeros. Up to 1e5 trials the interval holds the routine's own
#' values; above, they come from the three-term recurrence of the law,
#' restarted from two routine values every 32 counts, within about 5e-14 of
#' the routine's up to 10^7 trials (beyond, its blocks grow as the forecasts'
#' do, where the anchors would cost more than the row: 3e-12 at 2^30 - 2).
#' On the log scale the far tails come from the same recurrence
#' carried on logs, restarted from the tilted law every 1024 counts next to
#' the mode and in blocks doubling outward to 32768 (the logs grow faster
#' than the recurrence drifts), as accurate as the single values (about
#' 1e-12 relative at 10^7 trials). A row of 10^6 + 1 values took 0.06 s here
#' (0.2 s on the log scale, every value finite) and one of 10^7 + 1 values
#' 0.3 s, with about 25 MB of temporaries beyond the 80 MB result. Above 2e5
#' trials, `pbibinom()` sums \eqn{P(J = j) P(K \le q - j)}{P(J = j) P(K <=
#' q - j)} over the terms of \eqn{J} that matter, with the tail of \eqn{K}
#' summed outward from its mode (the binomial probabilities of
#' [stats::dbinom()], straightened against the routine's), at a cost of
#' about the width of the law (2 ms a value at 10^6 trials, 0.06 s at 2^30 -
#' 2), within about 1e-14 of 256-bit sums; `qbibinom()` there starts from a
#' Cornish-Fisher approximation and needs a few such tails (5 ms at 10^6,
#' 0.1 s at 2^30 - 2).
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
  # a long run of counts for one first count reads one pass over its row
  result <- if (all(lens[3:5] == 1L) && lens[2L] == n) pmf_row(one_first_count(x), y, size, prob, assoc, log)
  if (!is.null(result)) return(shape_like(result, list(y, x, size, prob, assoc), n))
  result <- if (all(lens[3:5] == 1L)) {
    pmf_one_set(as_count(x, n), as_count(y, n), as.double(size), as.double(prob),
                    as.double(assoc), log)
  } else {
    pmf_many_sets(lapply(args, as_double, n = n), log)
  }
  shape_like(result, list(y, x, size, prob, assoc), n)
}

# The first count of a call whose first counts are all one value, or NULL.
one_first_count <- function(x) {
  if (length(x) == 1L) return(x)
  if (!is.numeric(x) || anyNA(x)) return(NULL)
  ends <- range(x)
  if (ends[1L] == ends[2L]) x[1L]
}

#' @rdname bibinom
#' @export
pbibinom <- function(q, x, size, prob, assoc, dispersion = 0, lower.tail = TRUE, log.p = FALSE) {
  if (!is_zero(dispersion)) return(pbibinom_dispersed(q, x, size, prob, assoc, dispersion, lower.tail, log.p))
  lower.tail <- check_flag(lower.tail, "lower.tail")
  log.p <- check_flag(log.p, "log.p")
  by_rows(list(q, x, size, prob, assoc), sys.call(), function(row, q) {
    q <- floor(q + 1e-7)
    row_tail(row, q, lower.tail, log.p)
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
    out[ok] <- row_quantile(row, p[ok], lower.tail, log.p)
    out
  }, nan_when = function(p) if (log.p) p > 0 else p < 0 | p > 1)
}

