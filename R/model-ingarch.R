# The binomial INGARCH(1, 1) model (Ristic, Weiss and Janjic 2016): each
# count Bin(n, p_t) with p_t = a + b x_{t-1} / n + c p_{t-1}, a recursion
# over each segment of the data from the stationary mean, filtered through
# gaps (see ingarch_filter()). The optimiser
# works on (log a, b, logit c); the other constraints (b + c < 1 and every
# p_t in (0, 1)) are checked at each evaluation.

#' The binomial INGARCH(1, 1) model
#'
#' Each count is binomial with a success probability that follows its own
#' past and the previous count:
#' \deqn{X_t \mid \mathcal{F}_{t-1} \sim Bin(n, p_t), \quad p_t = a + b
#'   \frac{X_{t-1}}{n} + c\, p_{t-1},}{X[t] | past ~ Bin(n, p[t]), p[t] = a
#'   + b X[t-1] / n + c p[t-1],}
#' with \eqn{p_1 = a / (1 - b - c)}{p[1] = a / (1 - b - c)}, the stationary
#' mean proportion; the likelihood is over \eqn{t = 2, \dots, T}{t = 2..T}
#' given \eqn{x_1}{x[1]}. In the thinning form of [bibinom_models] both
#' thinning probabilities are \eqn{p_t}{p[t]}. Coefficients `a`, `b`, `c`
#' with \eqn{a > 0}, \eqn{0 \le c < 1}{0 <= c < 1}, \eqn{b + c < 1} and
#' every \eqn{p_t}{p[t]} of the data in \eqn{(0, 1)} (a negative `b` is
#' allowed). `c = 0` is the binomial INARCH(1) model (`model = "inarch"`):
#' the same likelihood and forecasts. The optimiser works on \eqn{\log
#' a}{log a}, \eqn{b} and \eqn{logit(c)}{logit(c)}; an estimate of `c` at 0
#' is on the boundary, where the INARCH model fits as well.
#'
#' With `xreg`, \eqn{p_t = (1 - b - c) \pi_t + b X_{t-1} / n + c
#' p_{t-1}}{p[t] = (1 - b - c) pi[t] + b X[t-1] / n + c p[t-1]} with
#' \eqn{logit(\pi_t)}{logit(pi[t])} linear in row \eqn{t} of `xreg` and
#' \eqn{p} at the first count of a stretch its own \eqn{\pi}{pi}
#' (coefficients `(Intercept)`, the columns of `xreg`, `b`, `c`); forecasts
#' take `newxreg`.
#'
#' Missing values: the recursion runs through a gap. Across \eqn{k} missing
#' counts \eqn{p} becomes a random variable, with one value per path of the
#' unobserved counts, and the law of each later count is the mixture of
#' binomials over its law given the observed counts, updated by Bayes' rule
#' at each of them (exact; values that become equal merge). A stretch carries
#' at most \eqn{10^4}{1e4} such values (\eqn{(n + 1)^k}{(n + 1)^k} after
#' \eqn{k} missing counts in it): at a gap that would need more the fit
#' warns and restarts the recursion there, as `gaps = "restart"` does at
#' every gap, with the next observed count starting a new stretch and
#' \eqn{p} at the stationary mean. The likelihood can have
#' more than one mode, so the default fit tries several starts (see
#' [bibinom_fit()]).
#'
#' Forecasts are exact: \eqn{h = 1} is \eqn{Bin(n, p_{T+1})}{Bin(n,
#' p[T+1])} (after a gap in the stretch, the mixture over the law of
#' \eqn{p_{T+1}}{p[T+1]} given the observed counts); beyond, the law is a mixture over the reachable pairs of count
#' and success probability, enumerated step by step (pairs with the same
#' probability merged; for `c = 0` there are at most \eqn{n + 1}). Where a
#' step would need more than \eqn{10^6}{1e6} such states, states of close
#' probabilities merge into their weighted mean where a bound on what that
#' moves (in total variation, over every later horizon) stays within
#' `ingarch_merge_error` (\eqn{10^{-10}}{1e-10}, see [bibinom_control()]),
#' and the forecast's `method` gives the bound (at a negligible `c` the
#' states collapse to about \eqn{n + 1}); otherwise the forecast is an error
#' that names the [simulate()][simulate.bibinom_fit()] call (`n.ahead = `)
#' that forecasts by simulation.
#'
#' @param ... Not used.
#' @return An object of class `"bibinom_model"`.
#' @references
#' Ristić, M. M., Weiss, C. H. and Janjić, A. D. (2016). A binomial
#' integer-valued ARCH model. *The International Journal of Biostatistics*
#' 12(2).
#'
#' Weiss, C. H. (2018). *An Introduction to Discrete-Valued Time Series*.
#' Wiley, Chichester (Section 3.3).
#' @seealso [bibinom_models], [bibinom_fit()]
#' @examples
#' set.seed(1)
#' x <- rbibinom_model(300, 10, c(a = 0.1, b = 0.3, c = 0.4), "ingarch")
#' fit <- bibinom_fit(x, 10, model = "ingarch")
#' coef(fit)
#' predict(fit, n.ahead = 3)$mean
#' AIC(fit, bibinom_fit(x, 10, model = "inarch"))
#' @export
bibinom_model_ingarch <- function(...) {
  new_bibinom_model("ingarch", "Binomial INGARCH(1, 1)", ingarch_parts, law = ingarch_step_law(),
                    homogeneous = FALSE, gaps = "filtered", with_xreg = bibinom_model_ingarch_xreg)
}

