# Tails, quantiles and whole rows of the transition law at large sizes, at a cost that
# follows the width of the law (about sqrt(size)) rather than the size:
#   P(J + K <= q) = sum_j P(J = j) P(K <= q - j),
# J ~ Bin(x, alpha), K ~ Bin(size - x, beta). The terms are log-concave in j
# (a binomial probability times a binomial distribution function), so they
# rise to one largest term and fall away on both sides of it.

# log P(Y <= q) (lower) or log P(Y > q) for one q. The terms are summed
# over a window of j around the largest, from about the conditional mean of
# J at Y = q in the law tilted onto q, widened until both ends are e^-45
# below the largest term. The distribution function of K is not pbinom()'s
# (within only ~2e-12 at millions of trials, and -Inf far in its tails) but
# its probabilities summed outward from the mode (binomial_log_tails).
convolution_log_tail <- function(row, q, lower) {
  x <- row$x
  m <- row$m
  rest <- row$size - x
  if (lower) {
    from <- 0
    to <- min(x, q)
  } else {
    from <- max(0, q - rest + 1)
    to <- x
  }
  if (to < from) return(-Inf)
  parts <- row_parts(row)
  theta <- tilt_to(x, min(max(q, 0.5), row$size - 0.5), row$size, m)
  a_t <- stats::plogis(m$la + theta)
  centre <- min(max(round(x * a_t), from), to)
  half <- c(1, 1) * (ceiling(10 * sqrt(x * a_t * (1 - a_t))) + 16)
  repeat {
    j1 <- max(from, centre - half[1L])
    j2 <- min(to, centre + half[2L])
    terms <- parts$j(j1:j2) + rev(binomial_log_tails(q - j2, q - j1, parts$k, lower))
    top <- max(terms)
    if (top == -Inf) {
      if (j1 == from && j2 == to) return(-Inf)
      half <- 2 * half
      next
    }
    # log-concave terms: past an end this far below the largest they only fall
    open <- c(j1 > from && terms[1L] >= top - 45, j2 < to && terms[length(terms)] >= top - 45)
    if (!any(open)) break
    half[open] <- 2 * half[open]
  }
  log_sum_exp(terms)
}

# The two binomials of a row, J ~ Bin(x, a) and K ~ Bin(size - x, b), as
# log probability functions (kept in the row). The log probabilities are
# dbinom()'s, taken in the smaller of each binomial's two probabilities,
# with their tilt straightened out: the routine takes the thinning
# probabilities from prob and assoc as they are, while dbinom() sees them
# rounded (and rounds n p and 1 - p again), which tilts its logs by ~1e-16
# a count from the mean (4e-13 ten standard deviations out at 1e6 trials).
# To first order the tilt is linear in the count, and the routine's values
# five standard deviations either side of the mean measure it.
row_parts <- function(row) {
  if (is.null(row$parts)) {
    x <- row$x
    m <- row$m
    rest <- row$size - x
    routine <- function(size, first) function(k) call_routine(size, rep.int(as.integer(first), length(k)), as.integer(k), m$prob, m$assoc)
    row$parts <- list(j = straightened_log_pmf(x, m$a, m$qa, routine(x, x)),
                      k = binomial_part(rest, m$b, m$qb, straightened_log_pmf(rest, m$b, m$qb, routine(rest, 0))))
  }
  row$parts
}

binomial_part <- function(n, p, q, log_pmf) {
  list(n = n, mode = floor((n + 1) * p), spread = ceiling(sqrt(n * p * q)) + 16, log_pmf = log_pmf)
}

straightened_log_pmf <- function(n, p, q, routine) {
  base <- if (p <= q) function(k) stats::dbinom(k, n, p, log = TRUE) else function(k) stats::dbinom(n - k, n, q, log = TRUE)
  mean <- n * p
  # (dbinom() has other formulas, with other errors, at 0 and n)
  at <- pmin(pmax(round(mean + c(-5, 5) * sqrt(n * p * q)), 1), n - 1)
  if (at[2L] - at[1L] < 2) return(base)
  gap <- base::log(routine(at)) - base(at)
  if (!all(is.finite(gap))) return(base)
  slope <- (gap[2L] - gap[1L]) / (at[2L] - at[1L])
  function(k) base(k) + slope * (k - mean)
}

