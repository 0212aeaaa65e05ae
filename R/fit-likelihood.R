# The likelihood of a fit and its exact gradient, over the model's law.


# The negative log-likelihood on the model's scale and its exact gradient;
# both come from one evaluation, kept for the last parameters seen.
fit_objective <- function(model, data, conditional, path = c("auto", "routine", "convolution")) {
  path <- match.arg(path)
  covariates <- model$covariates(data$from, data$size, data$xreg)
  # distinct transitions, with their counts (a size of 0 says nothing: its
  # one transition has probability 1)
  informative <- data$size > 0
  keys <- step_keys(model, data, covariates)
  key <- keys$key
  # each step points at the first step with its key, whose weight is the
  # number of informative steps pointing at it (one pass over the steps)
  first <- match(key, key)
  distinct <- first == seq_along(key) & informative
  counts <- tabulate(if (all(informative)) first else first[informative], length(key))
  # transitions across gaps whose law the engine pushes through the missing
  # steps are evaluated apart
  pushed <- distinct & data$lag > 1 & model$gaps == "pushed"
  gap_weight <- counts[pushed]
  gaps <- if (any(pushed)) gap_transitions(data, which(pushed))
  distinct <- distinct & !pushed
  weight <- counts[distinct]
  x <- as.integer(data$from[distinct])
  y <- as.integer(data$to[distinct])
  n <- data$size[distinct]
  lag <- data$lag[distinct]
  cov <- covariates[distinct, , drop = FALSE]
  # what the law precomputes for its evaluations (the groups of steps
  # that share their thinning probabilities, the cheaper exact path)
  plan <- model$law$plan(x, y, n, keys$group[distinct], path)
  first_cov <- if (!conditional && !is.null(data$xreg)) model$covariates(data$first, data$first_size, data$first_xreg)

  last <- NULL
  evaluations <- 0L
  progress <- progress_reporter("bibinom_fit")
  evaluate <- function(theta) {
    if (!is.null(last) && identical(last$theta, theta)) return(last)
    evaluations <<- evaluations + 1L
    if (!is.null(last)) progress(sprintf("%d likelihood evaluations, log-likelihood %.8g", evaluations, -last$value))
    failed <- list(theta = theta, value = .Machine$double.xmax, gradient = rep(0, length(theta)))
    if (!all(is.finite(theta)) || !model$feasible(theta, cov)) {
      last <<- failed
      return(last)
    }
    steps <- model$thinning(theta, cov, lag)
    parts <- model$law$contributions(x, y, n, steps, plan)
    value <- -sum(weight * parts$log_p)
    gradient <- -parts$score(weight)
    if (!is.null(gaps)) {
      across <- gap_parts(model, theta, gaps)
      value <- value - sum(gap_weight * across$log_p)
      gradient <- gradient - colSums(gap_weight * across$gradient)
    }
    if (!conditional) {
      first <- model$first_prob(theta, first_cov)
      p <- first$prob
      value <- value - sum(stats::dbinom(data$first, data$first_size, p, log = TRUE))
      d_prob <- data$first / p - (data$first_size - data$first) / (1 - p)
      gradient <- gradient - if (is.matrix(first$d_prob)) colSums(d_prob * first$d_prob) else sum(d_prob) * first$d_prob
    }
    if (!is.finite(value) || !all(is.finite(gradient))) {
      last <<- failed
      return(last)
    }
    last <<- list(theta = theta, value = value, gradient = unname(gradient))
    last
  }
  # the exact Hessian of the negative log-likelihood on the coefficient
  # scale, for models whose steps are Bin(n, q) with q linear in the
  # coefficients (d2 q = 0): NULL where the law has no curvature there
  hessian <- if (isTRUE(model$linear_thinning) && is.null(gaps) && conditional) function(theta) {
    steps <- model$thinning(theta, cov, lag)
    curvature <- model$law$contributions(x, y, n, steps, plan)$curvature
    if (is.null(curvature)) return(NULL)
    -curvature(weight, steps$d_alpha %*% solve(model$jacobian(theta)))
  }
  # a cheap bound below the value where the law has bounds above its log P
  # (every other term of the value is a -log P, so at least 0)
  value_below <- if (!is.null(model$law$log_p_above)) function(theta) {
    if (!all(is.finite(theta)) || !model$feasible(theta, cov)) return(-Inf)
    -sum(weight * model$law$log_p_above(x, y, n, model$thinning(theta, cov, lag), plan))
  }
  # log P of every transition (each step's own, through its first of the
  # same key), as the value sums them; the first counts aside
  log_p <- function(theta) {
    all <- numeric(length(key))
    if (any(distinct)) all[distinct] <- model$law$contributions(x, y, n, model$thinning(theta, cov, lag), plan)$log_p
    if (any(pushed)) all[pushed] <- gap_parts(model, theta, gaps)$log_p
    replace(all[first], !informative, 0)
  }
  list(value = function(theta) evaluate(theta)$value,
       gradient = function(theta) evaluate(theta)$gradient, log_p = log_p,
       hessian = hessian, path = plan$path, value_below = value_below)
}

