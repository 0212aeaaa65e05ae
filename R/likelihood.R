# The likelihood of a fit and its exact gradient, over the model's law.


# The negative log-likelihood on the model's scale and its exact gradient;
# both come from one evaluation, kept for the last parameters seen.
fit_objective <- function(model, data, conditional, path = c("auto", "routine", "convolution")) {
  path <- match.arg(path)
  covariates <- model$covariates(data$from, data$size, data$xreg)
  # distinct transitions, with their counts (a size of 0 says nothing: its
  # one transition has probability 1)
  informative <- data$size > 0
  # the covariates of each step, exactly, as text
  step_covariates <- do.call(paste, c(list(data$size, data$lag),
                                      lapply(seq_len(ncol(covariates)), function(k) sprintf("%a", covariates[, k]))))
  key <- paste(data$from, data$to, step_covariates)
  # a gap of a model with covariates has covariates of its own at every
  # missing step: each such transition stands alone
  if (!is.null(data$xreg) && model$gaps == "pushed")
    key[data$lag > 1] <- paste(key[data$lag > 1], which(data$lag > 1))
  distinct <- !duplicated(key) & informative
  # transitions across gaps whose law the engine pushes through the missing
  # steps are evaluated apart
  pushed <- distinct & data$lag > 1 & model$gaps == "pushed"
  gap_weight <- tabulate(match(key[informative], key[pushed]), sum(pushed))
  gaps <- if (any(pushed)) gap_transitions(data, which(pushed))
  distinct <- distinct & !pushed
  weight <- tabulate(match(key[informative], key[distinct]), sum(distinct))
  x <- as.integer(data$from[distinct])
  y <- as.integer(data$to[distinct])
  n <- data$size[distinct]
  lag <- data$lag[distinct]
  cov <- covariates[distinct, , drop = FALSE]
  # what the law precomputes for its evaluations (the groups of steps
  # that share their thinning probabilities, the cheaper exact path)
  plan <- model$law$plan(x, y, n, step_covariates[distinct], path)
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
  list(value = function(theta) evaluate(theta)$value,
       gradient = function(theta) evaluate(theta)$gradient,
       path = plan$path)
}

# log P(y | x) and its derivatives in alpha and beta for every step. Where
# the two thinning probabilities are equal the step is Bin(n, alpha) whatever
# x is, and the derivatives split in the proportions x / n and (n - x) / n.
step_parts <- function(x, y, n, alpha, beta, groups, use_convolution) {
  if (all(alpha == beta)) {
    score <- y / alpha - (n - y) / (1 - alpha)
    return(list(log_p = stats::dbinom(y, n, alpha, log = TRUE), d_alpha = x / n * score,
                d_beta = (n - x) / n * score))
  }
  if (use_convolution) convolution_parts(x, y, n, alpha, beta) else routine_parts(x, y, n, alpha, beta, groups)
}

# log P(y | x) and its derivatives in alpha and beta through the routine:
# one call per group of steps sharing (size, alpha, beta), and one with a
# trial fewer for the gradient. Conditioning on one of the x trials,
# P = alpha P'(y-1 | x-1) + (1 - alpha) P'(y | x-1), so
#   d log P / d alpha = x (r - 1) / (1 - alpha),  r = P'(y-1 | x-1) / P,
#                     = x (1 - s) / alpha,        s = P'(y | x-1) / P,
# and the same for beta with one of the n - x trials. Each uses the form
# whose ratio is not close to 1 (the first for alpha <= 1/2), so the
# difference keeps its digits and the edges 0 and 1 need no division by 0.
routine_parts <- function(x, y, n, alpha, beta, groups) {
  m <- length(x)
  log_p <- d_alpha <- d_beta <- numeric(m)
  for (sel in groups) {
    k <- sel[1L]
    p <- law_from_thinning(alpha[k], beta[k])
    xs <- x[sel]
    ys <- y[sel]
    lp <- transition_log_pmf(xs, ys, n[k], p$prob, p$assoc)
    low_alpha <- alpha[k] <= 0.5
    low_beta <- beta[k] <= 0.5
    # P'(. | x-1) for alpha, P'(. | x) (one of the n - x trials fewer) for beta
    fewer <- transition_log_pmf(c(xs - 1L, xs), c(if (low_alpha) ys - 1L else ys, if (low_beta) ys - 1L else ys),
                                    n[k] - 1, p$prob, p$assoc)
    s <- length(sel)
    ratio_alpha <- exp(fewer[seq_len(s)] - lp)
    ratio_beta <- exp(fewer[s + seq_len(s)] - lp)
    log_p[sel] <- lp
    da <- if (low_alpha) xs * (ratio_alpha - 1) / (1 - alpha[k]) else xs * (1 - ratio_alpha) / alpha[k]
    db <- if (low_beta) (n[k] - xs) * (ratio_beta - 1) / (1 - beta[k]) else (n[k] - xs) * (1 - ratio_beta) / beta[k]
    # no trials of that kind: the probability does not depend on it
    da[xs == 0] <- 0
    db[xs == n[k]] <- 0
    d_alpha[sel] <- da
    d_beta[sel] <- db
  }
  list(log_p = log_p, d_alpha = d_alpha, d_beta = d_beta)
}

