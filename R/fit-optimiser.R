# The optimiser for fits with much information: Newton steps on the
# coefficients with curvature-scaled Hessians.

# At large sizes every evaluation is costly and the likelihood so sharp
# that BFGS on the logits needs a hundred evaluations: the stationary mean
# is pinned down almost exactly, and on the logit scale the set of
# parameters with that mean is a curved, narrow valley (correlations of
# 0.99999 at size 1e6) that no quadratic model follows. In the models' own
# coefficients (prob and assoc, or a and b) that valley is nearly straight,
# so there the fit takes Newton steps, which converge in a few. Below that
# size BFGS is cheap and kept.
use_newton <- function(control, data) is.null(control$parscale) && max(data$size) >= limit("newton_size")

# Newton's method on the coefficient scale with a backtracking line search,
# stopping when the predicted gain g' H^-1 g / 2 falls below optim's
# `reltol` test. The result has the elements of optim()'s on the
# optimiser's scale, and `hessian` there at `par` (J' H J, J the Jacobian
# of the coefficients, as the gradient vanishes).
newton_optim <- function(theta, model, objective, control, exact_information = TRUE) {
  scale <- coefficient_scale(model, objective)
  on_scale <- scale$on_scale
  value_at <- scale$value
  gradient_at <- scale$gradient
  exact <- scale$exact
  coef <- model$coef(theta)
  value <- objective$value(theta)
  evaluations <- c(`function` = 1L, gradient = 0L)
  tolerance <- function(f) control$reltol * (abs(f) + control$reltol)
  flat <- NULL
  finish <- function(code, hessian = NULL, message = NULL) {
    par <- on_scale(coef)
    if (!is.null(hessian)) {
      j <- model$jacobian(par)
      hessian <- t(j) %*% hessian %*% j
    }
    # (unnamed, as optim() has it)
    if (!is.null(exact)) par <- unname(par)
    list(par = par, value = value, counts = evaluations, convergence = code, message = message,
         hessian = hessian, flat = flat)
  }
  hessian <- NULL
  # each iteration costs a few likelihood passes at a costly size: a fit
  # still gaining after this many is on a ridge the data hardly determine
  for (iteration in seq_len(max(min(control$maxit, limit("newton_iterations")), 1))) {
    gradient <- gradient_at(coef)
    if (!all(is.finite(gradient))) return(NULL)
    hessian <- if (!is.null(exact)) structure(exact(coef), evaluations = 1L) else scaled_hessian(coef, gradient_at, hessian)
    if (!all(is.finite(hessian))) return(NULL)
    evaluations[["gradient"]] <- evaluations[["gradient"]] + 1L + attr(hessian, "evaluations")
    step <- newton_step(hessian, gradient)
    if (iteration == 1L && is.null(exact) && !is.null(attr(step, "flat"))) {
      # flatness judged on fixed-step differences is not to be trusted
      hessian <- scaled_hessian(coef, gradient_at, hessian)
      evaluations[["gradient"]] <- evaluations[["gradient"]] + attr(hessian, "evaluations")
      step <- newton_step(hessian, gradient)
    }
    # a flat direction of the exact Hessian: data that do not identify the
    # coefficients, which BFGS handles as before
    if (!is.null(exact) && !is.null(attr(step, "flat"))) return(NULL)
    flat <- attr(step, "flat")
    attr(step, "flat") <- NULL
    gain <- -sum(gradient * step)
    if (isTRUE(control$trace > 0))
      message(sprintf("Newton iteration %d: value %.10g, predicted gain %.3g", iteration, value, gain / 2))
    if (!is.finite(gain)) return(NULL)
    if (gain / 2 <= tolerance(value)) {
      # with the exact Hessian one more step costs little and, the
      # convergence being quadratic, puts the estimate on the maximum to
      # rounding (the test above leaves it ~1e-7 off at 1e4 transitions)
      if (!is.null(exact)) {
        v <- value_at(coef + step)
        evaluations[["function"]] <- evaluations[["function"]] + 1L
        if (is.finite(v) && v <= value) {
          coef <- coef + step
          value <- v
          hessian <- exact(coef)
        }
      }
      # the first Hessian has fixed steps: refined for the standard errors
      if (iteration == 1L && is.null(exact)) hessian <- scaled_hessian(coef, gradient_at, hessian)
      # (an exact Hessian is the fit's information at every size: a
      # numerical one from optimHess() would cost more and be less exact;
      # `exact_information = FALSE` leaves it to the caller)
      return(finish(0L, if (is.null(exact) || exact_information) hessian))
    }
    search <- backtracking_step(value_at, coef, step, value, gain)
    evaluations[["function"]] <- evaluations[["function"]] + search$evaluations
    if (is.null(search$coef)) return(finish(0L, message = "no decrease along the Newton direction"))
    improvement <- value - search$value
    coef <- search$coef
    value <- search$value
    if (improvement <= tolerance(value)) return(finish(0L))
  }
  finish(1L)
}

