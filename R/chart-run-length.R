# Run lengths of a chart as a Markov chain: the state after a sample is
# the pair (that count, the chart's statistic), the count moves by the
# model's transition law, the statistic by the chart's rule, and an alarm
# leaves the chain. With Q the transitions between in-control states, the
# expected number of samples to the alarm from each state solves
# (I - Q) N = 1 (Brook and Evans 1972); Q is sparse and the system is
# solved by its powers.

#' Run lengths of a control chart
#'
#' The exact law of the run length of a chart from [control_chart()] or
#' [design_chart()] (the index of the first sample that signals, the first
#' sample counting as 1), for the chart's in-control parameters and for
#' shifted ones.
#'
#' The counts and the chart's statistic form a Markov chain on the pairs
#' (previous count, statistic): the count moves by the model's one-step law,
#' the statistic by the chart's rule. The run-length law follows from the
#' transitions between in-control states (Brook and Evans 1972; Weiss 2018,
#' ch. on control charts): the ARL solves \eqn{(I - Q) N = 1}{(I - Q) N = 1}
#' for the transitions \eqn{Q}{Q} between in-control states, the standard
#' deviation a second system, and the probabilities and quantiles come from
#' powers of \eqn{Q}{Q}. The systems are solved by powers of the sparse
#' \eqn{Q}{Q} with the geometric tail of their sum added once it has
#' settled (by a sparse LU where it does not settle). For CUSUM and Shewhart charts this is exact; for the
#' EWMA chart the statistic is discretised into `chart$states` intervals
#' (Brook and Evans), see [control_chart()] for its accuracy.
#'
#' * The **zero-state** ARL starts the chart from its head start (CUSUM) or
#'   start value (EWMA), with the count before the first sample drawn from
#'   the stationary law of the parameters being evaluated (Bin(size, prob)
#'   for the plain model; for the other models the stationary law of their
#'   transition matrix), so the shift is present from the first sample.
#' * The **steady-state** ARL starts the shifted chain from the
#'   quasi-stationary law of the in-control chain: the law of (count,
#'   statistic) given that a long in-control run has not signalled, found by
#'   powers of the chain. It is the ARL of a shift
#'   that arrives after the chart has run in control for a long time.
#'
#' Counts whose stationary probability, summed over each tail, is below
#' \eqn{10^{-15}} and transition probabilities below \eqn{10^{-18}} are left
#' out of the chain (as signals): the stationary count process visits such a
#' count with probability below \eqn{2 \times 10^{-15}}{2e-15} a sample, so
#' a run meets one with probability below about ARL \eqn{\times 2 \times
#' 10^{-15}}{* 2e-15}.
#'
#' Cost: the chain has about (counts in that window) \eqn{\times}{x} (values
#' of the statistic) states, and each solve takes one sparse product per
#' step, a few hundred steps for ARLs of some hundreds. Measured by
#' `bench/charts.R` (`prob` 0.2, `assoc` 0.5, ARL0 370): a CUSUM or Shewhart
#' design takes under half a second at size 100 (h up to 43) and up to
#' about 15 seconds at size 1000 (h up to 138), an upper EWMA design about 3
#' seconds at size 100 and 15 at size 1000. The cost grows with the number
#' of states, so finer grids (`denominator`, `states`) cost proportionally
#' more.
#'
#' @param chart A chart from [control_chart()] or [design_chart()].
#' @param shift `NULL`, or shifted parameters: a named vector or list of
#'   coefficients of the chart's model (for the plain model `prob`,
#'   `assoc` or both; unnamed coefficients keep their in-control values), or
#'   a data frame with one row per shift (a grid of shifts).
#' @param probs Probabilities at which the run-length quantiles are given.
#' @param horizon The number of run-length probabilities \eqn{P(RL = t)},
#'   \eqn{t = 1, ..., horizon}, to return for each law (0 for none).
#' @param ... Not used.
#' @return A data frame of class `"chart_run_length"`, one row for the
#'   in-control law (`shifted = FALSE`) and one per shift, with the
#'   coefficients, `arl` (zero-state), `ssarl` (steady-state), `sd` (of the
#'   zero-state run length) and a column per quantile; with `horizon > 0` an
#'   attribute `"probabilities"`, a matrix with a row per law.
#' @references
#' Brook, D. and Evans, D. A. (1972). An approach to the probability
#' distribution of cusum run length. *Biometrika* 59(3), 539--549.
#'
#' Weiss, C. H. (2018). *An Introduction to Discrete-Valued Time Series*.
#' Wiley, Chichester.
#' @seealso [control_chart()], [design_chart()], [monitor()]
#' @examples
#' chart <- control_chart(list(size = 20, prob = 0.2, assoc = 0.5), "cusum", k = 5, h = 6)
#' run_length(chart)
#' # a shift in prob, in assoc, and both
#' run_length(chart, shift = data.frame(prob = c(0.25, 0.2, 0.25), assoc = c(0.5, 1, 1)))
#' # the first probabilities of the run length
#' attr(run_length(chart, horizon = 5), "probabilities")
#' @export
run_length <- function(chart, shift = NULL, probs = c(0.1, 0.5, 0.9), horizon = 0, ...) {
  local_settings(chart)
  check_chart(chart)
  if (!is.numeric(probs) || anyNA(probs) || any(probs <= 0 | probs >= 1))
    stop("'probs' must be probabilities in (0, 1)", call. = FALSE)
  horizon <- check_count(horizon, "horizon")
  laws <- c(list(chart$coefficients), shift_coefficients(chart, shift))
  counts <- chart_counts(chart, laws)
  in_control <- counts$laws[[1L]]
  chain0 <- chart_chain(chart, in_control, counts$window)
  progress <- progress_reporter("run_length")
  rows <- vector("list", length(laws))
  probabilities <- matrix(0, length(laws), horizon, dimnames = list(NULL, seq_len(horizon)))
  quasi <- NULL
  for (i in seq_along(laws)) {
    progress(sprintf("law %d of %d", i, length(laws)))
    chain <- if (i == 1L) chain0 else chart_chain(chart, counts$laws[[i]], counts$window)
    moments <- chain_moments(chain)
    if (is.null(quasi)) quasi <- quasi_stationary(chain0)
    survival <- if (is.finite(moments$arl)) chain_survival(chain, probs, horizon)
                else list(survival = chain_survival(chain, numeric(0), horizon)$survival, quantiles = rep(Inf, length(probs)))
    if (horizon > 0) probabilities[i, ] <- -diff(c(1, survival$survival[seq_len(horizon)]))
    quantiles <- stats::setNames(as.list(survival$quantiles), paste0("q", format(100 * probs, trim = TRUE)))
    rows[[i]] <- data.frame(as.list(laws[[i]]), shifted = i > 1L, arl = moments$arl,
                            ssarl = if (is.finite(moments$arl)) sum(quasi * moments$expected) else Inf,
                            sd = moments$sd, quantiles, check.names = FALSE)
  }
  result <- do.call(rbind, rows)
  if (horizon > 0) attr(result, "probabilities") <- probabilities
  class(result) <- c("chart_run_length", "data.frame")
  result
}

