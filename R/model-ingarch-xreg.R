# The binomial INGARCH(1, 1) model with covariates: p_t = (1 - b - c) pi_t
# + b x_{t-1} / n + c p_{t-1} with logit(pi_t) linear in the covariates, a
# recursion over each segment from p = pi at its first count, filtered
# through gaps (see ingarch_filter()). On the logit coefficients, b and
# logit(c); b + c < 1 and every p_t in (0, 1) are checked at each evaluation.

bibinom_model_ingarch_xreg <- function() {
  new_bibinom_model("ingarch", "Binomial INGARCH(1, 1) with covariates", ingarch_xreg_parts, law = ingarch_step_law(),
                    homogeneous = FALSE, gaps = "filtered")
}

ingarch_xreg_parts <- function(data) {
  design_of <- function(xreg) cbind(`(Intercept)` = rep(1, nrow(xreg)), xreg)
  k <- ncol(data$xreg) + 1L
  gamma <- seq_len(k)
  names <- c("(Intercept)", colnames(data$xreg), "b", "c")
  # (b and c by position: a covariate may be named "b" or "c")
  # (c on its far edge is the 0 it stands for)
  coef_of <- function(theta) {
    c_value <- if (theta[[k + 2L]] <= far_edge_logit) 0 else stats::plogis(theta[[k + 2L]])
    stats::setNames(c(theta[gamma], theta[[k + 1L]], c_value), names)
  }
  # the segments of the data (transitions each from the count the one
  # before ended at: the recursion runs over each from its start, the
  # filter from its first gap), and the design row of each one's first count
  where <- data$where
  steps_n <- length(data$from)
  plan <- ingarch_gap_plan(data)
  stretch <- plan$segment
  restart <- !duplicated(stretch)
  first_design <- if (steps_n) design_of(do.call(rbind, lapply(which(restart), function(i)
    data$series_xreg[[where[i, "series"]]][where[i, "time"] - data$lag[i], , drop = FALSE]))) else NULL
  recursion <- function(cf, design, u, stretch) ingarch_xreg_recursion(cf, design, u, stretch, first_design, k)
  u_data <- previous_proportion(data$from, data$size)[, 1L]
  gap_filter <- ingarch_xreg_filter(data, plan, design_of, first_design, recursion, k)
  jacobian_of <- function(theta) {
    cf <- coef_of(theta)
    diag(c(rep(1, k + 1L), cf[[k + 2L]] * (1 - cf[[k + 2L]])))
  }
  # where the laws and paths ahead start: p_{T+1} (the filter's points after
  # a gap) and the constant parts of p at the future steps
  ahead_start <- function(theta, last, size, series, future, counts = NULL) {
    cf <- coef_of(theta)
    b <- cf[[k + 1L]]; c <- cf[[k + 2L]]
    pi_ahead <- stats::plogis(drop(design_of(future) %*% cf[gamma]))
    full_end <- max(which(!is.na(as.vector(data$series[[series]]))))
    s <- if (is.null(counts)) as.vector(data$series[[series]]) else counts
    end <- max(which(!is.na(s)))
    on <- which(where[, "series"] == series & where[, "time"] == end)
    # the law of p at the last count: the filter's points after a gap
    state <- ingarch_state_at(on, plan, gap_filter, cf, series, at_end = end == full_end, point = function()
      if (length(on)) recursion(cf, design_of(data$xreg), u_data, stretch)$p[on]
      else stats::plogis(sum(design_of(data$series_xreg[[series]][end, , drop = FALSE]) * cf[gamma])))
    intercepts <- (1 - b - c) * pi_ahead
    p_next <- intercepts[1L] + b * last / max(size, 1) + c * state$p
    list(cf = c(b = b, c = c), p = p_next, intercepts = intercepts, weight = state$weight)
  }
  c(list(
    coef_names = names, key = "ingarch + xreg",
    # the design, the previous proportion and the step's position (every
    # step its own evaluation, in order)
    covariates = function(from, size, xreg) {
      u <- if (length(from)) previous_proportion(from, size)[, 1L] else rep(0, nrow(xreg))
      cbind(design_of(xreg), u = u, step = seq_len(nrow(xreg)))
    },
    # the covariate INARCH start with c = 0.1; and its fit, with c = 0.05
    # taken from pi's share
    start = function() c(inarch_xreg_parts(data)$start(), stats::qlogis(0.1)),
    starts = function() ingarch_xreg_further_starts(data, k),
    start_spread = c(rep(1, k), 0.3, 2),
    # each evaluation filters the hidden state through the series (and its
    # gaps): only the model's start is refined to convergence, and any
    # brief run that ends above it (bench/global-maximum.R)
    search = list(multistart_refined = 1),
    theta_of = function(coef, what = "start") ingarch_xreg_theta(coef, what, names),
    coef = coef_of,
    jacobian = jacobian_of,
    feasible = function(theta, covariates) {
      cf <- coef_of(theta)
      if (!all(is.finite(cf)) || !(cf[[k + 1L]] + cf[[k + 2L]] < 1)) return(FALSE)
      # covariates not of the data (a simulation's check of the space)
      if (!steps_n) return(TRUE)
      r <- recursion(cf, covariates[, gamma, drop = FALSE], covariates[, k + 1L], stretch[covariates[, k + 2L]])
      all(r$p > 0 & r$p < 1)
    },
    thinning = function(theta, covariates, lag) {
      cf <- coef_of(theta)
      r <- recursion(cf, covariates[, gamma, drop = FALSE], covariates[, k + 1L], stretch[covariates[, k + 2L]])
      d <- r$d
      d[, k + 2L] <- d[, k + 2L] * cf[[k + 2L]] * (1 - cf[[k + 2L]])
      list(alpha = r$p, beta = r$p, d_alpha = d, d_beta = d)
    },
    # the laws ahead by enumeration, with the future covariates' pi
    pushed_laws = function(theta, last, size, steps, series, future, counts = NULL) {
      start <- ahead_start(theta, last, size, series, future, counts)
      ingarch_laws(start$cf, start$p, size, steps, start$intercepts, weight = start$weight)
    },
    simulate_ahead = function(theta, last, size, steps, series, future, nsim) {
      start <- ahead_start(theta, last, size, series, future)
      ingarch_paths(start$cf, start$p, size, steps, start$intercepts, start$weight, nsim)
    },
    coef_steps = function(coef, xreg) ingarch_xreg_coef_steps(coef, design_of(xreg), k),
    edges = list(at = function(theta) c(rep(FALSE, k + 1L), theta[[k + 2L]] < -limit("edge_logit")),
                 null = list(c = list(model = bibinom_model_inarch_xreg(),
                                      note = "the INARCH(1) model with covariates fits as well",
                                      coordinate = k + 2L))),
    coef_range = function(name) switch(name, b = c(-Inf, 1), c = c(0, 1), c(-Inf, Inf)),
    tested = names[-1L]), ingarch_bridge_parts(plan, gap_filter, coef_of, jacobian_of))
}

