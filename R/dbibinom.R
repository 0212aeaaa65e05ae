#' The bivariate binomial transition distribution
#'
#' Density and random generation for the second count of a pair given the
#' first, in the bivariate binomial model with `size` paired trials, success
#' probability `prob` and association `assoc`.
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
#' \eqn{a / (1 + a)}: a series \eqn{x_t} drawn step by step from this
#' distribution is a stationary binomial autoregression of order one.
#'
#' The support is \eqn{0, 1, \ldots, n}{0, 1, ..., n} for \eqn{y}, for every
#' \eqn{x} in the same range. The parameters are valid when `size` is a
#' non-negative integer no larger than `.Machine$integer.max`, \eqn{0 \le p
#' \le 1}{0 <= p <= 1} and \eqn{a \ge \max(-p, p - 1)}{a >= max(-p, p - 1)}
#' (so that both success probabilities lie in \eqn{[0, 1]}); negative
#' associations down to that bound are allowed.
#'
#' The functions follow the conventions of [stats::dbinom()] and
#' [stats::rbinom()]:
#' * all arguments but `n` and `log` are recycled to the longest; a
#'   zero-length argument gives a zero-length result;
#' * a missing value in any argument gives `NA`, a `NaN` gives `NaN`,
#'   without warning;
#' * invalid parameters give `NaN` with the warning "NaNs produced"
#'   (`dbibinom()`) or `NA` with "NAs produced" (`rbibinom()`);
#' * a count that is not an integer (beyond a relative tolerance of 1e-7)
#'   has probability 0, with a warning; so has a count outside
#'   \eqn{0, \ldots, n}{0..n};
#' * `dbibinom()` keeps names and dimensions from the first of `x` and `y`
#'   that has the result's length;
#' * with `log = TRUE`, values too small for a double (below about 1e-300)
#'   still have a finite log, computed from log-scale terms.
#'
#' `dbibinom()` calls the compiled routine once for each distinct
#' combination of `size`, `prob` and `assoc`, so a whole series costs one
#' call; see [dbibinom_g()] for the raw routine.
#'
#' @param x First counts (the condition).
#' @param y Second counts.
#' @param n Number of draws; if `length(n) > 1`, the length is taken.
#' @param size Number of paired trials.
#' @param prob Success probability of each trial.
#' @param assoc Association between the two counts, at least
#'   `max(-prob, prob - 1)`.
#' @param log If `TRUE`, the log of the probability is returned.
#' @return `dbibinom()` gives a double vector of probabilities (or their
#'   logs); `rbibinom()` gives an integer vector of second counts drawn
#'   given the first counts `x`, using R's random number generator.
#' @seealso [dbibinom_g()] for the raw routine; [stats::dbinom()].
#' @examples
#' # the distribution of the second count given a first count of 3
#' dbibinom(3, 0:10, size = 10, prob = 0.3, assoc = 0.5)
#' sum(dbibinom(3, 0:10, size = 10, prob = 0.3, assoc = 0.5))
#'
#' # without association the second count is Bin(size, prob)
#' all.equal(dbibinom(3, 0:10, 10, 0.3, 0), dbinom(0:10, 10, 0.3))
#'
#' # a series, and its log-likelihood
#' set.seed(1)
#' x <- numeric(200)
#' x[1] <- rbinom(1, 20, 0.3)
#' for (t in 2:200) x[t] <- rbibinom(1, x[t - 1], size = 20, prob = 0.3, assoc = 0.5)
#' sum(dbibinom(x[-200], x[-1], size = 20, prob = 0.3, assoc = 0.5, log = TRUE))
#' @export
dbibinom <- function(x, y, size, prob, assoc, log = FALSE) {
  args <- list(x = x, y = y, size = size, prob = prob, assoc = assoc)
  check_numeric(args)
  log <- as.logical(log)[1L]
  if (is.na(log)) stop("invalid 'log' argument")
  lens <- lengths(args)
  if (any(lens == 0L)) return(numeric(0))
  n <- max(lens)
  v <- lapply(args, function(a) rep_len(as.double(a), n))

  result <- rep(if (log) -Inf else 0, n)
  missing <- Reduce(`|`, lapply(v, function(a) is.na(a) & !is.nan(a)))
  not_a_number <- !missing & Reduce(`|`, lapply(v, is.nan))
  invalid <- !missing & !not_a_number & !valid_params(v$size, v$prob, v$assoc)
  result[missing] <- NA_real_
  result[not_a_number | invalid] <- NaN
  todo <- !(missing | not_a_number | invalid)

  counts_ok <- todo
  for (name in c("x", "y")) {
    bad <- todo & is.finite(v[[name]]) & non_integer(v[[name]])
    for (value in v[[name]][bad]) warning(sprintf("non-integer %s = %f", name, value), call. = FALSE)
    counts_ok <- counts_ok & !bad & is.finite(v[[name]]) & v[[name]] >= 0 & v[[name]] <= v$size
  }

  if (any(counts_ok)) {
    idx <- which(counts_ok)
    x1 <- as.integer(round(v$x[idx]))
    y1 <- as.integer(round(v$y[idx]))
    size1 <- as.integer(round(v$size[idx]))
    prob1 <- v$prob[idx]
    assoc1 <- v$assoc[idx]
    # one routine call per distinct parameter set (keyed exactly, in hex);
    # scalar parameters, the common case, need no key
    groups <- if (all(lengths(args[c("size", "prob", "assoc")]) == 1L)) {
      list(seq_along(idx))
    } else {
      key <- sprintf("%d %a %a", size1, prob1, assoc1)
      split(seq_along(key), factor(key, levels = unique(key)))
    }
    for (sel in groups) {
      p <- dbibinom_g(size1[sel[1L]], x1[sel], y1[sel], prob1[sel[1L]], assoc1[sel[1L]])
      if (log) {
        p <- base::log(p)
        # below the doubles' normal range the log comes from log-scale terms
        for (k in which(p < -700))
          p[k] <- log_density(x1[sel[k]], y1[sel[k]], size1[sel[k]], prob1[sel[k]], assoc1[sel[k]])
      }
      result[idx[sel]] <- p
    }
  }
  if (any(invalid)) warning("NaNs produced", call. = FALSE)
  copy_shape(result, list(x, y), n)
}

