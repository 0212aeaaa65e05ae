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

# d log BetaBin / d mu and d log BetaBin / d phi (0 in the binomial limit).
score_betabinom <- function(k, m, mu, phi) {
  d_mu <- d_phi <- numeric(length(k))
  binomial <- phi < limit("tiny_dispersion") | mu <= 0 | mu >= 1
  if (any(binomial)) {
    s <- binomial
    d_mu[s] <- ifelse(k[s] > 0, k[s] / mu[s], 0) - ifelse(m[s] > k[s], (m[s] - k[s]) / (1 - mu[s]), 0)
  }
  s <- !binomial
  if (any(s)) {
    c <- (1 - phi[s]) / phi[s]
    a <- mu[s] * c
    b <- (1 - mu[s]) * c
    ka <- digamma(k[s] + a) - digamma(a)
    kb <- digamma(m[s] - k[s] + b) - digamma(b)
    d_mu[s] <- c * (ka - kb)
    d_c <- mu[s] * ka + (1 - mu[s]) * kb - (digamma(m[s] + c) - digamma(c))
    d_phi[s] <- -d_c / phi[s]^2
  }
  list(d_mu = d_mu, d_phi = d_phi)
}

# log BetaBin(k; m, mu, phi) and its scores for every k in 0..m of each
# distinct m in `trials`, looked up by (k, m).
betabinom_table <- function(trials, mu, phi) {
  ms <- sort(unique(trials))
  offset <- c(0, cumsum(ms + 1))[seq_along(ms)]
  k <- sequence(ms + 1, 0)
  m <- rep.int(ms, ms + 1)
  binomial <- phi < limit("tiny_dispersion") || mu <= 0 || mu >= 1
  if (binomial) {
    log_values <- log_betabinom(k, m, rep.int(mu, length(k)), rep.int(phi, length(k)))
  } else {
    c <- (1 - phi) / phi
    a <- mu * c
    b <- (1 - mu) * c
    # exact at every 32nd count, then the ratio of neighbours,
    # BB(k + 1) / BB(k) = (m - k) (k + a) / ((k + 1) (m - k - 1 + b))
    offset_in_block <- k %% limit("anchor_stride")
    anchor <- offset_in_block == 0
    # the positions of each offset within a block, in order
    positions <- split(seq_along(k), offset_in_block)
    log_values <- block_recurrence(positions, anchor,
      log_betabinom(k[anchor], m[anchor], rep.int(mu, sum(anchor)), rep.int(phi, sum(anchor))),
      ifelse(k < m, log(pmax(m - k, 1)) + log(k + a) - log(k + 1) - log(pmax(m - k - 1 + b, b)), 0))
  }
  scores <- NULL
  score_table <- function() {
    if (binomial) return(score_betabinom(k, m, rep.int(mu, length(k)), rep.int(phi, length(k))))
    # psi(z + 1) = psi(z) + 1 / z along each block
    psi_a <- block_recurrence(positions, anchor, digamma(k[anchor] + a), 1 / (k + a))
    psi_b <- block_recurrence(positions, anchor, digamma(m[anchor] - k[anchor] + b), -1 / (m - k - 1 + b))
    ka <- psi_a - digamma(a)
    kb <- psi_b - digamma(b)
    d_c <- mu * ka + (1 - mu) * kb - (digamma(m + c) - digamma(c))
    list(d_mu = c * (ka - kb), d_phi = -d_c / phi^2)
  }
  at <- function(kk, mm) offset[match(mm, ms)] + kk + 1
  list(log = function(kk, mm) log_values[at(kk, mm)],
       score = function(kk, mm) {
         if (is.null(scores)) scores <<- score_table()
         i <- at(kk, mm)
         list(d_mu = scores$d_mu[i], d_phi = scores$d_phi[i])
       })
}

# Values along rows of counts k = 0, 1, ...: exact `start` where `anchor`,
# and from there value(k + 1) = value(k) + step(k), so that no sum runs over
# more than a block.
block_recurrence <- function(positions, anchor, start, step) {
  value <- numeric(length(anchor))
  value[anchor] <- start
  for (at in positions[-1L]) value[at] <- value[at - 1L] + step[at - 1L]
  value
}

# log P(y | x) for pairs with their own alpha, beta and phi (all of one
# length), summed over every term on the log scale, and with `gradient`
# its derivatives in alpha, beta and phi.
betabinom_transition <- function(x, y, n, alpha, beta, phi, gradient = FALSE) {
  m <- length(x)
  terms <- convolution_terms(x, y, n)
  step <- terms$step
  count <- terms$count
  j <- terms$j
  xs <- terms$xs
  k <- terms$k
  rest <- terms$rest
  # one law for every step (the model's case): each part's terms come from a
  # table over the distinct numbers of trials, computed once
  shared <- length(unique(alpha)) == 1L && length(unique(beta)) == 1L && length(unique(phi)) == 1L
  part_j <- if (shared) betabinom_table(x, alpha[1L], phi[1L]) else NULL
  part_k <- if (shared) betabinom_table(n - x, beta[1L], phi[1L]) else NULL
  log_term <- if (shared) part_j$log(j, xs) + part_k$log(k, rest)
              else log_betabinom(j, xs, alpha[step], phi[step]) + log_betabinom(k, rest, beta[step], phi[step])
  # a reference near each pair's largest term: the running maximum with the
  # pairs moved apart, read at each pair's last term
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
  sj <- if (shared) part_j$score(j, xs) else score_betabinom(j, xs, alpha[step], phi[step])
  sk <- if (shared) part_k$score(k, rest) else score_betabinom(k, rest, beta[step], phi[step])
  sums <- function(v) { s <- numeric(m); if (length(v)) s[has] <- rowsum(weight * v, step, reorder = FALSE)[, 1L]; s }
  list(log_p = log_p, d_alpha = sums(sj$d_mu), d_beta = sums(sk$d_mu), d_dispersion = sums(sj$d_phi + sk$d_phi))
}

# The law of the second count given first count x, as a vector over
# 0..size: the convolution of the two beta-binomial laws, scaled by their
# largest terms so that it is kept for any size (entries more than 1e-300
# below the mode underflow to 0).
betabinom_row <- function(x, size, alpha, beta, phi) {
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
        m <- new_law(a[[4]][inside], a[[5]][inside])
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
    m <- new_law(a[[4]][k], a[[5]][k])
    row <- betabinom_row(x, size, m$a, m$b, d[k])
    out[sel] <- each(row, a[[1]][sel], size, m)
  }
  out
}

row_tails <- function(row, q, size, lower, log, m) {
  v <- row$values
  below <- cumsum(v)
  above <- rev(cumsum(rev(v)))
  q <- floor(q + 1e-7)
  idx <- pmin(pmax(q, -1), size)
  tail <- if (lower) ifelse(idx < 0, 0, below[pmax(idx, 0) + 1]) else ifelse(idx >= size, 0, above[pmin(idx + 1, size) + 1])
  total <- below[size + 1]
  if (log) log(tail) - log(total) else tail / total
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