# Integer keys of the steps: `group` equal where two steps share their
# size, lag and covariates (and so their thinning probabilities), `key`
# where they also share their counts. match() on doubles is exact, so the
# covariates are keyed by their values themselves.
step_keys <- function(model, data, covariates) {
  # sizes, lags and counts are whole numbers (fit_data() rounds them), and
  # so are the codes of the groups
  group <- row_codes(c(list(data$size, data$lag), lapply(seq_len(ncol(covariates)), function(k) covariates[, k])),
                     whole = c(TRUE, TRUE, logical(ncol(covariates))))
  key <- row_codes(list(data$from, data$to, group), whole = c(TRUE, TRUE, TRUE))
  # a gap of a model with covariates has covariates of its own at every
  # missing step: each such transition stands alone
  if (!is.null(data$xreg) && model$gaps == "pushed") {
    far <- which(data$lag > 1)
    key[far] <- length(key) + far
  }
  list(key = key, group = group)
}

# A number for each row of the columns, equal where the rows are equal in
# every column: exact, since whole numbers are offsets of their range and
# other doubles are coded by match(), which compares their values. Constant
# columns add nothing. `whole` marks the columns known to be whole numbers,
# whose check is skipped (as it is for integer vectors).
row_codes <- function(columns, whole = logical(length(columns))) {
  code <- numeric(length(columns[[1L]])) + 1
  span <- 1
  for (k in seq_along(columns)) {
    v <- columns[[k]]
    # (range() would copy the column first)
    ends <- c(min(v), max(v))
    if (ends[1L] == ends[2L]) next
    # (as doubles: spans overflow integers)
    width <- as.numeric(ends[2L]) - ends[1L] + 1
    if (width <= length(v) && (whole[k] || is.integer(v) || all(v == round(v)))) {
      u <- v - (ends[1L] - 1)
    } else {
      u <- match(v, v)
      width <- as.numeric(length(v))
    }
    # codes stay exact in a double: below 2^52
    if (span * width > 2^52) {
      code <- match(code, code)
      span <- as.numeric(length(v))
    }
    code <- (code - 1) * width + u
    span <- span * width
  }
  code
}

# ---------------------------------------------------------------------------
# Transitions across gaps, through the law pushed over the missing steps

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

# log P(x_t = y | x_{t-k} = x) = log(e_x' P_1 ... P_k e_y) for each gap
# transition, and its gradient sum_r f_{r-1}' dP_r b_r / P from the forward
# vectors f_r = e_x' P_1 ... P_r and the backward b_r = P_{r+1} ... P_k e_y.
gap_parts <- function(model, theta, gaps) {
  cache <- new.env(parent = emptyenv())
  matrix_of <- function(n, xreg_row) {
    key <- paste(n, if (!is.null(xreg_row)) paste(sprintf("%a", xreg_row), collapse = " "))
    if (is.null(cache[[key]])) cache[[key]] <- step_matrix(model, theta, n, xreg_row)
    cache[[key]]
  }
  p <- length(theta)
  log_p <- numeric(length(gaps))
  gradient <- matrix(0, length(gaps), p)
  for (i in seq_along(gaps)) {
    g <- gaps[[i]]
    mats <- lapply(seq_len(g$lag), function(r) matrix_of(g$n, if (!is.null(g$xreg)) g$xreg[r, , drop = FALSE]))
    forward <- vector("list", g$lag + 1L)
    forward[[1L]] <- replace(numeric(g$n + 1), g$x + 1, 1)
    for (r in seq_len(g$lag)) forward[[r + 1L]] <- drop(forward[[r]] %*% mats[[r]]$P)
    backward <- vector("list", g$lag + 1L)
    backward[[g$lag + 1L]] <- replace(numeric(g$n + 1), g$y + 1, 1)
    for (r in rev(seq_len(g$lag))) backward[[r]] <- drop(mats[[r]]$P %*% backward[[r + 1L]])
    total <- forward[[g$lag + 1L]][g$y + 1]
    log_p[i] <- log(total)
    for (m in seq_len(p))
      gradient[i, m] <- sum(vapply(seq_len(g$lag), function(r)
        sum(forward[[r]] * (mats[[r]]$dP[[m]] %*% backward[[r + 1L]])), 0)) / total
  }
  list(log_p = log_p, gradient = gradient)
}

# The one-step transition matrix P of a model at theta for `n` trials (and
# covariate row `xreg_row`), with its derivatives dP / d theta_m.
step_matrix <- function(model, theta, n, xreg_row = NULL) {
  counts <- 0:n
  covariates <- model$covariates(counts, rep(n, n + 1L), if (!is.null(xreg_row)) xreg_row[rep(1L, n + 1L), , drop = FALSE])
  steps <- model$thinning(theta, covariates, rep(1L, n + 1L))
  from <- rep(counts, each = n + 1L)
  to <- rep(counts, times = n + 1L)
  size <- rep(n, length(from))
  pair_steps <- index_steps(steps, from + 1L)
  plan <- model$law$plan(as.integer(from), as.integer(to), size, from + 1L, "auto")
  parts <- model$law$contributions(as.integer(from), as.integer(to), size, pair_steps, plan)
  P <- matrix(exp(parts$log_p), n + 1L, byrow = TRUE)
  gradients <- parts$gradients()
  dP <- lapply(seq_len(ncol(gradients)), function(m) {
    d <- P * matrix(gradients[, m], n + 1L, byrow = TRUE)
    d[P == 0 | !is.finite(d)] <- 0
    d
  })
  list(P = P, dP = dP)
}
