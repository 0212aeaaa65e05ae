# Transitions across gaps: the law of each as the likelihood has it, pushed
# through the missing steps by the product of their one-step matrices, or
# filtered through a model's own hidden state (its last counts, its success
# probability) where the next step depends on more than the last count.

# The transitions whose law is not the model's one-step law from their first
# count: those across a gap that the engine pushes, and those a model's
# filter gives (gaps = "filtered": its bound part `filtered`, their indices).
bridged_transitions <- function(model, data) {
  if (model$gaps == "pushed") return(which(data$lag > 1))
  if (model$gaps == "filtered") return(model$filtered)
  integer(0)
}

# Transitions that share their law with no other: across a gap of a model
# with covariates (each missing step has its own row), and all a filter gives.
lone_transitions <- function(model, data) {
  if (model$gaps == "filtered") return(model$filtered)
  if (model$gaps == "pushed" && !is.null(data$xreg)) return(which(data$lag > 1))
  integer(0)
}

# The bridged transitions' part of the likelihood, for the transitions at
# `at` counted `weight` times each: whether theta is inside the space at
# every step of every gap (an unobserved count may be any of 0..size), and
# the weighted sum of their log P with its gradient.
gap_likelihood <- function(model, data, at, weight) {
  if (model$gaps == "filtered") {
    # (each of its transitions stands alone, see lone_transitions(); the
    # filter fails, a value of -Inf, where a state leaves the space)
    return(list(feasible = function(theta) TRUE, parts = function(theta) {
      across <- model$filter(theta)
      list(value = sum(across$log_p), gradient = colSums(across$gradient))
    }))
  }
  gaps <- gap_transitions(data, at)
  covariates <- gap_step_covariates(model, gaps)
  list(feasible = function(theta) model$feasible(theta, covariates), parts = function(theta) {
    across <- gap_parts(model, theta, gaps)
    list(value = sum(weight * across$log_p), gradient = colSums(weight * across$gradient))
  })
}

# The transitions at `at` with the covariate rows of each of their steps.
gap_transitions <- function(data, at) {
  lapply(at, function(i) {
    k <- data$where[i, "series"]
    time <- data$where[i, "time"]
    lag <- data$lag[i]
    xreg <- data$series_xreg[[k]]
    list(x = data$from[i], y = data$to[i], n = data$size[i], lag = lag,
         xreg = if (!is.null(xreg)) xreg[time - lag + seq_len(lag), , drop = FALSE])
  })
}

# The covariates of every step the gaps can take: the first from its
# observed count, each later one from any count of 0..size. Steps alike (the
# same size and covariate row) appear once.
gap_step_covariates <- function(model, gaps) {
  seen <- new.env(parent = emptyenv())
  blocks <- list()
  for (g in gaps) for (r in seq_len(g$lag)) {
    row <- if (!is.null(g$xreg)) g$xreg[r, , drop = FALSE]
    from <- if (r == 1L) g$x else 0:g$n
    key <- step_key(g$n, row, if (r == 1L) g$x)
    if (!is.null(seen[[key]])) next
    seen[[key]] <- TRUE
    blocks[[length(blocks) + 1L]] <- model$covariates(from, rep(g$n, length(from)),
                                                      if (!is.null(row)) row[rep(1L, length(from)), , drop = FALSE])
  }
  do.call(rbind, blocks)
}

# A text key of a step matrix: its size, covariate row (exactly, in hex) and
# the one first count it is needed from (NULL for every count).
step_key <- function(n, xreg_row, from = NULL) {
  paste(n, if (is.null(from)) "all" else from,
        if (!is.null(xreg_row)) paste(sprintf("%a", xreg_row), collapse = " "))
}

