# The binomial law's likelihood contributions: log P(y | x) of each step of
# J + K, J ~ Bin(x, alpha) and K ~ Bin(n - x, beta), with its derivatives in
# alpha and beta, by the cheaper exact path of each group of steps.

# A group goes through the routine when its terms cost more in the
# vectorised convolution than the routine's calls for its pairs, both as
# measured per group and size.
binomial_plan <- function(x, y, n, group_key, path) {
  compact <- match(group_key, group_key[!duplicated(group_key)])
  first <- which(!duplicated(compact))
  count <- pmax(pmin(x, y) - pmax(0, x + y - n) + 1, 0)
  terms <- as.vector(rowsum(as.numeric(count), compact, reorder = TRUE))
  pairs <- tabulate(compact, length(first))
  by_convolution <- switch(path, routine = rep(FALSE, length(first)), convolution = rep(TRUE, length(first)),
                           auto = convolution_cost(terms, pairs) <= routine_cost(n[first], pairs))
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
  if (length(at)) delayedAssign("blocks", shared_convolution_blocks(x[at], y[at], n[at]), assign.env = layout)
  # every step's, for the steps of routine groups far in the tails
  delayedAssign("all", shared_convolution_blocks(x, y, n), assign.env = layout)
  list(groups = groups, at = at, convolution = layout,
       path = if (all(by_convolution)) "convolution" else if (!any(by_convolution)) "routine" else "mixed")
}

# Microseconds of one group's evaluation on each path, from timings of
# the two paths at each size (bench/fit.R, "cost of the paths"): the
# convolution costs its terms; the routine a fixed part per call that
# grows with the size up to 1024 trials (its tables of every count), then
# falls as the routine probes each pair's first term, and a part per pair
# that grows with the size. The routine's share is raised by half for
# the trial points whose far pairs it evaluates again.
convolution_cost <- function(terms, pairs) limit("convolution_term_us") * terms + limit("convolution_pair_us") * pairs

routine_cost <- function(size, pairs) {
  sizes <- c(20, 100, 200, 300, 500, 1000, 1500, 2000, 5000, 1e4, 1e5, 1e6)
  call_us <- c(50, 57, 60, 145, 145, 235, 350, 50, 50, 62, 100, 240)
  pair_us <- c(0.4, 0.7, 2.6, 4.7, 8, 8, 8.5, 10.4, 15.7, 20.3, 56, 191)
  at <- log(pmax(size, 1))
  per_call <- stats::approx(log(sizes), call_us, at, rule = 2)$y
  per_pair <- stats::approx(log(sizes), pair_us, at, rule = 2)$y
  limit("routine_cost_factor") * (per_call + pairs * per_pair)
}

# The groups of `code` (vectors of indices) in the order of first appearance,
# without making text of the codes.
code_groups <- function(code) {
  compact <- match(code, code[!duplicated(code)])
  split(seq_along(code), structure(compact, levels = as.character(seq_len(max(c(0L, compact)))), class = "factor"))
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
  small <- which(!(p >= limit("far_probability")))
  if (length(small)) {
    again <- routine_parts(x[small], y[small], n[small], alpha[small], beta[small], as.list(seq_along(small)))
    out$log_p[small] <- again$log_p
    out$d_alpha[small] <- again$d_alpha
    out$d_beta[small] <- again$d_beta
  }
  lapply(out, unname)
}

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
    parts <- if (lean[g] && !(a[g] > 0 && a[g] < 1 && b[g] > 0 && b[g] < 1)) {
      edge_parts(xs, ys, n[sel], alpha[sel], beta[sel])
    } else if (lean[g] && !four[g]) {
      two_call_parts(xs, ys, n[sel], alpha[sel], beta[sel], law$prob[g], law$assoc[g])
    } else if (lean[g]) {
      four_value_parts(xs, ys, size[g], a[g], b[g], law$prob[g], law$assoc[g])
    } else {
      routine_parts(xs, ys, n[sel], alpha[sel], beta[sel], list(seq_along(sel)))
    }
    log_p[sel] <- parts$log_p
    d_alpha[sel] <- parts$d_alpha
    d_beta[sel] <- parts$d_beta
    # steps far in the tails, evaluated again below
    if (!is.null(parts$ok) && !all(parts$ok)) far[[g]] <- sel[!parts$ok]
  }
  far_step_parts(list(log_p = log_p, d_alpha = d_alpha, d_beta = d_beta), unlist(far), x, y, n, alpha, beta, layout)
}

