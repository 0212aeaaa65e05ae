# Profile likelihoods and their intervals.


# The log-likelihood maximised over the other coefficients with coefficient
# `name` fixed at `value` (-Inf where no other values are in the space).
profile_log_lik <- function(object, objective, name, value) {
  model <- object$model
  cf <- object$coefficients
  k <- match(name, names(cf))
  at <- function(others) {
    coef <- cf
    coef[k] <- value
    coef[-k] <- others
    theta <- tryCatch(model$theta_of(coef), error = function(e) NULL)
    # the objective itself refuses points outside the space
    if (is.null(theta)) Inf else objective$value(theta)
  }
  if (length(cf) == 2L) {
    range <- model$profile_range(name, value)
    if (!(range[2L] > range[1L])) return(-Inf)
    best <- stats::optimize(at, range, tol = 1e-10)
    # the ends of the range, which optimize() never evaluates
    return(-min(best$objective, at(range[1L]), at(range[2L])))
  }
  start <- cf[-k]
  # (the others at the estimate can be outside the space for this value:
  # then it counts as beyond the interval)
  opt <- tryCatch(stats::optim(start, at, method = "Nelder-Mead", control = list(reltol = 1e-12, maxit = 4000)),
                  error = function(e) list(value = Inf))
  -opt$value
}

# The profile-likelihood interval of one coefficient: where twice the drop
# from the maximum stays below the chi-square quantile, searched outward
# from the estimate and cut at the edge of the space.
profile_interval <- function(object, name, level) {
  objective <- fit_objective(object$model, object$data, object$conditional)
  cut <- stats::qchisq(level, 1)
  top <- object$loglik
  drop <- function(v) 2 * (top - profile_log_lik(object, objective, name, v)) - cut
  estimate <- object$coefficients[[name]]
  space <- object$model$coef_range(name)
  se <- sqrt(object$vcov[name, name])
  # (without a standard error, a tenth of the estimate sets the scale)
  step <- if (is.finite(se) && se > 0) se else max(abs(estimate), 1) * 0.1
  end_towards <- function(direction) {
    edge <- if (direction < 0) space[1L] else space[2L]
    inner <- estimate
    for (i in seq_len(limit("profile_doublings"))) {
      outer <- estimate + direction * step * 2^(i - 1)
      if (direction * (outer - edge) >= 0) outer <- edge
      value <- drop(outer)
      if (!is.finite(value) || value > 0) {
        if (outer == inner) return(outer)
        # -Inf beyond the space: search between the last two points
        f <- function(v) { d <- drop(v); if (is.finite(d)) d else cut }
        return(stats::uniroot(f, sort(c(inner, outer)), tol = limit("profile_tolerance") * max(1, abs(estimate)))$root)
      }
      if (outer == edge) return(edge)
      inner <- outer
    }
    NA_real_
  }
  c(end_towards(-1), end_towards(1))
}