# The objective on the coefficient scale: `on_scale` maps coefficients to
# the optimiser's scale (NULL outside the space or where the map does not
# return them), with the value, the gradient and the exact Hessian (where
# the objective has one) at coefficients.
coefficient_scale <- function(model, objective) {
  # (coefficients that the map to the optimiser's scale does not send back
  # to themselves, to far above its rounding, are outside the space)
  # (all.equal()'s mean relative difference, without its dispatch: this
  # runs at every evaluation)
  on_scale <- function(coef) {
    theta <- tryCatch(model$theta_of(coef), error = function(e) NULL)
    if (is.null(theta) || !all(is.finite(theta))) return(NULL)
    back <- model$coef(theta)
    scale <- sum(abs(coef))
    if (!all(is.finite(back)) || sum(abs(back - coef)) > 1e-10 * (if (scale > 0) scale else 1)) NULL else theta
  }
  value <- function(coef) {
    theta <- on_scale(coef)
    if (is.null(theta)) .Machine$double.xmax else objective$value(theta)
  }
  gradient <- function(coef) {
    theta <- on_scale(coef)
    if (is.null(theta)) return(rep(NA_real_, length(coef)))
    tryCatch(drop(solve(t(model$jacobian(theta)), objective$gradient(theta))),
             error = function(e) rep(NA_real_, length(coef)))
  }
  exact <- if (!is.null(objective$hessian)) function(coef) {
    theta <- on_scale(coef)
    h <- if (!is.null(theta)) objective$hessian(theta)
    if (is.null(h)) matrix(NA_real_, length(coef), length(coef)) else h
  }
  list(on_scale = on_scale, value = value, gradient = gradient, exact = exact)
}

# Backtracking along a Newton step: the first step of full length that
# decreases enough (Armijo's condition with its usual constant, 1e-4),
# halved up to limit("newton_halvings") times; `coef` NULL where none does.
# `evaluations` counts the values taken.
backtracking_step <- function(value_at, coef, step, value, gain) {
  halvings <- limit("newton_halvings")
  for (halving in 0:halvings) {
    t <- 2^-halving
    candidate <- coef + t * step
    v <- value_at(candidate)
    if (is.finite(v) && v <= value - 1e-4 * t * gain) return(list(coef = candidate, value = v, evaluations = halving + 1L))
  }
  list(coef = NULL, evaluations = halvings + 1L)
}

# The Hessian from central differences of the exact gradient along the
# eigenvectors of `guide`, a nearby Hessian (without one, optimHess()'s), with
# steps that change the objective by about 5e-5 in each direction. Fixed
# steps are too long across a sharp valley and too short along it: at size
# 1e6 they put the assoc standard error 0.8% off.
scaled_hessian <- function(theta, gradient, guide = NULL) {
  if (is.null(guide)) return(structure(stats::optimHess(theta, NULL, gradient), evaluations = 2L * length(theta)))
  fallback <- structure(guide, evaluations = 0L)
  if (!all(is.finite(guide))) return(fallback)
  e <- eigen((guide + t(guide)) / 2, symmetric = TRUE)
  if (!all(e$values > 0)) return(fallback)
  steps <- pmin(1e-2 / sqrt(e$values), 1e-2)
  columns <- vapply(seq_along(steps), function(i) {
    shift <- steps[i] * e$vectors[, i]
    (gradient(theta + shift) - gradient(theta - shift)) / (2 * steps[i])
  }, numeric(length(theta)))
  h <- matrix(columns, length(theta)) %*% t(e$vectors)
  h <- (h + t(h)) / 2
  if (!all(is.finite(h))) return(fallback)
  structure(h, evaluations = 2L * length(theta))
}

# -H^-1 g, with the eigenvalues of H made positive (and not smaller than
# 1e-10 of the largest) where it is not positive definite, so that the step
# goes downhill. H is first scaled to unit diagonal: the coefficients'
# units then do not count (at 2^30 trials prob's curvature is 1e10 times
# assoc's, although assoc is well identified), only their correlations.
#
# Directions whose curvature is below limit("flat_curvature") of the
# largest are left alone: the data hardly tell where along them the
# maximum is (at size 1e6 the density model's slopes in the previous
# proportion, which barely varies, have curvatures 1e-11 of the largest),
# and steps along them walk out for thousands of evaluations. The step
# then carries the flattest direction and its condition number.
newton_step <- function(hessian, gradient) {
  if (!all(is.finite(hessian))) return(-gradient)
  unit <- sqrt(abs(diag(hessian)))
  if (!all(unit > 0)) unit <- rep(1, length(unit))
  hessian <- hessian / outer(unit, unit)
  gradient <- gradient / unit
  e <- eigen((hessian + t(hessian)) / 2, symmetric = TRUE)
  largest <- max(abs(e$values))
  values <- pmax(abs(e$values), 1e-10 * largest)
  if (!all(values > 0)) return(-gradient)
  flat <- abs(e$values) < limit("flat_curvature") * largest
  along <- crossprod(e$vectors, gradient) / values
  along[flat] <- 0
  step <- -drop(e$vectors %*% along) / unit
  if (any(flat)) {
    weakest <- which.min(abs(e$values))
    direction <- e$vectors[, weakest] / unit
    attr(step, "flat") <- list(direction = direction / sqrt(sum(direction^2)),
                               condition = largest / abs(e$values[weakest]))
  }
  step
}

# The objective with a trial point whose law cannot be evaluated (BFGS's
# first step on 4e5 transitions goes to logits of +-2600, where the
# thinning probabilities are 0/0) valued as the largest double, as a point
# outside the space is: the line search then steps back.
guarded_objective <- function(objective) {
  value <- objective$value
  objective$value <- function(theta) {
    # a request too large to compute is the fit's error, not a point
    # outside the space
    v <- tryCatch(value(theta), error = function(e) if (inherits(e, "marlinstat_request_size")) e else NA_real_)
    if (inherits(v, "condition")) stop(v)
    if (is.na(v)) .Machine$double.xmax else v
  }
  objective
}
