# The scores of one count under one law, written from their formulas with
# plain loops (independent of the package's matrix code).
hand_scores <- function(p, y) {
  p <- as.vector(unname(p))
  counts <- seq_along(p) - 1
  mu <- sum(counts * p)
  s2 <- sum((counts - mu)^2 * p)
  rps <- 0
  for (k in counts) rps <- rps + (sum(p[counts <= k]) - (y <= k))^2
  c(logs = -log(p[y + 1]), qs = -2 * p[y + 1] + sum(p^2), sphs = -p[y + 1] / sqrt(sum(p^2)), rps = rps,
    dss = if (s2 > 0) ((y - mu) / sqrt(s2))^2 + 2 * log(sqrt(s2)) else NA, ses = (y - mu)^2)
}

# The one-step law of the plain model from x, as a convolution of binomials.
plain_row <- function(x, size, prob, assoc) reference_density(size, rep(x, size + 1), 0:size, prob, assoc)
