# Proper scores of predictive laws on {0, ..., size}: every score is a
# finite sum over the support, so each is computed exactly, never truncated.

score_names <- c("logs", "qs", "sphs", "rps", "dss", "ses")

#' Proper scores of count forecasts
#'
#' Scores the observed counts under their predictive distributions on
#' \eqn{\{0, \dots, n\}}{{0, ..., n}}. Every score is oriented so that
#' smaller is better, and every sum runs over the whole finite support, so
#' the scores are exact (no truncation, unlike scores of Poisson or negative
#' binomial forecasts). With \eqn{p_k}{p[k]} the predictive probability of
#' count \eqn{k}, \eqn{F(k) = \sum_{j \le k} p_j}{F(k) = sum(p[j], j <= k)},
#' \eqn{\|p\|^2 = \sum_k p_k^2}{||p||^2 = sum(p[k]^2)}, mean \eqn{\mu}{mu} and
#' variance \eqn{\sigma^2}{sigma^2}, the scores of an observed count \eqn{y}
#' are (Czado, Gneiting and Held 2009):
#'
#' * `logs`, logarithmic: \eqn{-\log p_y}{-log p[y]};
#' * `qs`, quadratic (Brier): \eqn{-2 p_y + \|p\|^2}{-2 p[y] + ||p||^2};
#' * `sphs`, spherical: \eqn{-p_y / \|p\|}{-p[y] / ||p||};
#' * `rps`, ranked probability: \eqn{\sum_{k=0}^{n} (F(k) - 1\{y \le
#'   k\})^2}{sum((F(k) - 1(y <= k))^2, k = 0..n)} (the CRPS of a count law);
#' * `dss`, Dawid--Sebastiani: \eqn{((y - \mu) / \sigma)^2 + 2 \log
#'   \sigma}{((y - mu) / sigma)^2 + 2 log(sigma)} (`NA` for a law with no
#'   variance, where it is undefined);
#' * `ses`, squared error: \eqn{(y - \mu)^2}{(y - mu)^2}.
#'
#' All but `ses` are proper for the whole law; `ses` and `dss` judge only
#' its mean (and variance). A fit's forecasts are the one-step predictive
#' laws of its transitions, given the previous observed count (as
#' [fitted.bibinom_fit()] and [pit()] use them); with `h > 1`, the `h`-step
#' laws of each count \eqn{x_t}{x[t]} from \eqn{x_{t-h}}{x[t-h]} (where
#' that is observed) at the estimate, as [predict()][predict.bibinom_fit()]
#' gives them (one forecast per count, so this costs one `predict()` each).
#' These are in-sample: [rolling_forecasts()] scores out-of-sample
#' forecasts at several horizons.
#'
#' @param object A fit from [bibinom_fit()], or for the default method the
#'   observed counts (`NA` gives a row of `NA` scores).
#' @param prob For the default method: a matrix of predictive
#'   probabilities, one row per count, columns for the counts `0..size`
#'   (a vector for one count); each row must sum to 1.
#' @param cdf Instead of `prob`: the predictive distribution functions at
#'   `0..size`, one row per count (non-decreasing, ending at 1).
#' @param which The scores to give, some of `"logs"`, `"qs"`, `"sphs"`,
#'   `"rps"`, `"dss"`, `"ses"`.
#' @param individual `FALSE` for the mean of each score, `TRUE` for the
#'   score of every count.
#' @param h For a fit: the horizon of its forecasts.
#' @param ... Not used.
#' @return With `individual = FALSE`, a named vector of mean scores (over
#'   the counts with a forecast; `NA` if any score is `NA`). With
#'   `individual = TRUE`: for the default method a matrix with one row per
#'   count and one column per score; for a fit, such a matrix aligned with
#'   the data as [residuals()][fitted.bibinom_fit()] is (a row of `NA`
#'   where no transition ends, a multi-column `ts` for a `ts` series, the
#'   series' names as row names), a list of them for a panel; with `h > 1`
#'   a row per time point, `NA` where there is no count `h` steps before.
#' @references
#' Czado, C., Gneiting, T. and Held, L. (2009). Predictive model assessment
#' for count data. *Biometrics* 65(4), 1254--1261.
#'
#' Gneiting, T. and Raftery, A. E. (2007). Strictly proper scoring rules,
#' prediction, and estimation. *Journal of the American Statistical
#' Association* 102(477), 359--378.
#' @seealso [rolling_forecasts()], [calibration_test()]
#' @examples
#' set.seed(9)
#' x <- rbibinom_series(200, 10, 0.3, 0.5)
#' scores(bibinom_fit(x, 10))
#' scores(bibinom_fit(x, 10, model = "inarch"))
#' head(scores(bibinom_fit(x, 10), individual = TRUE))
#'
#' # any forecast: here binomial laws that ignore the previous count
#' prob <- t(sapply(x[-1], function(y) dbinom(0:10, 10, 0.3)))
#' scores(x[-1], prob)
#' @export
scores <- function(object, ...) UseMethod("scores")