#' @rdname dbibinom
#' @export
rbibinom <- function(n, x, size, prob, assoc) {
  if (length(n) > 1L) n <- length(n)
  n <- as.integer(n)
  if (length(n) != 1L || is.na(n) || n < 0L) stop("invalid arguments")
  args <- list(x = x, size = size, prob = prob, assoc = assoc)
  check_numeric(args)
  if (n == 0L) return(integer(0))
  if (any(lengths(args) == 0L)) {
    warning("NAs produced", call. = FALSE)
    return(rep(NA_integer_, n))
  }
  v <- lapply(args, function(a) rep_len(as.double(a), n))
  ok <- valid_params(v$size, v$prob, v$assoc)
  ok[ok] <- is.finite(v$x[ok]) & !non_integer(v$x[ok]) & v$x[ok] >= 0 & v$x[ok] <= v$size[ok]
  result <- rep(NA_integer_, n)
  if (any(ok)) {
    first <- round(v$x[ok])
    size <- round(v$size[ok])
    prob <- v$prob[ok]
    assoc <- v$assoc[ok]
    again <- stats::rbinom(sum(ok), first, (prob + assoc) / (1 + assoc))
    new <- stats::rbinom(sum(ok), size - first, prob / (1 + assoc))
    result[ok] <- as.integer(again + new)
  }
  if (!all(ok)) warning("NAs produced", call. = FALSE)
  result
}

# log P(Y = y | X = x) as the log of a sum of products of binomial
# probabilities, each term on the log scale: finite however small the value.
log_density <- function(x, y, size, prob, assoc) {
  j <- max(0, x + y - size):min(x, y)
  terms <- stats::dbinom(j, x, (prob + assoc) / (1 + assoc), log = TRUE) +
    stats::dbinom(y - j, size - x, prob / (1 + assoc), log = TRUE)
  top <- max(terms)
  if (!is.finite(top)) return(top)
  top + base::log(sum(exp(terms - top)))
}

check_numeric <- function(args) {
  for (a in args)
    if (!is.null(a) && !is.numeric(a) && !is.logical(a))
      stop("Non-numeric argument to mathematical function", call. = FALSE)
}

# R's test for a value that is not an integer (as in stats::dbinom).
non_integer <- function(v) abs(v - round(v)) > 1e-7 * pmax(1, abs(v))

valid_params <- function(size, prob, assoc) {
  ok <- is.finite(size) & size >= 0 & size <= .Machine$integer.max &
    is.finite(prob) & prob >= 0 & prob <= 1 & is.finite(assoc)
  ok[ok] <- !non_integer(size[ok]) & assoc[ok] >= pmax(-prob[ok], prob[ok] - 1)
  ok
}

# Names and dim of the first of `sources` with the result's length.
copy_shape <- function(result, sources, n) {
  for (s in sources) {
    if (length(s) == n) {
      if (!is.null(dim(s))) {
        dim(result) <- dim(s)
        dimnames(result) <- dimnames(s)
      } else {
        names(result) <- names(s)
      }
      break
    }
  }
  result
}