# log P(x_t = y | x_{t-k} = x) = log(e_x' P_1 ... P_k e_y) for each gap
# transition, and its gradient: with the forward vectors l_r = e_x' P_1 ...
# P_{r-1} and the backward r_r = P_{r+1} ... P_k e_y, d P / d theta =
# sum_r l_r' dP_r r_r = sum_r sum_ij l_ri P_r,ij r_rj d log P_r,ij / d theta,
# one product of the pairs' gradients with those weights a step. The first
# step is needed from x alone (its other rows may leave the space).
gap_parts <- function(model, theta, gaps) {
  cache <- new.env(parent = emptyenv())
  matrix_of <- function(n, xreg_row, from = NULL) {
    key <- step_key(n, xreg_row, from)
    if (is.null(cache[[key]])) cache[[key]] <- step_matrix(model, theta, n, xreg_row, if (is.null(from)) 0:n else from)
    cache[[key]]
  }
  log_p <- numeric(length(gaps))
  gradient <- matrix(0, length(gaps), length(theta))
  for (i in seq_along(gaps)) {
    g <- gaps[[i]]
    mats <- lapply(seq_len(g$lag), function(r)
      matrix_of(g$n, if (!is.null(g$xreg)) g$xreg[r, , drop = FALSE], if (r == 1L) g$x))
    left <- vector("list", g$lag)
    left[[1L]] <- 1
    for (r in seq_len(g$lag - 1L)) left[[r + 1L]] <- drop(left[[r]] %*% mats[[r]]$P)
    right <- vector("list", g$lag)
    right[[g$lag]] <- replace(numeric(g$n + 1), g$y + 1, 1)
    for (r in rev(seq_len(g$lag - 1L))) right[[r]] <- drop(mats[[r + 1L]]$P %*% right[[r + 1L]])
    total <- sum(left[[g$lag]] * mats[[g$lag]]$P[, g$y + 1])
    log_p[i] <- log(total)
    for (r in seq_len(g$lag)) {
      # the pairs' weights l_i P_ij r_j in the pairs' order (first counts slowest)
      w <- as.vector(t(outer(left[[r]], right[[r]]) * mats[[r]]$P))
      gradient[i, ] <- gradient[i, ] + drop(crossprod(mats[[r]]$gradients, w))
    }
    gradient[i, ] <- gradient[i, ] / total
  }
  list(log_p = log_p, gradient = gradient)
}

# The one-step transition probabilities of a model at theta for `n` trials
# (and covariate row `xreg_row`) from the counts `from` to 0..n: P, one row
# per first count, and `gradients`, d log P / d theta of each pair (first
# counts slowest; 0 where P is 0).
step_matrix <- function(model, theta, n, xreg_row = NULL, from = 0:n) {
  m <- length(from)
  covariates <- model$covariates(from, rep(n, m), if (!is.null(xreg_row)) xreg_row[rep(1L, m), , drop = FALSE])
  steps <- model$thinning(theta, covariates, rep(1L, m))
  pair_from <- rep(from, each = n + 1L)
  to <- rep(0:n, times = m)
  size <- rep(n, length(pair_from))
  pair_steps <- index_steps(steps, rep(seq_len(m), each = n + 1L))
  plan <- model$law$plan(as.integer(pair_from), as.integer(to), size, rep(seq_len(m), each = n + 1L), "auto")
  parts <- model$law$contributions(as.integer(pair_from), as.integer(to), size, pair_steps, plan)
  P <- matrix(exp(parts$log_p), m, byrow = TRUE)
  gradients <- parts$gradients()
  gradients[as.vector(t(P)) == 0 | !is.finite(gradients)] <- 0
  list(P = P, gradients = gradients)
}

# The law of each transition at `at` (rows of the fit's data) as the
# likelihood has it: list(start, values) over the counts of positive
# probability. Across a gap, the one-step laws pushed through the missing
# steps (or the model's filter); elsewhere the one-step law itself.
gap_transition_windows <- function(object, at) {
  model <- object$model
  data <- object$data
  theta <- object$optim$par
  windows <- vector("list", length(at))
  pushed <- model$gaps == "pushed" & data$lag[at] > 1
  if (any(pushed)) {
    windows[pushed] <- lapply(gap_transitions(data, at[pushed]), function(g) {
      law <- 1
      for (r in seq_len(g$lag))
        law <- drop(law %*% step_matrix(model, theta, g$n, if (!is.null(g$xreg)) g$xreg[r, , drop = FALSE],
                                        if (r == 1L) g$x else 0:g$n)$P)
      row_window(law)
    })
  }
  filtered <- at %in% bridged_transitions(model, data) & model$gaps == "filtered"
  if (any(filtered)) {
    across <- model$filter(theta, windows = TRUE)
    windows[filtered] <- across$windows[match(at[filtered], model$filtered)]
  }
  rest <- vapply(windows, is.null, TRUE)
  if (any(rest)) {
    steps <- fit_steps(object)
    windows[rest] <- lapply(at[rest], function(i) model$law$window(data$from[i], data$size[i], step_at(steps, i)))
  }
  windows
}