#' @rdname scores
#' @export
scores.default <- function(object, prob = NULL, cdf = NULL, which = score_names, individual = FALSE, ...) {
  # attached after surveillance, this generic hides surveillance's: its
  # objects (hhh4 fits, one-step-ahead predictions) still reach their methods
  foreign <- foreign_method("scores", object)
  if (!is.null(foreign)) return(foreign(object, ...))
  which <- check_score_names(which)
  individual <- check_flag(individual, "individual")
  y <- object
  if (!is.numeric(y) && !(is.logical(y) && all(is.na(y)))) stop("the observed counts must be numeric", call. = FALSE)
  prob <- predictive_matrix(prob, cdf, length(y))
  table <- law_scores(as.vector(y), prob)[, which, drop = FALSE]
  if (!individual) return(colMeans(table))
  rownames(table) <- names(y)
  table
}

# The method of another package's generic of the same name (surveillance's
# scores() and pit()) for `object`'s class, or NULL: not its default.
foreign_method <- function(name, object) {
  for (package in "surveillance") {
    if (!isNamespaceLoaded(package)) next
    for (cls in class(object)) {
      method <- utils::getS3method(name, cls, optional = TRUE, envir = asNamespace(package))
      if (!is.null(method) && !identical(topenv(environment(method)), topenv())) return(method)
    }
  }
  NULL
}

#' @rdname scores
#' @export
scores.bibinom_fit <- function(object, which = score_names, individual = FALSE, h = 1L, ...) {
  local_settings(object)
  which <- check_score_names(which)
  individual <- check_flag(individual, "individual")
  h <- check_count(h, "h", 1L)
  if (h > 1L) {
    tables <- lapply(horizon_scores(object, h), function(t) t[, which, drop = FALSE])
    if (!individual) return(colMeans(do.call(rbind, tables), na.rm = TRUE))
    return(per_time_tables(object, tables))
  }
  laws <- transition_laws(object)
  table <- transition_scores(object, laws)[, which, drop = FALSE]
  if (!individual) return(colMeans(table[laws$included, , drop = FALSE]))
  per_observation_table(object, table)
}

# The scores of every count x_t of each series whose count h steps before
# is observed, under the h-step law from it (as predict() gives it from a
# series that ends at t - h): one matrix per series, a row per time.
horizon_scores <- function(object, h) {
  progress <- progress_reporter("scores")
  lapply(seq_along(object$series), function(k) {
    s <- as.vector(object$series[[k]])
    n <- length(s)
    table <- matrix(NA_real_, n, length(score_names), dimnames = list(NULL, score_names))
    xreg <- object$xreg[[k]]
    times <- which(!is.na(s) & seq_len(n) > h)
    for (t in times[!is.na(s[times - h])]) {
      progress(sprintf("series %d, count %d of %d", k, t, n))
      moved <- object
      moved$series[[k]] <- s[seq_len(t - h)]
      if (!is.null(xreg)) moved$xreg[[k]] <- xreg[seq_len(t - h), , drop = FALSE]
      newxreg <- if (!is.null(xreg)) xreg[t - h + seq_len(h), , drop = FALSE]
      law <- stats::predict(moved, h, newxreg = newxreg, series = k)$distribution[h, ]
      table[t, ] <- block_scores(round(s[t]), matrix(law, 1L))
    }
    table
  })
}

