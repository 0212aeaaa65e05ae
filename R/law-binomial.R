# The binomial thinning law of a step: its window, rows and bands of rows
# (from the routine, or the anchored recurrences at large sizes), and the
# likelihood contributions through the paths of law-binomial-parts.R.


# One step's probabilities over the window of counts where they are
# positive: at large sizes from the recurrence, whose blocks grow where its
# anchors would cost too much (and then only over the normal range of
# doubles, since each subnormal value would be a routine call).
binomial_window <- function(from, size, step) {
  if (size < limit("recurrence_size")) return(row_window(binomial_row(from, size, step)))
  m <- thinning_probabilities(step$prob, step$assoc)
  stride <- recurrence_stride(from, size, m)
  recurrence_window(from, size, step$prob, step$assoc, m, stride,
                    if (stride > limit("anchor_stride")) .Machine$double.xmin else 0)
}

binomial_row <- function(from, size, step) {
  # equal thinning probabilities make the step Bin(size, q) whatever the
  # first count: dbinom's row at a twentieth of the routine's cost
  if (isTRUE(step$assoc == 0 && step$prob >= 0 && step$prob <= 1)) return(stats::dbinom(0:size, size, step$prob))
  # at large sizes from the anchored recurrence, within about 1e-14 of
  # the single values at a twentieth of their cost
  if (size >= limit("recurrence_size")) return(recurrence_row(from, size, step$prob, step$assoc))
  pmf_one_set(rep.int(as.integer(from), size + 1L), 0:size, size, step$prob, step$assoc, FALSE)
}

binomial_contributions <- function(x, y, n, steps, plan) {
  parts <- planned_parts(x, y, n, steps$alpha, steps$beta, plan)
  list(log_p = parts$log_p, score = function(weight) thinning_score(parts, steps, weight),
       gradients = function() parts$d_alpha * steps$d_alpha + parts$d_beta * steps$d_beta,
       # steps Bin(n, q) (alpha = beta = q): the weighted sum of
       # d2 log P / dq2 g g', g the rows of dq / d coefficients
       curvature = if (all(steps$alpha == steps$beta)) function(weight, g) {
         q <- steps$alpha
         crossprod(g, (weight * (-y / q^2 - (n - y) / (1 - q)^2)) * g)
       })
}

# The binomial law, with its fast paths in place of the derived parts.
binomial_step_law <- function() {
  new_step_law(
    window = binomial_window, contributions = binomial_contributions,
    plan = binomial_plan,
    fields = c("alpha", "beta", "d_alpha", "d_beta"), name = "binomial",
    row = binomial_row, band = binomial_band,
    quantile = function(p, from, size, step, window) {
      if (size >= limit("recurrence_size")) return(window_quantile(window, p))
      qbibinom(p, from, size, step$prob, step$assoc)
    },
    cdf = function(q, from, size, steps) {
      steps <- with_params(steps)
      pbibinom(q, from, size, steps$prob, steps$assoc)
    },
    draw = function(current, size, table, i)
      stats::rbinom(1L, current, table$alpha[i]) + stats::rbinom(1L, size - current, table$beta[i]),
    mean = step_mean, variance = step_variance, log_p_above = binomial_log_p_above)
}

