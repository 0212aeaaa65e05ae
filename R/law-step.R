# The law of one step of a model, given its thinning probabilities: J + K
# with J and K binomial ("binomial") or beta-binomial ("betabinomial",
# dispersed_law()) with the step's alpha and beta, and the laws the
# combinators of law-construct.R make of them (a mixture over lagged states,
# an inflation at 0 and size). A set of steps is a list of vectors `alpha`,
# `beta` (and `dispersion`), with their derivatives `d_alpha`, `d_beta`
# (`d_dispersion`) in the model's parameters, one row per step, and the
# fields of its law; a step may also carry its own `prob` and `assoc` where
# they are known exactly.
#
# A law gives, for steps from counts `from` out of `size`:
#   row(from, size, step)           the probabilities of 0..size (one step)
#   window(from, size, step)        the same where positive: list(start, values),
#                                   `start` the count of the first value
#   band(from, size, steps, above)  windows of many rows, each holding every
#                                   count of probability above `above`
#   quantile(p, from, size, step, window)  quantiles of one step's law
#   cdf(q, from, size, steps)       P(X <= q), vectorised over steps
#   draw(current, size, table, i)   one count drawn by step i of `table`
#   mean(from, size, steps), variance(from, size, steps)
#   plan(x, y, n, group_key, path)  what the likelihood precomputes
#   contributions(x, y, n, steps, plan)
#       log P(y | x) of each step, `score(weight)`, the weighted sum of its
#       gradients in the model's parameters, and `gradients()`, one row per
#       step
#   check(steps)                    an error naming the fields the steps lack
#   log_p_above(x, y, n, steps, plan)  (optional) cheap bounds above
#                                   contributions()' log P
# new_step_law() makes a law of its window and contributions alone, with the
# rest derived (and replaceable by faster paths, as the binomial law's are).

step_mean <- function(from, size, steps) from * steps$alpha + (size - from) * steps$beta

# The variance of J + K; beta-binomial parts have it inflated by
# 1 + (m - 1) phi for m trials.
step_variance <- function(from, size, steps, phi = 0) {
  qa <- if (is.null(steps$qa)) 1 - steps$alpha else steps$qa
  qb <- if (is.null(steps$qb)) 1 - steps$beta else steps$qb
  from * steps$alpha * qa * (1 + pmax(from - 1, 0) * phi) +
    (size - from) * steps$beta * qb * (1 + pmax(size - from - 1, 0) * phi)
}

# The weighted sum over steps of d log P / d alpha * d alpha / d theta and
# the same for beta.
thinning_score <- function(parts, steps, weight) {
  colSums(weight * parts$d_alpha * steps$d_alpha) + colSums(weight * parts$d_beta * steps$d_beta)
}

betabinomial_row <- function(from, size, step) {
  r <- betabinom_row(from, size, step$alpha, step$beta, step$dispersion)
  r$values * exp(r$log_scale)
}

# A row's band of counts above `above`, from the two parts' terms within
# their windows: terms of a part below `above` / (size + 1) / 1e6 hold under
# 1e-6 of `above` between them, so the band is that of the whole row, at the
# cost of the windows' product rather than of size^2 (forecasts push a law
# through many such rows).
betabinomial_band <- function(from, size, step, above) {
  drop <- log(size + 1) - log(above) + log(1e6)
  j <- betabinomial_part_window(from, step$alpha, step$dispersion, drop)
  k <- betabinomial_part_window(size - from, step$beta, step$dispersion, drop)
  if (length(j$values) > length(k$values)) {
    swap <- j
    j <- k
    k <- swap
  }
  n <- length(j$values)
  if (as.numeric(n) * length(k$values) <= limit("direct_convolution_cells")) {
    # the convolution of the two windows, summed directly in C
    padded <- c(numeric(n - 1L), k$values, numeric(n - 1L))
    values <- as.vector(stats::filter(padded, j$values, sides = 1L))[n - 1L + seq_len(length(padded) - n + 1L)]
  } else {
    # by FFT: within ~1e-16 of the direct sums' largest value (the band's
    # mass within ~1e-14), at n log n rather than n^2
    width <- n + length(k$values) - 1L
    m <- stats::nextn(width)
    transformed <- stats::fft(c(j$values, numeric(m - n))) * stats::fft(c(k$values, numeric(m - length(k$values))))
    values <- pmax(Re(stats::fft(transformed, inverse = TRUE))[seq_len(width)] / m, 0)
  }
  cut_window(list(start = j$start + k$start, values = values), above)
}