# Log densities of integer counts at one valid parameter set (counts
# outside 0..size have log probability -Inf).
transition_log_pmf <- function(x, y, size, prob, assoc) {
  if (size < 0) return(rep(-Inf, length(x)))
  pmf_one_set(x, y, size, prob, assoc, log = TRUE)
}

# The same through the binomial convolution over every term, vectorised
# over the steps, for many distinct thinning probabilities at small sizes:
# P = sum_j Bin(j; x, alpha) Bin(y - j; n - x, beta). Steps whose terms
# underflow go through the routine.
convolution_parts <- function(x, y, n, alpha, beta) {
  terms <- convolution_terms(x, y, n)
  step <- terms$step
  j <- terms$j
  xs <- terms$xs
  k <- terms$k
  rest <- terms$rest
  a <- alpha[step]
  b <- beta[step]
  term <- stats::dbinom(j, xs, a) * stats::dbinom(k, rest, b)
  # d log Bin(j; x, alpha) / d alpha and the same for K; counts of 0 add
  # nothing (and must not make 0/0 at an edge)
  score_a <- (if (any(a == 0)) ifelse(j > 0, j / a, 0) else j / a) -
    (if (any(a == 1)) ifelse(xs > j, (xs - j) / (1 - a), 0) else (xs - j) / (1 - a))
  score_b <- (if (any(b == 0)) ifelse(k > 0, k / b, 0) else k / b) -
    (if (any(b == 1)) ifelse(rest > k, (rest - k) / (1 - b), 0) else (rest - k) / (1 - b))
  sums <- rowsum(cbind(term, term * score_a, term * score_b), step, reorder = FALSE)
  p <- sums[, 1L]
  out <- list(log_p = log(p), d_alpha = sums[, 2L] / p, d_beta = sums[, 3L] / p)
  small <- which(!(p >= 1e-280))
  if (length(small)) {
    again <- routine_parts(x[small], y[small], n[small], alpha[small], beta[small], as.list(seq_along(small)))
    out$log_p[small] <- again$log_p
    out$d_alpha[small] <- again$d_alpha
    out$d_beta[small] <- again$d_beta
  }
  lapply(out, unname)
}

# The thinning probabilities of every transition of a fit.

# Every term of the convolutions P(y | x) = sum_j P(J = j) P(K = y - j),
# side by side for the pairs: the pair of each term (`step`), j, the
# trials of J (`xs`) and of K (`rest`), and k = y - j.
convolution_terms <- function(x, y, n) {
  lo <- pmax(0, x + y - n)
  count <- pmax(pmin(x, y) - lo + 1, 0)
  step <- rep.int(seq_along(x), count)
  j <- sequence(count, lo)
  xs <- x[step]
  list(step = step, j = j, xs = xs, k = y[step] - j, rest = n[step] - xs, count = count)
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
  plan <- model$law$plan(as.integer(from), as.integer(to), size, as.character(from), "auto")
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