# ---------------------------------------------------------------------------
# Gaps a fit cannot bridge: said when it is fitted, and restarted there

# The data with the series restarted at every gap the model cannot bridge,
# with a warning that names them; a model that bridges no gap (gaps =
# "restart" among its capabilities) restarted at every gap already.
bridge_or_restart <- function(blueprint, data) {
  if (blueprint$gaps == "restart") {
    restarts <- restart_count(data)
    if (restarts > 0L)
      warning(sprintf(paste("model \"%s\" cannot bridge gaps: the series restarts after each of its %d gaps,",
                            "as with gaps = \"restart\""), blueprint$name, restarts), call. = FALSE)
    return(data)
  }
  blocked <- unbridgeable_gaps(blueprint, data)
  if (!length(blocked$at)) return(data)
  warning(sprintf("model \"%s\" cannot bridge %d of the %d gaps (%s): the series restarts after %s, as with gaps = \"restart\"",
                  blueprint$name, length(blocked$at), sum(data$lag > 1), blocked$reason,
                  if (length(blocked$at) == 1L) "it" else "them"), call. = FALSE)
  restart_at(data, blocked$at)
}

# The transitions across gaps that the model cannot bridge in these data,
# and why: list(at, reason). The engine's pushed matrices cost (size + 1)^2
# probabilities a step; a filter says what its states would cost.
unbridgeable_gaps <- function(blueprint, data) {
  far <- which(data$lag > 1)
  if (!length(far)) return(list(at = far))
  if (blueprint$gaps == "pushed") {
    at <- far[data$size[far] > limit("max_pushed_gap_size")]
    return(list(at = at, reason = sprintf(paste("pushing its law through missing steps at size %.0f would cost",
                                                "(size + 1)^2 probabilities a step, beyond size %.0f"),
                                          max(data$size[at], 0), limit("max_pushed_gap_size"))))
  }
  if (blueprint$gaps == "filtered") return(bind_model(blueprint, data)$unbridgeable)
  list(at = integer(0))
}

# The data without the transitions at `at` (across gaps), whose second
# counts start new stretches.
restart_at <- function(data, at) {
  if (!length(at)) return(data)
  data$first <- c(data$first, data$to[at])
  data$first_size <- c(data$first_size, data$size[at])
  if (!is.null(data$xreg)) data$first_xreg <- rbind(data$first_xreg, data$xreg[at, , drop = FALSE])
  for (name in c("from", "to", "size", "lag")) data[[name]] <- data[[name]][-at]
  data$where <- data$where[-at, , drop = FALSE]
  if (!is.null(data$xreg)) data$xreg <- data$xreg[-at, , drop = FALSE]
  data
}

# The number of times the data start a new stretch after a gap (each series
# starts one at its first observed count).
restart_count <- function(data) {
  observed <- vapply(seq_along(data$series), function(k) {
    seen <- !is.na(as.vector(data$series[[k]]))
    if (!is.null(data$series_xreg)) seen <- seen & stats::complete.cases(data$series_xreg[[k]])
    any(seen)
  }, TRUE)
  length(data$first) - sum(observed)
}

# The segment of each transition of the data: runs of transitions each
# starting at the count where the one before ended (bridged gaps stay in a
# segment; a restart or a new series starts one).
transition_segments <- function(data) {
  n <- length(data$from)
  if (!n) return(integer(0))
  w <- data$where
  cumsum(c(TRUE, w[-1L, "series"] != w[-n, "series"] | w[-1L, "time"] - data$lag[-1L] != w[-n, "time"]))
}