#' @method print chart_run_length
#' @export
print.chart_run_length <- function(x, digits = 4, ...) {
  cat("Run lengths of the chart (zero-state ARL, steady-state ARL, sd and quantiles):\n")
  table <- x
  class(table) <- "data.frame"
  attr(table, "probabilities") <- NULL
  print(format(table, digits = digits), row.names = FALSE)
  invisible(x)
}

# The coefficient sets of the shifts, each the in-control coefficients with
# the given ones replaced.
shift_coefficients <- function(chart, shift) {
  if (is.null(shift)) return(list())
  base <- chart$coefficients
  if (is.data.frame(shift)) {
    shifts <- lapply(seq_len(nrow(shift)), function(i) as.list(shift[i, , drop = FALSE]))
  } else if (is.list(shift) || (is.numeric(shift) && !is.null(names(shift)))) {
    shifts <- list(as.list(shift))
  } else {
    stop("'shift' must be named coefficients of the chart's model or a data frame of them", call. = FALSE)
  }
  lapply(shifts, function(s) {
    unknown <- setdiff(names(s), names(base))
    if (is.null(names(s)) || any(names(s) == "") || length(unknown))
      stop(sprintf("'shift' must name coefficients of the model: %s", paste(names(base), collapse = ", ")),
           call. = FALSE)
    value <- unlist(s)
    if (!is.numeric(value) || any(!is.finite(value))) stop("'shift' must be finite numbers", call. = FALSE)
    base[names(value)] <- value
    base
  })
}

# ---------------------------------------------------------------------------
# The count process

# The count law of a coefficient set: theta, the stationary law, and the
# transitions between the counts of `window` as pairs (row, column, value).
count_law <- function(chart, coefficients) {
  model <- chart$model
  theta <- tryCatch(model$theta_of(coefficients[model$coef_names]), error = function(e)
    stop(sprintf("coefficients %s are outside the space of model \"%s\"",
                 paste(names(coefficients), format(coefficients, digits = 4), sep = " = ", collapse = ", "),
                 model$name), call. = FALSE))
  list(coefficients = coefficients, theta = theta, stationary = stationary_law(model, theta, chart$size))
}

