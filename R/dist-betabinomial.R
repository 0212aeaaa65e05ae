# The beta-binomial transition law: given the previous count x, the second
# count is J + K with J ~ BetaBin(x; alpha, phi) and K ~ BetaBin(size - x;
# beta, phi), each thinning probability drawn afresh from a beta law with
# that mean and intra-class correlation phi. phi = 0 is the plain model.

# log BetaBin(k; m, mu, phi), vectorised (shapes mu c and (1 - mu) c with
# c = (1 - phi) / phi).
log_betabinom <- function(k, m, mu, phi) {
  inside <- k >= 0 & k <= m
  binomial <- phi < limit("tiny_dispersion") | mu <= 0 | mu >= 1
  out <- rep(-Inf, length(k))
  b_sel <- inside & binomial
  if (any(b_sel)) out[b_sel] <- stats::dbinom(k[b_sel], m[b_sel], mu[b_sel], log = TRUE)
  sel <- inside & !binomial
  if (any(sel)) {
    c <- (1 - phi[sel]) / phi[sel]
    a <- mu[sel] * c
    b <- (1 - mu[sel]) * c
    out[sel] <- lchoose(m[sel], k[sel]) + lbeta(k[sel] + a, m[sel] - k[sel] + b) - lbeta(a, b)
  }
  out
}

# digamma() of a shape so small that it overflows (below ~5e-305, at trial
# points of a line search far outside the data) is NaN, which fails that
# evaluation of the likelihood; its warning would tell the user nothing
shape_digamma <- function(z) suppressWarnings(digamma(z))

# d log BetaBin / d mu and d log BetaBin / d phi (in the binomial limit, as phi
# falls to 0).
score_betabinom <- function(k, m, mu, phi) {
  d_mu <- d_phi <- numeric(length(k))
  binomial <- phi < limit("tiny_dispersion") | mu <= 0 | mu >= 1
  if (any(binomial)) {
    s <- binomial
    d_mu[s] <- ifelse(k[s] > 0, k[s] / mu[s], 0) - ifelse(m[s] > k[s], (m[s] - k[s]) / (1 - mu[s]), 0)
    # the limit as phi falls to 0: log BB = log Bin + phi D + O(phi^2), D
    # from the products of (mu + i theta) over the trials, theta = phi / (1 - phi)
    r <- m[s] - k[s]
    # (0 for a point mass)
    d_phi[s] <- ifelse(mu[s] > 0 & mu[s] < 1, ifelse(k[s] > 1, k[s] * (k[s] - 1) / (2 * mu[s]), 0) +
      ifelse(r > 1, r * (r - 1) / (2 * (1 - mu[s])), 0) - m[s] * (m[s] - 1) / 2, 0)
  }
  s <- !binomial
  if (any(s)) {
    c <- (1 - phi[s]) / phi[s]
    a <- mu[s] * c
    b <- (1 - mu[s]) * c
    ka <- shape_digamma(k[s] + a) - shape_digamma(a)
    kb <- shape_digamma(m[s] - k[s] + b) - shape_digamma(b)
    d_mu[s] <- c * (ka - kb)
    d_c <- mu[s] * ka + (1 - mu[s]) * kb - (shape_digamma(m[s] + c) - shape_digamma(c))
    d_phi[s] <- -d_c / phi[s]^2
  }
  list(d_mu = d_mu, d_phi = d_phi)
}

# ---------------------------------------------------------------------------
# Tables of log BetaBin(k; m, mu, phi) and its scores with one (mu, phi) for
# every distinct number of trials m, over blocks of limit("anchor_stride")
# counts: exact at the first count of each block, and from there by the
# ratio of neighbours,
#   BB(k + 1) / BB(k) = (m - k) (k + a) / ((k + 1) (m - k - 1 + b)),
# and psi(z + 1) = psi(z) + 1 / z for the scores, so that no sum runs over
# more than a block. Each block is a column of a matrix, so the recurrence
# runs down the rows over every block at once.