# Per-series tables with a row per time, with the series' ts attributes or
# names; a list for a panel.
per_time_tables <- function(object, tables) {
  out <- lapply(seq_along(tables), function(k) {
    s <- object$series[[k]]
    table <- tables[[k]]
    if (stats::is.ts(s)) return(stats::ts(table, start = stats::start(s), frequency = stats::frequency(s)))
    rownames(table) <- names(s)
    table
  })
  if (length(out) == 1L) out[[1L]] else stats::setNames(out, names(object$series))
}

check_score_names <- function(which) {
  if (!is.character(which) || !length(which) || anyNA(which) || !all(which %in% score_names))
    stop("'which' must name scores among ", paste0('"', score_names, '"', collapse = ", "), call. = FALSE)
  unique(which)
}

# The predictive probabilities as a checked matrix, from `prob` or `cdf`.
predictive_matrix <- function(prob, cdf, n) {
  if (is.null(prob) == is.null(cdf)) stop("give one of 'prob' and 'cdf'", call. = FALSE)
  given <- if (is.null(prob)) cdf else prob
  what <- if (is.null(prob)) "cdf" else "prob"
  if (is.data.frame(given)) given <- as.matrix(given)
  if (is.null(dim(given)) && n == 1L) given <- matrix(given, 1L)
  if (!is.matrix(given) || !is.numeric(given) || !ncol(given))
    stop(sprintf("'%s' must be a numeric matrix with one row per count", what), call. = FALSE)
  if (nrow(given) != n)
    stop(sprintf("'%s' must have one row per count (%d), not %d", what, n, nrow(given)), call. = FALSE)
  if (!all(is.finite(given))) stop(sprintf("'%s' must have finite values", what), call. = FALSE)
  # what rounding may leave in a law that was computed as one
  tolerance <- 1e-8
  if (!is.null(cdf)) {
    if (any(given < -tolerance | given > 1 + tolerance) || any(abs(given[, ncol(given)] - 1) > tolerance) ||
        (ncol(given) > 1L && any(given[, -1L] - given[, -ncol(given)] < -tolerance)))
      stop("each row of 'cdf' must be non-decreasing in [0, 1] and end at 1", call. = FALSE)
    given <- pmax(cbind(given[, 1L], given[, -1L, drop = FALSE] - given[, -ncol(given), drop = FALSE]), 0)
  } else if (any(given < 0) || any(abs(rowSums(given) - 1) > tolerance)) {
    stop("each row of 'prob' must be probabilities that sum to 1", call. = FALSE)
  }
  dimnames(given) <- NULL
  given
}

# Every score of counts `y` under the laws in the rows of `prob` (columns
# 0..size), in blocks of rows so that no temporary exceeds a few MB.
law_scores <- function(y, prob) {
  size <- ncol(prob) - 1L
  bad <- !is.na(y) & (non_integer_or_inf(y) | y < 0 | y > size)
  if (any(bad)) stop(sprintf("the observed counts must be whole numbers from 0 to %d", size), call. = FALSE)
  table <- matrix(NA_real_, length(y), length(score_names), dimnames = list(NULL, score_names))
  rows <- which(!is.na(y))
  for (block in row_blocks(rows, ncol(prob)))
    table[block, ] <- block_scores(round(y[block]), prob[block, , drop = FALSE])
  table
}