# Chernoff bounds above log P(y | x): for every t, P(S = y) <= E exp(t (S -
# y)), the log of which is K(t) - t y with K the cumulant generating
# function of S = J + K. Newton steps kept inside a bracket of the
# minimising t (bisecting where a step leaves it), from the tilt of a
# binomial with the law's mean; the lesser of the first and last values
# stands (any t gives a bound). A few vector passes where far pairs would
# cost rows.
binomial_log_p_above <- function(x, y, n, steps, plan) {
  a <- rep_len(steps$alpha, length(x))
  b <- rep_len(steps$beta, length(x))
  # log(1 - p + p e^t) as a sum of two positive terms, without overflow
  log_mgf <- function(p, t) {
    top <- pmax(t, 0)
    top + log((1 - p) * exp(-top) + p * exp(t - top))
  }
  bound <- function(t) x * log_mgf(a, t) + (n - x) * log_mgf(b, t) - t * y
  logit_a <- stats::qlogis(a)
  logit_b <- stats::qlogis(b)
  reach <- 60
  lo <- rep_len(-reach, length(x))
  hi <- rep_len(reach, length(x))
  share <- pmin(pmax((x * a + (n - x) * b) / n, 1e-300), 1 - 1e-16)
  seen <- pmin(pmax(y / n, 1e-300), 1 - 1e-16)
  t <- pmin(pmax(stats::qlogis(seen) - stats::qlogis(share), -reach), reach)
  first <- bound(t)
  for (i in 1:12) {
    pa <- stats::plogis(t + logit_a)
    pb <- stats::plogis(t + logit_b)
    slope <- x * pa + (n - x) * pb - y
    below <- slope < 0
    lo[below] <- t[below]
    hi[!below] <- t[!below]
    step <- t - slope / (x * pa * (1 - pa) + (n - x) * pb * (1 - pb))
    inside <- is.finite(step) & step >= lo & step <= hi
    t <- (lo + hi) / 2
    t[inside] <- step[inside]
  }
  best <- pmin(first, bound(t), na.rm = TRUE)
  best[!is.finite(best)] <- 0
  pmin(best, 0)
}

# The binomial law's bands: for first counts `from` (one step each), a
# window per row holding every count whose probability is above `above`.
# Below limit("banded_recurrence_size") trials each band is found by
# bisection and summed by the routine; beyond, the rows' three-term
# recurrences (see recurrence_window()) run side by side from exact values
# at both ends of a band guessed from the first three moments, which keeps
# them within ~1e-13 of the routine.
binomial_band <- function(from, size, steps, above) {
  steps <- with_params(steps)
  m <- thinning_probabilities(steps$prob, steps$assoc)
  windows <- vector("list", length(from))
  if (size >= limit("banded_recurrence_size")) {
    inner <- which(m$a > 0 & m$qa > 0 & m$b > 0 & m$qb > 0)
    if (length(inner)) windows[inner] <- recurrence_bands(from[inner], size, lapply(m, `[`, inner), above)
  }
  for (i in which(vapply(windows, is.null, NA)))
    windows[[i]] <- routine_band(from[i], size, step_at(steps, i), above)
  windows
}

routine_band <- function(from, size, step, above) {
  m <- thinning_probabilities(step$prob, step$assoc)
  # a point-mass part narrows the support: the whole row, cut
  if (!(m$a > 0 && m$qa > 0 && m$b > 0 && m$qb > 0) || !is.finite((1 + m$assoc)^-size))
    return(band_of_row(binomial_row(from, size, step), above))
  ends <- positive_window(size, from, m$prob, m$assoc, m, above)
  ys <- ends[1L]:ends[2L]
  list(start = ends[1L], values = call_routine(size, rep.int(as.integer(from), length(ys)), as.integer(ys),
                                               m$prob, m$assoc))
}

# The bands of rows whose thinning probabilities are all inside (0, 1), `m`
# their laws; NULL for a row whose guessed band misses a value above
# `above` or ends below the normal doubles (the routine then gives it).
recurrence_bands <- function(from, size, m, above) {
  z <- limit("band_sds")
  var_j <- from * m$a * m$qa
  var_k <- (size - from) * m$b * m$qb
  sd <- sqrt(var_j + var_k)
  skew <- (var_j * (m$qa - m$a) + var_k * (m$qb - m$b)) / sd^3
  mean <- from * m$a + (size - from) * m$b
  centre <- mean + sd * (z^2 - 1) * skew / 6
  lo <- pmax(0, floor(centre - z * sd))
  hi <- pmin(size, ceiling(centre + z * sd))
  # the law is a sum of Bernoulli trials, so its mode is the floor or the
  # ceiling of its mean (Darroch 1964): ends below `above` bound the row only
  # for a band around the mean, which the skew's shift misses when the law
  # is far from normal (a mean of a fraction of a count)
  rows <- which(hi - lo >= 8 & lo <= floor(mean) & hi >= ceiling(mean))
  ends <- matrix(0, length(from), 4L)
  for (i in rows)
    ends[i, ] <- call_routine(size, rep.int(as.integer(from[i]), 4L), as.integer(c(lo[i], lo[i] + 1, hi[i] - 1, hi[i])),
                              m$prob[i], m$assoc[i])
  ok <- seq_along(from) %in% rows & (lo == 0 | ends[, 1L] <= above) & (hi == size | ends[, 4L] <= above) &
    ends[, 1L] >= .Machine$double.xmin & ends[, 2L] >= .Machine$double.xmin &
    ends[, 3L] >= .Machine$double.xmin & ends[, 4L] >= .Machine$double.xmin
  out <- vector("list", length(from))
  ok <- which(ok)
  if (!length(ok)) return(out)
  # rows side by side, in chunks of at most limit("band_cells") values
  width <- max(hi[ok] - lo[ok] + 1)
  chunk <- max(1L, floor(limit("band_cells") / width))
  for (part in split(ok, ceiling(seq_along(ok) / chunk)))
    out[part] <- recurrence_chunk(from[part], size, lapply(m, `[`, part), lo[part], hi[part],
                                  ends[part, , drop = FALSE])
  out
}