# Whole rows up to limit("betabinomial_full_row") trials; beyond, the
# blocks around the mode down to `drop` below it. With shapes a + b > 2 the
# ratio falls through 1 once (its sign is that of a line in k), so the row
# is unimodal and each end found below the level bounds everything beyond
# it; with a + b <= 2 it can be U-shaped and is kept whole. Gives each row's
# first and last count and its largest log value where it is windowed (NA
# where whole).
betabinom_windows <- function(ms, mu, phi, drop) {
  lo <- numeric(length(ms))
  hi <- ms
  top <- rep(NA_real_, length(ms))
  binomial <- phi < limit("tiny_dispersion") || mu <= 0 || mu >= 1
  c <- if (binomial) Inf else (1 - phi) / phi
  wide <- which(ms > limit("betabinomial_full_row"))
  if (!length(wide) || !is.finite(drop) || c <= 2) return(list(lo = lo, hi = hi, top = top))
  m <- ms[wide]
  mode <- if (binomial) floor((m + 1) * mu) else {
    a <- mu * c
    b <- (1 - mu) * c
    floor((m * (a - 1) + 1 - b) / (a + b - 2)) + 1
  }
  mode <- pmin(pmax(mode, 0), m)
  lbb <- function(k, i) log_betabinom(k, m[i], rep.int(mu, length(i)), rep.int(phi, length(i)))
  peak <- lbb(mode, seq_along(m))
  spread <- sqrt(m * mu * (1 - mu) * (1 + (m - 1) * (if (binomial) 0 else phi)))
  half <- pmax(limit("anchor_stride"), ceiling(1.2 * sqrt(2 * drop) * spread))
  todo <- seq_along(m)
  l <- h <- numeric(length(m))
  while (length(todo)) {
    l[todo] <- pmax(0, mode[todo] - half[todo])
    h[todo] <- pmin(m[todo], mode[todo] + half[todo])
    level <- peak[todo] - drop
    short <- (l[todo] > 0 & lbb(l[todo], todo) >= level) | (h[todo] < m[todo] & lbb(h[todo], todo) >= level)
    todo <- todo[short]
    half[todo] <- 2 * half[todo]
  }
  lo[wide] <- l
  hi[wide] <- h
  top[wide] <- peak
  list(lo = lo, hi = hi, top = top)
}

# The counts of the blocks of rows `ms` from counts `lo` to `hi` (block-
# aligned), a row a block (so that the recurrence reads whole columns): `k`
# and `m` as matrices, the parts of the
# recurrence's step that do not depend on the law, and `at(i, k)`, the
# index of count k of ms[i].
betabinom_layout <- function(ms, lo, hi) {
  s <- limit("anchor_stride")
  first <- lo %/% s
  blocks <- hi %/% s - first + 1
  column <- c(0, cumsum(blocks))[seq_along(ms)] - first
  count <- sum(blocks)
  k <- matrix(sequence(blocks, first) * s, count, s) + rep(0:(s - 1), each = count)
  m <- matrix(rep.int(ms, blocks), count, s)
  inside <- k < m
  list(ms = ms, lo = first * s, hi = pmin(ms, (first + blocks) * s - 1), k = k, m = m, inside = inside,
       cells = length(k), lchoose = lchoose(m, pmin(k, m)),
       # halves of k (k - 1), (m - k) (m - k - 1) and m (m - 1): the score in
       # phi at 0
       pairs_k = k * (k - 1) / 2, pairs_rest = (m - k) * (m - k - 1) / 2, pairs_m = m * (m - 1) / 2,
       trials = m[, 1L], fixed = ifelse(inside, log(pmax(m - k, 1)) - log(k + 1), 0),
       blocks = blocks, first_column = c(0, cumsum(blocks))[seq_along(ms)],
       at = function(i, kk) column[i] + kk %/% s + (kk %% s) * count + 1)
}