ingarch_coef <- function(theta) c(a = exp(theta[[1L]]), b = theta[[2L]], c = stats::plogis(theta[[3L]]))

ingarch_parts <- function(data) {
  names <- c("a", "b", "c")
  # the segments of transitions each from the count the one before ended
  # at; the recursion runs over each from its start, the filter from its
  # first gap
  where <- data$where
  plan <- ingarch_gap_plan(data)
  stretch <- plan$segment
  recursion <- ingarch_recursion
  inside <- function(cf, u, stretch) {
    if (!(cf[["b"]] + cf[["c"]] < 1) || !(cf[["a"]] / (1 - cf[["b"]] - cf[["c"]]) < 1)) return(FALSE)
    p <- recursion(cf, u, stretch)$p
    all(p > 0 & p < 1)
  }
  u_data <- previous_proportion(data$from, data$size)[, 1L]
  jacobian_of <- function(theta) {
    cf <- ingarch_coef(theta)
    diag(c(cf[["a"]], 1, cf[["c"]] * (1 - cf[["c"]])))
  }
  gap_filter <- ingarch_plain_filter(data, plan)
  # the law of p_T at the last observed count of a series (points and
  # weights), and p_{T+1} after it, for forecasts
  next_prob <- function(theta, series, last, counts = NULL) {
    cf <- ingarch_coef(theta)
    on <- which(where[, "series"] == series)
    full_end <- max(which(!is.na(as.vector(data$series[[series]]))))
    end <- if (is.null(counts)) full_end else max(which(!is.na(counts)))
    k <- on[where[on, "time"] == end]
    state <- ingarch_state_at(k, plan, gap_filter, cf, series, at_end = end == full_end, point = function()
      if (length(k)) recursion(cf, u_data, stretch)$p[k] else cf[["a"]] / (1 - cf[["b"]] - cf[["c"]]))
    list(p = cf[["a"]] + cf[["b"]] * last / max(data$series_size[[series]], 1) + cf[["c"]] * state$p,
         weight = state$weight)
  }
  c(list(
    coef_names = names,
    # the step's position makes every step its own evaluation, in order
    covariates = function(from, size, xreg = NULL) cbind(previous_proportion(from, size), step = seq_along(from)),
    start = function() ingarch_start(data),
    starts = function() ingarch_further_starts(data),
    start_spread = c(1, 0.3, 2),
    # each evaluation filters the hidden state through the series (and its
    # gaps): only the model's start is refined to convergence, and any
    # brief run that ends above it (bench/global-maximum.R)
    search = list(multistart_refined = 1),
    feasible = function(theta, covariates) {
      cf <- ingarch_coef(theta)
      all(is.finite(cf)) && inside(cf, covariates[, 1L], stretch[covariates[, 2L]])
    },
    theta_of = function(coef, what = "start") {
      if (length(coef) != 3L || !all(is.finite(coef)) || coef[[1L]] <= 0 || coef[[3L]] < 0 || coef[[3L]] >= 1 ||
          coef[[2L]] + coef[[3L]] >= 1 || coef[[1L]] / (1 - coef[[2L]] - coef[[3L]]) >= 1)
        stop(sprintf("'%s' must be c(a, b, c) with a > 0, 0 <= c < 1, b + c < 1 and a / (1 - b - c) < 1", what), call. = FALSE)
      c(log(coef[[1L]]), coef[[2L]], if (coef[[3L]] == 0) far_edge_logit else stats::qlogis(max(coef[[3L]], 1e-10)))
    },
    # c on its far edge is the 0 it stands for
    coef = function(theta) {
      cf <- ingarch_coef(theta)
      if (theta[[3L]] <= far_edge_logit) cf[["c"]] <- 0
      cf
    },
    jacobian = jacobian_of,
    thinning = function(theta, covariates, lag) {
      cf <- ingarch_coef(theta)
      r <- recursion(cf, covariates[, 1L], stretch[covariates[, 2L]])
      # on the optimiser's scale
      d <- r$d * rep(c(cf[["a"]], 1, cf[["c"]] * (1 - cf[["c"]])), each = nrow(r$d))
      list(alpha = r$p, beta = r$p, d_alpha = d, d_beta = d)
    },
    # the laws ahead of a series by enumeration
    pushed_laws = function(theta, last, size, steps, series, future = NULL, counts = NULL) {
      state <- next_prob(theta, series, last, counts)
      ingarch_laws(ingarch_coef(theta), state$p, size, steps, weight = state$weight)
    },
    simulate_ahead = function(theta, last, size, steps, series, future, nsim) {
      cf <- ingarch_coef(theta)
      state <- next_prob(theta, series, last)
      ingarch_paths(cf, state$p, size, steps, rep(cf[["a"]], steps), state$weight, nsim)
    },
    # p_t from the current count and the previous p, from the stationary mean
    coef_steps = function(coef, xreg = NULL) {
      p <- coef[["a"]] / (1 - coef[["b"]] - coef[["c"]])
      list(prob = p, by = "state", advance = function(current, size, t) {
        p <<- coef[["a"]] + coef[["b"]] * (if (size > 0) current / size else 0) + coef[["c"]] * p
        list(alpha = p, beta = p)
      })
    },
    # c = 0, the INARCH(1) model, is the low edge of logit(c)
    edges = list(at = function(theta) c(FALSE, FALSE, theta[[3L]] < -limit("edge_logit")),
                 null = list(c = list(model = bibinom_model_inarch(), note = "the INARCH(1) model fits as well",
                                     coordinate = 3L))),
    coef_range = function(name) switch(name, a = c(0, 1), b = c(-1, 1), c = c(0, 1)),
    tested = c("b", "c")), ingarch_bridge_parts(plan, gap_filter, ingarch_coef, jacobian_of))
}

