# Profile likelihoods and their intervals.


# The profile of coefficient `name`: a function of its value giving the
# log-likelihood maximised over the other coefficients (-Inf where no
# other values are in the space). The fit's objective (its distinct
# transitions and plan) is built once and shared by every point, and each
# point's maximisation starts where the nearest point evaluated ended,
# moved along the fit's regression of the others on this coefficient.
profile_of <- function(object, name, objective = fit_objective(object$model, object$data, object$conditional)) {
  model <- object$model
  cf <- object$coefficients
  k <- match(name, names(cf))
  at <- function(value, others) {
    coef <- cf
    coef[k] <- value
    coef[-k] <- others
    # the objective itself refuses points outside the space
    tryCatch(model$theta_of(coef), error = function(e) NULL)
  }
  negative <- function(value) function(others) {
    theta <- at(value, others)
    if (is.null(theta)) Inf else objective$value(theta)
  }
  if (length(cf) == 2L) return(function(value) {
    range <- model$profile_range(name, value)
    if (!(range[2L] > range[1L])) return(-Inf)
    f <- negative(value)
    best <- stats::optimize(f, range, tol = 1e-10)
    # the ends of the range, which optimize() never evaluates
    -min(best$objective, f(range[1L]), f(range[2L]))
  })
  curvature <- conditional_curvature(object$vcov, k)
  gradient <- if (!is.null(objective$gradient) && !is.null(curvature)) function(value) function(others) {
    theta <- at(value, others)
    if (is.null(theta)) return(NULL)
    # on the coefficients' scale: J' g_coef = g_theta, J = d coef / d theta
    g <- tryCatch(solve(t(model$jacobian(theta)), objective$gradient(theta)), error = function(e) NULL)
    if (is.null(g) || !all(is.finite(g))) NULL else drop(g)[-k]
  }
  visited <- list()
  function(value) {
    start <- warm_start(visited, value, cf[[k]], unname(cf[-k]), curvature$slope)
    best <- NULL
    if (!is.null(gradient)) best <- quasi_newton(negative(value), gradient(value), start, curvature$hessian)
    # (without a gradient or the fit's curvature, or where its steps fail)
    if (is.null(best)) best <- tryCatch(stats::optim(start, negative(value), method = "Nelder-Mead",
                                                     control = list(reltol = 1e-12, maxit = 4000)),
                                        error = function(e) list(value = Inf))
    if (is.finite(best$value) && best$value < .Machine$double.xmax)
      visited[[length(visited) + 1L]] <<- list(value = value, others = best$par)
    -best$value
  }
}

# The start of the others at `value`: from the nearest point visited,
# along the secant through the two nearest (the path of the others bends),
# or with one point along the fit's regression slope.
warm_start <- function(visited, value, estimate, others, slope) {
  points <- c(list(list(value = estimate, others = others)), visited)
  at <- vapply(points, `[[`, 0, "value")
  nearest <- order(abs(at - value))
  near <- points[[nearest[1L]]]
  if (length(points) >= 2L) {
    second <- points[[nearest[2L]]]
    if (second$value != near$value)
      return(near$others + (near$others - second$others) / (near$value - second$value) * (value - near$value))
  }
  if (is.null(slope)) near$others else near$others + slope * (value - near$value)
}

# The fit's information on the others given coefficient k, and the slope
# of their estimates on it (from the fit's covariance): the first guess
# of a profile point and of its curvature. NULL where the fit has no
# finite, positive definite covariance.
conditional_curvature <- function(vcov, k) {
  if (!all(is.finite(vcov)) || vcov[k, k] <= 0) return(NULL)
  information <- tryCatch(solve(vcov), error = function(e) NULL)
  if (is.null(information)) return(NULL)
  hessian <- information[-k, -k, drop = FALSE]
  if (any(eigen((hessian + t(hessian)) / 2, symmetric = TRUE, only.values = TRUE)$values <= 0)) return(NULL)
  list(hessian = unname(hessian), slope = unname(vcov[-k, k] / vcov[k, k]))
}

