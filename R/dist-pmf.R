# Densities of the transition law: validation and recycling as dbinom's,
# one routine call per parameter set, whole rows on their positive window.

# One parameter set, counts recycled to the same length.
pmf_one_set <- function(x, y, size, prob, assoc, log) {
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
  if (too_large(size)) {
    if (!all(missing_count)) warn_unsupported()
    return(rep(NA_real_, n))
  }
  assoc <- snap_assoc(prob, assoc)
  # whole-number doubles are counts like integers
  x <- as_whole(x)
  y <- as_whole(y)
  if (is.integer(x) && is.integer(y)) {
    result <- pmf_integer_counts(x, y, size, prob, assoc, log)
    if (!is.null(result)) return(result)
  }
  # a count whose partner is missing gives NA without a warning, as with
  # parameters that vary
  y_missing <- is.na(y)
  x <- clean_counts(x, size, "x", quiet = y_missing)
  y <- clean_counts(y, size, "y", quiet = missing_count & !y_missing)
  if (!anyNA(x) && !anyNA(y)) return(evaluate_pmf(x, y, size, prob, assoc, log))
  given <- lapply(list(x, y), function(v) if (is.null(attr(v, "given"))) v else attr(v, "given"))
  result <- rep(if (log) -Inf else 0, n)
  state <- missing_state(given)
  result[state == 1L] <- NA_real_
  result[state == 2L] <- NaN
  ok <- !is.na(x) & !is.na(y)
  if (any(ok)) result[ok] <- evaluate_pmf(x[ok], y[ok], size, prob, assoc, log)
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
pmf_integer_counts <- function(x, y, size, prob, assoc, log) {
  m <- thinning_probabilities(prob, assoc)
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
    if (any(far)) p[small[far]] <- far_log_pmf(xs[far], ys[far], size, m)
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

pmf_many_sets <- function(v, log) {
  names(v) <- c("x", "y", "size", "prob", "assoc")
  n <- length(v$x)
  result <- rep(if (log) -Inf else 0, n)
  state <- missing_state(v)
  invalid <- state == 0L & !valid_params(v$size, v$prob, v$assoc)
  result[state == 1L] <- NA_real_
  result[state == 2L | invalid] <- NaN
  todo <- which(state == 0L & !invalid)
  big <- todo[too_large(v$size[todo])]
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
      result[idx[sel]] <- evaluate_pmf(x1[sel], y1[sel], size1[k], prob1[k], assoc1[k], log)
    }
  }
  if (any(invalid)) warning("NaNs produced", call. = FALSE)
  result
}

# Valid counts (integers in 0..size) and one valid parameter set.
evaluate_pmf <- function(x, y, size, prob, assoc, log) {
  model <- thinning_probabilities(prob, assoc)
  inside <- in_support(x, y, size, model)
  if (!isTRUE(inside) && !all(inside)) {
    result <- rep(if (log) -Inf else 0, length(x))
    if (any(inside))
      result[inside] <- evaluate_pmf(x[inside], y[inside], size, prob, assoc, log)
    return(result)
  }
  p <- windowed_routine(size, x, y, prob, assoc, model)
  if (!log) return(p)
  lp <- base::log(p)
  far <- which(p < .Machine$double.xmin)
  if (length(far)) lp[far] <- far_log_pmf(x[far], y[far], size, model)
  lp
}

# Many second counts for few first counts (a whole row): each first
# count's probabilities are positive only on one interval of second counts
# (the law is log-concave), found by bisection with single-pair calls;
# outside it the routine's value is an exact 0, which costs nothing here.
windowed_routine <- function(size, x, y, prob, assoc, m) {
  firsts <- if (length(y) >= limit("windowed_row_length") && size >= limit("windowed_row_length")) {
    # one first count (a row) is seen without hashing every pair
    ends <- suppressWarnings(range(x))
    if (!anyNA(x) && ends[1L] == ends[2L]) x[1L] else unique(x)
  }
  if (is.null(firsts) || length(firsts) > limit("windowed_row_firsts")) return(call_routine(size, x, y, prob, assoc))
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
    row_piece <- limit("row_piece")
    pieces <- ceiling(length(inside) / row_piece)
    for (k in seq_len(pieces)) {
      progress(sprintf("%d of %d pieces of the row given %d done", k - 1L, pieces, first))
      piece <- inside[((k - 1) * row_piece + 1):min(k * row_piece, length(inside))]
      out[piece] <- call_routine(size, rep.int(as.integer(first), length(piece)), y[piece], prob, assoc)
    }
  }
  out
}

# The indices of the pairs with first count `first` and second count in
# `window`, found block by block so that a row of 1e7 pairs makes no
# temporaries of its length.
pairs_in_window <- function(x, y, first, window, all_first) {
  block <- limit("pair_block")
  starts <- seq(1, length(y), by = block)
  unlist(lapply(starts, function(start) {
    i <- start:min(start + block - 1, length(y))
    keep <- y[i] >= window[1L] & y[i] <= window[2L]
    if (!all_first) keep <- keep & x[i] == first
    i[which(keep)]
  }))
}