# The stationary law of the counts: the model's first-count law where it
# has one (Bin(size, prob) for the plain model), else the left eigenvector
# of the transition matrix.
stationary_law <- function(model, theta, size) {
  law <- model$first_law(model$coef(theta), size)
  if (!is.null(law)) return(law)
  p <- transition_matrix(model, theta, size)
  # pi (P - I) = 0 with sum(pi) = 1, as one square system
  a <- t(p) - diag(size + 1L)
  a[size + 1L, ] <- 1
  law <- solve(a, c(numeric(size), 1))
  law <- pmax(law, 0)
  law / sum(law)
}

# The laws of every coefficient set and the window of counts the chains
# keep: every count inside the central 1 - 2e-15 of some stationary law.
chart_counts <- function(chart, laws) {
  laws <- lapply(laws, count_law, chart = chart)
  tail <- limit("chain_tail")
  ends <- vapply(laws, function(l) {
    cdf <- cumsum(l$stationary)
    upper <- rev(cumsum(rev(l$stationary)))
    c(which(cdf > tail)[1L], max(which(upper > tail)))
  }, numeric(2))
  list(laws = laws, window = seq.int(min(ends[1L, ]), max(ends[2L, ])) - 1L)
}

# The transitions among the counts of `window` with probability above
# the chain floor: vectors from, to (positions in the window) and p.
count_pairs <- function(chart, law, window) {
  model <- chart$model
  size <- chart$size
  steps <- model$thinning(law$theta, model$covariates(window, rep(size, length(window))),
                          rep(1L, length(window)))
  floor <- limit("chain_floor")
  pairs <- lapply(seq_along(window), function(i) {
    row <- model$law$row(window[i], size, step_at(steps, i))[window + 1L]
    keep <- which(row > floor)
    list(from = rep.int(i, length(keep)), to = keep, p = row[keep])
  })
  list(from = unlist(lapply(pairs, `[[`, "from")), to = unlist(lapply(pairs, `[[`, "to")),
       p = unlist(lapply(pairs, `[[`, "p")))
}

# ---------------------------------------------------------------------------
# The chain of a chart

# The chain of `chart` under a count law: the statistic's values reachable
# from its start, the transitions Q between in-control states and the
# starting law. States are ordered count-major within each statistic value.
chart_chain <- function(chart, law, window, pairs = NULL) {
  rule <- chain_rule(chart)
  reach <- reachable_statistics(rule, window)
  if (is.null(pairs)) pairs <- count_pairs(chart, law, window)
  width <- length(window)
  codes <- length(reach$codes)
  # one block of triplets per statistic value
  from_state <- rep(seq_len(codes) - 1L, each = length(pairs$p)) * width + pairs$from
  to_code <- reach$next_index[cbind(rep(seq_len(codes), each = length(pairs$p)), rep(pairs$to, codes))]
  weight <- reach$weight[cbind(rep(seq_len(codes), each = length(pairs$p)), rep(pairs$to, codes))]
  value <- rep(pairs$p, codes) * weight
  keep <- !is.na(to_code) & value > 0
  states <- codes * width
  q <- Matrix::sparseMatrix(i = from_state[keep], j = ((to_code[keep] - 1L) * width + rep(pairs$to, codes)[keep]),
                            x = value[keep], dims = c(states, states))
  start <- numeric(states)
  start[(reach$start - 1L) * width + seq_len(width)] <- law$stationary[window + 1L]
  list(q = q, start = start, width = width, codes = reach$codes)
}

# The chart's rule on the chain's codes of the statistic: the start code
# and advance(code, count) giving the next code (NA on a signal) and the
# weight of going on (below 1 where a randomised chart signals with some
# probability).
chain_rule <- function(chart) {
  rule <- chart_type_of(chart)$rule(chart)
  list(start = rule$encode(matrix(rule$start, 1L)), advance = function(code, y) {
    statistic <- rule$next_statistic(rule$decode(code), y)
    signal <- rule$signal(statistic, y)
    list(code = ifelse(signal$out, NA_real_, rule$encode(statistic)),
         weight = ifelse(signal$out, NA_real_, going_on(signal$ties, length(y))))
  })
}

# The statistic values reachable from the start over every count of the
# window: their codes, the index of the next value after each count (NA for
# an alarm) and the weight of going on (below 1 where a randomised chart
# signals with some probability).
reachable_statistics <- function(rule, window) {
  known <- rule$start
  frontier <- rule$start
  progress <- progress_reporter("chart states")
  while (length(frontier)) {
    progress(sprintf("%d statistic values", length(known)))
    moved <- rule$advance(rep(frontier, each = length(window)), rep(window, length(frontier)))
    found <- unique(moved$code[!is.na(moved$code)])
    frontier <- found[!found %in% known]
    known <- c(known, frontier)
    if (length(known) > limit("max_statistic_values"))
      stop(sprintf("the chart's statistic takes more than %.0f values: use a coarser 'denominator' or fewer 'states'",
                   limit("max_statistic_values")), call. = FALSE)
  }
  known <- sort(known)
  moved <- rule$advance(rep(known, each = length(window)), rep(window, length(known)))
  list(codes = known, start = match(rule$start, known),
       next_index = matrix(match(moved$code, known), length(known), byrow = TRUE),
       weight = matrix(moved$weight, length(known), byrow = TRUE))
}