# A minimum of f by quasi-Newton steps from `start`, with `hessian` the
# first curvature (updated by BFGS), halving steps that fail to descend;
# stops when the predicted decrease is below 1e-9. NULL where a gradient
# cannot be had.
quasi_newton <- function(f, gradient, start, hessian, iterations = 100L) {
  x <- start
  value <- f(x)
  g <- gradient(x)
  if (!is.finite(value) || value >= .Machine$double.xmax || is.null(g)) return(NULL)
  for (i in seq_len(iterations)) {
    step <- tryCatch(-drop(solve(hessian, g)), error = function(e) -g)
    slope <- sum(g * step)
    if (-slope / 2 < 1e-9) break
    length <- 1
    repeat {
      trial <- x + length * step
      trial_value <- f(trial)
      if (is.finite(trial_value) && trial_value <= value + 1e-4 * length * slope) break
      length <- length / 2
      if (length < 1e-10) return(list(par = x, value = value))
    }
    trial_g <- gradient(trial)
    if (is.null(trial_g)) return(list(par = trial, value = trial_value))
    s <- trial - x
    y <- trial_g - g
    if (sum(s * y) > 1e-12 * sqrt(sum(s^2) * sum(y^2))) {
      hs <- drop(hessian %*% s)
      hessian <- hessian - tcrossprod(hs) / sum(s * hs) + tcrossprod(y) / sum(s * y)
    }
    x <- trial
    value <- trial_value
    g <- trial_g
  }
  list(par = x, value = value)
}

# The profile-likelihood interval of one coefficient: where the signed
# root of twice the drop from the maximum reaches the normal quantile,
# found from the Wald end by secant steps on that root (nearly linear in
# the coefficient), and cut at the edge of the space.
profile_interval <- function(object, name, level) {
  profile <- profile_of(object, name)
  target <- sqrt(stats::qchisq(level, 1))
  top <- object$loglik
  # the signed root, NA beyond the space
  root <- function(v) {
    d <- 2 * (top - profile(v))
    if (is.finite(d)) sqrt(max(d, 0)) else NA_real_
  }
  estimate <- object$coefficients[[name]]
  space <- object$model$coef_range(name)
  se <- sqrt(object$vcov[name, name])
  # (without a standard error, a tenth of the estimate sets the scale)
  step <- if (is.finite(se) && se > 0) se else max(abs(estimate), 1) * 0.1
  tolerance <- limit("profile_tolerance") * max(1, abs(estimate))
  c(profile_end(root, target, estimate, -1, space[1L], step, tolerance),
    profile_end(root, target, estimate, 1, space[2L], step, tolerance))
}

# The end of a profile interval on one side of the estimate: from the
# Wald end outward, by secant steps on the root aimed just past the
# target, until the root passes it (or the space ends); then within that
# bracket.
profile_end <- function(root, target, estimate, direction, edge, step, tolerance) {
  inner <- c(estimate, 0)
  v <- estimate + direction * target * step
  outer <- NULL
  for (i in seq_len(limit("profile_doublings"))) {
    if (direction * (v - edge) >= 0) v <- edge
    r <- root(v)
    if (!is.na(r) && abs(r - target) < 1e-7 * target) return(v)
    if (is.na(r) || r > target) {
      outer <- c(v, r)
      break
    }
    if (v == edge) return(edge)
    distance <- v - estimate
    guess <- if (r > inner[2L]) v + 1.05 * (target - r) * (v - inner[1L]) / (r - inner[2L]) else NA_real_
    inner <- c(v, r)
    # (at least a tenth further out, at most ten times as far)
    v <- if (is.finite(guess)) estimate + direction * min(max(abs(guess - estimate), 1.1 * abs(distance)),
                                                          10 * abs(distance))
         else estimate + 2 * distance
  }
  if (is.null(outer)) return(NA_real_)
  in_bracket(root, target, inner, outer, tolerance)
}

# The point of the bracket (inner inside the interval, outer past its end
# or beyond the space: NA) where the root meets the target: Illinois steps
# (false position, halving the weight of an end kept twice), bisection
# towards an end beyond the space; stops where the root is within 1e-7 of
# the target (an end within about 1e-7 standard errors) or the bracket within
# `tolerance`.
in_bracket <- function(root, target, inner, outer, tolerance) {
  f_inner <- inner[2L] - target
  f_outer <- outer[2L] - target
  kept <- 0L
  for (i in seq_len(200L)) {
    v <- if (is.na(f_outer)) (inner[1L] + outer[1L]) / 2
         else (inner[1L] * f_outer - outer[1L] * f_inner) / (f_outer - f_inner)
    r <- root(v)
    if (!is.na(r) && abs(r - target) < 1e-7 * target) return(v)
    if (!is.na(r) && r <= target) {
      inner <- c(v, r)
      f_inner <- r - target
      kept <- if (kept > 0L) kept + 1L else 1L
      if (kept >= 2L && !is.na(f_outer)) f_outer <- f_outer / 2
    } else {
      outer <- c(v, r)
      f_outer <- if (is.na(r)) NA_real_ else r - target
      kept <- if (kept < 0L) kept - 1L else -1L
      if (kept <= -2L) f_inner <- f_inner / 2
    }
    if (abs(outer[1L] - inner[1L]) < tolerance) return(if (is.na(f_outer)) inner[1L] else v)
  }
  v
}
