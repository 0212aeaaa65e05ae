# Distribution and quantile functions of the transition law, row by row:
# each distinct (x, size, prob, assoc) is one row, whose tails sum only the
# probabilities that matter in double precision.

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
  big <- todo[params[[2]][if (scalar) rep.int(1L, length(todo)) else todo] > limit("max_size")]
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
    progress <- progress_reporter(deparse(call[[1L]]))
    for (g in seq_along(groups)) {
      progress(sprintf("%d of %d rows", g - 1L, length(groups)))
      sel <- groups[[g]]
      k <- at[sel[1L]]
      row <- transition_row(round(params[[1]][k]), round(params[[2]][k]), params[[3]][k], params[[4]][k])
      result[todo[sel]] <- fun(row, v[[1L]][todo[sel]])
    }
  }
  if (any(invalid)) warning("NaNs produced", call. = FALSE)
  shape_like(result, args, n)
}


# A row of the law given first count x: where one part is a point mass or
# has no trials, the other part's binomial ("binomial"); above
# limit("large_row_size") trials the convolution of a binomial probability
# with a binomial distribution function ("large"); otherwise the routine's
# values summed over the counts that matter ("summed"). The row is an
# environment because the summed row is kept once a quantile has needed it.
transition_row <- function(x, size, prob, assoc) {
  row <- new.env(parent = emptyenv())
  m <- thinning_probabilities(prob, assoc)
  row$x <- x
  row$size <- size
  row$m <- m
  row$low <- support_low(x, size, m)
  row$high <- support_high(x, size, m)
  split <- point_mass_split(x, size, m)
  if (is.null(split) && (x == 0 || x == size))
    split <- if (x == 0) list(shift = 0, trials = size, success = m$b, failure = m$qb)
             else list(shift = 0, trials = size, success = m$a, failure = m$qa)
  if (!is.null(split)) {
    row$kind <- "binomial"
    row$split <- split
    return(row)
  }
  if (size > limit("large_row_size")) {
    row$kind <- "large"
    return(row)
  }
  row$kind <- "summed"
  # The mode is within one of the mean (J + K is a sum of Bernoulli trials),
  # and the probabilities fall away on either side of it.
  row$mean_y <- x * m$a + (size - x) * m$b
  row$full <- size <= limit("full_row_size")
  floor_log <- limit("log_floor")
  left_mode <- max(row$low, floor(row$mean_y))
  right_mode <- min(row$high, ceiling(row$mean_y))
  # counts from `bottom` to `top` have probabilities of at least e^floor_log
  row$bottom <- if (row$full || row_log_pmf(row, row$low) >= floor_log) row$low else
    log_pmf_crossing(row, row$low, left_mode, floor_log, TRUE)
  row$top <- if (row$full || row_log_pmf(row, row$high) >= floor_log) row$high else
    log_pmf_crossing(row, right_mode, row$high, floor_log, FALSE)
  row
}

# log P(Y <= q) or log P(Y > q) (or not on the log scale) for the counts q.
row_tail <- function(row, q, lower, log) {
  switch(row$kind,
    binomial = binomial_tail(q - row$split$shift, row$split, lower, log),
    large = large_row_tail(row, q, lower, log),
    summed = summed_row_tail(row, q, lower, log))
}

row_quantile <- function(row, p, lower, log) {
  # without association Y is Bin(size, prob) whatever x, and its exact ties
  # fall where qbinom() puts them (its tails are summed exactly; on the log
  # scale qbinom() leaves the doubles' range, and the row's own search is kept)
  if (!log && row$kind != "binomial" && row$m$a == row$m$b) return(stats::qbinom(p, row$size, row$m$b, lower))
  switch(row$kind,
    binomial = row$split$shift + binomial_quantile(p, row$split, lower, log),
    large = large_row_quantile(row, p, lower, log),
    summed = {
      # the whole row once; every step of the search then reads its sums
      if (is.null(row$sums)) {
        probabilities <- row_pmf(row, row$bottom:row$top)
        row$sums <- list(below = cumsum(probabilities), above = rev(cumsum(rev(probabilities))))
      }
      discrete_quantile(p, lower, log, row$low, row$high, function(ys) summed_row_tail(row, ys, lower, log))
    })
}

# Tails of Bin(trials, success) from its smaller probability: pbinom()
# forms 1 - success, which loses the complement when success is near 1,
# so there the count of failures is summed instead (Y <= k when n - Y >= n - k).
binomial_tail <- function(k, split, lower, log) {
  n <- split$trials
  if (split$success <= split$failure) return(stats::pbinom(k, n, split$success, lower, log))
  stats::pbinom(n - k - 1, n, split$failure, !lower, log)
}