# N = (I - Q)^{-1} 1 and the second moments (I - Q)^{-1} (2N - 1), with
# the ARL and sd from the starting law; infinite where the chain cannot
# signal.
chain_moments <- function(chain, second = TRUE) {
  expected <- chain_solve(chain$q, rep(1, nrow(chain$q)))
  if (any(!is.finite(expected)) || max(expected) > limit("max_arl"))
    return(list(arl = Inf, sd = Inf, expected = rep(Inf, nrow(chain$q))))
  arl <- sum(chain$start * expected)
  if (!second) return(list(arl = arl))
  moment2 <- chain_solve(chain$q, 2 * expected - 1)
  list(arl = arl, sd = sqrt(max(sum(chain$start * moment2) - arl^2, 0)), expected = expected)
}

# (I - Q)^{-1} b = sum_j Q^j b for a positive b. Once Q^j b has settled to
# the direction of the largest eigenvalue r the rest of the sum is
# Q^j b r / (1 - r), so the partial sums converge at the rate of the
# second eigenvalue, not of r ~ 1 - 1 / ARL; a chain that has not settled
# within the iteration limit is solved by a sparse LU factorisation.
chain_solve <- function(q, b) {
  v <- b
  total <- b
  previous <- NULL
  for (t in seq_len(limit("chain_iterations"))) {
    nxt <- as.numeric(q %*% v)
    total <- total + nxt
    ratio <- sum(nxt) / sum(v)
    v <- nxt
    if (!is.finite(ratio) || ratio == 0) return(total)
    if (ratio >= 1 - 1e-15) {
      if (t > 100L) return(rep(Inf, length(b)))
      next
    }
    estimate <- total + v * (ratio / (1 - ratio))
    if (!is.null(previous) && max(abs(estimate - previous)) <= 1e-13 * max(estimate)) return(estimate)
    previous <- estimate
  }
  a <- Matrix::Diagonal(nrow(q)) - q
  solved <- tryCatch(Matrix::solve(a, b), error = function(e) NULL)
  if (is.null(solved)) rep(Inf, length(b)) else as.numeric(solved)
}

# The quasi-stationary law of the in-control chain: the left eigenvector of
# Q with its largest eigenvalue, by powers of Q from the starting law.
quasi_stationary <- function(chain) {
  q <- chain$start
  for (i in seq_len(limit("chain_iterations"))) {
    nxt <- as.numeric(q %*% chain$q)
    total <- sum(nxt)
    if (total <= 0) break
    nxt <- nxt / total
    done <- max(abs(nxt - q)) < 1e-15
    q <- nxt
    if (done) break
  }
  q
}

# P(RL > t) for t = 1..horizon and the quantiles at `probs`, by powers of
# the chain; once the survival ratio has settled to the chain's largest
# eigenvalue the rest of its tail is geometric.
chain_survival <- function(chain, probs, horizon) {
  law <- chain$start
  survival <- numeric(0)
  quantiles <- rep(NA_real_, length(probs))
  previous_ratio <- NA
  last <- 1
  t <- 0
  progress <- progress_reporter("run-length law")
  while (t < limit("max_run_length_steps")) {
    t <- t + 1
    if (t %% 256 == 0) progress(sprintf("sample %d", t))
    law <- as.numeric(law %*% chain$q)
    s <- sum(law)
    if (t <= horizon) survival[t] <- s
    found <- is.na(quantiles) & 1 - s >= probs - 1e-12
    quantiles[found] <- t
    if (t >= horizon && !anyNA(quantiles)) break
    ratio <- if (last > 0) s / last else 0
    settled <- is.finite(previous_ratio) && abs(ratio - previous_ratio) < 1e-13
    if ((settled || s == 0) && t >= horizon) {
      # the geometric tail gives the remaining quantiles
      rest <- is.na(quantiles)
      quantiles[rest] <- if (s == 0) t else if (ratio >= 1 - 1e-15) Inf
                         else t + pmax(ceiling(log((1 - probs[rest]) / s) / log(ratio) - 1e-9), 0)
      break
    }
    previous_ratio <- ratio
    last <- s
  }
  list(survival = survival, quantiles = quantiles)
}