# The tables for trials `ms` (or the `layout` of whole rows): `log` (and
# with `gradient`, `d_mu` and `d_phi`) as matrices of one block a row,
# with the layout's `at`, `lo` and `hi`, and `top` and `floor`, each row's
# largest value and the level below which its window leaves values out
# (-Inf where whole), where windowed (NA where all rows are whole).
betabinom_tables <- function(ms, mu, phi, drop = Inf, gradient = FALSE, layout = NULL) {
  s <- limit("anchor_stride")
  window <- if (is.null(layout)) betabinom_windows(ms, mu, phi, drop)
  if (is.null(layout)) {
    check_request(sum(window$hi - window$lo + 1), sprintf("beta-binomial likelihood at dispersion %.3g", phi),
                  "table cells an evaluation",
                  "a fit would take minutes to hours; fit model \"bar\" (dispersion 0), or raise the setting",
                  "betabinomial_window_cells")
    layout <- betabinom_layout(ms, window$lo, window$hi)
  }
  k <- layout$k
  m <- layout$m
  binomial <- phi < limit("tiny_dispersion") || mu <= 0 || mu >= 1
  out <- layout[c("lo", "hi", "at", "cells")]
  if (!is.null(window)) {
    out$top <- window$top
    out$floor <- ifelse(is.na(window$top), -Inf, window$top - drop)
  }
  along <- function(start, step) {
    value <- matrix(0, nrow(k), s)
    value[, 1L] <- start
    for (o in seq_len(s - 1L)) value[, o + 1L] <- value[, o] + step[, o]
    value
  }
  # inside (0, 1), the binomial terms from their law-free parts
  plain <- binomial && mu > 0 && mu < 1
  if (plain) {
    out$log <- layout$lchoose + k * log(mu) + (m - k) * log1p(-mu)
    out$log[k > m] <- -Inf
  } else if (binomial) {
    out$log <- stats::dbinom(k, m, mu, log = TRUE)
  } else {
    c <- (1 - phi) / phi
    a <- mu * c
    b <- (1 - mu) * c
    out$log <- along(log_betabinom(k[, 1L], layout$trials, rep.int(mu, nrow(k)), rep.int(phi, nrow(k))),
                     (layout$fixed + log(k + a) - log(pmax(m - k - 1 + b, b))) * layout$inside)
    out$log[k > m] <- -Inf
  }
  if (!is.null(window) && anyNA(out$top)) {
    # the largest values of the whole rows among windowed ones
    largest <- apply(out$log, 1L, max)
    for (i in which(is.na(out$top))) out$top[i] <- max(largest[layout$first_column[i] + seq_len(layout$blocks[i])])
  }
  if (gradient) {
    if (plain) {
      out$d_mu <- k / mu - (m - k) / (1 - mu)
      out$d_phi <- layout$pairs_k / mu + layout$pairs_rest / (1 - mu) - layout$pairs_m
    } else if (binomial) {
      score <- score_betabinom(k, m, rep.int(mu, length(k)), rep.int(phi, length(k)))
      out$d_mu <- score$d_mu
      out$d_phi <- score$d_phi
    } else {
      ka <- along(shape_digamma(k[, 1L] + a), 1 / (k + a)) - shape_digamma(a)
      kb <- along(shape_digamma(layout$trials - k[, 1L] + b), -1 / (m - k - 1 + b)) - shape_digamma(b)
      out$d_mu <- c * (ka - kb)
      out$d_phi <- -(mu * ka + (1 - mu) * kb - (shape_digamma(layout$trials + c) - shape_digamma(c))) / phi^2
    }
  }
  out
}