# The recurrence of recurrence_window(), forward from the lower end up to
# the turn of each row and backward from the upper end down to it, with
# every row of the chunk a column of the loop.
recurrence_chunk <- function(from, size, m, lo, hi, ends) {
  rows <- length(from)
  width <- max(hi - lo + 1)
  # a column per row, so that each band is read out in one piece
  values <- matrix(0, width, rows)
  base <- (seq_len(rows) - 1) * width - lo + 1
  index <- function(y) y + base
  values[index(lo)] <- ends[, 1L]
  values[index(lo + 1)] <- ends[, 2L]
  values[index(hi - 1)] <- ends[, 3L]
  values[index(hi)] <- ends[, 4L]
  slope <- m$a * m$qb + m$b * m$qa
  level <- from * m$a * m$qb + (size - from) * m$b * m$qa
  ab <- m$a * m$b
  qq <- m$qa * m$qb
  turn <- floor(level / slope)
  # forward: c[y+1] / c[y] from c[y] / c[y-1], up to the turn (the exact
  # values at each end stay)
  top <- pmin(turn, hi - 2)
  values <- recurrence_sweep(values, TRUE, lo + 1, ends[, 2L], ends[, 2L] / ends[, 1L], pmax(top - lo - 1, 0),
                             list(level = level, slope = slope, ab = ab, qq = qq, base = base), size)
  # backward: c[y-1] / c[y] from c[y] / c[y+1], down to past the turn
  bottom <- pmax(lo + 2, turn + 1)
  values <- recurrence_sweep(values, FALSE, hi - 1, ends[, 3L], ends[, 3L] / ends[, 4L], pmax(hi - 1 - bottom, 0),
                             list(level = level, slope = slope, ab = ab, qq = qq, base = base), size)
  lapply(seq_len(rows), function(i) list(start = lo[i], values = values[seq_len(hi[i] - lo[i] + 1), i]))
}

# `steps` values of each row from its count `y`, value and ratio onwards,
# written into `values` at `y + row$base`. The rows go longest first, so
# that those still running are always the first `live` of them: each step
# works on them alone, without a mask.
recurrence_sweep <- function(values, forward, y, value, ratio, steps, row, size) {
  order <- order(steps, decreasing = TRUE)
  steps <- steps[order]
  y <- y[order]
  value <- value[order]
  ratio <- ratio[order]
  row <- lapply(row, `[`, order)
  live <- sum(steps > 0)
  done <- 0
  while (live > 0L) {
    if (live < length(y)) {
      keep <- seq_len(live)
      y <- y[keep]
      value <- value[keep]
      ratio <- ratio[keep]
      row <- lapply(row, `[`, keep)
    }
    ratio <- recurrence_ratio(ratio, y, forward, row$level, row$slope, row$ab, row$qq, size)
    y <- if (forward) y + 1 else y - 1
    value <- value * ratio
    values[y + row$base] <- value
    done <- done + 1
    while (live > 0L && steps[live] <= done) live <- live - 1L
  }
  values
}