binomial_quantile <- function(p, split, lower, log) {
  if (split$success <= split$failure) return(stats::qbinom(p, split$trials, split$success, lower, log))
  discrete_quantile(p, lower, log, 0, split$trials, function(ys) binomial_tail(ys, split, lower, log))
}

row_pmf <- function(row, ys) {
  call_routine(row$size, rep.int(as.integer(row$x), length(ys)), as.integer(ys), row$m$prob, row$m$assoc)
}

row_log_pmf <- function(row, y) {
  p <- row_pmf(row, y)
  if (p >= .Machine$double.xmin) return(base::log(p))
  far_log_pmf(row$x, y, row$size, row$m)
}

# The first count in lo..hi whose log probability reaches `level` (rising
# side), or the last (falling side); the end `lo` (`hi`) must not reach it
# and the other end must.
log_pmf_crossing <- function(row, lo, hi, level, rising) {
  while (hi - lo > 1) {
    mid <- floor((lo + hi) / 2)
    if ((row_log_pmf(row, mid) >= level) == rising) hi <- mid else lo <- mid
  }
  if (rising) hi else lo
}

# P(Y <= e) (lower) or P(Y >= e) for edges e in bottom..top on that side of
# the mode, summing from the count where further terms stop mattering, or
# read from the whole row once it has been summed.
side_sums <- function(row, edges, lower) {
  if (!length(edges)) return(numeric(0))
  if (!is.null(row$sums)) return((if (lower) row$sums$below else row$sums$above)[edges - row$bottom + 1])
  floor_log <- limit("log_floor")
  if (lower) {
    inner <- min(edges)
    level <- max(floor_log, row_log_pmf(row, inner) - limit("negligible_log"))
    from <- if (row$full || row_log_pmf(row, row$bottom) >= level) row$bottom
            else log_pmf_crossing(row, row$bottom, inner, level, TRUE)
    cumsum(row_pmf(row, from:max(edges)))[edges - from + 1]
  } else {
    inner <- max(edges)
    level <- max(floor_log, row_log_pmf(row, inner) - limit("negligible_log"))
    to <- if (row$full || row_log_pmf(row, row$top) >= level) row$top
          else log_pmf_crossing(row, inner, row$top, level, FALSE)
    ys <- min(edges):to
    rev(cumsum(rev(row_pmf(row, ys))))[edges - ys[1L] + 1]
  }
}

# log P(Y <= q) (lower) or log P(Y > q), from the law tilted to centre on
# the last count of the tail.
deep_tail <- function(row, q, lower) {
  x <- row$x
  size <- row$size
  m <- row$m
  vapply(q, function(qq) {
    edge <- if (lower) qq else qq + 1
    if (edge == row$low || edge == row$high) return(row_log_pmf(row, edge))
    theta <- tilt_to(x, edge, size, m)
    tm <- tilted_law(m, theta)
    spread <- sqrt(x * tm$a * tm$qa + (size - x) * tm$b * tm$qb)
    width <- ceiling(min(45 / abs(theta), 10 * spread)) + 2
    ys <- if (lower) seq(edge, max(row$low, edge - width)) else seq(edge, min(row$high, edge + width))
    log_sum_exp(tilted_log_pmf(x, ys, size, m, theta))
  }, 0)
}

summed_row_tail <- function(row, q, lower, log) {
  out <- rep(if (lower) 0 else 1, length(q))
  out[q >= row$high] <- if (lower) 1 else 0
  mid <- which(q >= row$low & q < row$high)
  if (length(mid)) {
    qq <- q[mid]
    # the smaller tail is computed, the other is its complement
    on_left <- qq < row$mean_y
    edge <- qq + !on_left
    deep <- (on_left & qq < row$bottom) | (!on_left & edge > row$top)
    small <- numeric(length(qq))
    for (side in c(TRUE, FALSE)) {
      sel <- which(on_left == side & !deep)
      if (length(sel)) small[sel] <- side_sums(row, edge[sel], side)
    }
    other <- which(on_left != lower)  # where the wanted tail is the complement
    if (log) {
      value <- base::log(small)
      deep <- deep | small < limit("deep_tail_probability")
      for (side in c(TRUE, FALSE)) {
        sel <- which(deep & on_left == side)
        if (length(sel)) value[sel] <- deep_tail(row, qq[sel], side)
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