# What the likelihood keeps of its transitions for every evaluation: the
# distinct numbers of trials of J (x) and of K (n - x) and each pair's
# place among them, its range of j, and, where every row is whole, the
# tables' layouts and where each term lands.
betabinom_plan <- function(x, y, n) {
  trials_j <- sort(unique(x))
  trials_k <- sort(unique(n - x))
  plan <- list(x = x, y = y, n = n, trials_j = trials_j, trials_k = trials_k,
               of_j = match(x, trials_j), of_k = match(n - x, trials_k),
               lo = pmax(0, x + y - n), hi = pmin(x, y))
  plan$whole <- max(trials_j, trials_k, 0) <= limit("betabinomial_full_row")
  if (plan$whole) {
    # each row over the counts its pairs read
    used <- function(from, to, of, count) {
      list(lo = vapply(split(from, factor(of, seq_len(count))), min, 0),
           hi = vapply(split(to, factor(of, seq_len(count))), max, 0))
    }
    j <- used(plan$lo, plan$hi, plan$of_j, length(trials_j))
    k <- used(y - plan$hi, y - plan$lo, plan$of_k, length(trials_k))
    plan$layout_j <- betabinom_layout(trials_j, j$lo, j$hi)
    plan$layout_k <- betabinom_layout(trials_k, k$lo, k$hi)
    plan$terms <- betabinom_terms(plan, plan$lo, plan$hi, plan$layout_j, plan$layout_k)
  }
  plan
}

# The terms j = from..to of each pair as a matrix of one column a pair,
# padded below: the entries of each term in the tables of J and K (one past
# the end for padding), and the pair's count of terms.
betabinom_terms <- function(plan, from, to, part_j, part_k) {
  count <- pmax(to - from + 1, 0)
  rows <- max(count, 1)
  offset <- rep.int(0:(rows - 1), length(count))
  pair <- rep(seq_along(count), each = rows)
  used <- offset < count[pair]
  j <- from[pair] + offset
  padding_j <- part_j$cells + 1
  padding_k <- part_k$cells + 1
  at_j <- rep.int(padding_j, length(j))
  at_k <- rep.int(padding_k, length(j))
  at_j[used] <- part_j$at(plan$of_j[pair[used]], j[used])
  at_k[used] <- part_k$at(plan$of_k[pair[used]], plan$y[pair[used]] - j[used])
  list(rows = rows, count = count, pair = pair, j = at_j, k = at_k)
}