# log P(K <= k) (lower) or log P(K > k) for the counts k = k1..k2 of a
# binomial part. Below the mode the lower tail is summed from k outward,
# until what is left is below e^-40 of it; from the mode up the upper tail
# is, and the other tail is the complement of the one summed.
binomial_log_tails <- function(k1, k2, part, lower) {
  n <- part$n
  pmf <- part$log_pmf
  k <- k1:k2
  out <- rep(if (lower) 0 else -Inf, length(k))
  out[k < 0] <- if (lower) -Inf else 0
  # lower tails of the counts below the mode
  ka <- max(k1, 0)
  kb <- min(k2, part$mode - 1, n - 1)
  if (ka <= kb) {
    level <- pmf(ka) - 40
    step <- part$spread
    # the probabilities rise up to the mode: below e they add up to at most
    # e P(K = e)
    repeat {
      e <- max(0, ka - step)
      if (e == 0 || pmf(e) + base::log(e) < level) break
      step <- 2 * step
    }
    tails <- log_cumsum_exp(pmf(e:kb))[(ka - e + 1):(kb - e + 1)]
    out[k >= ka & k <= kb] <- if (lower) tails else log1m_exp_each(tails)
  }
  # upper tails of the counts from the mode up
  ka <- max(k1, part$mode, 0)
  kb <- min(k2, n - 1)
  if (ka <= kb) {
    level <- pmf(kb + 1) - 40
    step <- part$spread
    repeat {
      e <- min(n, kb + 1 + step)
      if (e == n || pmf(e) + base::log(n - e) < level) break
      step <- 2 * step
    }
    tails <- rev(log_cumsum_exp(rev(pmf((ka + 1):e))))[seq_len(kb - ka + 1)]
    out[k >= ka & k <= kb] <- if (lower) log1m_exp_each(tails) else tails
  }
  out
}

# log(cumsum(exp(l))) without overflow or underflow, in stretches whose
# values lie within e^600 of each other, each scaled to its largest value
# or the sum so far: what falls below the doubles' range there is below
# e^-145 of a term or of the sum.
log_cumsum_exp <- function(l) {
  n <- length(l)
  out <- numeric(n)
  sum_so_far <- -Inf
  start <- 1L
  while (start <= n) {
    ahead <- l[start:min(n, start + 2047L)]
    # (logs of 0 left out of the smallest)
    smallest <- ahead
    smallest[ahead == -Inf] <- Inf
    spread <- cummax(ahead) - cummin(smallest)
    end <- start - 1L + max(1L, sum(spread <= 600))
    stretch <- l[start:end]
    top <- max(sum_so_far, stretch)
    if (top == -Inf) {
      out[start:end] <- -Inf
    } else {
      out[start:end] <- base::log(exp(sum_so_far - top) + cumsum(exp(stretch - top))) + top
      sum_so_far <- out[end]
    }
    start <- end + 1L
  }
  out
}

log1m_exp_each <- function(v) ifelse(v > -0.6931471805599453, base::log(-expm1(v)), log1p(-exp(v)))

# log P(Y <= q) or log P(Y > q) for each q: the smaller tail is summed,
# the other is its complement.
large_row_log_tail <- function(row, q, lower) {
  mean_y <- row$x * row$m$a + (row$size - row$x) * row$m$b
  vapply(q, function(qq) {
    if (qq < row$low) return(if (lower) -Inf else 0)
    if (qq >= row$high) return(if (lower) 0 else -Inf)
    small_lower <- qq < mean_y
    v <- convolution_log_tail(row, qq, small_lower)
    if (small_lower == lower) v else log1m_exp(v)
  }, 0)
}

large_row_tail <- function(row, q, lower, log) {
  value <- rep(NA_real_, length(q))
  if (length(q) >= limit("shared_tail_values")) value <- shared_row_log_tail(row, q, lower, log)
  # tails the row does not hold to full accuracy, one convolution each
  single <- which(is.na(value))
  progress <- progress_reporter("pbibinom")
  for (i in seq_along(single)) {
    progress(sprintf("%d of %d tails", i - 1L, length(single)))
    value[single[i]] <- large_row_log_tail(row, q[single[i]], lower)
  }
  if (log) value else exp(value)
}