# The INARCH start, with c = 0.1 and the same stationary mean.
ingarch_start <- function(data) {
  ab <- stats::plogis(inarch_parts(data)$start())
  a0 <- ab[1L]
  b0 <- ab[2L] - ab[1L]
  c0 <- if (b0 + 0.1 < 0.95) 0.1 else 0.01
  c(log(a0 * (1 - b0 - c0) / (1 - b0)), b0, stats::qlogis(c0))
}

# More of the memory in c, at the same stationary mean; and the INARCH fit
# with a little memory in c.
ingarch_further_starts <- function(data) {
  ab <- stats::plogis(inarch_parts(data)$start())
  a0 <- ab[1L]
  b0 <- ab[2L] - ab[1L]
  fitted <- inarch_fit_coef(bibinom_model_inarch(), data)
  rbind(c(log(a0 * 0.5 / (1 - b0)), b0 / 2, stats::qlogis(0.5 - b0 / 2 + 1e-3)),
        if (!is.null(fitted) && fitted[[2L]] < 0.9)
          c(log(fitted[[1L]] * (1 - 0.05 / (1 - fitted[[2L]]))), fitted[[2L]], stats::qlogis(0.05)))
}

# p_t and its derivatives in (a, b, c) for steps of previous proportions u,
# stretch by stretch: p_t = (a + b u_{t-1}) + c p_{t-1} is a recursive filter
# from the stationary mean
ingarch_recursion <- function(cf, u, stretch) {
  a <- cf[["a"]]; b <- cf[["b"]]; c <- cf[["c"]]
  m <- 1 - b - c
  p1 <- a / m
  p <- numeric(length(u))
  d <- matrix(0, length(u), 3L)
  for (s in split(seq_along(u), stretch)) {
    ps <- as.vector(stats::filter(a + b * u[s], c, method = "recursive", init = p1))
    previous <- c(p1, ps[-length(ps)])
    p[s] <- ps
    d[s, 1L] <- stats::filter(rep(1, length(s)), c, method = "recursive", init = 1 / m)
    d[s, 2L] <- stats::filter(u[s], c, method = "recursive", init = a / m^2)
    d[s, 3L] <- stats::filter(previous, c, method = "recursive", init = a / m^2)
  }
  list(p = p, d = d)
}