# log P(y | x) of the plan's pairs with one (alpha, beta, phi) for all, and
# with `gradient` its derivatives in alpha, beta and phi. Where rows are
# windowed, a pair whose largest term is not limit("negligible_log") above
# the most the left-out terms can be is summed over all its terms directly;
# with `above`, such a pair is not summed again but given a bound above
# its log P: its windowed terms plus every left-out term at that most.
betabinom_pairs <- function(plan, alpha, beta, phi, gradient = FALSE,
                            drop = limit("negligible_log") + limit("betabinomial_window_margin"), above = FALSE) {
  part_j <- betabinom_tables(plan$trials_j, alpha, phi, drop, gradient, plan$layout_j)
  part_k <- betabinom_tables(plan$trials_k, beta, phi, drop, gradient, plan$layout_k)
  terms <- plan$terms
  if (is.null(terms)) {
    terms <- betabinom_terms(plan, pmax(plan$lo, part_j$lo[plan$of_j], plan$y - part_k$hi[plan$of_k]),
                             pmin(plan$hi, part_j$hi[plan$of_j], plan$y - part_k$lo[plan$of_k]), part_j, part_k)
  }
  pairs <- length(plan$x)
  rows <- terms$rows
  log_term <- c(part_j$log, -Inf)[terms$j] + c(part_k$log, -Inf)[terms$k]
  # a reference near each pair's largest term: the running maximum with the
  # pairs moved apart, read at each pair's last term
  spread <- 2e6
  top <- cummax(pmax(log_term, -1e6) + terms$pair * spread)[seq_len(pairs) * rows] - seq_len(pairs) * spread
  top[top <= -1e6 + 1] <- -Inf
  shifted <- exp(log_term - top[terms$pair])
  shifted[!is.finite(shifted)] <- 0
  dim(shifted) <- c(rows, pairs)
  total <- colSums(shifted)
  out <- list(log_p = ifelse(total > 0, log(total) + top, -Inf))
  if (gradient) {
    weighted <- function(v) colSums(shifted * v) / total
    out$d_alpha <- weighted(c(part_j$d_mu, 0)[terms$j])
    out$d_beta <- weighted(c(part_k$d_mu, 0)[terms$k])
    out$d_dispersion <- weighted(c(part_j$d_phi, 0)[terms$j] + c(part_k$d_phi, 0)[terms$k])
  }
  if (!plan$whole) {
    # the most a left-out term can be: one part below its window's level
    # and the other at its largest
    bound <- pmax(part_j$floor[plan$of_j] + part_k$top[plan$of_k], part_j$top[plan$of_j] + part_k$floor[plan$of_k])
    again <- which(!(top >= bound + limit("negligible_log")) & plan$hi >= plan$lo)
    if (above) {
      left_out <- log(plan$hi[again] - plan$lo[again] + 1) + bound[again]
      out$log_p[again] <- pmin(pmax(out$log_p[again], left_out) + log1p(exp(-abs(out$log_p[again] - left_out))), 0)
      out$log_p[again][is.na(out$log_p[again])] <- 0
    } else if (length(again) && drop < limit("betabinomial_deepest_window")) {
      # far pairs again, with windows deep enough for them
      deeper <- max(4 * drop, max(bound[again] - top[again], 0, na.rm = TRUE) + 2 * limit("negligible_log"))
      direct <- betabinom_pairs(betabinom_plan(plan$x[again], plan$y[again], plan$n[again]), alpha, beta, phi,
                                gradient, min(deeper, limit("betabinomial_deepest_window")))
      for (name in names(out)) out[[name]][again] <- direct[[name]]
    } else if (length(again)) {
      direct <- betabinom_direct(plan$x[again], plan$y[again], plan$n[again], rep.int(alpha, length(again)),
                                 rep.int(beta, length(again)), rep.int(phi, length(again)), gradient)
      if (!gradient) direct <- list(log_p = direct)
      for (name in names(out)) out[[name]][again] <- direct[[name]]
    }
  }
  out
}

# log P(y | x) for pairs with their own alpha, beta and phi (all of one
# length), and with `gradient` its derivatives in alpha, beta and phi; with
# one law for all, through the tables.
betabinom_transition <- function(x, y, n, alpha, beta, phi, gradient = FALSE) {
  shared <- length(unique(alpha)) == 1L && length(unique(beta)) == 1L && length(unique(phi)) == 1L
  # the tables span each part's rows (all of them where the law is
  # U-shaped), the direct sum only each pair's terms: the smaller is taken
  # once the tables would be large, and neither past what memory can hold
  terms <- sum(pmax(pmin(x, y) - pmax(0, x + y - n) + 1, 0))
  cells <- sum(unique(x) + 1) + sum(unique(n - x) + 1)
  direct <- !shared || (cells > dispersed_table_cells && 4 * terms < cells)
  work <- if (direct) terms else cells
  if (work > dispersed_max_terms)
    stop(sprintf("these beta-binomial densities need about %.1f GB (%.3g terms); ask for fewer counts at a time or smaller sizes",
                 work * 48 / 2^30, work), call. = FALSE)
  if (direct) return(betabinom_direct(x, y, n, alpha, beta, phi, gradient))
  parts <- betabinom_pairs(betabinom_plan(x, y, n), alpha[1L], beta[1L], phi[1L], gradient)
  if (gradient) parts else parts$log_p
}

