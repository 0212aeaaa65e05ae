# The binomial AR(p) model of Weiss (2009): each count's law a mixture of
# the plain model's one-step laws from the counts 1..p steps back, with
# weights phi_i. The plain model's logits and the angles of the weights;
# the likelihood conditions on the first p counts of each segment, and
# filters the joint law of the last p counts through gaps.

# The steps of the binomial AR(p) model: bibinom_model_bar(order = p) for
# p >= 2 (see the help of bibinom_models).
bibinom_model_barp <- function(order) {
  new_bibinom_model("bar", sprintf("Binomial AR(%d)", order), function(data) barp_parts(data, order),
                    law = barp_step_law(), homogeneous = FALSE, gaps = "filtered", settings = list(order = order))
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
  # the counts 1..p steps back of every transition; the transitions each
  # segment conditions on, and those whose lags a gap leaves unobserved (the
  # filter gives their laws); the others mix the plain law from their lags
  plan <- barp_gap_plan(data, p)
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
  usable <- !plan$conditioned & !seq_len(n_steps) %in% plan$filtered
  lags[!usable, ] <- data$from[!usable]
  if (n_steps && all(plan$conditioned))
    stop(sprintf("the series is too short for order %d: no stretch has more than %d counts", p, p), call. = FALSE)
  runs <- barp_runs(data, plan, p)
  one_step <- list(covariates = function(from, size, xreg = NULL) matrix(0, length(from), 0L), thinning = plain$thinning,
                   law = binomial_step_law())
  coef_of <- function(theta) {
    c(plain$coef(theta[1:2]), stats::setNames(barp_weights(theta[-(1:2)])$phi[seq_len(k)], names[-(1:2)]))
  }
  # the last p counts of a series (the latest first), or after a gap the
  # filter's joint law of them: states a row each, with their probabilities
  ahead_state <- function(theta, counts, series) {
    s <- if (is.null(counts)) as.vector(data$series[[series]]) else counts
    end <- max(which(!is.na(s)))
    state <- barp_gap_filter(runs, length(plan$filtered), theta, one_step)$ends[[as.character(series)]]
    recent <- if (!is.null(state)) state$states else s[end - seq_len(p) + 1L]
    if (is.null(state) && (end < p || anyNA(recent)))
      stop(sprintf("forecasts of order %d need the last %d counts of the series observed", p, p), call. = FALSE)
    list(recent = matrix(round(recent), ncol = p), weight = if (!is.null(state)) state$v else 1)
  }
  list(
    coef_names = names, key = sprintf("bar(%d)", p),
    nests = function(small) barp_nests(small, names, p),
    # the first p - 1 transitions of each segment add nothing; past a gap
    # the filter gives the law of each transition whose lags it hides
    conditioned = plan$conditioned, filtered = plan$filtered, unbridgeable = plan$unbridgeable,
    filter = function(theta, windows = FALSE) barp_gap_filter(runs, length(plan$filtered), theta, one_step, windows),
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
      # (a weight of 0, or weights summing to 1, is an edge: BAR(p) with
      # fewer lags, which `fixed =` may hold)
      if (length(coef) != p + 1L || !all(is.finite(phi)) || any(phi < 0) || sum(phi) > 1)
        stop(sprintf("'%s' must be %d numbers (%s), the weights at least 0 with a sum at most 1", what, p + 1L,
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
    thinning = function(theta, covariates, lag) barp_thinning(plain, theta, covariates, p),
    pushed_laws = function(theta, last, size, steps, series, future = NULL, counts = NULL) {
      start <- ahead_state(theta, counts, series)
      barp_laws(plain$thinning(theta[1:2], matrix(0, 1L, 0L), 1L), barp_weights(theta[-(1:2)])$phi,
                start$recent, size, steps, start$weight)
    },
    # paths ahead, from the law of the state at the end
    simulate_ahead = function(theta, last, size, steps, series, future, nsim)
      barp_paths_ahead(ahead_state(theta, NULL, series), plain, theta, p, size, steps, nsim),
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

# What BAR(p) nests: BAR(1) at phi1 = 1, a corner of the weights, over
# fewer first counts; BAR(j) for 1 < j < p conditions on its own first j
# counts of every stretch, which a refit over these transitions cannot drop.
barp_nests <- function(small, names, p) {
  k <- p - 1L
  if (same_model(small, bibinom_model_bar()))
    return(list(edge = names[-(1:2)], refit = TRUE, at = paste(c("phi1 = 1", if (k > 1L)
      paste(paste(names[-(1:3)], collapse = " = "), "= 0")), collapse = ", ")))
  j <- Find(function(j) same_model(small, bibinom_model_bar(order = j)), seq_len(k)[-1L])
  if (!is.null(j)) sprintf(paste("BAR(%d) is BAR(%d) with its last weights at 0, but their likelihoods condition on",
                                 "different first counts: test each against BAR(1) with anova(), or compare their",
                                 "forecasts with rolling_forecasts()"), j, p)
}

# The steps of BAR(p): the plain model's thinning, with the lags, the
# weights and their derivatives (in every parameter: the plain model's
# two have no part in them).
barp_thinning <- function(plain, theta, covariates, p) {
  k <- p - 1L
  steps <- plain$thinning(theta[1:2], covariates, rep(1L, nrow(covariates)))
  w <- barp_weights(theta[-(1:2)])
  steps$d_alpha <- cbind(steps$d_alpha, matrix(0, nrow(covariates), k))
  steps$d_beta <- cbind(steps$d_beta, matrix(0, nrow(covariates), k))
  steps$lags <- covariates[, 1L + seq_len(p), drop = FALSE]
  steps$usable <- covariates[, p + 2L] == 1
  steps$phi <- w$phi
  steps$d_phi <- cbind(matrix(0, p, 2L), w$d)
  steps$shared <- c("phi", "d_phi")
  steps
}

# `nsim` paths of BAR(p) ahead from the law of its state `start`: each
# step a lag drawn by the weights, then the plain step from it.
barp_paths_ahead <- function(start, plain, theta, p, size, steps, nsim) {
  recent <- start$recent[sample.int(nrow(start$recent), nsim, replace = TRUE, prob = start$weight), , drop = FALSE]
  step <- plain$thinning(theta[1:2], matrix(0, 1L, 0L), 1L)
  phi <- barp_weights(theta[-(1:2)])$phi
  paths <- matrix(0L, nsim, steps)
  for (t in seq_len(steps)) {
    from <- recent[cbind(seq_len(nsim), sample.int(p, nsim, replace = TRUE, prob = phi))]
    paths[, t] <- stats::rbinom(nsim, from, step$alpha) + stats::rbinom(nsim, size - from, step$beta)
    recent <- cbind(paths[, t], recent[, -p, drop = FALSE])
  }
  paths
}

# The law of a step of the AR(p) model: the mixture over the lags of the
# plain law from each, with the weights `phi`; steps marked not usable
# (the first of a stretch) add nothing to the likelihood.
barp_step_law <- function() mixture_law(binomial_step_law())

# The laws of the next `steps` counts of the AR(p) model from its last p
# counts (`recent`, the latest first; or a matrix of such states, one a
# row, with the probabilities `weight`), through the joint law of the last
# p counts: exact while (size + 1)^(p + 1) stays within limit("barp_states").
barp_laws <- function(step, phi, recent, size, steps, weight = 1) {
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
  recent <- matrix(recent, ncol = p)
  state[1L + drop(recent %*% m^(seq_len(p) - 1L))] <- weight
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

# ---------------------------------------------------------------------------
# Gaps: the model is a Markov chain on its last p counts, so the law of x_t
# given the observed counts is P(x_t | x_{t-1}, ..., x_{t-p}) wherever those
# p are observed. Where some are missing the law is a mixture over the joint
# law of the last p counts given the observed ones, pushed through each
# missing step (each state splits over the counts 0..n) and updated by
# Bayes' rule at each observed count:
#   P(x_t | observed) = sum_s v_s T(x_t | s),  T(y | s) = sum_i phi_i P1(y | s_i),
#   v_s <- v_s T(x_t | s) / P(x_t | observed),
# with the derivatives of the weights carried along; equal states merge.
# After p observed counts in a row the law is one state again. Each segment
# of the data conditions on its first p counts in a row, as a stretch does.

# Which transitions of the data are conditioned on (up to and with the
# first p counts in a row of each segment), which the filter gives (their p
# lags hold a missing count), and the gaps past which the filter would hold
# more than limit("barp_gap_states") pairs of a state and a next count in a
# step ((size + 1)^(u + 1) with u unknown counts among the last p): the
# series restarts there (see bridge_or_restart()).
barp_gap_plan <- function(data, p) {
  n_steps <- length(data$from)
  to <- data$where[, "time"]
  segment <- transition_segments(data)
  conditioned <- filtered <- logical(n_steps)
  blocked <- integer(0)
  series <- data$where[, "series"]
  for (i in seq_len(n_steps)) {
    # the counts seen in the series (those before `origin` are not the segment's)
    if (i == 1L || series[i] != series[i - 1L]) seen <- logical(length(data$series[[series[i]]]))
    if (i == 1L || segment[i] != segment[i - 1L]) {
      origin <- to[i] - data$lag[i]
      seen[origin] <- TRUE
      tau <- NA
    }
    t <- to[i]
    observed <- function(times) times >= origin & seen[pmax(times, 1L)]
    if (!is.na(tau) && data$lag[i] > 1) {
      unknown <- sum(!observed(t - data$lag[i] + 1L - seq_len(p)))
      if ((data$size[i] + 1)^(min(p, unknown + data$lag[i] - 2L) + 1L) > limit("barp_gap_states")) {
        blocked <- c(blocked, i)
        origin <- t
        tau <- NA
      }
    }
    seen[t] <- TRUE
    if (is.na(tau) && t - p + 1L >= origin && all(observed(t - seq_len(p) + 1L))) tau <- t
    conditioned[i] <- is.na(tau) || t <= tau
    filtered[i] <- !conditioned[i] && !all(observed(t - seq_len(p)))
  }
  conditioned[blocked] <- TRUE
  list(conditioned = conditioned, filtered = which(filtered), unbridgeable = list(at = blocked, reason = sprintf(
    "the joint law of the last %d counts past them would need more than %.0e probabilities a step", p,
    limit("barp_gap_states"))))
}

# The runs of consecutive transitions the filter gives (plan$filtered):
# for each, their places among those, its size, the counts from its origin
# (NA where missing), the last p counts at the origin (the latest first),
# and whether it ends its series.
barp_runs <- function(data, plan, p) {
  filtered <- plan$filtered
  if (!length(filtered)) return(list())
  to <- data$where[, "time"]
  lapply(split(seq_along(filtered), cumsum(c(TRUE, diff(filtered) != 1L))), function(at) {
    run <- filtered[at]
    series <- data$where[run[1L], "series"]
    origin <- to[run[1L]] - data$lag[run[1L]]
    counts <- rep(NA_real_, to[run[length(run)]] - origin)
    counts[to[run] - origin] <- data$to[run]
    s <- round(as.vector(data$series[[series]]))
    list(at = at, n = data$size[run[1L]], counts = counts, start = s[origin - seq_len(p) + 1L], series = series,
         ends_series = run[length(run)] == max(which(data$where[, "series"] == series)))
  })
}

# The filter over each run, at theta: log P, the gradient and (with
# `windows`) the law of each transition the filter gives, and the joint law
# of the last p counts after each series' last count where its last
# transition is one of them (`ends`, by series: states, the latest count
# first, and their weights). `one_step` is the plain model whose one-step
# matrix P1 the lags share.
barp_gap_filter <- function(runs, count, theta, one_step, windows = FALSE) {
  w <- barp_weights(theta[-(1:2)])
  log_p <- numeric(count)
  gradient <- matrix(0, count, length(theta))
  laws <- vector("list", if (windows) count else 0L)
  ends <- list()
  matrices <- list()
  for (run in runs) {
    key <- as.character(run$n)
    if (is.null(matrices[[key]])) {
      m <- step_matrix(one_step, theta[1:2], run$n)
      matrices[[key]] <- list(P = m$P, dP = lapply(1:2, function(j) m$P * matrix(m$gradients[, j], run$n + 1L, byrow = TRUE)))
    }
    state <- list(states = matrix(run$start, 1L), v = 1, dv = matrix(0, 1L, length(theta)))
    k <- 0L
    for (t in seq_along(run$counts)) {
      step <- barp_filter_step(state, run$counts[t], matrices[[key]], w, run$n, windows)
      state <- step$state
      if (is.na(run$counts[t])) next
      k <- k + 1L
      log_p[run$at[k]] <- step$log_p
      gradient[run$at[k], ] <- step$gradient
      if (windows) laws[[run$at[k]]] <- step$window
    }
    if (run$ends_series) ends[[as.character(run$series)]] <- state
  }
  list(log_p = log_p, gradient = gradient, windows = laws, ends = ends)
}

# One step of the filter from `state` (the states of the last p counts,
# one a row with the latest first, their weights v and derivatives dv):
# the count's log P, gradient and law where it is observed, and the states
# after it (each splits over 0..n where it is missing).
barp_filter_step <- function(state, count, one, w, n, windows) {
  states <- state$states
  S <- nrow(states)
  p <- ncol(states)
  # T(y | s) for each state (rows) and the counts y needed (columns), with
  # its derivatives in theta: the plain model's two, then the angles of the
  # weights; from the lags' rows of P1 (one matrix a lag)
  y <- if (is.na(count)) 0:n else count
  law <- d_alpha <- d_beta <- 0
  d_angles <- rep(list(0), ncol(w$d))
  for (j in seq_len(p)) {
    r <- states[, j] + 1L
    part <- one$P[r, y + 1L, drop = FALSE]
    law <- law + w$phi[j] * part
    d_alpha <- d_alpha + w$phi[j] * one$dP[[1L]][r, y + 1L, drop = FALSE]
    d_beta <- d_beta + w$phi[j] * one$dP[[2L]][r, y + 1L, drop = FALSE]
    for (l in seq_along(d_angles)) d_angles[[l]] <- d_angles[[l]] + w$d[j, l] * part
  }
  d_law <- cbind(as.vector(d_alpha), as.vector(d_beta), vapply(d_angles, as.vector, numeric(length(law))))
  f <- as.vector(law)
  out <- list()
  if (!is.na(count)) {
    joint <- state$v * f
    d_joint <- state$dv * f + state$v * matrix(d_law, S)
    total <- sum(joint)
    out$log_p <- log(total)
    out$gradient <- colSums(d_joint) / total
    if (windows) {
      full <- Reduce(`+`, lapply(seq_len(p), function(j) w$phi[j] * one$P[states[, j] + 1L, , drop = FALSE]))
      out$window <- row_window(colSums(state$v * full))
    }
    v <- joint / total
    dv <- d_joint / total - outer(v, out$gradient)
    next_states <- cbind(count, states[, -p, drop = FALSE])
  } else {
    # each state splits over the counts 0..n (the states fastest)
    rows <- rep(seq_len(S), n + 1L)
    v <- state$v[rows] * f
    dv <- state$dv[rows, , drop = FALSE] * f + state$v[rows] * matrix(d_law, length(f))
    next_states <- cbind(rep(0:n, each = S), states[rows, -p, drop = FALSE])
  }
  if (nrow(next_states) == 1L) {
    out$state <- list(states = next_states, v = v, dv = matrix(dv, 1L))
    return(out)
  }
  # equal states as one
  code <- drop(next_states %*% (n + 1)^(seq_len(ncol(states)) - 1L))
  key <- match(code, code)
  out$state <- list(states = next_states[!duplicated(key), , drop = FALSE], v = as.vector(rowsum(v, key, reorder = FALSE)),
                    dv = rowsum(matrix(dv, length(v)), key, reorder = FALSE))
  out
}