# The six scores of y under the laws p[law, ] (rows of p over 0..size),
# from the formulas in ?scores: what depends on the law alone is computed
# once per row of p.
block_scores <- function(y, p, law = seq_along(y)) {
  counts <- seq_len(ncol(p)) - 1L
  observed <- p[cbind(law, y + 1L)]
  norm2 <- rowSums(p^2)[law]
  moments <- block_moments(p, counts)
  mean <- moments$mean[law]
  below <- matrix(counts, length(y), ncol(p), byrow = TRUE) >= y
  cbind(logs = -log(observed), qs = norm2 - 2 * observed, sphs = -observed / sqrt(norm2),
        rps = rowSums((row_cumsum(p)[law, , drop = FALSE] - below)^2),
        dss = dss_of(y, mean, moments$variance[law]),
        ses = (y - mean)^2)
}

# An outcome of no variance has no Dawid-Sebastiani score.
dss_of <- function(y, mean, variance) {
  ifelse(variance > 0, (y - mean)^2 / variance + log(variance), NA_real_)
}

block_moments <- function(p, counts) {
  mean <- drop(p %*% counts)
  centred <- matrix(counts, nrow(p), ncol(p), byrow = TRUE) - mean
  list(mean = mean, variance = rowSums(p * centred^2), centred = centred)
}

row_cumsum <- function(p) {
  if (ncol(p) == 1L) return(p)
  t(apply(p, 1L, cumsum))
}

# The sums of each row of f from each column to the last.
row_upper_sums <- function(f) {
  if (ncol(f) == 1L) return(f)
  t(apply(f, 1L, function(v) rev(cumsum(rev(v)))))
}

# Each score of every possible outcome 0..size under each row of p (one
# matrix per score, rows the laws, columns the outcomes): what calibration
# tests take expectations of.
outcome_scores <- function(p, which) {
  counts <- seq_len(ncol(p)) - 1L
  m <- ncol(p)
  norm2 <- rowSums(p^2)
  switch(which,
    logs = -log(p),
    qs = norm2 - 2 * p,
    sphs = -p / sqrt(norm2),
    rps = {
      # sum_j (F_j - 1{j >= y})^2 = sum_j F_j^2 - 2 sum_{j >= y} F_j + (m - y)
      cdf <- row_cumsum(p)
      upper <- row_upper_sums(cdf)
      rowSums(cdf^2) - 2 * upper + matrix(m - counts, nrow(p), m, byrow = TRUE)
    },
    dss = {
      moments <- block_moments(p, counts)
      v <- moments$variance
      table <- moments$centred^2 / v + log(v)
      table[!(v > 0), ] <- NA_real_
      table
    },
    ses = block_moments(p, counts)$centred^2)
}

# The expectation and variance of a score under the law it scores, for
# each row of p: outcomes of probability 0 add nothing.
score_moments <- function(p, which) {
  table <- outcome_scores(p, which)
  weighted <- function(v) rowSums(ifelse(p > 0, p * v, 0))
  expectation <- weighted(table)
  list(expectation = expectation, variance = pmax(weighted(table^2) - expectation^2, 0))
}

# ---------------------------------------------------------------------------
# The one-step predictive laws of a fit

# Every score of every transition of a fit.
transition_scores <- function(object, laws = transition_laws(object)) {
  over_distinct_laws(object, block_scores, length(score_names), score_names, laws)
}

# A table of values per transition laid out per observation, as
# per_observation() lays out one value.
per_observation_table <- function(object, table) {
  columns <- lapply(colnames(table), function(name) per_observation(object, table[, name]))
  names(columns) <- colnames(table)
  one <- function(parts) {
    first <- parts[[1L]]
    out <- do.call(cbind, lapply(parts, as.vector))
    colnames(out) <- names(parts)
    if (stats::is.ts(first)) return(stats::ts(out, start = stats::start(first), frequency = stats::frequency(first)))
    rownames(out) <- names(first)
    out
  }
  if (!is.list(columns[[1L]])) return(one(columns))
  series <- lapply(seq_along(columns[[1L]]), function(k) one(lapply(columns, `[[`, k)))
  stats::setNames(series, names(columns[[1L]]))
}