# The filter of the plain model over the data, on the coefficients' scale:
# p at a segment's first count is the stationary mean a / (1 - b - c).
ingarch_plain_filter <- function(data, plan) {
  u <- previous_proportion(data$from, data$size)[, 1L]
  stretch <- plan$segment
  function(cf, windows = FALSE) {
    r <- NULL
    m <- 1 - cf[["b"]] - cf[["c"]]
    before <- function(i) {
      if (i == 1L || stretch[i] != stretch[i - 1L]) return(list(p = cf[["a"]] / m, d = c(1, cf[["a"]] / m, cf[["a"]] / m) / m))
      if (is.null(r)) r <<- ingarch_recursion(cf, u, stretch)
      list(p = r$p[i - 1L], d = r$d[i - 1L, ])
    }
    intercepts <- function(series, times) list(value = rep(cf[["a"]], length(times)),
                                                d = matrix(c(1, 0, 0), length(times), 3L, byrow = TRUE))
    ingarch_gap_filter(data, plan, cf, 2L, 3L, before, intercepts, windows)
  }
}

# The parts of an INGARCH model that bridge gaps: after a gap the success
# probability is random, and the filter gives the law of each later
# transition of the segment (its gradient on the optimiser's scale).
ingarch_bridge_parts <- function(plan, gap_filter, coef_of, jacobian_of) {
  list(filtered = plan$filtered, unbridgeable = plan$unbridgeable, filter = function(theta, windows = FALSE) {
    out <- gap_filter(coef_of(theta), windows)
    if (is.null(out)) return(list(log_p = -Inf, gradient = matrix(0, 1L, length(theta))))
    out$gradient <- out$gradient %*% jacobian_of(theta)
    out
  })
}

# The law of p at the count transition `k` ends at (the last of a series):
# the filter's points where the filter gives that transition, else the one
# value `point()`.
ingarch_state_at <- function(k, plan, gap_filter, cf, series, point, at_end = TRUE) {
  if (length(k) && k %in% plan$filtered) {
    # the filter keeps the law of p after a series' last transition alone
    if (!at_end)
      stop("forecasts from inside a series after a bridged gap need the series' own end: refit the shorter series",
           call. = FALSE)
    return(gap_filter(cf)$ends[[as.character(series)]])
  }
  list(p = point(), weight = 1)
}

