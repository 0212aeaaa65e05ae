# The one discrete quantile search: the smallest count y in low..high with
# P(Y <= y) >= p (lower tail) or P(Y > y) <= p (upper tail), p on the log
# scale with `log`. p is first moved against rounding as qbinom() moves it.
#
# `tail(ys)` gives the tails of counts ys on p's scale. Without `start`
# every p is bisected over the support at once (for tails that are cheap
# lookups); with `start`, a guess for each p, the search steps outward from
# it in doubling steps to a bracket and bisects that (for tails that cost a
# pass each).
discrete_quantile <- function(p, lower, log, low, high, tail, start = NULL) {
  # the ends of the support
  at_low <- if (log) p == -Inf else p == 0
  at_high <- if (log) p == 0 else p == 1
  if (!lower) {
    swap <- at_low
    at_low <- at_high
    at_high <- swap
  }
  p <- fuzz_probability(p, lower, log)
  reached <- function(y, target) {
    value <- tail(y)
    if (lower) value >= target else value <= target
  }
  result <- if (is.null(start)) bisect_quantile(p, low, high, reached)
            else vapply(seq_along(p), function(i) bracket_quantile(p[i], start[i], low, high, reached), 0)
  result[at_low] <- low
  result[at_high] <- high
  result
}

fuzz_probability <- function(p, lower, log) {
  if (log) {
    e <- quantile_fuzz_log * .Machine$double.eps
    if (lower) ifelse(p > -.Machine$double.xmax, p * (1 + e), p) else p * (1 - e)
  } else {
    e <- quantile_fuzz * .Machine$double.eps
    if (lower) p * (1 - e) else ifelse(1 - p > 4 * e, p * (1 + e), p)
  }
}

bisect_quantile <- function(p, low, high, reached) {
  lo <- rep(low - 1, length(p))   # never reaches p
  hi <- rep(high, length(p))      # always does
  repeat {
    open <- which(hi - lo > 1)
    if (!length(open)) break
    mid <- floor((lo[open] + hi[open]) / 2)
    ok <- reached(mid, p[open])
    hi[open[ok]] <- mid[ok]
    lo[open[!ok]] <- mid[!ok]
  }
  hi
}

bracket_quantile <- function(p, start, low, high, reached) {
  start <- min(max(start, low), high)
  step <- 1
  if (reached(start, p)) {
    hi <- start
    repeat {
      lo <- max(low - 1, hi - step)
      if (lo < low || !reached(lo, p)) break
      hi <- lo
      step <- step * 2
    }
  } else {
    lo <- start
    repeat {
      hi <- min(high, lo + step)
      if (reached(hi, p)) break
      if (hi == high) return(high)
      lo <- hi
      step <- step * 2
    }
  }
  # lo is not reached, hi is
  while (hi - lo > 1) {
    mid <- floor((lo + hi) / 2)
    if (reached(mid, p)) hi <- mid else lo <- mid
  }
  hi
}
