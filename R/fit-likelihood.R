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
  # transitions across gaps (pushed through the missing steps, or given by
  # the model's filter) are evaluated apart
  bridged <- distinct & seq_along(key) %in% bridged_transitions(model, data)
  gaps <- if (any(bridged)) gap_likelihood(model, data, which(bridged), counts[bridged])
  distinct <- distinct & !bridged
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
    if (!all(is.finite(theta)) || !model$feasible(theta, cov) || (!is.null(gaps) && !gaps$feasible(theta))) {
      last <<- failed
      return(last)
    }
    steps <- model$thinning(theta, cov, lag)
    parts <- model$law$contributions(x, y, n, steps, plan)
    value <- -sum(weight * parts$log_p)
    gradient <- -parts$score(weight)
    if (!is.null(gaps)) {
      across <- gaps$parts(theta)
      value <- value - across$value
      gradient <- gradient - across$gradient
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
  value_below <- far_point_bound(model, list(x = x, y = y, n = n, weight = weight, cov = cov, lag = lag,
                                              group = keys$group[distinct]), plan, path)
  # log P of every transition (each step's own, through its first of the
  # same key), as the value sums them; the first counts aside
  log_p <- function(theta) {
    all <- numeric(length(key))
    if (any(distinct)) all[distinct] <- model$law$contributions(x, y, n, model$thinning(theta, cov, lag), plan)$log_p
    if (any(bridged)) all[bridged] <- bridged_log_p(model, data, which(bridged), theta)
    replace(all[first], !informative, 0)
  }
  list(value = function(theta) evaluate(theta)$value,
       gradient = function(theta) evaluate(theta)$gradient, log_p = log_p,
       hessian = hessian, path = plan$path, value_below = value_below)
}

# A cheap bound below the objective's value where the law has bounds above
# its log P (every other term of the value is a -log P, so at least 0), or
# NULL. Asked whether it exceeds `above`, it bounds the pairs of most
# weight first: that alone settles most far points, and near points, whose
# part scaled to all the counts is short of `above` by half, go on to their
# value without the whole bound (the part is a bound too). `pairs` holds
# the distinct transitions (x, y, n), their weights, covariates, lags and
# groups.
far_point_bound <- function(model, pairs, plan, path) {
  if (is.null(model$law$log_p_above)) return(NULL)
  x <- pairs$x
  y <- pairs$y
  n <- pairs$n
  weight <- pairs$weight
  # (where the convolution takes every pair, with few terms each, far
  # pairs cost it little more than near ones: there the bound costs more
  # than it saves)
  terms <- pmax(pmin(x, y) - pmax(0, x + y - n) + 1, 0)
  if (identical(plan$path, "convolution") && !isTRUE(mean(terms) >= limit("bound_terms_per_pair"))) return(NULL)
  probe <- utils::head(order(weight, decreasing = TRUE), limit("bound_probe_pairs"))
  probe_plan <- NULL
  function(theta, above = Inf) {
    if (!all(is.finite(theta)) || !model$feasible(theta, pairs$cov)) return(-Inf)
    steps <- model$thinning(theta, pairs$cov, pairs$lag)
    if (is.finite(above) && length(probe) < length(weight)) {
      if (is.null(probe_plan)) probe_plan <<- model$law$plan(x[probe], y[probe], n[probe], pairs$group[probe], path)
      part <- -sum(weight[probe] * model$law$log_p_above(x[probe], y[probe], n[probe], index_steps(steps, probe), probe_plan))
      if (part > above || part * sum(weight) / sum(weight[probe]) < above / 2) return(part)
    }
    -sum(weight * model$law$log_p_above(x, y, n, steps, plan))
  }
}

# log P of the bridged transitions at `at`, as the likelihood sums them.
bridged_log_p <- function(model, data, at, theta) {
  if (model$gaps == "filtered") return(model$filter(theta)$log_p[match(at, model$filtered)])
  gap_parts(model, theta, gap_transitions(data, at))$log_p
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
  # missing step: each such transition stands alone (as does each a filter gives)
  alone <- lone_transitions(model, data)
  key[alone] <- length(key) + alone
  list(key = key, group = group)
}