# The binomial law of a step Bin(size, p) (alpha = beta = p), drawn in one.
ingarch_step_law <- function() {
  law <- binomial_step_law()
  law$draw <- function(current, size, table, i) stats::rbinom(1L, size, table$alpha[i])
  law
}

# The laws of the next `steps` counts from p_{T+1} = `p`: a mixture over
# the reachable success probabilities, enumerated with their weights and
# merged where equal. `intercepts[t]` is the constant part of p at step t
# (a, or (1 - b - c) pi_t with covariates).
ingarch_laws <- function(cf, p, size, steps, intercepts = rep(cf[["a"]], steps), weight = 1) {
  counts <- 0:size
  laws <- matrix(0, steps, size + 1L)
  moved <- 0
  for (t in seq_len(steps)) {
    if (length(p) * (size + 1) > limit("ingarch_states")) {
      merged <- merge_close_states(p, weight, size, cf[["c"]], floor(limit("ingarch_states") / (size + 1)),
                                   limit("ingarch_merge_error") - moved)
      if (!is.null(merged)) {
        p <- merged$p
        weight <- merged$weight
        moved <- moved + merged$moved
      }
    }
    if (length(p) * (size + 1) > limit("ingarch_states"))
      stop(structure(class = c("marlinstat_forecast_cost", "error", "condition"), list(message = sprintf(
        "forecasting model \"ingarch\" needs about %.1e states at step %d: use simulate() to forecast by simulation",
        length(p) * (size + 1), t), call = NULL)))
    joint <- weight * matrix(unlist(lapply(p, function(q) stats::dbinom(counts, size, q)), use.names = FALSE),
                             length(p), byrow = TRUE)
    laws[t, ] <- colSums(joint)
    if (t == steps) break
    keep <- which(joint > limit("ingarch_negligible"))
    next_p <- (intercepts[t + 1L] + cf[["b"]] * counts[col(joint)[keep]] / max(size, 1)) + cf[["c"]] * p[row(joint)[keep]]
    merged <- rowsum(joint[keep], next_p, reorder = FALSE)
    p <- unique(next_p)
    weight <- drop(merged)
  }
  # what merging moved: a bound on the total variation of the laws
  attr(laws, "merge_error") <- moved
  laws
}

# States whose success probabilities lie close merge into their weighted
# mean, at most `most` of them, where the bound on what that moves stays
# within `budget`; else NULL. Merging points p_j (weights w_j) of a cluster
# into their mean m moves the next count's law by at most n (n - 1) sum w_j
# (p_j - m)^2 in total variation (the first-order terms cancel, and the
# second derivative of Bin(n, p) in p has an L1 norm of at most 4 n (n - 1)),
# and every later law by at most n c / (1 - c) sum w_j |p_j - m| more (a
# difference d in p moves a binomial step by at most n d, and passes on as
# c d to the next).
merge_close_states <- function(p, weight, size, c, most, budget) {
  if (most < 1 || !(budget > 0)) return(NULL)
  o <- order(p)
  p <- p[o]
  weight <- rep_len(weight, length(p))[o]
  gaps <- diff(p)
  # split only at the `most - 1` widest gaps
  cut <- if (length(gaps) >= most) sort(gaps, decreasing = TRUE)[most] else -Inf
  cluster <- cumsum(c(1L, gaps > cut))
  total <- drop(rowsum(weight, cluster, reorder = FALSE))
  centre <- drop(rowsum(weight * p, cluster, reorder = FALSE)) / total
  off <- p - centre[cluster]
  moved <- size * (size - 1) * sum(weight * off^2) + size * c / (1 - c) * sum(weight * abs(off))
  if (!(moved <= budget) || max(cluster) > most) return(NULL)
  list(p = centre, weight = total, moved = moved)
}