# p_t of the steps ahead from the times' pi (their design rows `design`),
# the current count and the previous p.
ingarch_xreg_coef_steps <- function(coef, design, k) {
  pi <- stats::plogis(drop(design %*% coef[seq_len(k)]))
  b <- coef[[k + 1L]]
  c <- coef[[k + 2L]]
  p <- pi[1L]
  list(prob = pi[1L], by = "state", advance = function(current, size, t) {
    p <<- (1 - b - c) * pi[t] + b * (if (size > 0) current / size else 0) + c * p
    list(alpha = p, beta = p)
  })
}

# The optimiser's scale of the coefficients (gamma, b, c): c's logit, with
# c = 0 on its far edge.
ingarch_xreg_theta <- function(coef, what, names) {
  k <- length(names) - 2L
  if (length(coef) != k + 2L || !all(is.finite(coef)) || coef[[k + 2L]] < 0 || coef[[k + 2L]] >= 1 ||
      coef[[k + 1L]] + coef[[k + 2L]] >= 1)
    stop(sprintf("'%s' must be %d finite values (%s), with 0 <= c < 1 and b + c < 1", what, k + 2L,
                 paste(names, collapse = ", ")), call. = FALSE)
  c(coef[seq_len(k)], coef[[k + 1L]], if (coef[[k + 2L]] == 0) far_edge_logit else stats::qlogis(max(coef[[k + 2L]], 1e-10)))
}