# BetaBin(m, mu, phi) over the window of counts down to `drop` below its
# mode (in log). Where the law is log-concave (both beta parameters at
# least 1) from the ratios of its successive terms, summed outward from the
# mode and normalised by their sum (the mass outside is below e^-drop a
# term): a few vector operations rather than the anchored tables.
betabinomial_part_window <- function(m, mu, phi, drop) {
  a <- mu * (1 - phi) / phi
  b <- (1 - mu) * (1 - phi) / phi
  if (m == 0 || phi < limit("tiny_dispersion") || !(a >= 1 && b >= 1)) {
    w <- betabinom_part(m, mu, phi, drop)
    kept <- which(w$values >= max(w$values) - drop)
    return(list(start = w$start + kept[1L] - 1, values = exp(w$values[kept[1L]:kept[length(kept)]])))
  }
  k <- 0:(m - 1)
  # log P(k + 1) / P(k)
  ratio <- log((m - k) / (k + 1)) + log((k + a) / (m - k - 1 + b))
  mode <- sum(ratio > 0)
  up <- if (mode < m) cumsum(ratio[mode + seq_len(m - mode)]) else numeric(0)
  down <- if (mode > 0) cumsum(-ratio[mode:1]) else numeric(0)
  log_p <- c(rev(down), 0, up)
  kept <- which(log_p >= -drop)
  values <- exp(log_p[kept[1L]:kept[length(kept)]])
  list(start = kept[1L] - 1, values = values / sum(exp(log_p)))
}

# The dispersion of the binomial law: J and K beta-binomial, each step's
# thinning probabilities drawn afresh from beta laws with means alpha and
# beta and intra-class correlation `dispersion`.
dispersed_law <- function() {
  same_steps <- function(steps) length(steps$alpha) && all(steps$alpha == steps$alpha[1L]) &&
    all(steps$beta == steps$beta[1L]) && all(steps$dispersion == steps$dispersion[1L])
  new_step_law(
    window = function(from, size, step) row_window(betabinomial_row(from, size, step)),
    contributions = function(x, y, n, steps, plan) {
      parts <- if (same_steps(steps)) betabinom_pairs(plan$pairs, steps$alpha[1L], steps$beta[1L], steps$dispersion[1L], TRUE)
               else betabinom_direct(x, y, n, steps$alpha, steps$beta, steps$dispersion, gradient = TRUE)
      list(log_p = parts$log_p, score = function(weight)
        thinning_score(parts, steps, weight) + colSums(weight * parts$d_dispersion * steps$d_dispersion),
        gradients = function() parts$d_alpha * steps$d_alpha + parts$d_beta * steps$d_beta +
          parts$d_dispersion * steps$d_dispersion)
    },
    # the tables' windows and where each term lands, once per fit
    plan = function(x, y, n, group_key, path) list(path = "convolution", pairs = betabinom_plan(x, y, n)),
    fields = c("alpha", "beta", "d_alpha", "d_beta", "dispersion", "d_dispersion"), name = "betabinomial",
    row = betabinomial_row,
    band = function(from, size, steps, above)
      lapply(seq_along(from), function(i) betabinomial_band(from[i], size, step_at(steps, i), above)),
    cdf = function(q, from, size, steps) {
      steps <- with_params(steps)
      pbibinom(q, from, size, steps$prob, steps$assoc, steps$dispersion)
    },
    draw = function(current, size, table, i) {
      c <- (1 - table$dispersion[i]) / table$dispersion[i]
      a <- table$alpha[i]
      b <- table$beta[i]
      stats::rbinom(1L, current, stats::rbeta(1L, a * c, (1 - a) * c)) +
        stats::rbinom(1L, size - current, stats::rbeta(1L, b * c, (1 - b) * c))
    },
    mean = step_mean, variance = function(from, size, steps) step_variance(from, size, steps, steps$dispersion),
    # pairs deep in their tails (as at a line search's far trial points) cost
    # whole rows: bounds above their log P from the windows alone
    log_p_above = function(x, y, n, steps, plan) {
      if (!same_steps(steps)) return(rep.int(0, length(x)))
      betabinom_pairs(plan$pairs, steps$alpha[1L], steps$beta[1L], steps$dispersion[1L], above = TRUE)$log_p
    })
}

# (the name the beta-binomial models know it by)
betabinomial_step_law <- dispersed_law