# nsim paths of the next `steps` counts from p_{T+1} (one value, or points
# `p` with probabilities `weight`): rows the paths.
ingarch_paths <- function(cf, p, size, steps, intercepts, weight, nsim) {
  q <- if (length(p) == 1L) rep(p, nsim) else p[sample.int(length(p), nsim, replace = TRUE, prob = weight)]
  paths <- matrix(0L, nsim, steps)
  for (t in seq_len(steps)) {
    x <- stats::rbinom(nsim, size, q)
    paths[, t] <- x
    if (t < steps) q <- intercepts[t + 1L] + cf[["b"]] * x / max(size, 1) + cf[["c"]] * q
  }
  paths
}

# ---------------------------------------------------------------------------
# Gaps: across k missing counts the success probability is a random
# variable, p_{t+1} = i_{t+1} + b x_t / n + c p_t taking one value per path
# of the unobserved counts (i_t the constant part: a, or (1 - b - c) pi_t).
# The law of each later count of the segment is a mixture over the filtered
# law of p_t given the observed counts before it,
#   P(x_t | observed) = sum_i v_i Bin(x_t; n, p_i),
# after which the weights are updated by Bayes' rule, v_i <- v_i Bin(x_t; n,
# p_i) / P(x_t | observed); at a missing count each point splits into n + 1,
# v_i Bin(y; n, p_i) at i + b y / n + c p_i. The points draw together only as
# c^j, so the mixture is carried to the segment's end, each point with the
# derivatives of its weight and its p. Points whose p are equal merge (their
# derivatives averaged by weight), which keeps the value and the gradient
# exact at theta; points of weight 0 add nothing and are left out.

# The transitions of each segment from its first gap on (the filter's), and
# the gaps past which the filter would carry more than
# limit("ingarch_gap_states") points: they multiply by size + 1 at each
# missing count, to (size + 1)^k after k in a segment whatever the
# coefficients; the series restarts at such a gap (see bridge_or_restart()).
ingarch_gap_plan <- function(data) {
  segment <- transition_segments(data)
  filtered <- logical(length(segment))
  blocked <- integer(0)
  points <- 1
  for (i in seq_along(segment)) {
    if (i == 1L || segment[i] != segment[i - 1L]) points <- 1
    if (data$lag[i] > 1) {
      more <- points * (data$size[i] + 1)^(data$lag[i] - 1)
      if (more > limit("ingarch_gap_states")) {
        blocked <- c(blocked, i)
        points <- 1
        next
      }
      points <- more
    }
    filtered[i] <- points > 1
  }
  list(segment = segment, filtered = which(filtered), unbridgeable = list(at = blocked, reason = sprintf(
    "past them the success probability would take up to (size + 1)^k values after k missing counts, beyond %.0e",
    limit("ingarch_gap_states"))))
}

# The filter over one segment from its first gap: p0 and d0, the success
# probability of the first count after the gap's origin and its derivatives
# in the coefficients; `counts` the counts from there (NA where missing);
# `intercept[t]`, `d_intercept[t, ]` the constant part of p at the time after
# counts[t]; b and c the coefficients at `at_b` and `at_c`. Returns log P of
# each observed count with its gradient (and its law over 0..n with
# `windows`), and the points after the last count (`last`: p and posterior
# weights); NULL where a point leaves (0, 1). Where the points have merged
# into one, the counts up to the next gap follow the plain recursion.
ingarch_filter <- function(p0, d0, counts, intercept, d_intercept, n, b, c, at_b, at_c, windows = FALSE) {
  state <- list(p = p0, dp = matrix(d0, 1L), v = 1, dv = matrix(0, 1L, length(d0)))
  coefs <- list(n = n, b = b, c = c, at_b = at_b, at_c = at_c)
  observed <- which(!is.na(counts))
  log_p <- numeric(length(observed))
  gradient <- matrix(0, length(observed), length(d0))
  laws <- vector("list", if (windows) length(observed) else 0L)
  # the last observed count before each next gap
  missing <- which(is.na(counts))
  run_end <- c(missing, length(counts) + 1L)[findInterval(seq_along(counts) - 1L, missing) + 1L] - 1L
  t <- 1L
  while (t <= length(counts)) {
    if (!all(state$p > 0 & state$p < 1)) return(NULL)
    end <- run_end[t]
    if (length(state$p) == 1L && end >= t) {
      run <- ingarch_point_run(state, counts[t:end], intercept[t:end], d_intercept[t:end, , drop = FALSE], coefs, windows)
      if (is.null(run)) return(NULL)
      at <- match(t:end, observed)
    } else {
      run <- ingarch_mixture_step(state, counts[t], intercept[t], d_intercept[t, ], coefs, windows)
      at <- match(t, observed)
      end <- t
    }
    if (!is.na(counts[t])) {
      log_p[at] <- run$log_p
      gradient[at, ] <- run$gradient
      if (windows) laws[at] <- run$windows
    }
    state <- if (end == length(counts)) run$last else run$state
    t <- end + 1L
  }
  list(log_p = log_p, gradient = gradient, windows = laws, last = list(p = state$p, weight = state$v))
}

