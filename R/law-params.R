# The transition law's parameters: the one place where (size, prob, assoc,
# dispersion) are validated, assoc is kept on its bound, and the two
# thinning probabilities with their complements are derived.
#
# Given the first count x, the second is J + K, J ~ Bin(x, a) and
# K ~ Bin(size - x, b), with a = (prob + assoc) / (1 + assoc) and
# b = prob / (1 + assoc); with a dispersion phi > 0 each part is
# beta-binomial with that mean and intra-class correlation.

# Which elements are a law. The bound assoc >= max(-prob, prob - 1) is
# decided with a few units in the last place to spare, so that a boundary
# value computed by rounding (0.8 - 1 is -0.19999999999999996) is on it;
# `snap_assoc` then moves such a value onto the bound exactly.
valid_params <- function(size, prob, assoc) {
  ok <- is.finite(size) & size >= 0 &
    is.finite(prob) & prob >= 0 & prob <= 1 & is.finite(assoc)
  ok[ok] <- !non_integer(size[ok]) & assoc[ok] >= pmax(-prob[ok], prob[ok] - 1) - 4 * .Machine$double.eps
  ok
}

valid_dispersion <- function(dispersion) !is.na(dispersion) & dispersion >= 0 & dispersion < 1

snap_assoc <- function(prob, assoc) pmax(assoc, -prob, prob - 1)

valid_first_count <- function(x, size) {
  is.finite(x) & !non_integer(x) & x >= 0 & x <= size
}

# Sizes the routine cannot take.
too_large <- function(size) size > limit("max_size")

# Elements whose size the routine cannot take are NA, with one warning.
warn_unsupported <- function() {
  warning(sprintf("sizes above %.0f, the largest supported, give NA", limit("max_size")), call. = FALSE)
}

# The thinning probabilities at valid (prob, assoc, dispersion),
# vectorised: J ~ Bin(x, a) and K ~ Bin(size - x, b), with the complements
# qa = 1 - a and qb = 1 - b computed without cancellation, and the logits la
# and lb, which tilting shifts.
thinning_probabilities <- function(prob, assoc, dispersion = 0) {
  assoc <- snap_assoc(prob, assoc)
  scale <- 1 + assoc
  law <- list(prob = prob, assoc = assoc, dispersion = dispersion,
              a = (prob + assoc) / scale, qa = (1 - prob) / scale,
              b = prob / scale, qb = (1 - prob + assoc) / scale)
  law$la <- base::log(law$a) - base::log(law$qa)
  law$lb <- base::log(law$b) - base::log(law$qb)
  law
}

# prob and assoc of the law from its two thinning probabilities, kept
# inside the space against rounding.
law_from_thinning <- function(alpha, beta) {
  d <- 1 - alpha + beta
  prob <- beta / d
  assoc <- (alpha - beta) / d
  list(prob = prob, assoc = snap_assoc(prob, assoc))
}

# The lowest and highest second count for first count x.
support_low <- function(x, size, m) (if (m$qa == 0) x else 0) + (if (m$qb == 0) size - x else 0)
support_high <- function(x, size, m) (if (m$a == 0) 0 else x) + (if (m$b == 0) 0 else size - x)

# Where J or K is a point mass (a success probability of 0 or 1), Y is the
# other binomial shifted: its shift, number of trials and success
# probability. NULL where neither is.
point_mass_split <- function(x, size, m) {
  if (m$a == 0 || m$qa == 0) return(list(shift = if (m$qa == 0) x else 0, trials = size - x, success = m$b, failure = m$qb))
  if (m$b == 0 || m$qb == 0) return(list(shift = if (m$qb == 0) size - x else 0, trials = x, success = m$a, failure = m$qa))
  NULL
}

# TRUE alone when every count is (both success probabilities inside (0, 1)).
in_support <- function(x, y, size, m) {
  if (m$a > 0 && m$qa > 0 && m$b > 0 && m$qb > 0) return(TRUE)
  y >= support_low(x, size, m) & y <= support_high(x, size, m)
}

call_routine <- function(size, y1, y2, prob, assoc) {
  .Call(`_marlinstat_dbibinom_g`, as.integer(size), y1, y2, prob, assoc)
}

# The i-th step of a set, with its prob and assoc: every field the step
# carries comes with it (a law may read fields of its own).
step_at <- function(steps, i) {
  step <- index_steps(steps, i)
  if (is.null(steps$prob)) step[c("prob", "assoc")] <- law_from_thinning(step$alpha, step$beta)
  step
}

# The steps at indices `at`: a vector of one value per step, or a matrix of
# one row per step, is indexed; the fields named in `steps$shared` (such as
# a mixture's weights) and any other value are common to all steps.
index_steps <- function(steps, at) {
  n <- step_count(steps)
  shared <- steps$shared
  out <- lapply(names(steps), function(name) {
    v <- steps[[name]]
    if (name %in% shared) return(v)
    if (is.matrix(v) && nrow(v) == n) v[at, , drop = FALSE] else if (!is.matrix(v) && length(v) == n) v[at] else v
  })
  stats::setNames(out, names(steps))
}

with_params <- function(steps) {
  if (is.null(steps$prob)) steps[c("prob", "assoc")] <- law_from_thinning(steps$alpha, steps$beta)
  steps
}

# The number of steps in a set (each step has its alpha).
step_count <- function(steps) length(steps$alpha)