# Past this many table cells a few pairs are summed term by term instead;
# past this many terms or cells (about 6 GB of temporaries) a density is
# refused before it runs.
dispersed_table_cells <- 1e5
dispersed_max_terms <- 2^27

# The same from every term on its own, summed on the log scale.
betabinom_direct <- function(x, y, n, alpha, beta, phi, gradient = FALSE) {
  m <- length(x)
  terms <- convolution_terms(x, y, n)
  step <- terms$step
  count <- terms$count
  j <- terms$j
  xs <- terms$xs
  k <- terms$k
  rest <- terms$rest
  log_term <- log_betabinom(j, xs, alpha[step], phi[step]) + log_betabinom(k, rest, beta[step], phi[step])
  ends <- cumsum(count)
  has <- count > 0
  top <- rep(-Inf, m)
  if (length(log_term)) {
    finite <- pmax(log_term, -1e6)
    spread <- 2e6
    running <- cummax(finite + step * spread)
    top[has] <- running[ends[has]] - seq_len(m)[has] * spread
  }
  top[top <= -1e6 + 1] <- -Inf
  shifted <- exp(log_term - top[step])
  shifted[!is.finite(shifted)] <- 0
  total <- numeric(m)
  if (length(shifted)) total[has] <- rowsum(shifted, step, reorder = FALSE)[, 1L]
  log_p <- ifelse(total > 0, log(total) + top, -Inf)
  if (!gradient) return(log_p)
  weight <- shifted / total[step]
  sj <- score_betabinom(j, xs, alpha[step], phi[step])
  sk <- score_betabinom(k, rest, beta[step], phi[step])
  sums <- function(v) { s <- numeric(m); if (length(v)) s[has] <- rowsum(weight * v, step, reorder = FALSE)[, 1L]; s }
  list(log_p = log_p, d_alpha = sums(sj$d_mu), d_beta = sums(sk$d_mu), d_dispersion = sums(sj$d_phi + sk$d_phi))
}

# The law of the second count given first count x, as a vector over
# 0..size: the convolution of the two beta-binomial laws, scaled by their
# largest terms so that it is kept for any size (entries more than 1e-300
# below the mode underflow to 0).
betabinom_row <- function(x, size, alpha, beta, phi) {
  if (size > limit("betabinomial_full_row")) return(betabinom_window_row(x, size, alpha, beta, phi))
  lj <- log_betabinom(0:x, rep(x, x + 1), rep(alpha, x + 1), rep(phi, x + 1))
  lk <- log_betabinom(0:(size - x), rep(size - x, size - x + 1), rep(beta, size - x + 1), rep(phi, size - x + 1))
  tj <- max(lj)
  tk <- max(lk)
  pj <- exp(lj - tj)
  pk <- exp(lk - tk)
  if (length(pj) > length(pk)) {
    swap <- pj
    pj <- pk
    pk <- swap
  }
  out <- numeric(size + 1)
  shift <- seq_along(pk) - 1L
  for (i in seq_along(pj)) if (pj[i] > 0) out[i + shift] <- out[i + shift] + pj[i] * pk
  list(values = out, log_scale = tj + tk, x = x)
}

# log BetaBin(k; m, mu, phi) over the window of k down to `drop` below the
# mode (all of 0..m at up to limit("betabinomial_full_row") trials): the
# first count and the values.
betabinom_part <- function(m, mu, phi, drop) {
  part <- betabinom_tables(m, mu, phi, drop)
  list(start = part$lo, values = as.vector(t(part$log))[seq_len(part$hi - part$lo + 1)])
}