# Many tails of one row from its window, summed once from each end (the
# smaller tail summed, the other its complement). Outside the window the
# probabilities are zeros of the doubles, so the tails there are 0 and 1;
# on the log scale those, and tails below the normal range, are NA, for
# the convolution to give.
shared_row_log_tail <- function(row, q, lower, log) {
  m <- row$m
  window <- recurrence_window(row$x, row$size, m$prob, m$assoc, m, recurrence_stride(row$x, row$size, m))
  values <- window$values
  below <- cumsum(values)
  above <- rev(cumsum(rev(values)))
  mean_y <- row$x * m$a + (row$size - row$x) * m$b
  at <- q - window$start + 1
  out <- rep(NA_real_, length(q))
  if (!log) {
    out[at < 1] <- if (lower) -Inf else 0
    out[at >= length(values)] <- if (lower) 0 else -Inf
  }
  inside <- which(at >= 1 & at < length(values))
  on_left <- q[inside] < mean_y
  small <- ifelse(on_left, below[at[inside]], above[at[inside] + 1])
  usable <- !log | small >= limit("far_probability")
  value <- ifelse(on_left != lower, log1p(-small), base::log(small))
  out[inside[usable]] <- value[usable]
  out
}

# Each quantile from a Cornish-Fisher start, bracketed outward: every tail
# costs about the width of the law.
large_row_quantile <- function(row, p, lower, log) {
  m <- row$m
  x <- row$x
  var_j <- x * m$a * m$qa
  var_k <- (row$size - x) * m$b * m$qb
  sd_y <- sqrt(var_j + var_k)
  skew <- (var_j * (m$qa - m$a) + var_k * (m$qb - m$b)) / sd_y^3
  mean_y <- x * m$a + (row$size - x) * m$b
  z <- stats::qnorm(p, lower.tail = lower, log.p = log)
  start <- round(mean_y + sd_y * (z + (z^2 - 1) * skew / 6))
  start[!is.finite(start)] <- round(mean_y)
  exact_tail <- function(ys) large_row_tail(row, ys, lower, log)
  if (length(p) < limit("shared_tail_values")) return(discrete_quantile(p, lower, log, row$low, row$high, exact_tail, start))
  shared_row_quantile(row, p, lower, log, exact_tail, start)
}

# Many quantiles of one row from one pass over its window: the tails held
# to full accuracy there (all but the deep ones on the log scale) are
# searched as a table. Quantiles beyond them, and those whose p lies within
# 1e-11 of a tail at the count found or the one below (where the tails of
# the two ways could order it differently), are found from the
# convolution's tails as one quantile would be.
shared_row_quantile <- function(row, p, lower, log, exact_tail, start) {
  m <- row$m
  window <- recurrence_window(row$x, row$size, m$prob, m$assoc, m, recurrence_stride(row$x, row$size, m))
  ys <- window$start:(window$start + length(window$values) - 2)
  held <- shared_row_log_tail(row, ys, lower, log)
  if (!log) held <- exp(held)
  kept <- which(!is.na(held))
  found <- rep(NA_real_, length(p))
  if (length(kept) >= 2L) {
    ys <- ys[kept[1L]:kept[length(kept)]]
    held <- held[kept[1L]:kept[length(kept)]]
    tail <- function(q) held[q - ys[1L] + 1]
    target <- fuzz_probability(p, lower, log)
    first <- held[1L]
    last <- held[length(held)]
    # strictly past the first held tail and reached by the last
    inside <- which(if (lower) target > first & target <= last else target < first & target >= last)
    if (length(inside)) {
      got <- discrete_quantile(p[inside], lower, log, ys[1L], ys[length(ys)], tail)
      close <- function(v) abs(v - target[inside]) <= 1e-11 * (if (log) pmax(1, abs(target[inside])) else target[inside])
      tie <- close(tail(got)) | (got > ys[1L] & close(tail(pmax(got - 1, ys[1L]))))
      found[inside[!tie]] <- got[!tie]
    }
  }
  again <- which(is.na(found))
  if (length(again)) found[again] <- discrete_quantile(p[again], lower, log, row$low, row$high, exact_tail, start[again])
  found
}

