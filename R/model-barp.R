# The binomial AR(p) model of Weiss (2009): each count's law a mixture of
# the plain model's one-step laws from the counts 1..p steps back, with
# weights phi_i. The plain model's logits and the angles of the weights;
# the likelihood conditions on the first p counts of each stretch.

# The steps of the binomial AR(p) model: bibinom_model_bar(order = p) for
# p >= 2 (see the help of bibinom_models).
bibinom_model_barp <- function(order) {
  new_bibinom_model("bar", sprintf("Binomial AR(%d)", order), function(data) barp_parts(data, order),
                    law = barp_step_law(), homogeneous = FALSE, gaps = "restart", settings = list(order = order))
}

# The mixing weights phi_1..phi_p of angles theta_1..theta_{p-1}: the
# squared coordinates of a unit vector, phi_i = cos^2(theta_i) times the
# sin^2 of the angles before it (phi_p has no cosine). An edge (a weight of
# 0 or 1) is at a finite angle where the likelihood is flat, so the
# optimiser stops there instead of creeping towards it. With their Jacobian
# (p by p - 1).
barp_weights <- function(angle) {
  k <- length(angle)
  s2 <- sin(angle)^2
  c2 <- cos(angle)^2
  before <- cumprod(c(1, s2))
  phi <- before * c(c2, 1)
  d <- matrix(0, k + 1L, k)
  for (i in seq_len(k + 1L)) for (j in seq_len(min(i, k))) {
    # d/d theta_j of the product that makes phi_i
    others <- before[i] / ifelse(j < i, s2[j], 1)
    terms <- if (j < i) 2 * sin(angle[j]) * cos(angle[j]) else -2 * sin(angle[j]) * cos(angle[j])
    rest <- if (i <= k && j < i) c2[i] else 1
    d[i, j] <- if (j < i && s2[j] == 0) 0 else others * terms * rest
  }
  list(phi = phi, d = d)
}

# The angles of weights phi (all p of them).
barp_angles <- function(phi) {
  k <- length(phi) - 1L
  left <- rev(cumsum(rev(phi)))
  vapply(seq_len(k), function(i) acos(sqrt(clamp(phi[i] / left[i], 0, 1))), 0)
}