# One group's steps in two calls, as routine_parts() has it, with the same
# values; `ok` marks the steps whose values (of pairs in range) are in the
# normal range, the others being in the far tail. Many far steps go through
# routine_parts() here in one vectorised pass, as before.
two_call_parts <- function(xs, ys, ns, alphas, betas, prob, assoc) {
  size <- ns[1L]
  a <- alphas[1L]
  b <- betas[1L]
  s <- length(xs)
  lp <- log(call_routine(size, xs, ys, prob, assoc))
  low_alpha <- a <= 0.5
  low_beta <- b <= 0.5
  y_alpha <- if (low_alpha) ys - 1L else ys
  y_beta <- if (low_beta) ys - 1L else ys
  fewer <- log(call_routine(size - 1, c(xs - 1L, xs), c(y_alpha, y_beta), prob, assoc))
  i <- seq_len(s)
  ratio_alpha <- exp(fewer[i] - lp)
  ratio_beta <- exp(fewer[s + i] - lp)
  scores <- fewer_trial_scores(xs, size, a, b, ratio_alpha, ratio_beta)
  m1 <- size - 1
  in_alpha <- xs >= 1 & y_alpha >= 0 & y_alpha <= m1
  in_beta <- xs <= m1 & y_beta >= 0 & y_beta <= m1
  ok <- lp >= log(.Machine$double.xmin) & (!in_alpha | fewer[i] >= log(.Machine$double.xmin)) &
    (!in_beta | fewer[s + i] >= log(.Machine$double.xmin))
  out <- list(log_p = lp, d_alpha = scores$d_alpha, d_beta = scores$d_beta, ok = ok)
  if (sum(!ok) >= limit("far_routine_steps")) {
    slow <- !ok
    again <- routine_parts(xs[slow], ys[slow], ns[slow], alphas[slow], betas[slow], list(seq_len(sum(slow))))
    out$log_p[slow] <- again$log_p
    out$d_alpha[slow] <- again$d_alpha
    out$d_beta[slow] <- again$d_beta
    out$ok[slow] <- TRUE
  }
  out
}

# One small group's steps from the four values A, B, C and D of one call;
# `ok` is FALSE far below the normal range, where the ratios lose digits.
four_value_parts <- function(xs, ys, size, a, b, prob, assoc) {
  s <- length(xs)
  v <- call_routine(size - 1, c(xs - 1L, xs - 1L, xs, xs), c(ys - 1L, ys, ys - 1L, ys), prob, assoc)
  i <- seq_len(s)
  A <- v[i]
  B <- v[s + i]
  C <- v[2L * s + i]
  D <- v[3L * s + i]
  p <- ifelse(xs > 0L, a * A + (1 - a) * B, b * C + (1 - b) * D)
  list(log_p = log(p), d_alpha = xs * (A - B) / p, d_beta = (size - xs) * (C - D) / p, ok = p >= limit("far_probability"))
}

# The steps `far` of `parts` again: on the log scale of the convolution where
# it has few terms, else through routine_parts().
far_step_parts <- function(parts, far, x, y, n, alpha, beta, layout) {
  if (!length(far)) return(parts)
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
    parts$log_p[short] <- again$log_p[short]
    parts$d_alpha[short] <- again$d_alpha[short]
    parts$d_beta[short] <- again$d_beta[short]
  }
  if (length(long)) {
    again <- routine_parts(x[long], y[long], n[long], alpha[long], beta[long], as.list(seq_along(long)))
    parts$log_p[long] <- again$log_p
    parts$d_alpha[long] <- again$d_alpha
    parts$d_beta[long] <- again$d_beta
  }
  parts
}

# Layouts kept while `kept_layouts$on` (a profile over a discrete
# parameter fits the same pairs again at each value): the last layout
# made, for the same pairs.
kept_layouts <- new.env(parent = emptyenv())

shared_convolution_blocks <- function(x, y, n) {
  if (!isTRUE(kept_layouts$on)) return(convolution_blocks(x, y, n))
  last <- kept_layouts$last
  if (!is.null(last) && identical(last$x, x) && identical(last$y, y) && identical(last$n, n)) return(last$blocks)
  blocks <- convolution_blocks(x, y, n)
  kept_layouts$last <- list(x = x, y = y, n = n, blocks = blocks)
  blocks
}

# Keeps the layouts until the calling function returns.
keep_layouts <- function(frame = parent.frame()) {
  if (isTRUE(kept_layouts$on)) return(invisible())
  kept_layouts$on <- TRUE
  do.call(on.exit, list(quote(forget_layouts()), add = TRUE), envir = frame)
}

forget_layouts <- function() {
  kept_layouts$on <- FALSE
  kept_layouts$last <- NULL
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
    far <- which(!(p >= limit("far_probability")))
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