# log(1 - e^v) for v <= 0, accurate at both ends.
log1m_exp <- function(v) if (v > -0.6931471805599453) base::log(-expm1(v)) else log1p(-exp(v))

# A whole row P(Y = y | x), y = 0..size, for forecasts at large sizes, from
# exact anchors and the three-term recurrence of the law's coefficients.
# The generating function (qa + a z)^x (qb + b z)^(size - x) gives
#   qa qb (y + 1) c[y+1] = A(y) c[y] + a b (size - y + 1) c[y-1],
#   A(y) = x a qb + (size - x) b qa - (a qb + b qa) y,
# whose terms are all positive forward while A(y) >= 0 and backward beyond;
# in those directions the ratios c[y+1] / c[y] damp their errors instead of
# amplifying them. Each block of `stride` counts starts from two routine
# values and multiplies out the ratios, which keeps every value within
# about 1e-14 of the routine's. Subnormal values (the outermost standard
# deviation, where values lose bits) are the routine's own, and so are the
# blocks that would start from one.
recurrence_row <- function(x, size, prob, assoc, m = thinning_probabilities(prob, assoc), stride = limit("anchor_stride")) {
  window <- recurrence_window(x, size, prob, assoc, m, stride)
  row <- numeric(size + 1L)
  row[window$start + seq_along(window$values)] <- window$values
  row
}

# The same over the window of second counts whose probability is above
# `above` (positive by default): its first count `start` and the values.
# With `within` (a stretch lo..hi of counts) only the blocks that meet it
# are computed, each as in the whole window, and the rest are left 0.
recurrence_window <- function(x, size, prob, assoc, m = thinning_probabilities(prob, assoc), stride = limit("anchor_stride"),
                              above = 0, within = NULL) {
  prob <- m$prob
  assoc <- m$assoc
  window <- positive_window(size, x, prob, assoc, m, above)
  offset <- window[1L] - 1
  row <- numeric(window[2L] - window[1L] + 1)
  routine <- function(ys) call_routine(size, rep.int(as.integer(x), length(ys)), as.integer(ys), prob, assoc)
  # a thinning probability at 0 or 1 leaves the recurrence without terms
  if (window[2L] - window[1L] < 4L * stride || !all(c(m$a, m$qa, m$b, m$qb) > 0)) {
    ys <- window[1L]:window[2L]
    if (!is.null(within)) ys <- ys[ys >= within[1L] & ys <= within[2L]]
    row[ys - offset] <- routine(ys)
    return(list(start = window[1L], values = row))
  }
  rest <- size - x
  slope <- m$a * m$qb + m$b * m$qa
  level <- x * m$a * m$qb + rest * m$b * m$qa
  turn <- floor(level / slope)
  starts <- seq(window[1L], window[2L], by = stride)
  ends <- pmin(starts + stride - 1, window[2L])
  if (!is.null(within)) {
    meets <- ends >= within[1L] & starts <= within[2L]
    starts <- starts[meets]
    ends <- ends[meets]
  }
  forward <- ends <= turn
  # two exact values per block: the first two of a forward block, the last
  # two of a backward one
  anchor <- ifelse(forward, starts, ends)
  neighbour <- ifelse(forward, starts + 1, ends - 1)
  if (stride > limit("anchor_stride")) {
    # far-apart anchors cost less one block at a time than in one call
    # spanning the window (each value is the same whatever else is in its
    # call)
    exact <- vapply(seq_along(anchor), function(b) routine(c(anchor[b], neighbour[b])), numeric(2L))
    anchor_value <- exact[1L, ]
    neighbour_value <- exact[2L, ]
  } else {
    exact <- routine(c(anchor, neighbour))
    anchor_value <- exact[seq_along(anchor)]
    neighbour_value <- exact[length(anchor) + seq_along(anchor)]
  }
  direct <- !(pmin(anchor_value, neighbour_value) >= .Machine$double.xmin)
  for (direction in c(TRUE, FALSE)) {
    blocks <- which(forward == direction & !direct)
    if (!length(blocks)) next
    value <- neighbour_value[blocks]
    # the ratio of the latest two values, c[y+1] / c[y] forward and
    # c[y-1] / c[y] backward, carried along the blocks side by side
    ratio <- value / anchor_value[blocks]
    y <- neighbour[blocks]
    last <- ends[blocks]
    first <- starts[blocks]
    row[anchor[blocks] - offset] <- anchor_value[blocks]
    row[y - offset] <- value
    for (k in seq_len(stride - 2L)) {
      live <- if (direction) y < last else y > first
      if (!any(live)) break
      ratio <- recurrence_ratio(ratio, y, direction, level, slope, m$a * m$b, m$qa * m$qb, size)
      y <- if (direction) y + 1 else y - 1
      value <- value * ratio
      row[y[live] - offset] <- value[live]
    }
  }
  # what is still unset (the blocks left to the routine) or subnormal
  inside <- if (length(starts)) starts[1L]:ends[length(ends)] else integer(0)
  ys <- inside[!(row[inside - offset] >= .Machine$double.xmin)]
  if (length(ys)) row[ys - offset] <- routine(ys)
  list(start = window[1L], values = row)
}