# One step of the filter from `state` (points p with weights v, and their
# derivatives dp and dv): the count's log P and gradient where it is
# observed, and the points of the next step (after the count, `last`).
ingarch_mixture_step <- function(state, count, intercept, d_intercept, coefs, windows) {
  n <- coefs$n
  p <- state$p
  v <- state$v
  out <- list()
  if (!is.na(count)) {
    f <- stats::dbinom(count, n, p)
    joint <- v * f
    d_joint <- state$dv * f + (joint * (count / p - (n - count) / (1 - p))) * state$dp
    total <- sum(joint)
    out$log_p <- log(total)
    out$gradient <- colSums(d_joint) / total
    if (windows)
      out$windows <- list(row_window(colSums(v * matrix(stats::dbinom(rep(0:n, each = length(p)), n, rep(p, n + 1L)),
                                                        length(p)))))
    v <- joint / total
    dv <- d_joint / total - outer(v, out$gradient)
    out$last <- list(p = p, v = v)
    rows <- seq_along(p)
    y <- rep(count, length(p))
  } else {
    # each point splits over the counts 0..n (the points fastest)
    rows <- rep(seq_along(p), n + 1L)
    y <- rep(0:n, each = length(p))
    q <- p[rows]
    f <- stats::dbinom(y, n, q)
    v <- v[rows] * f
    dv <- state$dv[rows, , drop = FALSE] * f + (v * (y / q - (n - y) / (1 - q))) * state$dp[rows, , drop = FALSE]
  }
  u <- if (n > 0) y / n else 0 * y
  dp <- coefs$c * state$dp[rows, , drop = FALSE] + rep(d_intercept, each = length(rows))
  dp[, coefs$at_b] <- dp[, coefs$at_b] + u
  dp[, coefs$at_c] <- dp[, coefs$at_c] + p[rows]
  out$state <- merge_points(intercept + coefs$b * u + coefs$c * p[rows], v, dv, dp)
  out
}

# Observed counts from one point: p follows the plain recursion (the
# weight is 1 and its derivatives 0), with its derivatives, count by count
# (runs between gaps are short: a loop costs less than filter()'s set-up).
# Returns each count's log P, gradient (and law), the point after the run's
# last count (`last`) and the next step's (`state`).
ingarch_point_run <- function(state, counts, intercept, d_intercept, coefs, windows) {
  n <- coefs$n
  m <- length(counts)
  u <- if (n > 0) counts / n else 0 * counts
  p <- numeric(m + 1L)
  dp <- matrix(0, m + 1L, length(state$dp))
  p[1L] <- state$p
  dp[1L, ] <- state$dp
  for (t in seq_len(m)) {
    p[t + 1L] <- intercept[t] + coefs$b * u[t] + coefs$c * p[t]
    step <- coefs$c * dp[t, ] + d_intercept[t, ]
    step[coefs$at_b] <- step[coefs$at_b] + u[t]
    step[coefs$at_c] <- step[coefs$at_c] + p[t]
    dp[t + 1L, ] <- step
  }
  at <- seq_len(m)
  if (!all(p[at] > 0 & p[at] < 1)) return(NULL)
  score <- counts / p[at] - (n - counts) / (1 - p[at])
  out <- list(log_p = stats::dbinom(counts, n, p[at], log = TRUE), gradient = score * dp[at, , drop = FALSE],
              last = list(p = p[m], v = 1),
              state = list(p = p[m + 1L], dp = dp[m + 1L, , drop = FALSE], v = 1, dv = matrix(0, 1L, ncol(dp))))
  if (windows) out$windows <- lapply(p[at], function(q) row_window(stats::dbinom(0:n, n, q)))
  out
}

