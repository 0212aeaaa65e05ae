# The law of every transition of a fit: the one place where fitted values,
# residuals, the PIT, scores, calibration and the tidy methods learn what
# the likelihood uses at each transition. A transition is one step of the
# model's law from its previous count (with that step's own covariates,
# lags or fields), or, across a gap the engine pushes the law over, the
# window of the law pushed through the missing steps. Transitions that the
# likelihood conditions on (the first of a stretch of a model with several
# lags) have no law: NA in every consumer.

transition_laws <- function(object) {
  d <- object$data
  model <- object$model
  steps <- with_params(fit_steps(object))
  pushed <- bridged_transitions(model, d)
  windows <- vector("list", length(d$to))
  if (length(pushed)) windows[pushed] <- gap_transition_windows(object, pushed)
  structure(list(from = d$from, to = d$to, size = d$size, steps = steps, law = model$law,
                 pushed = pushed, windows = windows,
                 included = seq_along(d$to) %in% likelihood_transitions(object)),
            class = "transition_laws")
}

# The mean and variance of every transition's law.
laws_mean <- function(laws) {
  means <- laws$law$mean(laws$from, laws$size, laws$steps)
  means[laws$pushed] <- vapply(laws$windows[laws$pushed], window_mean, 0)
  replace(means, !laws$included, NA_real_)
}

laws_variance <- function(laws) {
  variances <- laws$law$variance(laws$from, laws$size, laws$steps)
  variances[laws$pushed] <- vapply(laws$windows[laws$pushed], window_variance, 0)
  replace(variances, !laws$included, NA_real_)
}

# P(X_t < x_t) and P(X_t <= x_t) of every transition.
laws_pit <- function(laws) {
  cdf <- laws$law$cdf
  bounds <- list(below = cdf(laws$to - 1, laws$from, laws$size, laws$steps),
                 upto = cdf(laws$to, laws$from, laws$size, laws$steps))
  for (i in laws$pushed) {
    w <- laws$windows[[i]]
    bounds$below[i] <- window_cdf(w, laws$to[i] - 1)
    bounds$upto[i] <- window_cdf(w, laws$to[i])
  }
  lapply(bounds, function(b) replace(b, !laws$included, NA_real_))
}

# `fun(y, rows)` of the observed counts and the probabilities over
# 0..size of the transitions' laws, block by block, gathered into a matrix
# with one row per transition (NA rows where there is no law).
over_transition_laws <- function(object, fun, width, names = NULL, laws = transition_laws(object)) {
  over_distinct_laws(object, function(y, rows, law) fun(y, rows[law, , drop = FALSE]), width, names, laws)
}

# As over_transition_laws(), with `fun(y, rows, law)` given each distinct
# law of a block once: the transition y[i] has the law rows[law[i], ], so
# what depends on the law alone is computed once per law.
over_distinct_laws <- function(object, fun, width, names = NULL, laws = transition_laws(object)) {
  out <- matrix(NA_real_, length(laws$to), width, dimnames = list(NULL, names))
  progress <- progress_reporter("scores")
  on <- laws$included
  for (size in unique(laws$size[on])) {
    for (block in row_blocks(which(laws$size == size & on), size + 1L)) {
      progress(sprintf("transition %d of %d", block[1L], length(laws$to)))
      distinct <- distinct_laws_rows(laws, block, size)
      out[block, ] <- fun(laws$to[block], distinct$rows, distinct$law)
    }
  }
  out
}

# The rows over 0..size of the transitions in `block` (all of that size).
laws_rows <- function(laws, block, size) {
  distinct <- distinct_laws_rows(laws, block, size)
  distinct$rows[distinct$law, , drop = FALSE]
}

# The distinct laws of the transitions in `block`, a row each, and the
# row of each transition's law.
distinct_laws_rows <- function(laws, block, size) {
  key <- law_keys(laws, block)
  first <- !duplicated(key)
  distinct <- lapply(block[first], function(i) {
    if (i %in% laws$pushed) return(window_row(laws$windows[[i]], size))
    laws$law$row(laws$from[i], size, step_at(laws$steps, i))
  })
  list(rows = matrix(unlist(distinct, use.names = FALSE), sum(first), size + 1L, byrow = TRUE),
       law = match(key, key[first]))
}

# Keys equal where two transitions have the same law: the same first count
# and every field of their steps equal to the last bit (derivatives aside);
# each pushed transition is its own.
law_keys <- function(laws, block) {
  steps <- laws$steps
  n <- length(steps$alpha)
  fields <- setdiff(names(steps), c(steps$shared, "shared", grep("^d_", names(steps), value = TRUE)))
  parts <- list(laws$from[block])
  for (name in fields) {
    v <- steps[[name]]
    if (is.matrix(v) && nrow(v) == n) {
      parts <- c(parts, lapply(seq_len(ncol(v)), function(j) sprintf("%a", as.numeric(v[block, j]))))
    } else if (!is.matrix(v) && is.atomic(v) && length(v) == n) {
      parts <- c(parts, list(sprintf("%a", as.numeric(v[block]))))
    }
  }
  key <- do.call(paste, parts)
  pushed <- block %in% laws$pushed
  key[pushed] <- paste("pushed", block[pushed])
  key
}

# The likelihood's own log P of every transition at the estimate (0 where
# it conditions on the transition, as the engine sums them).
laws_log_likelihood <- function(object) {
  objective <- fit_objective(object$model, object$data, conditional = TRUE)
  objective$log_p(object$optim$par)
}

# Windows: probabilities `values` of the counts from `start` on.
window_row <- function(window, size) {
  replace(numeric(size + 1), window$start + seq_along(window$values), window$values)
}

window_mean <- function(window) sum(window$values * (window$start + seq_along(window$values) - 1))

window_variance <- function(window) {
  counts <- window$start + seq_along(window$values) - 1
  mean <- sum(window$values * counts)
  max(sum(window$values * (counts - mean)^2), 0)
}

window_cdf <- function(window, q) {
  if (q < window$start) return(0)
  sum(window$values[seq_len(min(q - window$start + 1, length(window$values)))])
}

row_blocks <- function(rows, width) {
  per_block <- max(1L, floor(limit("score_block_cells") / width))
  split(rows, ceiling(seq_along(rows) / per_block))
}

# The transitions with a contribution to the likelihood: a model may keep
# transitions it conditions on (its part `conditioned`, TRUE for each).
likelihood_transitions <- function(object) {
  all <- seq_along(object$data$from)
  conditioned <- object$model$conditioned
  if (is.null(conditioned)) all else all[!conditioned]
}