# One step of the three-term recurrence of a row's values c[y]: from the
# ratio of the latest two at count y, the next ratio, forward (c[y+1] / c[y]
# from c[y] / c[y-1]) or backward (c[y-1] / c[y] from c[y+1] / c[y]);
# `ab` is a b and `qq` is qa qb.
recurrence_ratio <- function(ratio, y, forward, level, slope, ab, qq, size) {
  if (forward) (level - slope * y + ab * (size - y + 1) / ratio) / (qq * (y + 1))
  else (qq * (y + 1) / ratio - (level - slope * y)) / (ab * (size - y + 1))
}

# log P(Y = y | x) for the counts from..to, where the values are below the
# doubles' range (the far tails of a row on the log scale): the recurrence
# of recurrence_window() carried on the log scale, whose ratios stay
# moderate where the values do not. Each block starts from two exact logs
# (far_log_pmf(), from the tilted law) and adds up the logs of the ratios,
# forward up to the turn and backward beyond it, never across it. They
# drift by ~1e-16 a count (1e-13 over 1024) while the logs grow as the
# square of the distance from the mode: so the blocks are `stride` counts
# next to the mode and double outward, up to 32 strides (3e-12 against
# logs of thousands there), which makes the anchors a row's smaller cost.
far_log_row <- function(x, size, m, from, to, stride = limit("log_anchor_stride")) {
  out <- numeric(to - from + 1)
  if (to < from) return(out)
  slope <- m$a * m$qb + m$b * m$qa
  level <- x * m$a * m$qb + (size - x) * m$b * m$qa
  turn <- floor(level / slope)
  # blocks of lo..hi, growing away from the end nearest the mode
  blocks <- function(lo, hi, mode_at_hi) {
    if (lo > hi) return(matrix(0, 0, 2))
    lengths <- stride * 2^pmin(0:(6 + ceiling((hi - lo + 1) / (32 * stride))), 5)
    reach <- cumsum(lengths)
    lengths <- lengths[seq_len(which(reach >= hi - lo + 1)[1L])]
    cuts <- c(0, pmin(cumsum(lengths), hi - lo + 1))
    if (mode_at_hi) cbind(hi - cuts[-1L] + 1, hi - cuts[-length(cuts)])
    else cbind(lo + cuts[-length(cuts)], lo + cuts[-1L] - 1)
  }
  forward <- blocks(from, min(to, turn), TRUE)
  backward <- blocks(max(from, turn + 1), to, FALSE)
  for (direction in c(TRUE, FALSE)) {
    b <- if (direction) forward else backward
    if (!nrow(b)) next
    first <- b[, 1L]
    last <- b[, 2L]
    anchor <- if (direction) first else last
    y <- if (direction) pmin(first + 1, last) else pmax(last - 1, first)
    start <- anchor_pairs(x, size, m, anchor, y, level, slope)
    out[anchor - from + 1] <- start$value
    # (a ratio that is not positive, from anchors that were not finite,
    # gives a log that is not finite, which the check below catches)
    value <- start$value + base::log(pmax(start$ratio, 0))
    out[y - from + 1] <- value
    out <- far_log_blocks(out, from, anchor, last - first + 1, direction, start$ratio, value,
                          level, slope, m$a * m$b, m$qa * m$qb, size)
  }
  bad <- which(!is.finite(out))
  if (length(bad)) out[bad] <- far_log_pmf(rep.int(x, length(bad)), from - 1 + bad, size, m)
  out
}