# Points of equal p as one (weights and their derivatives summed, the
# derivatives of p averaged by weight), and points of weight 0 left out.
merge_points <- function(p, v, dv, dp) {
  kept <- v > 0
  if (!all(kept)) {
    p <- p[kept]
    v <- v[kept]
    dv <- dv[kept, , drop = FALSE]
    dp <- dp[kept, , drop = FALSE]
  }
  if (!anyDuplicated(p)) return(list(p = p, v = v, dv = dv, dp = dp))
  key <- match(p, p)
  weight <- as.vector(rowsum(v, key, reorder = FALSE))
  list(p = p[!duplicated(key)], v = weight, dv = rowsum(dv, key, reorder = FALSE),
       dp = rowsum(v * dp, key, reorder = FALSE) / weight)
}

# The filter over every segment of the data from its first gap, on the
# coefficients' scale: `cf` the coefficients (b and c at `at_b`, `at_c`),
# `before(i)` p and its derivatives at the first count of transition i (the
# first the filter gives in its segment), `intercepts(series, times)` the
# constant part of p at those times with its derivatives (one row a time).
# Returns log P and the gradient of each of plan$filtered (with their laws
# with `windows`), and the points after the last count of each series whose
# last transition the filter gives (`ends`, by series); NULL outside the space.
ingarch_gap_filter <- function(data, plan, cf, at_b, at_c, before, intercepts, windows = FALSE) {
  filtered <- plan$filtered
  log_p <- numeric(length(filtered))
  gradient <- matrix(0, length(filtered), length(cf))
  laws <- vector("list", if (windows) length(filtered) else 0L)
  ends <- list()
  b <- cf[[at_b]]
  c <- cf[[at_c]]
  for (on in split(filtered, plan$segment[filtered])) {
    i0 <- on[1L]
    series <- data$where[i0, "series"]
    origin <- data$where[i0, "time"] - data$lag[i0]
    times <- (origin + 1L):data$where[on[length(on)], "time"]
    counts <- rep(NA_real_, length(times))
    counts[data$where[on, "time"] - origin] <- data$to[on]
    n <- data$size[i0]
    start <- before(i0)
    ahead <- intercepts(series, times)
    u0 <- if (n > 0) data$from[i0] / n else 0
    p0 <- ahead$value[1L] + b * u0 + c * start$p
    d0 <- ahead$d[1L, ] + u0 * (seq_along(cf) == at_b) + c * start$d + start$p * (seq_along(cf) == at_c)
    out <- ingarch_filter(p0, d0, counts, c(ahead$value[-1L], NA), rbind(ahead$d[-1L, , drop = FALSE], NA), n, b, c,
                          at_b, at_c, windows)
    if (is.null(out)) return(NULL)
    at <- match(on, filtered)
    log_p[at] <- out$log_p
    gradient[at, ] <- out$gradient
    if (windows) laws[at] <- out$windows
    ends[[as.character(series)]] <- out$last
  }
  list(log_p = log_p, gradient = gradient, windows = laws, ends = ends)
}

# The INARCH fit of the same data (`small`, the INARCH model with or without
# covariates), a start of the INGARCH fit that nests it; NULL where it fails.
inarch_fit_coef <- function(small, data) {
  fit <- tryCatch(suppressWarnings(fit_model(small, data, NULL, TRUE, check_control(list()), NULL)),
                  error = function(e) NULL)
  if (is.null(fit) || !all(is.finite(fit$coefficients))) NULL else fit$coefficients
}
