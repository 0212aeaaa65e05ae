# The likelihood of a fit and its exact gradient, over the model's law.


# The negative log-likelihood on the model's scale and its exact gradient;
# both come from one evaluation, kept for the last parameters seen.
fit_objective <- function(model, data, conditional,
                          path = c("auto", "routine", "convolution", "previous")) {
  path <- match.arg(path)
  covariates <- model$covariates(data$from, data$size, data$xreg)
  # distinct transitions, with their counts (a size of 0 says nothing: its
  # one transition has probability 1)
  informative <- data$size > 0
  keys <- if (path == "previous") text_keys(model, data, covariates) else step_keys(model, data, covariates)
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
  hessian <- if (isTRUE(model$linear_thinning) && is.null(gaps) && conditional && path != "previous") function(theta) {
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
  list(value = function(theta) evaluate(theta)$value,
       gradient = function(theta) evaluate(theta)$gradient,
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
  # missing step: each such transition stands alone (as does each a filter gives)
  alone <- lone_transitions(model, data)
  key[alone] <- length(key) + alone
  list(key = key, group = group)
}

# The same as text, exactly (in hex), as the keys were made before: kept
# for bench/fit.R's comparison.
text_keys <- function(model, data, covariates) {
  group <- do.call(paste, c(list(data$size, data$lag),
                            lapply(seq_len(ncol(covariates)), function(k) sprintf("%a", covariates[, k]))))
  key <- paste(data$from, data$to, group)
  alone <- lone_transitions(model, data)
  key[alone] <- paste(key[alone], alone)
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

# The groups of `code` (vectors of indices) in the order of first appearance,
# without making text of the codes.
code_groups <- function(code) {
  compact <- match(code, code[!duplicated(code)])
  split(seq_along(code), structure(compact, levels = as.character(seq_len(max(c(0L, compact)))), class = "factor"))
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
    scores <- fewer_trial_scores(xs, n[k], alpha[k], beta[k], ratio_alpha, ratio_beta)
    d_alpha[sel] <- scores$d_alpha
    d_beta[sel] <- scores$d_beta
  }
  list(log_p = log_p, d_alpha = d_alpha, d_beta = d_beta)
}

# d log P / d alpha and d log P / d beta of steps from `xs` out of `size`
# from the ratios P'(.) / P at one trial fewer, in the form whose ratio is
# not close to 1 (P'(y - 1 | .) where the probability is at most 1/2).
fewer_trial_scores <- function(xs, size, alpha, beta, ratio_alpha, ratio_beta) {
  da <- if (alpha <= 0.5) xs * (ratio_alpha - 1) / (1 - alpha) else xs * (1 - ratio_alpha) / alpha
  db <- if (beta <= 0.5) (size - xs) * (ratio_beta - 1) / (1 - beta) else (size - xs) * (1 - ratio_beta) / beta
  # no trials of that kind: the probability does not depend on it
  da[xs == 0] <- 0
  db[xs == size] <- 0
  list(d_alpha = da, d_beta = db)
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
# The binomial law's plan: each group of steps sharing its thinning
# probabilities takes the cheaper exact path of its own

# The plan as it was before groups chose their paths (one path for the
# whole fit): kept for bench/fit.R's comparison.
previous_binomial_plan <- function(x, y, n, group_key) {
  groups <- split(seq_along(n), factor(group_key, levels = unique(group_key)))
  terms <- sum(pmin(x, y) - pmax(0, x + y - n) + 1)
  use_convolution <- isTRUE(terms <= length(groups) *
    (limit("group_terms") + min(stats::median(n), limit("group_size_cap")) / 2))
  list(groups = groups, use_convolution = use_convolution, previous = TRUE,
       path = if (use_convolution) "convolution" else "routine")
}

# A group goes through the routine when its terms cost more in the
# vectorised convolution than one routine call with its tables.
binomial_plan <- function(x, y, n, group_key, path) {
  compact <- match(group_key, group_key[!duplicated(group_key)])
  first <- which(!duplicated(compact))
  count <- pmax(pmin(x, y) - pmax(0, x + y - n) + 1, 0)
  terms <- as.vector(rowsum(as.numeric(count), compact, reorder = TRUE))
  routine_cost <- limit("routine_call_terms") + pmin(n[first], limit("group_size_cap")) * limit("routine_size_terms")
  by_convolution <- switch(path, routine = rep(FALSE, length(first)), convolution = rep(TRUE, length(first)),
                           auto = terms <= routine_cost)
  # the convolution's layout holds every term: past its memory the groups
  # with the most terms go through the routine
  if (path == "auto" && sum(terms[by_convolution]) > limit("convolution_cells")) {
    chosen <- which(by_convolution)
    chosen <- chosen[order(terms[chosen])]
    by_convolution[chosen[cumsum(terms[chosen]) > limit("convolution_cells")]] <- FALSE
  }
  at <- which(by_convolution[compact])
  groups <- if (!all(by_convolution)) code_groups(compact)[!by_convolution] else list()
  # the convolution's layout is made at its first use: steps with equal
  # thinning probabilities (INARCH) never need it
  layout <- new.env(parent = emptyenv())
  if (length(at)) delayedAssign("blocks", convolution_blocks(x[at], y[at], n[at]), assign.env = layout)
  # every step's, for the steps of routine groups far in the tails
  delayedAssign("all", convolution_blocks(x, y, n), assign.env = layout)
  list(groups = groups, at = at, convolution = layout,
       path = if (all(by_convolution)) "convolution" else if (!any(by_convolution)) "routine" else "mixed")
}

# log P(y | x) and its derivatives in alpha and beta for every step, each
# group on its planned path.
planned_parts <- function(x, y, n, alpha, beta, plan) {
  if (all(alpha == beta)) return(step_parts(x, y, n, alpha, beta, NULL, FALSE))
  out <- if (length(plan$groups)) lean_routine_parts(x, y, n, alpha, beta, plan$groups, plan$convolution)
         else list(log_p = numeric(length(x)), d_alpha = numeric(length(x)), d_beta = numeric(length(x)))
  at <- plan$at
  if (length(at)) {
    conv <- blocked_convolution_parts(plan$convolution$blocks, x[at], y[at], n[at], alpha[at], beta[at])
    out$log_p[at] <- conv$log_p
    out$d_alpha[at] <- conv$d_alpha
    out$d_beta[at] <- conv$d_beta
  }
  out
}

# The routine once per group, at one trial fewer: conditioning on one of
# the x trials, P = alpha A + (1 - alpha) B with A = P'(y - 1 | x - 1) and
# B = P'(y | x - 1), and on one of the n - x trials, P = beta C + (1 - beta) D
# with C = P'(y - 1 | x), D = P'(y | x); then d log P / d alpha = x (A - B) / P
# and d log P / d beta = (n - x) (C - D) / P (the forms of routine_parts()
# rearranged). The arguments are checked here once for all groups; groups at
# an edge take edge_parts(). Large groups take two calls as routine_parts()
# does (three values a step cost less than a call there), with its values,
# and their steps far in the tails go through it together where they are
# many; other far steps are summed on the convolution's log scale where that
# is short, else through routine_parts(). Groups with long rows go through
# routine_parts().
lean_routine_parts <- function(x, y, n, alpha, beta, groups, layout = NULL) {
  m <- length(x)
  log_p <- d_alpha <- d_beta <- numeric(m)
  first <- vapply(groups, `[[`, 0L, 1L)
  a <- alpha[first]
  b <- beta[first]
  size <- n[first]
  law <- law_from_thinning(a, b)
  lean <- size >= 1 & is.finite((1 + law$assoc)^-size) &
    (4 * lengths(groups) < limit("windowed_row_length") | size - 1 < limit("windowed_row_length"))
  four <- lengths(groups) < limit("lean_group_steps")
  far <- vector("list", length(groups))
  for (g in seq_along(groups)) {
    sel <- groups[[g]]
    xs <- x[sel]
    ys <- y[sel]
    s <- length(sel)
    if (lean[g] && !(a[g] > 0 && a[g] < 1 && b[g] > 0 && b[g] < 1)) {
      again <- edge_parts(xs, ys, n[sel], alpha[sel], beta[sel])
      log_p[sel] <- again$log_p
      d_alpha[sel] <- again$d_alpha
      d_beta[sel] <- again$d_beta
      next
    }
    if (lean[g] && !four[g]) {
      # as routine_parts() has it, with the same values
      lp <- log(call_routine(size[g], xs, ys, law$prob[g], law$assoc[g]))
      low_alpha <- a[g] <= 0.5
      low_beta <- b[g] <= 0.5
      y_alpha <- if (low_alpha) ys - 1L else ys
      y_beta <- if (low_beta) ys - 1L else ys
      fewer <- log(call_routine(size[g] - 1, c(xs - 1L, xs), c(y_alpha, y_beta), law$prob[g], law$assoc[g]))
      i <- seq_len(s)
      ratio_alpha <- exp(fewer[i] - lp)
      ratio_beta <- exp(fewer[s + i] - lp)
      scores <- fewer_trial_scores(xs, size[g], a[g], b[g], ratio_alpha, ratio_beta)
      # values below the normal range (of pairs in range) come from the far tail
      m1 <- size[g] - 1
      in_alpha <- xs >= 1 & y_alpha >= 0 & y_alpha <= m1
      in_beta <- xs <= m1 & y_beta >= 0 & y_beta <= m1
      ok <- lp >= log(.Machine$double.xmin) & (!in_alpha | fewer[i] >= log(.Machine$double.xmin)) &
        (!in_beta | fewer[s + i] >= log(.Machine$double.xmin))
      log_p[sel] <- lp
      d_alpha[sel] <- scores$d_alpha
      d_beta[sel] <- scores$d_beta
      if (sum(!ok) >= limit("far_routine_steps")) {
        # the far tail of many steps in one vectorised pass, as before
        slow <- sel[!ok]
        again <- routine_parts(x[slow], y[slow], n[slow], alpha[slow], beta[slow], list(seq_along(slow)))
        log_p[slow] <- again$log_p
        d_alpha[slow] <- again$d_alpha
        d_beta[slow] <- again$d_beta
      } else if (!all(ok)) {
        far[[g]] <- sel[!ok]
      }
      next
    }
    if (lean[g]) {
      v <- call_routine(size[g] - 1, c(xs - 1L, xs - 1L, xs, xs), c(ys - 1L, ys, ys - 1L, ys),
                        law$prob[g], law$assoc[g])
      i <- seq_len(s)
      A <- v[i]
      B <- v[s + i]
      C <- v[2L * s + i]
      D <- v[3L * s + i]
      p <- ifelse(xs > 0L, a[g] * A + (1 - a[g]) * B, b[g] * C + (1 - b[g]) * D)
      # far below the normal range the ratios lose digits: those steps
      # are evaluated again below
      ok <- p >= 1e-280
      if (!all(ok)) far[[g]] <- sel[!ok]
      log_p[sel] <- log(p)
      d_alpha[sel] <- xs * (A - B) / p
      d_beta[sel] <- (size[g] - xs) * (C - D) / p
      next
    }
    again <- routine_parts(xs, ys, n[sel], alpha[sel], beta[sel], list(seq_len(s)))
    log_p[sel] <- again$log_p
    d_alpha[sel] <- again$d_alpha
    d_beta[sel] <- again$d_beta
  }
  # the far steps on the log scale of the convolution where it has few
  # terms, else through routine_parts()
  far <- unlist(far)
  if (length(far)) {
    count <- pmin(x[far], y[far]) - pmax(0, x[far] + y[far] - n[far]) + 1
    short <- far[count <= limit("far_convolution_terms")]
    long <- setdiff(far, short)
    if (length(short)) {
      # a few steps laid out on their own; many as rows of the layout of
      # every step, made once for the fit
      all_terms <- sum(pmin(x, y) - pmax(0, x + y - n) + 1)
      rows <- if (is.null(layout) || 4 * sum(count[far %in% short]) < all_terms) {
        lapply(convolution_blocks(x[short], y[short], n[short]), function(block) {
          block$at <- short[block$at]
          block
        })
      } else {
        lapply(layout$all, function(block) {
          r <- which(block$at %in% short)
          if (length(r)) list(at = block$at[r], lo = block$lo[r], offsets = block$offsets,
                              log_choose = block$log_choose[r, , drop = FALSE])
        })
      }
      again <- blocked_convolution_parts(rows[lengths(rows) > 0L], x, y, n, alpha, beta)
      log_p[short] <- again$log_p[short]
      d_alpha[short] <- again$d_alpha[short]
      d_beta[short] <- again$d_beta[short]
    }
    if (length(long)) {
      again <- routine_parts(x[long], y[long], n[long], alpha[long], beta[long], as.list(seq_along(long)))
      log_p[long] <- again$log_p
      d_alpha[long] <- again$d_alpha
      d_beta[long] <- again$d_beta
    }
  }
  list(log_p = log_p, d_alpha = d_alpha, d_beta = d_beta)
}

# The convolutions' terms laid out once: steps in blocks of similar numbers
# of terms, each block a matrix (one row a step) of
# log(choose(x, j) choose(n - x, y - j)) for j = lo + offset, -Inf past a
# step's last term.
convolution_blocks <- function(x, y, n) {
  lo <- pmax(0, x + y - n)
  count <- pmax(pmin(x, y) - lo + 1, 0)
  ordered <- order(count)
  # a new block where the count grows by a quarter: padding stays below it
  sorted <- count[ordered]
  start <- c(TRUE, logical(length(sorted) - 1L))
  edge <- sorted[1L]
  for (i in seq_along(sorted)) {
    if (sorted[i] > edge * 1.25 + 4) {
      start[i] <- TRUE
      edge <- sorted[i]
    }
  }
  # log binomial coefficients from one table where the sizes are small
  # enough for it and the terms need more values than it has (the same
  # values, each computed once)
  top <- max(c(0, n))
  log_choose_of <- if ((top + 1)^2 <= min(limit("choose_table_cells"), 2 * sum(count))) {
    table <- outer(0:top, 0:top, lchoose)
    function(trials, k) table[trials + 1 + (top + 1) * k]
  } else lchoose
  lapply(split(ordered, cumsum(start)), function(idx) {
    width <- max(count[idx])
    offset <- rep(seq_len(width) - 1L, each = length(idx))
    inside <- which(offset < count[idx])
    row <- (inside - 1L) %% length(idx) + 1L
    j <- lo[idx][row] + offset[inside]
    log_choose <- rep(-Inf, length(offset))
    log_choose[inside] <- log_choose_of(x[idx][row], j) + log_choose_of(n[idx][row] - x[idx][row], y[idx][row] - j)
    list(at = idx, lo = lo[idx], offsets = seq_len(width) - 1, log_choose = matrix(log_choose, length(idx)))
  })
}

# The convolution on the blocks: every term is exp(log choose + j D + E)
# with D and E from the logs of the step's thinning probabilities, and
# the derivatives come from E[J | y] = sum j term / P:
#   d log P / d alpha = E[J] / alpha - (x - E[J]) / (1 - alpha),
#   d log P / d beta  = (y - E[J]) / beta - (n - x - y + E[J]) / (1 - beta).
# Steps at an edge (a probability of 0 or 1) take edge_parts().
blocked_convolution_parts <- function(blocks, x, y, n, alpha, beta) {
  log_p <- d_alpha <- d_beta <- numeric(length(x))
  la <- log(alpha)
  lqa <- log1p(-alpha)
  lb <- log(beta)
  lqb <- log1p(-beta)
  slope <- la - lqa - lb + lqb
  level <- x * lqa + y * lb + (n - x - y) * lqb
  for (block in blocks) {
    at <- block$at
    # log choose + j slope + level with j = lo + offset, as one product
    log_term <- tcrossprod(cbind(slope[at], block$lo * slope[at] + level[at]), cbind(block$offsets, 1)) +
      block$log_choose
    term <- exp(log_term)
    sums <- term %*% cbind(1, block$offsets)
    p <- sums[, 1L]
    log_p_at <- log(p)
    # far in the tails, each term relative to the step's largest
    far <- which(!(p >= 1e-280))
    if (length(far)) {
      sub <- log_term[far, , drop = FALSE]
      top <- sub[cbind(seq_along(far), max.col(sub, ties.method = "first"))]
      term <- exp(sub - top)
      sums[far, ] <- term %*% cbind(1, block$offsets)
      p[far] <- sums[far, 1L]
      log_p_at[far] <- top + log(p[far])
    }
    mean_j <- block$lo + sums[, 2L] / p
    log_p[at] <- log_p_at
    d_alpha[at] <- mean_j / alpha[at] - (x[at] - mean_j) / (1 - alpha[at])
    d_beta[at] <- (y[at] - mean_j) / beta[at] - (n[at] - x[at] - y[at] + mean_j) / (1 - beta[at])
  }
  edge <- which(!(alpha > 0 & alpha < 1 & beta > 0 & beta < 1))
  if (length(edge)) {
    e <- edge_parts(x[edge], y[edge], n[edge], alpha[edge], beta[edge])
    log_p[edge] <- e$log_p
    d_alpha[edge] <- e$d_alpha
    d_beta[edge] <- e$d_beta
  }
  list(log_p = log_p, d_alpha = d_alpha, d_beta = d_beta)
}

# Steps with a thinning probability of 0 or 1: that part is a point mass
# (J = x alpha, or K = (n - x) beta) and P = f(c), f the other part's
# binomial pmf and c = y less the point mass. The derivative in the edge's
# probability is the one-sided one from inside: with its T trials,
# T (1 - f(c + 1) / f(c)) at 1 and T (f(c - 1) / f(c) - 1) at 0 (the two
# terms of the sum next to the point mass), as routine_parts() has it. With
# both at an edge the chain never moves, and the evaluation fails.
edge_parts <- function(x, y, n, alpha, beta) {
  rest <- n - x
  on_alpha <- alpha == 0 | alpha == 1
  edge_p <- ifelse(on_alpha, alpha, beta)
  edge_trials <- ifelse(on_alpha, x, rest)
  other_p <- ifelse(on_alpha, beta, alpha)
  other_trials <- ifelse(on_alpha, rest, x)
  c <- y - edge_trials * edge_p
  f <- function(k) stats::dbinom(k, other_trials, other_p, log = TRUE)
  log_p <- f(c)
  d_edge <- ifelse(edge_trials == 0, 0, ifelse(edge_p == 1, edge_trials * (1 - exp(f(c + 1) - log_p)),
                                               edge_trials * (exp(f(c - 1) - log_p) - 1)))
  d_other <- ifelse(c > 0, c / other_p, 0) - ifelse(other_trials > c, (other_trials - c) / (1 - other_p), 0)
  d_other[other_p == 0 | other_p == 1] <- NaN
  list(log_p = log_p, d_alpha = ifelse(on_alpha, d_edge, d_other), d_beta = ifelse(on_alpha, d_other, d_edge))
}