# The first and last second count whose probability given `first` is
# positive (above `above`).
positive_window <- function(size, first, prob, assoc, m, above = 0) {
  value <- function(y) call_routine(size, as.integer(first), as.integer(y), prob, assoc)
  mode <- min(max(floor(first * m$a + (size - first) * m$b), 0), size)
  if (!(value(mode) > above)) return(c(0, size))
  edge <- function(outer) {
    if (value(outer) > above) return(outer)
    inner <- mode
    while (abs(outer - inner) > 1) {
      mid <- floor((outer + inner) / 2)
      if (value(mid) > above) inner <- mid else outer <- mid
    }
    inner
  }
  c(edge(0), edge(size))
}


# A long run of second counts for one first count (a whole row, or a dense
# stretch of one) read from one pass over the row: its positive window,
# from the routine up to limit("recurrence_row_size") trials and from the
# anchored recurrence above (within ~5e-14 of the routine's values, at a
# tenth of their cost and less), and on the log scale its far tails from
# far_log_row(). Each count then reads its value, in pieces of
# limit("row_piece") counts, so that a row of 1e7 counts makes no
# temporaries of its length (and R collects the pieces' before they add up
# to one). NULL where this does not
# apply: the general path gives those values and their warnings.
pmf_row <- function(x, y, size, prob, assoc, log) {
  n <- length(y)
  if (n < limit("windowed_row_length") || !is.numeric(x) || length(x) != 1L) return(NULL)
  if (anyNA(c(x, size, prob, assoc)) || !valid_params(size, prob, assoc) || too_large(size) ||
      size < limit("windowed_row_length") || size != round(size) || !valid_first_count(x, size) ||
      x != round(x)) return(NULL)
  assoc <- snap_assoc(prob, assoc)
  m <- thinning_probabilities(prob, assoc)
  # (a point mass narrows the support, and leaves the recurrence without terms)
  if (!all(c(m$a, m$qa, m$b, m$qb) > 0)) return(NULL)
  ends <- suppressWarnings(c(min(y, na.rm = TRUE), max(y, na.rm = TRUE)))
  # a run: its counts fill at least half of the stretch they span
  if (!all(is.finite(ends)) || ends[2L] - ends[1L] + 1 > 2 * n) return(NULL)
  lo <- max(0, round(ends[1L]))
  hi <- min(size, round(ends[2L]))
  values <- if (lo <= hi) row_stretch(x, size, prob, assoc, m, lo, hi, log) else numeric(0)
  # 0:size, or any stretch of counts in order, is the row itself
  if (is.integer(y) && n == hi - lo + 1 && !anyNA(y) && y[1L] == lo && y[n] == hi &&
      !is.unsorted(y, strictly = TRUE)) return(values)
  fill <- if (log) -Inf else 0
  out <- numeric(n)
  block <- limit("row_piece")
  for (start in seq(1, n, by = block)) {
    i <- start:min(start + block - 1, n)
    yi <- y[i]
    counts <- if (is.integer(yi) && !anyNA(yi)) yi else clean_counts(yi, size, "y")
    at <- counts - lo + 1L
    found <- which(at >= 1L & at <= length(values))
    v <- rep(fill, length(i))
    v[found] <- values[at[found]]
    given <- attr(counts, "given")
    if (!is.null(given)) {
      state <- missing_state(list(given))
      v[state == 1L] <- NA_real_
      v[state == 2L] <- NaN
    }
    out[i] <- v
  }
  out
}

# P(Y = y | x) (or its log) for y = lo..hi.
row_stretch <- function(x, size, prob, assoc, m, lo, hi, log) {
  window <- if (size > limit("recurrence_row_size")) {
    # a band of counts costs its width, not the row's
    recurrence_window(x, size, prob, assoc, m, recurrence_stride(x, size, m), within = c(lo, hi))
  } else {
    w <- positive_window(size, x, prob, assoc, m)
    ys <- if (max(w[1L], lo) <= min(w[2L], hi)) max(w[1L], lo):min(w[2L], hi) else integer(0)
    list(start = if (length(ys)) ys[1L] else lo,
         values = call_routine(size, rep.int(as.integer(x), length(ys)), as.integer(ys), prob, assoc))
  }
  values <- numeric(hi - lo + 1)
  # the window's values that fall in lo..hi
  at <- window$start + seq_along(window$values) - 1
  keep <- at >= lo & at <= hi
  if (!log) {
    values[at[keep] - lo + 1] <- window$values[keep]
    return(values)
  }
  normal <- keep & window$values >= .Machine$double.xmin
  # the rest, below the doubles' range, on either side of the normal values
  span <- if (any(normal)) range(at[normal]) else c(hi + 1, hi)
  values[at[normal] - lo + 1] <- base::log(window$values[normal])
  if (span[1L] > lo) values[1:(span[1L] - lo)] <- far_log_row(x, size, m, lo, span[1L] - 1)
  if (span[2L] < hi) values[(span[2L] - lo + 2):(hi - lo + 1)] <- far_log_row(x, size, m, span[2L] + 1, hi)
  values
}