# The same row at large sizes, from the two parts' windows down to where
# their terms underflow against the mode, as the whole row's do: the row's
# tails are sums of one part's probabilities times the other's tails,
# about the width of the law a tail (`tail(q, lower)`), and its values, a
# convolution of the windows, are formed once asked for (`values`).
betabinom_window_row <- function(x, size, alpha, beta, phi) {
  drop <- -log(.Machine$double.xmin)
  j <- betabinom_part(x, alpha, phi, drop)
  k <- betabinom_part(size - x, beta, phi, drop)
  tj <- max(j$values)
  tk <- max(k$values)
  pj <- exp(j$values - tj)
  pk <- exp(k$values - tk)
  row <- new.env(parent = emptyenv())
  row$log_scale <- tj + tk
  row$x <- x
  row$total <- sum(pj) * sum(pk)
  below <- cumsum(pk)
  above <- rev(cumsum(rev(pk)))
  counts <- j$start + seq_along(pj) - 1
  # P(Y <= q) = sum_j P(J = j) P(K <= q - j), or with P(K > q - j)
  row$tail <- function(q, lower) vapply(q, function(qq) {
    at <- qq - counts - k$start + 1
    if (lower) sum(pj * ifelse(at < 1, 0, below[pmin(pmax(at, 1), length(pk))]))
    else sum(pj * ifelse(at < 1, below[length(pk)], ifelse(at >= length(pk), 0, above[pmin(pmax(at + 1, 1), length(pk))])))
  }, 0) / row$total
  delayedAssign("values", {
    out <- numeric(size + 1)
    shift <- k$start + seq_along(pk)
    for (i in seq_along(pj)) if (pj[i] > 0) {
      at <- counts[i] + shift
      out[at] <- out[at] + pj[i] * pk
    }
    out
  }, assign.env = row)
  row
}

# Recycled arguments with a dispersion that is not all zero: the elements
# with dispersion 0 come from `plain(index)`, the others from `other(index)`;
# a missing dispersion gives NA, one outside [0, 1) NaN with a warning.
with_dispersion <- function(args, dispersion, plain, other) {
  check_numeric(list(dispersion), sys.call(-1L))
  lens <- c(lengths(args), length(dispersion))
  if (any(lens == 0L)) return(NULL)
  n <- max(lens)
  d <- as_double(dispersion, n)
  result <- rep(NA_real_, n)
  result[is.nan(d)] <- NaN
  bad <- !is.na(d) & (d < 0 | d >= 1)
  result[bad] <- NaN
  zero <- which(!is.na(d) & d == 0)
  if (length(zero)) result[zero] <- plain(zero)
  rest <- which(!is.na(d) & !bad & d > 0)
  if (length(rest)) result[rest] <- other(rest, d[rest])
  if (any(bad)) warning("NaNs produced", call. = FALSE)
  result
}

is_zero <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v) && v == 0

# The distribution functions with a dispersion that is not all zero: the
# plain law decides validity, missing values, warnings and the support
# (they are the same), and the beta-binomial law gives the values.
dispersed <- function(args, dispersion, plain, values, shape_args, check = plain) {
  lens <- c(lengths(args), length(dispersion))
  n <- max(lens)
  full <- lapply(args, as_double, n = n)
  pick <- function(idx) lapply(full, `[`, idx)
  result <- with_dispersion(args, dispersion, function(idx) do.call(plain, pick(idx)), function(idx, d) {
    a <- pick(idx)
    checked <- do.call(check, a)
    ok <- which(!is.na(checked))
    if (length(ok)) checked[ok] <- values(lapply(a, `[`, ok), d[ok], checked[ok])
    checked
  })
  if (is.null(result)) return(numeric(0))
  shape_like(result, shape_args, n)
}

dbibinom_dispersed <- function(y, x, size, prob, assoc, dispersion, log) {
  log <- check_flag(log, "log")
  check_numeric(list(y, x, size, prob, assoc), sys.call(-1L))
  args <- list(y, x, size, prob, assoc)
  dispersed(args, dispersion, function(y, x, size, prob, assoc) dbibinom(y, x, size, prob, assoc, log = log),
    function(a, d, plain_log) {
      out <- plain_log
      inside <- which(is.finite(plain_log))
      if (length(inside)) {
        m <- thinning_probabilities(a[[4]][inside], a[[5]][inside])
        out[inside] <- betabinom_transition(round(a[[2]][inside]), round(a[[1]][inside]), round(a[[3]][inside]),
                                            m$a, m$b, d[inside])
      }
      if (log) out else exp(out)
    }, c(args, list(dispersion)),
    check = function(y, x, size, prob, assoc) dbibinom(y, x, size, prob, assoc, log = TRUE))
}

