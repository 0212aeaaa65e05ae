# Logs of transition probabilities below the range of doubles, from the
# law tilted to centre on the count in question.
#
# With J and K tilted by theta, a_t = a e^t / (qa + a e^t) (b_t alike),
#   P(Y = y) = P_t(Y = y) M(t) e^(-t y),  M(t) = (qa + a e^t)^x (qb + b e^t)^(size - x),
# and with t chosen so that the tilted mean is y, P_t(Y = y) is a moderate
# value that the routine computes to full accuracy. The tilted model is the
# same model at other parameters: prob_t = b_t / (qa_t + b_t), assoc_t =
# (a_t - b_t) / (qa_t + b_t).

far_log_pmf <- function(x, y, size, m) {
  split <- point_mass_split(x, size, m)
  if (!is.null(split)) return(log_binomial(y - split$shift, split$trials, split$success, split$failure))
  out <- numeric(length(x))
  closed <- x == 0 | x == size | y == 0 | y == size
  if (any(closed)) {
    xc <- x[closed]
    yc <- y[closed]
    out[closed] <- ifelse(xc == 0, log_binomial(yc, size, m$b, m$qb),
                   ifelse(xc == size, log_binomial(yc, size, m$a, m$qa),
                   ifelse(yc == 0, xc * base::log(m$qa) + (size - xc) * base::log(m$qb),
                          xc * base::log(m$a) + (size - xc) * base::log(m$b))))
  }
  tilt <- which(!closed)
  if (length(tilt)) {
    out[tilt] <- tilted_log_pmf(x[tilt], y[tilt], size, m, tilt_to(x[tilt], y[tilt], size, m))
    for (i in tilt[is.na(out[tilt])]) out[i] <- log_pmf_terms(x[i], y[i], size, m)
  }
  out
}

# The tilt t for each (x, centre) that puts the mean of J + K at the centre,
# 0 < centre < size: safeguarded Newton steps on the logit scale.
tilt_to <- function(x, centre, size, m) {
  la <- m$la
  lb <- m$lb
  target <- stats::qlogis(centre / size)
  lo <- target - max(la, lb)
  hi <- target - min(la, lb)
  theta <- (lo + hi) / 2
  for (iteration in 1:100) {
    pa <- stats::plogis(la + theta)
    pb <- stats::plogis(lb + theta)
    g <- x * pa + (size - x) * pb - centre
    lo <- ifelse(g < 0, theta, lo)
    hi <- ifelse(g > 0, theta, hi)
    if (all(abs(g) < 1e-3)) break
    slope <- x * pa * (1 - pa) + (size - x) * pb * (1 - pb)
    step <- theta - g / slope
    theta <- ifelse(is.finite(step) & step > lo & step < hi, step, (lo + hi) / 2)
  }
  theta
}

# The routine's parameters for the model tilted by theta, and the two
# binomials as the routine sees them; `exact` holds the tilted success
# probabilities and complements before they went through (prob, assoc),
# which loses them where one is near 0 or 1.
tilted_law <- function(m, theta) {
  la <- m$la + theta
  lb <- m$lb + theta
  exact <- list(a = stats::plogis(la), qa = stats::plogis(-la), b = stats::plogis(lb), qb = stats::plogis(-lb))
  d <- exact$qa + exact$b
  prob <- exact$b / d
  tm <- thinning_probabilities(prob, exact$a / d - prob)
  tm$exact <- exact
  tm
}

# log P(Y = y | x) for the second counts y at the model tilted by theta:
# one routine call when theta is one value, else one per pair (x, y and
# theta then have the same length). NA where the tilted value itself leaves
# the range of doubles (such terms are far from the centre).
tilted_log_pmf <- function(x, y, size, m, theta) {
  tm <- tilted_law(m, theta)
  # the routine's own success probabilities must match the tilt; where
  # prob + assoc cancels too far they do not, and the sum is done term by term
  usable <- tm$a > 0 & tm$qa > 0 & tm$b > 0 & tm$qb > 0 &
    abs(tm$a / tm$exact$a - 1) <= 1e-10 & abs(tm$qa / tm$exact$qa - 1) <= 1e-10 &
    abs(tm$b / tm$exact$b - 1) <= 1e-10 & abs(tm$qb / tm$exact$qb - 1) <= 1e-10
  x <- rep_len(as.integer(x), length(y))
  y <- as.integer(y)
  size <- as.integer(size)
  if (length(theta) == 1L) {
    if (!usable) return(vapply(seq_along(y), function(k) log_pmf_terms(x[k], y[k], size, m), 0))
    p <- call_routine(size, x, y, tm$prob, tm$assoc)
  } else {
    p <- vapply(seq_along(y), function(k)
      .Call(`_marlinstat_dbibinom_g`, size, x[k], y[k], tm$prob[k], tm$assoc[k]), 0)
    p[!usable] <- NA_real_
  }
  # log(term / tilted term) is linear in j; evaluate it at the conditional
  # mean of J, which makes the error second order in the rounding of the tilt
  ra <- base::log(m$a / tm$a) - base::log(m$qa / tm$qa)
  rb <- base::log(m$b / tm$b) - base::log(m$qb / tm$qb)
  vj <- x * tm$a * tm$qa
  vk <- (size - x) * tm$b * tm$qb
  mean_y <- x * tm$a + (size - x) * tm$b
  j <- pmin(pmax(x * tm$a + (y - mean_y) * vj / (vj + vk), pmax(0, y - (size - x))), pmin(x, y))
  lp <- base::log(p) + j * ra + (y - j) * rb + x * base::log(m$qa / tm$qa) +
    (size - x) * base::log(m$qb / tm$qb)
  lp[!(p >= .Machine$double.xmin)] <- NA_real_
  lp
}

# log P(Y = y | x) summed term by term on the log scale (the slow fallback).
log_pmf_terms <- function(x, y, size, m) {
  j <- max(0, y - (size - x)):min(x, y)
  terms <- log_binomial(j, x, m$a, m$qa) + log_binomial(y - j, size - x, m$b, m$qb)
  log_sum_exp(terms)
}

# log dbinom(k, n, p) with q = 1 - p given exactly: dbinom() forms 1 - p
# itself, which loses the complement when p is near 1, so the binomial is
# taken in the smaller of p and q.
log_binomial <- function(k, n, p, q) {
  if (p <= q) stats::dbinom(k, n, p, log = TRUE) else stats::dbinom(n - k, n, q, log = TRUE)
}

log_sum_exp <- function(v) {
  v <- v[!is.na(v)]
  top <- if (length(v)) max(v) else -Inf
  if (!is.finite(top)) return(top)
  top + base::log(sum(exp(v - top)))
}