# The rest of far_log_row()'s blocks (count k of a block is anchor + k
# forward, anchor - k backward), from the ratio and log at their second
# count: the recurrence's step is r' = A + B / r with A and B laid out for a
# stretch of steps of every block at once, so that the loop over the steps
# does two operations a step; the logs of the ratios are then summed along
# each block.
far_log_blocks <- function(out, from, anchor, len, forward, ratio, value, level, slope, ab, qq, size) {
  sign <- if (forward) 1 else -1
  longest <- max(len)
  chunk <- 512L
  k0 <- 2
  while (k0 <= longest - 1) {
    ks <- k0:min(k0 + chunk - 1, longest - 1)
    # the step into count k is taken from count k - 1
    y <- outer(anchor, sign * (ks - 1), `+`)
    at <- y + (sign - from + 1)
    padded <- any(len <= ks[length(ks)])
    if (padded) {
      pad <- outer(len, ks, `<=`)
      y[pad] <- anchor[row(y)[pad]]
    }
    if (forward) {
      scale <- 1 / (qq * (y + 1))
      A <- (level - slope * y) * scale
      B <- ab * (size - y + 1) * scale
    } else {
      scale <- 1 / (ab * (size - y + 1))
      A <- (slope * y - level) * scale
      B <- qq * (y + 1) * scale
    }
    if (padded) {
      A[pad] <- 1
      B[pad] <- 0
    }
    for (i in seq_along(ks)) {
      ratio <- A[, i] + B[, i] / ratio
      A[, i] <- ratio
    }
    # (pmax: a ratio that is not positive gives -Inf, caught by the caller)
    sums <- matrix(apply(t(base::log(pmax(A, 0))), 2L, cumsum), nrow = length(ks))
    V <- t(sums) + value
    value <- V[, length(ks)]
    if (padded) out[at[!pad]] <- V[!pad] else out[at] <- V
    k0 <- k0 + chunk
  }
  out
}

# The logs at the anchors of far_log_row() and the ratios to their
# neighbours. Both values of a pair come from the law tilted onto the
# anchor: their logs' large terms (~1e6 at 1e7 trials, rounded to ~1e-10)
# are then the same and cancel in the ratio, which the recurrence would
# otherwise carry along its block. At 0 and size the ratio is the
# recurrence's own, and the log closed (far_log_pmf()).
anchor_pairs <- function(x, size, m, anchor, neighbour, level, slope) {
  value <- numeric(length(anchor))
  ratio <- rep(1, length(anchor))
  ends <- anchor == 0 | anchor == size
  if (any(ends)) {
    value[ends] <- far_log_pmf(rep.int(x, sum(ends)), anchor[ends], size, m)
    at_zero <- anchor[ends] == 0
    ratio[ends] <- ifelse(at_zero, level / (m$qa * m$qb), (slope * size - level) / (m$a * m$b))
  }
  inner <- which(!ends)
  if (length(inner)) {
    theta <- tilt_to(rep.int(x, length(inner)), anchor[inner], size, m)
    for (k in seq_along(inner)) {
      i <- inner[k]
      pair <- tilted_log_pmf(x, c(anchor[i], neighbour[i]), size, m, theta[k])
      if (anyNA(pair)) pair <- far_log_pmf(rep.int(x, 2L), c(anchor[i], neighbour[i]), size, m)
      value[i] <- pair[1L]
      ratio[i] <- exp(pair[2L] - pair[1L])
    }
  }
  # a block of one count has no neighbour
  ratio[neighbour == anchor] <- 1
  list(value = value, ratio = ratio)
}

# The stride of a row's recurrence: 32 (values within ~1e-14) until the
# anchors' own sums, about 2 width^2 / stride terms, pass
# limit("row_anchor_terms"); beyond it longer blocks, whose values drift
# by about 2e-16 a count (measured: 1e-12 at a stride of 5380, 2.7e-12
# at 13500, the stride at 2^30 - 2 trials).
recurrence_stride <- function(x, size, m) {
  width <- 2 * 38.6 * sqrt(x * m$a * m$qa + (size - x) * m$b * m$qb)
  max(limit("anchor_stride"), ceiling(width^2 / limit("row_anchor_terms")))
}