# P(Y <= q) or P(Y > q) (or their logs) from the row of each distinct
# parameter set.
dispersed_rows <- function(a, d, each) {
  out <- numeric(length(d))
  key <- paste(a[[2]], a[[3]], sprintf("%a", a[[4]]), sprintf("%a", a[[5]]), sprintf("%a", d))
  for (sel in split(seq_along(key), key)) {
    k <- sel[1L]
    size <- round(a[[3]][k])
    x <- round(a[[2]][k])
    m <- thinning_probabilities(a[[4]][k], a[[5]][k])
    row <- betabinom_row(x, size, m$a, m$b, d[k])
    out[sel] <- each(row, a[[1]][sel], size, m)
  }
  out
}

row_tails <- function(row, q, size, lower, log, m) {
  if (!is.null(row$tail)) {
    q <- floor(q + 1e-7)
    # (a sum of probabilities may round past 1)
    tail <- pmin(row$tail(q, lower), 1)
    return(if (log) base::log(tail) else tail)
  }
  v <- row$values
  below <- cumsum(v)
  above <- rev(cumsum(rev(v)))
  q <- floor(q + 1e-7)
  idx <- pmin(pmax(q, -1), size)
  tail <- if (lower) ifelse(idx < 0, 0, below[pmax(idx, 0) + 1]) else ifelse(idx >= size, 0, above[pmin(idx + 1, size) + 1])
  total <- below[size + 1]
  # (the ratio of the sums may round past 1)
  if (log) pmin(log(tail) - log(total), 0) else pmin(tail / total, 1)
}

# pbibinom() or qbibinom() (`plain`) with a dispersion: `each(row, values,
# size, lower, log)` turns a row of the law into the results.
dispersed_tail <- function(v, x, size, prob, assoc, dispersion, lower.tail, log.p, plain, each) {
  lower.tail <- check_flag(lower.tail, "lower.tail")
  log.p <- check_flag(log.p, "log.p")
  args <- list(v, x, size, prob, assoc)
  check_numeric(args, sys.call(-2L))
  dispersed(args, dispersion,
    function(v, x, size, prob, assoc) plain(v, x, size, prob, assoc, lower.tail = lower.tail, log.p = log.p),
    function(a, d, checked) dispersed_rows(a, d, function(row, values, size, m) each(row, values, size, lower.tail, log.p, m)),
    c(args, list(dispersion)))
}

pbibinom_dispersed <- function(q, x, size, prob, assoc, dispersion, lower.tail, log.p) {
  dispersed_tail(q, x, size, prob, assoc, dispersion, lower.tail, log.p, pbibinom, row_tails)
}

qbibinom_dispersed <- function(p, x, size, prob, assoc, dispersion, lower.tail, log.p) {
  dispersed_tail(p, x, size, prob, assoc, dispersion, lower.tail, log.p, qbibinom, row_quantiles)
}

# The smallest count whose lower tail reaches p (or whose upper tail falls
# to p), by the one quantile search.
row_quantiles <- function(row, p, size, lower, log, m) {
  v <- row$values / sum(row$values)
  below <- cumsum(v)
  above <- c(rev(cumsum(rev(v)))[-1L], 0)
  tail <- function(ys) {
    value <- if (lower) below[ys + 1] else above[ys + 1]
    if (log) base::log(value) else value
  }
  discrete_quantile(p, lower, log, support_low(row$x, size, m), support_high(row$x, size, m), tail)
}