# The covariate INARCH fit as a start, with c = 0.05 taken from pi's share.
ingarch_xreg_further_starts <- function(data, k) {
  fitted <- inarch_fit_coef(bibinom_model_inarch_xreg(), data)
  if (is.null(fitted) || fitted[[k + 1L]] + 0.05 >= 1) return(matrix(numeric(0), 0L, k + 2L))
  rbind(c(fitted[seq_len(k)], fitted[[k + 1L]], stats::qlogis(0.05)))
}

# p_t and its derivatives in (gamma, b, c), stretch by stretch, from pi at
# each stretch's first count (its design row in `first_design`); the design
# has k columns.
ingarch_xreg_recursion <- function(cf, design, u, stretch, first_design, k) {
  gamma <- seq_len(k)
  g <- cf[gamma]; b <- cf[[k + 1L]]; c <- cf[[k + 2L]]
  pi <- stats::plogis(drop(design %*% g))
  p <- numeric(length(u))
  d <- matrix(0, length(u), k + 2L)
  for (s in unique(stretch)) {
    on <- which(stretch == s)
    f <- first_design[s, ]
    pf <- stats::plogis(sum(f * g))
    ps <- as.vector(stats::filter((1 - b - c) * pi[on] + b * u[on], c, method = "recursive", init = pf))
    p[on] <- ps
    slope <- (1 - b - c) * pi[on] * (1 - pi[on])
    for (j in gamma) {
      d[on, j] <- stats::filter(slope * design[on, j], c, method = "recursive", init = pf * (1 - pf) * f[j])
    }
    d[on, k + 1L] <- stats::filter(u[on] - pi[on], c, method = "recursive", init = 0)
    d[on, k + 2L] <- stats::filter(c(pf, ps[-length(ps)]) - pi[on], c, method = "recursive", init = 0)
  }
  list(p = p, d = d, pi = pi)
}

# The filter of the covariate model over the data, on the coefficients'
# scale: p at a segment's first count is its own pi.
ingarch_xreg_filter <- function(data, plan, design_of, first_design, recursion, k) {
  gamma <- seq_len(k)
  stretch <- plan$segment
  restart <- !duplicated(stretch)
  u_data <- previous_proportion(data$from, data$size)[, 1L]
  function(cf, windows = FALSE) {
    g <- cf[gamma]
    shrink <- 1 - cf[[k + 1L]] - cf[[k + 2L]]
    r <- NULL
    before <- function(i) {
      if (restart[i]) {
        f <- first_design[stretch[i], ]
        pf <- stats::plogis(sum(f * g))
        return(list(p = pf, d = c(pf * (1 - pf) * f, 0, 0)))
      }
      if (is.null(r)) r <<- recursion(cf, design_of(data$xreg), u_data, stretch)
      list(p = r$p[i - 1L], d = r$d[i - 1L, ])
    }
    intercepts <- function(series, times) {
      design <- design_of(data$series_xreg[[series]][times, , drop = FALSE])
      pi <- stats::plogis(drop(design %*% g))
      list(value = shrink * pi, d = cbind(design * (shrink * pi * (1 - pi)), -pi, -pi))
    }
    ingarch_gap_filter(data, plan, cf, k + 1L, k + 2L, before, intercepts, windows)
  }
}