barp_parts <- function(data, order) {
  plain <- bar_parts(data)
  p <- order
  k <- p - 1L
  names <- c("prob", "assoc", paste0("phi", seq_len(k)))
  # the counts 1..p steps back of every transition, and whether all are in
  # its stretch (the first p - 1 transitions of a stretch are conditioned on)
  n_steps <- length(data$from)
  lags <- matrix(NA_real_, n_steps, p)
  for (series in seq_along(data$series)) {
    s <- round(as.vector(data$series[[series]]))
    on <- which(data$where[, "series"] == series)
    for (j in seq_len(p)) {
      back <- data$where[on, "time"] - j
      lags[on, j] <- ifelse(back >= 1, s[pmax(back, 1)], NA)
    }
  }
  usable <- rowSums(is.na(lags)) == 0
  lags[!usable, ] <- data$from[!usable]
  if (n_steps && !any(usable))
    stop(sprintf("the series is too short for order %d: no stretch has more than %d counts", p, p), call. = FALSE)
  coef_of <- function(theta) {
    c(plain$coef(theta[1:2]), stats::setNames(barp_weights(theta[-(1:2)])$phi[seq_len(k)], names[-(1:2)]))
  }
  list(
    coef_names = names, key = sprintf("bar(%d)", p),
    # the first p - 1 transitions of each stretch add nothing
    conditioned = !usable,
    # the lags of each step of the data (the only steps this model is asked
    # about: its forecasts and draws have their own routes), so that steps
    # with the same lags and count share their evaluation
    covariates = function(from, size, xreg = NULL) {
      stopifnot(length(from) == n_steps)
      cbind(previous_proportion(from, size), lags, usable = as.numeric(usable))
    },
    # equal weights, and most of the weight on the first lag
    start = function() c(plain$start(), barp_angles(rep(1 / p, p))),
    starts = function() rbind(c(plain$start(), barp_angles(c(0.8, rep(0.2 / k, k))))),
    start_spread = c(3, 3, rep(0.6, k)),
    theta_of = function(coef, what = "start") {
      phi <- coef[-(1:2)]
      if (length(coef) != p + 1L || !all(is.finite(phi)) || any(phi <= 0) || sum(phi) >= 1)
        stop(sprintf("'%s' must be %d numbers (%s), the weights positive with a sum below 1", what, p + 1L,
                     paste(names, collapse = ", ")), call. = FALSE)
      c(plain$theta_of(coef[1:2]), barp_angles(c(phi, 1 - sum(phi))))
    },
    coef = coef_of,
    jacobian = function(theta) {
      j <- matrix(0, p + 1L, p + 1L)
      j[1:2, 1:2] <- plain$jacobian(theta[1:2])
      j[-(1:2), -(1:2)] <- barp_weights(theta[-(1:2)])$d[seq_len(k), , drop = FALSE]
      j
    },
    thinning = function(theta, covariates, lag) {
      steps <- plain$thinning(theta[1:2], covariates, rep(1L, nrow(covariates)))
      w <- barp_weights(theta[-(1:2)])
      steps$d_alpha <- cbind(steps$d_alpha, matrix(0, nrow(covariates), k))
      steps$d_beta <- cbind(steps$d_beta, matrix(0, nrow(covariates), k))
      steps$lags <- covariates[, 1L + seq_len(p), drop = FALSE]
      steps$usable <- covariates[, p + 2L] == 1
      steps$phi <- w$phi
      # (in every parameter: the plain model's two have no part in them)
      steps$d_phi <- cbind(matrix(0, p, 2L), w$d)
      steps$shared <- c("phi", "d_phi")
      steps
    },
    pushed_laws = function(theta, last, size, steps, series, future = NULL, counts = NULL) {
      s <- if (is.null(counts)) as.vector(data$series[[series]]) else counts
      end <- max(which(!is.na(s)))
      recent <- s[end - seq_len(p) + 1L]
      if (end < p || anyNA(recent))
        stop(sprintf("forecasts of order %d need the last %d counts of the series observed", p, p), call. = FALSE)
      barp_laws(plain$thinning(theta[1:2], matrix(0, 1L, 0L), 1L), barp_weights(theta[-(1:2)])$phi,
                round(recent), size, steps)
    },
    coef_steps = function(coef, xreg = NULL) {
      m <- thinning_probabilities(coef[["prob"]], coef[["assoc"]])
      phi <- c(coef[-(1:2)], 1 - sum(coef[-(1:2)]))
      list(alpha = m$a, beta = m$b, prob = coef[["prob"]], phi = phi, history = new.env(), by = "constant")
    },
    # the plain model's logits at their edges (the angles have none: a
    # weight at 0 or 1, as close as a logit beyond limit("edge_logit"), ~6e-6, is flagged)
    edges = list(logit = TRUE, at = function(theta) c(abs(theta[1:2]) > limit("edge_logit"), rep(FALSE, k)),
                 coef = function(theta) {
                   phi <- barp_weights(theta[-(1:2)])$phi
                   edge <- any(pmin(phi, 1 - phi) < stats::plogis(-limit("edge_logit")))
                   c(plain$edges$coef(theta[1:2]), stats::setNames(rep(edge, k), names[-(1:2)]))
                 }),
    coef_range = function(name) switch(name, prob = c(0, 1), assoc = c(-0.5, Inf), c(0, 1)),
    tested = "assoc")
}

# The law of a step of the AR(p) model: the mixture over the lags of the
# plain law from each, with the weights `phi`; steps marked not usable
# (the first of a stretch) add nothing to the likelihood.
barp_step_law <- function() mixture_law(binomial_step_law())

# The laws of the next `steps` counts of the AR(p) model from its last p
# counts (`recent`, the latest first), through the joint law of the last p
# counts: exact while (size + 1)^(p + 1) stays within limit("barp_states").
barp_laws <- function(step, phi, recent, size, steps) {
  p <- length(phi)
  m <- size + 1L
  if (as.numeric(m)^(p + 1) > limit("barp_states"))
    stop(structure(class = c("marlinstat_forecast_cost", "error", "condition"), list(message = sprintf(
      "exact forecasts of order %d at size %.0f need %.1e joint probabilities: use simulate() to forecast by simulation",
      p, size, as.numeric(m)^(p + 1)), call = NULL)))
  one <- matrix(unlist(lapply(0:size, function(x) binomial_step_law()$row(x, size, step_at(step, 1L))),
                       use.names = FALSE), m, byrow = TRUE)
  # the states (x_t, x_{t-1}, ..., x_{t-p+1}), the latest fastest
  combos <- as.matrix(expand.grid(rep(list(0:size), p)))
  state <- numeric(nrow(combos))
  state[1L + sum(recent * m^(seq_len(p) - 1L))] <- 1
  next_law <- Reduce(`+`, lapply(seq_len(p), function(i) phi[i] * one[combos[, i] + 1L, , drop = FALSE]))
  laws <- matrix(0, steps, m)
  for (t in seq_len(steps)) {
    joint <- state * next_law
    laws[t, ] <- colSums(joint)
    # sum out the oldest count; the new one becomes the latest
    folded <- apply(array(joint, c(m^(p - 1L), m, m)), c(1L, 3L), sum)
    state <- as.vector(t(folded))
  }
  laws
}
