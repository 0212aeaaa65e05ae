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
#' The quantiles and the probabilities come from powers of the chain until
#' the law of the surviving states has settled (to the quasi-stationary
#' law, within 1e-12 in total variation); from then on each sample
#' multiplies the survival by the chain's largest eigenvalue, which gives
#' the remaining quantiles and probabilities at any horizon. A chain that
#' settles too slowly for `max_run_length_steps` (such as one whose counts
#' almost never move) is an error that says so; its ARL is still given with
#' `probs = numeric(0)`. At most 1e7 probabilities (`horizon` times the
#' number of laws) are returned by one call.
#'
#' Cost: the chain has about (counts in that window) \eqn{\times}{x} (values
#' of the statistic) states; one step is a dense product of the count
#' transitions with a matrix of a column per value of the statistic. For
#' independent counts (every row of the count transitions the same law, as
#' with `assoc = 0`) the chain is on the statistic alone. Measured by
#' `bench/charts.R`.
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
  if (horizon * length(laws) > max_probability_cells)
    stop(sprintf(paste("'horizon' asks for %.3g run-length probabilities (%.0f MB): at most %g in one call;",
                       "ask a shorter horizon or fewer shifts"), horizon * length(laws),
                 8 * horizon * length(laws) / 2^20, max_probability_cells), call. = FALSE)
  counts <- chart_counts(chart, laws)
  in_control <- counts$laws[[1L]]
  chain0 <- chart_chain(chart, in_control, counts$window, counts$independent)
  progress <- progress_reporter("run_length")
  rows <- vector("list", length(laws))
  probabilities <- matrix(0, length(laws), horizon, dimnames = list(NULL, seq_len(horizon)))
  quasi <- NULL
  for (i in seq_along(laws)) {
    progress(sprintf("law %d of %d", i, length(laws)))
    chain <- if (i == 1L) chain0 else chart_chain(chart, counts$laws[[i]], counts$window, counts$independent)
    moments <- chain_moments(chain)
    if (is.null(quasi)) quasi <- quasi_stationary(chain0)
    survival <- if (is.finite(moments$arl)) chain_survival(chain, probs, horizon)
                else list(survival = chain_survival(chain, numeric(0), horizon)$survival, quantiles = rep(Inf, length(probs)))
    if (horizon > 0) probabilities[i, ] <- -diff(c(1, survival$survival[seq_len(horizon)]))
    quantiles <- stats::setNames(as.list(survival$quantiles),
                                 if (length(probs)) paste0("q", format(100 * probs, trim = TRUE)))
    rows[[i]] <- data.frame(c(as.list(laws[[i]]), list(shifted = i > 1L, arl = moments$arl,
                            ssarl = if (is.finite(moments$arl)) sum(quasi * moments$expected) else Inf,
                            sd = moments$sd), quantiles), check.names = FALSE)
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

# A step whose count moves with probability below this (1 - alpha and beta
# both smaller) has an association known to fewer than six digits from
# its thinning probabilities: such a chart is refused.
chart_still <- 1e-10

# The most run-length probabilities one call returns (80 MB), and the most
# count transitions a chain keeps (400 MB).
max_probability_cells <- 1e7
max_transition_cells <- 5e7

# The count law of a coefficient set: theta, the steps from every count and
# the stationary law, from the coefficients as given (the logits of theta
# are bounded, so the steps come from the model's own table where it has
# one).
count_law <- function(chart, coefficients) {
  model <- chart$model
  coefficients <- coefficients[model$coef_names]
  theta <- tryCatch(model$theta_of(coefficients), error = function(e)
    stop(sprintf("coefficients %s are outside the space of model \"%s\"",
                 paste(names(coefficients), format(coefficients, digits = 4), sep = " = ", collapse = ", "),
                 model$name), call. = FALSE))
  steps <- chart_steps(model, theta, coefficients, chart$size)
  list(coefficients = coefficients, theta = theta, steps = steps,
       stationary = stationary_law(model, theta, chart$size, coefficients, steps))
}

# The steps of every count 0..size. A model whose simulations draw from a
# table of its coefficients gives the thinning probabilities exactly.
chart_steps <- function(model, theta, coefficients, size) {
  counts <- 0:size
  steps <- model$thinning(theta, model$covariates(counts, rep(size, size + 1L)), rep(1L, size + 1L))
  exact <- if (!is.null(model$coef_steps)) model$coef_steps(coefficients)
  if (identical(exact$by, "constant") && is.numeric(exact$alpha) && is.numeric(exact$beta)) {
    steps$alpha <- rep_len(exact$alpha, size + 1L)
    steps$beta <- rep_len(exact$beta, size + 1L)
  }
  # a count that moves with probability below this is charted as one that
  # never moves: its law is beyond the precision of doubles
  still <- pmin(1 - steps$alpha, steps$beta)
  if (any(steps$alpha > 1 - chart_still & steps$beta < chart_still & still > 0))
    stop(sprintf(paste("the association is too large to chart: a count stays where it is with probability",
                       "within %g of 1, beyond what the chain resolves"), chart_still), call. = FALSE)
  steps
}

# The stationary law of the counts: the model's first-count law where it
# has one (Bin(size, prob) for the plain model), else the left eigenvector
# of the transition matrix.
stationary_law <- function(model, theta, size, coefficients = model$coef(theta), steps = NULL) {
  law <- model$first_law(coefficients, size)
  if (!is.null(law)) return(law)
  if ((size + 1)^2 > max_transition_cells)
    stop(sprintf(paste("the stationary law of model \"%s\" at size %d solves a system of %.0f MB:",
                       "at most %g cells; monitor a smaller size or simulate the run lengths"), model$name, size,
                 8 * (size + 1)^2 / 2^20, max_transition_cells), call. = FALSE)
  p <- if (is.null(steps)) transition_matrix(model, theta, size) else chart_rows(model, steps, 0:size, size)
  # pi (P - I) = 0 with sum(pi) = 1, as one square system
  a <- t(p) - diag(size + 1L)
  a[size + 1L, ] <- 1
  law <- solve(a, c(numeric(size), 1))
  law <- pmax(law, 0)
  law / sum(law)
}

# Rows of the transition matrix from the counts `from` over 0..size.
chart_rows <- function(model, steps, from, size) {
  rows <- lapply(from, function(x) model$law$row(x, size, step_at(steps, x + 1L)))
  matrix(unlist(rows, use.names = FALSE), length(from), size + 1L, byrow = TRUE)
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
  window <- seq.int(min(ends[1L, ]), max(ends[2L, ])) - 1L
  # independent counts: the chains need the statistic alone (and one row)
  independent <- all(vapply(laws, independent_counts, logical(1), chart = chart, window = window))
  laws <- lapply(laws, function(l) {
    l$rows <- count_rows(chart, l, if (independent) window[1L] else window, window)
    l
  })
  list(laws = laws, window = window, independent = independent)
}

# The transitions among the counts of `window`, those below the chain floor
# left out (as signals).
count_rows <- function(chart, law, from, window) {
  if (length(window)^2 > max_transition_cells)
    stop(sprintf(paste("the chart's chain keeps %d counts, whose transitions need %.0f MB: at most %g cells;",
                       "monitor a smaller size or simulate the run lengths"), length(window),
                 8 * length(window)^2 / 2^20, max_transition_cells), call. = FALSE)
  rows <- chart_rows(chart$model, law$steps, from, chart$size)[, window + 1L, drop = FALSE]
  rows[rows <= limit("chain_floor")] <- 0
  rows
}

# Whether the next count's law is the same from every count of the window:
# the same mean and variance from each (cheap for all), and the same row
# from the first, middle and last, to rounding.
independent_counts <- function(law, chart, window) {
  model <- chart$model
  size <- chart$size
  same <- function(v) max(abs(v - v[1L])) <= 1e-13 * max(abs(v), 1)
  if (!same(model$law$mean(0:size, size, law$steps)[window + 1L])) return(FALSE)
  if (!is.null(model$law$variance) && !same(model$law$variance(0:size, size, law$steps)[window + 1L])) return(FALSE)
  probe <- unique(window[c(1L, (length(window) + 1L) %/% 2L, length(window))])
  rows <- chart_rows(model, law$steps, probe, size)
  max(abs(sweep(rows, 2L, rows[1L, ]))) <= 1e-12 * max(rows)
}

# ---------------------------------------------------------------------------
# The chain of a chart

# The chain of `chart` under a count law, as products with the transitions
# Q between in-control states and a starting law. A state is (previous
# count, statistic), count-major within each statistic value: Q moves the
# statistic by the rule after count y, then y by the count law, so Q v is
# P G v with G the rule's sparse map of (y, s) to (y, s') and P the count
# transitions applied to each statistic value (one dense product). For
# independent counts every row of P is one law and the state is the
# statistic alone (as in the CUSUM chains of Brook and Evans).
chart_chain <- function(chart, law, window, independent = FALSE) {
  reach <- reachable_statistics(chain_rule(chart), window)
  width <- length(window)
  codes <- length(reach$codes)
  s <- rep(seq_len(codes), each = width)
  y <- rep(seq_len(width), codes)
  cell <- cbind(s, y)
  to_code <- reach$next_index[cell]
  weight <- reach$weight[cell]
  keep <- !is.na(to_code) & weight > 0
  if (independent) {
    p <- law$rows[1L, ]
    q <- Matrix::sparseMatrix(i = s[keep], j = to_code[keep], x = p[y[keep]] * weight[keep], dims = c(codes, codes))
    start <- numeric(codes)
    start[reach$start] <- 1
    return(list(right = function(v) as.numeric(q %*% v), left = function(u) as.numeric(u %*% q),
                matrix = function() q, start = start, states = codes))
  }
  states <- codes * width
  g <- Matrix::sparseMatrix(i = ((s - 1L) * width + y)[keep], j = ((to_code - 1L) * width + y)[keep],
                            x = weight[keep], dims = c(states, states))
  g_t <- Matrix::t(g)
  p <- law$rows
  p_t <- t(p)
  start <- numeric(states)
  start[(reach$start - 1L) * width + seq_len(width)] <- law$stationary[window + 1L]
  list(right = function(v) as.numeric(p %*% matrix(as.numeric(g %*% v), width)),
       left = function(u) as.numeric(g_t %*% as.numeric(p_t %*% matrix(u, width))),
       matrix = function() Matrix::kronecker(Matrix::Diagonal(codes), Matrix::Matrix(p, sparse = TRUE)) %*% g,
       start = start, states = states)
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
chain_moments <- function(chain, second = TRUE, tolerance = 1e-13) {
  expected <- chain_solve(chain, rep(1, chain$states), tolerance)
  if (any(!is.finite(expected)) || max(expected) > chart_limit("max_arl", 1))
    return(list(arl = Inf, sd = Inf, expected = rep(Inf, chain$states)))
  arl <- sum(chain$start * expected)
  if (!second) return(list(arl = arl))
  moment2 <- chain_solve(chain, 2 * expected - 1)
  list(arl = arl, sd = sqrt(max(sum(chain$start * moment2) - arl^2, 0)), expected = expected)
}

# A chart setting, checked where it is read.
chart_limit <- function(name, lowest) {
  value <- limit(name)
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || value < lowest)
    stop(sprintf("the setting '%s' must be a number of at least %g (see bibinom_control())", name, lowest),
         call. = FALSE)
  value
}

# (I - Q)^{-1} b = sum_j Q^j b for a positive b. Once Q^j b has settled to
# the direction of the largest eigenvalue r the rest of the sum is
# Q^j b r / (1 - r), so the partial sums converge at the rate of the
# second eigenvalue, not of r ~ 1 - 1 / ARL; a chain that has not settled
# within the iteration limit is solved by a sparse LU factorisation.
chain_solve <- function(chain, b, tolerance = 1e-13) {
  v <- b
  total <- b
  previous <- NULL
  for (t in seq_len(chart_limit("chain_iterations", 1))) {
    nxt <- chain$right(v)
    total <- total + nxt
    ratio <- sum(nxt) / sum(v)
    v <- nxt
    if (!is.finite(ratio) || ratio == 0) return(total)
    if (ratio >= 1 - 1e-15) {
      if (t > 100L) return(rep(Inf, length(b)))
      next
    }
    estimate <- total + v * (ratio / (1 - ratio))
    if (!is.null(previous) && max(abs(estimate - previous)) <= tolerance * max(estimate)) return(estimate)
    previous <- estimate
  }
  a <- Matrix::Diagonal(chain$states) - chain$matrix()
  solved <- tryCatch(Matrix::solve(a, b), error = function(e) NULL)
  if (is.null(solved)) rep(Inf, length(b)) else as.numeric(solved)
}

# The quasi-stationary law of the in-control chain: the left eigenvector of
# Q with its largest eigenvalue, by powers of Q from the starting law.
quasi_stationary <- function(chain) {
  q <- chain$start
  for (i in seq_len(limit("chain_iterations"))) {
    nxt <- chain$left(q)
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
# the chain. Once the law of the surviving states has settled (to the
# quasi-stationary law, the left eigenvector of the largest eigenvalue r)
# every later survival is the last times r per sample: the rest of the
# survival and the remaining quantiles follow exactly from r.
chain_survival <- function(chain, probs, horizon) {
  law <- chain$start
  survival <- numeric(horizon)
  quantiles <- rep(NA_real_, length(probs))
  last <- 1
  shape <- chain$start
  checked <- NULL
  t <- 0
  steps <- chart_limit("max_run_length_steps", 1)
  progress <- progress_reporter("run-length law")
  while (t < steps) {
    t <- t + 1
    if (t %% 256 == 0) progress(sprintf("sample %d", t))
    law <- chain$left(law)
    s <- sum(law)
    if (t <= horizon) survival[t] <- s
    found <- is.na(quantiles) & 1 - s >= probs - 1e-12
    quantiles[found] <- t
    if (t >= horizon && !anyNA(quantiles)) break
    if (s == 0) {
      quantiles[is.na(quantiles)] <- t
      break
    }
    ratio <- s / last
    change <- sum(abs(law / s - shape))
    settled <- change < 1e-12
    if (t %% 1024 == 0) {
      # a law settling too slowly to reach its quantiles within the limit
      # is an error now, not after the limit
      if (!is.null(checked) && change > 0 && checked > change) {
        needed <- t + 1024 * log(1e-12 / change) / log(change / checked)
        if (needed > steps && anyNA(quantiles)) t <- steps
      }
      checked <- change
    }
    shape <- law / s
    last <- s
    if (settled) {
      ratio <- min(ratio, 1)
      if (horizon > t) survival[(t + 1):horizon] <- s * ratio^seq_len(horizon - t)
      rest <- is.na(quantiles)
      quantiles[rest] <- if (ratio >= 1 - 1e-15) Inf
                         else t + pmax(ceiling(log((1 - probs[rest] + 1e-12) / s) / log(ratio) - 1e-9), 0)
      return(list(survival = survival, quantiles = quantiles))
    }
  }
  if (anyNA(quantiles) || t < horizon)
    stop(sprintf(paste("the run-length law settles too slowly to give its quantiles within %.0f samples",
                       "(max_run_length_steps): ask its ARL alone (probs = numeric(0)) or simulate"), steps),
         call. = FALSE)
  list(survival = survival, quantiles = quantiles)
}
