#' Fit a model to a bounded count series
#'
#' Fits one of the thinning models of [bibinom_models] (by default the
#' binomial AR(1) model of McKenzie 1985) to a series of counts out of `size`
#' trials, by maximum likelihood.
#'
#' The likelihood is the product of the transition probabilities of the
#' observed counts; with `conditional = FALSE` it also has the probability
#' of the first count of each series under the stationary law `Bin(size,
#' prob)` (only the `"bar"` model has one in closed form; with `xreg` the
#' first count's own `prob` is used). A panel (a list of series, or the
#' columns of a matrix, multi-column `ts` or data frame) shares the
#' parameters; each series may have its own `size`, matched by name when both
#' the panel and `size` are named.
#'
#' Missing values: for the plain model, the transition across \eqn{k}
#' missing steps is the exact \eqn{(k + 1)}-step law; the other models
#' restart the series after a gap (see [bibinom_models]).
#'
#' The likelihood is maximised by BFGS on each model's unconstrained scale
#' (for the plain model the logits of the two thinning probabilities
#' \eqn{\alpha = (p + a) / (1 + a)}{alpha = (p + a) / (1 + a)} and \eqn{\beta
#' = p / (1 + a)}{beta = p / (1 + a)}), with the exact gradient
#' \deqn{\partial \log P / \partial \alpha = x \frac{P_{n-1}(y - 1 \mid x - 1) / P - 1}{1 - \alpha}
#'   = x \frac{1 - P_{n-1}(y \mid x - 1) / P}{\alpha}}{dlogP/dalpha = x (P_{n-1}(y - 1 | x - 1) / P - 1) / (1 - alpha)
#'   = x (1 - P_{n-1}(y | x - 1) / P) / alpha}
#' (the first form for \eqn{\alpha \le 1/2}{alpha <= 1/2}, and the same for
#' \eqn{\beta}{beta} with one of the \eqn{n - x} trials fewer), where
#' \eqn{P_{n-1}} is the transition probability with one trial fewer, carried
#' to each model's parameters by the chain rule. It starts from moment
#' estimates unless `start` is given. Standard errors come from the observed
#' information at the estimate. An estimate at the edge of the parameter
#' space (a thinning probability at 0 or 1) is flagged, and gets no Wald
#' standard error; an estimate where the observed information is not
#' positive definite is not reported as a maximum.
#'
#' At sizes of \eqn{10^5}{1e5} and more (and without a `parscale` in
#' `control`) the fit takes Newton steps on the coefficients themselves
#' instead, with the Hessian from differences of the exact gradient scaled
#' to each direction's curvature: there the likelihood is so sharp that on
#' the logit scale its ridge is a narrow curved valley, which BFGS follows
#' in a hundred evaluations and Newton steps on the coefficients in a few
#' (1000 transitions at size \eqn{10^6}{1e6} fit in about 3 s). The
#' observed information then comes from the same scaled differences.
#'
#' Cost: equal transitions are evaluated once, and steps that share their
#' thinning probabilities share one routine call, so the plain, density and
#' INARCH models cost about as much as their distinct transitions.
#' Covariates that repeat exactly (dummies, or harmonics computed from the
#' month, `sin(2 * pi * (t %% 12) / 12)`) share calls too; covariates that
#' differ at every step (a trend) make every step its own evaluation, which
#' at small sizes goes through a vectorised binomial convolution and at
#' large sizes costs one routine call per step.
#'
#' @param x A count series (a vector or `ts`), a list of them sharing the
#'   parameters, or a matrix, multi-column `ts` or data frame whose columns
#'   are the series.
#' @param size The number of trials: one integer, or one per series.
#' @param model The model: `"bar"` (default), `"density"`, `"inarch"` or
#'   `"betabinomial"`; see [bibinom_models].
#' @param xreg For `model = "bar"`: covariates of logit(prob), a numeric
#'   matrix or data frame with one row per time point of `x` (for a panel, a
#'   list of them).
#' @param start Starting values of the coefficients (named as in the fit,
#'   or in that order), or `NULL` for moment estimates.
#' @param conditional If `TRUE`, the likelihood is conditional on the first
#'   count of each series; if `FALSE`, it includes its stationary
#'   probability.
#' @param control A list of control settings passed to [stats::optim()]:
#'   `maxit`, `reltol`, `abstol`, `trace`, `REPORT`, `ndeps`.
#' @return An object of class `"bibinom_fit"`, with methods for `print`,
#'   `summary`, `coef`, `vcov`, `logLik` (and so `AIC` and `BIC`),
#'   `confint`, `nobs` (the number of transitions used), `fitted` (the
#'   conditional means), `residuals`, `simulate`, `predict`, `anova` and
#'   `plot`. Its elements include `coefficients`, `vcov`, `loglik`,
#'   `converged`, `boundary` (which estimates are at the edge of the space),
#'   `model` (the model object) and `optim` (the result of [stats::optim()]).
#' @references
#' McKenzie, E. (1985). Some simple models for discrete variate time series.
#' *Water Resources Bulletin* 21(4), 645--650.
#'
#' Weiss, C. H. (2009). A new class of autoregressive models for time series
#' of binomial counts. *Communications in Statistics -- Theory and Methods*
#' 38(4), 447--460.
#' @seealso [bibinom_models], [dbibinom()], [rbibinom_series()],
#'   [predict.bibinom_fit()], [plot.bibinom_fit()], [anova.bibinom_fit()].
#' @examples
#' set.seed(1)
#' x <- rbibinom_series(300, size = 20, prob = 0.3, assoc = 0.5)
#' fit <- bibinom_fit(x, size = 20)
#' fit
#' summary(fit)
#' confint(fit)
#' predict(fit, n.ahead = 3)[c("mean", "lower", "upper")]
#'
#' # state-dependent thinning and the INARCH(1) model, compared by AIC
#' AIC(fit, bibinom_fit(x, 20, model = "density"), bibinom_fit(x, 20, model = "inarch"))
#' @export
bibinom_fit <- function(x, size, model = "bar", xreg = NULL, start = NULL, conditional = TRUE,
                        control = list()) {
  call <- match.call()
  conditional <- check_flag(conditional, "conditional")
  control <- check_control(control)
  name <- if (is.character(model) && length(model) == 1L) model else ""
  bridge <- name == "bar" && is.null(xreg)
  data <- fit_data(x, size, xreg, bridge)
  if (!length(data$from)) stop("no transitions to fit: every series has fewer than two counts in a row")
  model <- make_model(model, data)
  if (!conditional && !model$stationary)
    stop(sprintf("model \"%s\" has no closed-form stationary law: use conditional = TRUE", model$name),
         call. = FALSE)
  theta0 <- if (is.null(start)) model$start() else {
    if (!is.numeric(start) || length(start) != length(model$coef_names))
      stop(sprintf("'start' must be %d numbers (%s)", length(model$coef_names),
                   paste(model$coef_names, collapse = ", ")), call. = FALSE)
    model$theta_of(order_by_names(start, model$coef_names, "start"))
  }
  objective <- fit_objective(model, data, conditional)
  if (!is.finite(objective$value(theta0)) || objective$value(theta0) >= .Machine$double.xmax)
    stop("the likelihood is zero at the starting values; give other 'start' values", call. = FALSE)
  # Newton steps at large sizes, with BFGS where they cannot be taken
  opt <- if (use_newton(control, data)) newton_optim(theta0, model, objective, control)
  if (is.null(opt)) opt <- stats::optim(theta0, objective$value, objective$gradient, method = "BFGS", control = control)
  finish_fit(model, data, objective, opt, conditional, call)
}

# The optimiser's result turned into a fit: the estimate, its boundary
# flags, and the observed information.
finish_fit <- function(model, data, objective, opt, conditional, call) {
  names <- model$coef_names
  p <- length(names)
  at_optimum <- opt$par
  opt$par <- toward_edges(model, objective, opt$par)
  opt$value <- objective$value(opt$par)
  estimate <- model$coef(opt$par)
  boundary <- model$boundary(opt$par)
  degenerate <- degenerate_data(data)
  hessian <- if (!is.null(opt$hessian) && identical(opt$par, at_optimum)) opt$hessian
             else stats::optimHess(opt$par, objective$value, objective$gradient)
  opt$hessian <- NULL
  # the information on the optimiser's scale, less the directions along
  # which the estimate runs off to the edge of the space
  free <- !model$theta_edge(opt$par)
  vcov <- matrix(NA_real_, p, p, dimnames = list(names, names))
  maximum <- TRUE
  if (any(free)) {
    h <- hessian[free, free, drop = FALSE]
    eigen_values <- if (all(is.finite(h))) eigen((h + t(h)) / 2, symmetric = TRUE, only.values = TRUE)$values
                    else NA_real_
    maximum <- isTRUE(all(eigen_values > 0))
    if (maximum) {
      jacobian <- model$jacobian(opt$par)[, free, drop = FALSE]
      vcov[] <- jacobian %*% solve(h) %*% t(jacobian)
      vcov[boundary, ] <- NA_real_
      vcov[, boundary] <- NA_real_
    }
  }
  converged <- opt$convergence == 0 && maximum
  if (opt$convergence != 0) {
    warning(sprintf("the optimisation did not converge (optim code %d%s)", opt$convergence,
                    if (is.null(opt$message)) "" else paste0(": ", opt$message)), call. = FALSE)
  } else if (!maximum && is.null(degenerate)) {
    warning("the optimiser stopped where the observed information is not positive definite: not a maximum",
            call. = FALSE)
  }
  structure(list(
    coefficients = estimate, vcov = vcov, loglik = -opt$value, converged = converged,
    boundary = boundary, degenerate = degenerate, optim = opt, hessian = hessian,
    conditional = conditional, model = model, data = data, series = data$series,
    size = data$series_size, xreg = data$series_xreg, call = call), class = "bibinom_fit")
}

# BFGS stops short of an edge of the space where the likelihood is highest
# (its steps shrink with the logit's slope): each logit that is as good or
# better at its edge is moved there.
toward_edges <- function(model, objective, theta) {
  if (!isTRUE(model$logit_scale)) return(theta)
  best <- objective$value(theta)
  for (k in seq_along(theta)) {
    if (abs(theta[k]) < 5) next
    edge <- theta
    edge[k] <- sign(theta[k]) * 2 * edge_logit
    value <- objective$value(edge)
    if (value <= best + 1e-9) {
      theta <- edge
      best <- min(best, value)
    }
  }
  theta
}

# A description of data that no interior estimate fits (every count the
# same), or NULL.
degenerate_data <- function(data) {
  counts <- c(data$from, data$to)
  if (length(unique(counts / pmax(c(data$size, data$size), 1))) == 1L)
    return("every count is the same: the likelihood has its supremum at the edge of the parameter space")
  NULL
}

# At large sizes every evaluation is costly and the likelihood so sharp
# that BFGS on the logits needs a hundred evaluations: the stationary mean
# is pinned down almost exactly, and on the logit scale the set of
# parameters with that mean is a curved, narrow valley (correlations of
# 0.99999 at size 1e6) that no quadratic model follows. In the models' own
# coefficients (prob and assoc, or a and b) that valley is nearly straight,
# so there the fit takes Newton steps, which converge in a few. Below that
# size BFGS is cheap and kept.
use_newton <- function(control, data) is.null(control$parscale) && max(data$size) >= 1e5

# Newton's method on the coefficient scale with a backtracking line search,
# stopping when the predicted gain g' H^-1 g / 2 falls below optim's
# `reltol` test. The result has the elements of optim()'s on the
# optimiser's scale, and `hessian` there at `par` (J' H J, J the Jacobian
# of the coefficients, as the gradient vanishes).
newton_optim <- function(theta, model, objective, control) {
  on_scale <- function(coef) {
    theta <- tryCatch(model$theta_of(coef), error = function(e) NULL)
    if (is.null(theta) || !all(is.finite(theta)) || !isTRUE(all.equal(unname(model$coef(theta)), unname(coef), tolerance = 1e-10)))
      NULL else theta
  }
  value_at <- function(coef) {
    theta <- on_scale(coef)
    if (is.null(theta)) .Machine$double.xmax else objective$value(theta)
  }
  gradient_at <- function(coef) {
    theta <- on_scale(coef)
    if (is.null(theta)) return(rep(NA_real_, length(coef)))
    tryCatch(drop(solve(t(model$jacobian(theta)), objective$gradient(theta))),
             error = function(e) rep(NA_real_, length(coef)))
  }
  coef <- model$coef(theta)
  value <- objective$value(theta)
  evaluations <- c(`function` = 1L, gradient = 0L)
  tolerance <- function(f) control$reltol * (abs(f) + control$reltol)
  finish <- function(code, hessian = NULL, message = NULL) {
    par <- on_scale(coef)
    if (!is.null(hessian)) {
      j <- model$jacobian(par)
      hessian <- t(j) %*% hessian %*% j
    }
    list(par = par, value = value, counts = evaluations, convergence = code, message = message,
         hessian = hessian)
  }
  hessian <- NULL
  for (iteration in seq_len(max(control$maxit, 1))) {
    gradient <- gradient_at(coef)
    if (!all(is.finite(gradient))) return(NULL)
    hessian <- scaled_hessian(coef, gradient_at, hessian)
    if (!all(is.finite(hessian))) return(NULL)
    evaluations[["gradient"]] <- evaluations[["gradient"]] + 1L + attr(hessian, "evaluations")
    step <- newton_step(hessian, gradient)
    gain <- -sum(gradient * step)
    if (isTRUE(control$trace > 0))
      message(sprintf("Newton iteration %d: value %.10g, predicted gain %.3g", iteration, value, gain / 2))
    if (!is.finite(gain)) return(NULL)
    if (gain / 2 <= tolerance(value)) {
      # the first Hessian has fixed steps: refined for the standard errors
      if (iteration == 1L) hessian <- scaled_hessian(coef, gradient_at, hessian)
      return(finish(0L, hessian))
    }
    # backtracking: the first step of full length that decreases enough
    accepted <- FALSE
    for (halving in 0:40) {
      t <- 2^-halving
      candidate <- coef + t * step
      v <- value_at(candidate)
      evaluations[["function"]] <- evaluations[["function"]] + 1L
      if (is.finite(v) && v <= value - 1e-4 * t * gain) {
        accepted <- TRUE
        break
      }
    }
    if (!accepted) return(finish(0L, message = "no decrease along the Newton direction"))
    improvement <- value - v
    coef <- candidate
    value <- v
    if (improvement <= tolerance(value)) return(finish(0L))
  }
  finish(1L)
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
# goes downhill.
newton_step <- function(hessian, gradient) {
  if (!all(is.finite(hessian))) return(-gradient)
  e <- eigen((hessian + t(hessian)) / 2, symmetric = TRUE)
  values <- pmax(abs(e$values), 1e-10 * max(abs(e$values)))
  if (!all(values > 0)) return(-gradient)
  -drop(e$vectors %*% (crossprod(e$vectors, gradient) / values))
}

check_control <- function(control) {
  allowed <- c("maxit", "reltol", "abstol", "trace", "REPORT", "ndeps", "parscale")
  if (!is.list(control) || (length(control) && is.null(names(control))))
    stop("'control' must be a named list of optim() settings: ", paste(allowed, collapse = ", "), call. = FALSE)
  bad <- setdiff(names(control), allowed)
  if (length(bad))
    stop(sprintf("'control' cannot set %s; it takes %s", paste0("'", bad, "'", collapse = ", "),
                 paste(allowed, collapse = ", ")), call. = FALSE)
  for (name in intersect(names(control), c("maxit", "reltol", "abstol", "REPORT"))) {
    v <- control[[name]]
    if (!is.numeric(v) || length(v) != 1L || is.na(v) || v < 0 || (name != "abstol" && !is.finite(v)))
      stop(sprintf("control$%s must be one non-negative number", name), call. = FALSE)
  }
  utils::modifyList(list(reltol = 1e-12, maxit = 500), control)
}

# ---------------------------------------------------------------------------
# Data

# The transitions of the series: first and second counts, the size, the
# number of steps between them, where each came from, and the covariate row
# of its second count. With `bridge`, a transition joins two observed counts
# across missing ones; otherwise stretches between missing values are series.
fit_data <- function(x, size, xreg = NULL, bridge = FALSE) {
  series <- as_panel(x)
  if (!length(series)) stop("'x' has no series")
  size <- sizes_for(series, size)
  if (!is.null(xreg)) {
    xreg <- if (is.list(xreg) && !is.data.frame(xreg)) xreg else list(xreg)
    if (length(xreg) != length(series)) stop("'xreg' must be one matrix per series", call. = FALSE)
    xreg <- lapply(seq_along(series), function(k) as_xreg(xreg[[k]], length(series[[k]]), "xreg"))
    if (length(unique(lapply(xreg, colnames))) > 1L)
      stop("the 'xreg' of every series must have the same columns", call. = FALSE)
  }
  parts <- lapply(seq_along(series), function(k) {
    s <- as.vector(series[[k]])
    ok <- !is.na(s)
    if (any(ok & (non_integer_or_inf(s) | s < 0 | s > size[k])))
      stop(sprintf("counts must be whole numbers from 0 to size (%.0f)", size[k]), call. = FALSE)
    s <- round(s)
    steps <- length(s)
    if (bridge) {
      observed <- which(ok)
      to <- observed[-1L]
      from <- observed[-length(observed)]
      starts <- observed[1L]
      if (!length(observed)) starts <- integer(0)
    } else {
      from <- which(ok[-steps] & ok[-1L])
      to <- from + 1L
      starts <- which(ok & c(TRUE, !ok[-steps]))
    }
    if (steps < 2L) from <- to <- integer(0)
    list(from = s[from], to = s[to], size = rep(size[k], length(to)), lag = to - from,
         where = cbind(series = rep(k, length(to)), time = to),
         first = s[starts], first_size = rep(size[k], length(starts)),
         xreg = if (!is.null(xreg)) xreg[[k]][to, , drop = FALSE],
         first_xreg = if (!is.null(xreg)) xreg[[k]][starts, , drop = FALSE])
  })
  gather <- function(name) unlist(lapply(parts, `[[`, name), use.names = FALSE)
  list(from = gather("from"), to = gather("to"), size = gather("size"), lag = gather("lag"),
       where = do.call(rbind, lapply(parts, `[[`, "where")),
       first = gather("first"), first_size = gather("first_size"),
       xreg = if (!is.null(xreg)) do.call(rbind, lapply(parts, `[[`, "xreg")),
       first_xreg = if (!is.null(xreg)) do.call(rbind, lapply(parts, `[[`, "first_xreg")),
       series = series, series_size = size, series_xreg = xreg, bridged = bridge)
}

# The series of `x`: a vector or one-column ts is one series; a list, the
# columns of a matrix, multi-column ts or data frame are a panel.
as_panel <- function(x) {
  if (is.data.frame(x) || is.matrix(x)) {
    columns <- if (is.data.frame(x)) as.list(x) else lapply(seq_len(ncol(x)), function(k) x[, k])
    names(columns) <- colnames(x)
    if (stats::is.ts(x)) columns <- lapply(columns, stats::ts, start = stats::start(x), frequency = stats::frequency(x))
    x <- columns
  }
  series <- if (is.list(x)) x else list(x)
  for (k in seq_along(series)) {
    s <- series[[k]]
    if (is.null(s) || !length(s)) stop(sprintf("series %d has no counts", k), call. = FALSE)
    if (!is.numeric(s) && !is.logical(s)) stop("counts must be numeric", call. = FALSE)
    if (is.logical(s) && !all(is.na(s))) stop("counts must be numeric", call. = FALSE)
  }
  if (length(series) && all(vapply(series, function(s) all(is.na(s)), TRUE)))
    stop("every count is missing", call. = FALSE)
  series
}

# One size per series, matched by name when both are named.
sizes_for <- function(series, size) {
  if (!is.numeric(size) || !(length(size) %in% c(1L, length(series))))
    stop("'size' must be one number, or one per series", call. = FALSE)
  if (length(size) > 1L && !is.null(names(size)) && !is.null(names(series))) {
    if (!setequal(names(size), names(series)) || anyDuplicated(names(size)))
      stop("the names of 'size' must be the names of the series", call. = FALSE)
    size <- size[names(series)]
  }
  size <- unname(rep_len(size, length(series)))
  if (!all(valid_params(size, rep(0.5, length(size)), rep(0, length(size)))) || any(size > max_supported_size))
    stop(sprintf("'size' must be a whole number of trials from 0 to %.0f", max_supported_size), call. = FALSE)
  round(size)
}

# Covariates as a numeric matrix with named columns and `rows` rows.
as_xreg <- function(xreg, rows, what) {
  if (is.data.frame(xreg)) xreg <- as.matrix(xreg)
  if (is.numeric(xreg) && is.null(dim(xreg))) xreg <- matrix(xreg, ncol = 1L)
  if (!is.matrix(xreg) || !is.numeric(xreg) || !ncol(xreg))
    stop(sprintf("'%s' must be a numeric matrix or data frame", what), call. = FALSE)
  if (nrow(xreg) != rows)
    stop(sprintf("'%s' must have one row per time point (%d), not %d", what, rows, nrow(xreg)), call. = FALSE)
  if (!all(is.finite(xreg))) stop(sprintf("'%s' must have finite values", what), call. = FALSE)
  if (is.null(colnames(xreg))) colnames(xreg) <- paste0("xreg", seq_len(ncol(xreg)))
  storage.mode(xreg) <- "double"
  xreg
}

non_integer_or_inf <- function(v) !is.finite(v) | non_integer(v)

# ---------------------------------------------------------------------------
# The likelihood

# The negative log-likelihood on the model's scale and its exact gradient;
# both come from one evaluation, kept for the last parameters seen.
fit_objective <- function(model, data, conditional, path = c("auto", "routine", "convolution")) {
  path <- match.arg(path)
  covariates <- model$covariates(data$from, data$size, data$xreg)
  # distinct transitions, with their counts (a size of 0 says nothing: its
  # one transition has probability 1)
  informative <- data$size > 0
  # the covariates of each step, exactly, as text
  step_covariates <- do.call(paste, c(list(data$size, data$lag),
                                      lapply(seq_len(ncol(covariates)), function(k) sprintf("%a", covariates[, k]))))
  key <- paste(data$from, data$to, step_covariates)
  distinct <- !duplicated(key) & informative
  weight <- tabulate(match(key[informative], key[distinct]), sum(distinct))
  x <- as.integer(data$from[distinct])
  y <- as.integer(data$to[distinct])
  n <- data$size[distinct]
  lag <- data$lag[distinct]
  cov <- covariates[distinct, , drop = FALSE]
  # the steps that share their thinning probabilities: one routine call each
  group_key <- step_covariates[distinct]
  groups <- split(seq_along(n), factor(group_key, levels = unique(group_key)))
  # the routine costs about as much per group as a few thousand terms of
  # the vectorised convolution (measured in bench/fit.R); beyond a few
  # thousand trials its cost grows with the width of the law while the
  # convolution's grows with the size
  terms <- sum(pmin(x, y) - pmax(0, x + y - n) + 1)
  use_convolution <- switch(path, routine = FALSE, convolution = TRUE,
                            auto = terms <= length(groups) * (1250 + min(stats::median(n), 2000) / 2))
  first_cov <- if (!conditional && !is.null(data$xreg)) model$covariates(data$first, data$first_size, data$first_xreg)

  last <- NULL
  evaluations <- 0L
  progress <- progress_reporter("bibinom_fit")
  evaluate <- function(theta) {
    if (!is.null(last) && identical(last$theta, theta)) return(last)
    evaluations <<- evaluations + 1L
    if (!is.null(last)) progress(sprintf("%d likelihood evaluations, log-likelihood %.8g", evaluations, -last$value))
    failed <- list(theta = theta, value = .Machine$double.xmax, gradient = rep(0, length(theta)))
    if (!all(is.finite(theta)) || !model$feasible(theta, cov)) {
      last <<- failed
      return(last)
    }
    steps <- model$thinning(theta, cov, lag)
    parts <- if (!is.null(model$transition)) model$transition(x, y, n, steps)
             else step_parts(x, y, n, steps$alpha, steps$beta, groups, use_convolution)
    value <- -sum(weight * parts$log_p)
    gradient <- -(colSums(weight * parts$d_alpha * steps$d_alpha) + colSums(weight * parts$d_beta * steps$d_beta))
    if (!is.null(parts$d_dispersion))
      gradient <- gradient - colSums(weight * parts$d_dispersion * steps$d_dispersion)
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
  list(value = function(theta) evaluate(theta)$value,
       gradient = function(theta) evaluate(theta)$gradient,
       path = if (use_convolution) "convolution" else "routine")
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
    p <- thinning_params(alpha[k], beta[k])
    xs <- x[sel]
    ys <- y[sel]
    lp <- transition_log_density(xs, ys, n[k], p$prob, p$assoc)
    low_alpha <- alpha[k] <= 0.5
    low_beta <- beta[k] <= 0.5
    # P'(. | x-1) for alpha, P'(. | x) (one of the n - x trials fewer) for beta
    fewer <- transition_log_density(c(xs - 1L, xs), c(if (low_alpha) ys - 1L else ys, if (low_beta) ys - 1L else ys),
                                    n[k] - 1, p$prob, p$assoc)
    s <- length(sel)
    ratio_alpha <- exp(fewer[seq_len(s)] - lp)
    ratio_beta <- exp(fewer[s + seq_len(s)] - lp)
    log_p[sel] <- lp
    da <- if (low_alpha) xs * (ratio_alpha - 1) / (1 - alpha[k]) else xs * (1 - ratio_alpha) / alpha[k]
    db <- if (low_beta) (n[k] - xs) * (ratio_beta - 1) / (1 - beta[k]) else (n[k] - xs) * (1 - ratio_beta) / beta[k]
    # no trials of that kind: the probability does not depend on it
    da[xs == 0] <- 0
    db[xs == n[k]] <- 0
    d_alpha[sel] <- da
    d_beta[sel] <- db
  }
  list(log_p = log_p, d_alpha = d_alpha, d_beta = d_beta)
}

# Log densities of integer counts at one valid parameter set (counts
# outside 0..size have log probability -Inf).
transition_log_density <- function(x, y, size, prob, assoc) {
  if (size < 0) return(rep(-Inf, length(x)))
  density_one_set(x, y, size, prob, assoc, log = TRUE)
}

# The same through the binomial convolution over every term, vectorised
# over the steps, for many distinct thinning probabilities at small sizes:
# P = sum_j Bin(j; x, alpha) Bin(y - j; n - x, beta). Steps whose terms
# underflow go through the routine.
convolution_parts <- function(x, y, n, alpha, beta) {
  lo <- pmax(0L, x + y - as.integer(n))
  count <- pmin(x, y) - lo + 1L
  step <- rep.int(seq_along(x), count)
  j <- sequence(count, lo)
  xs <- x[step]
  a <- alpha[step]
  b <- beta[step]
  k <- y[step] - j
  rest <- n[step] - xs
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
fit_thinning <- function(object) {
  d <- object$data
  m <- object$model
  m$thinning(object$optim$par, m$covariates(d$from, d$size, d$xreg), d$lag)
}

# ---------------------------------------------------------------------------
# Profile likelihood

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
  opt <- stats::optim(start, at, method = "Nelder-Mead", control = list(reltol = 1e-12, maxit = 4000))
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
  step <- if (is.finite(se) && se > 0) se else max(abs(estimate), 1) * 0.1
  limit <- function(direction) {
    edge <- if (direction < 0) space[1L] else space[2L]
    inner <- estimate
    for (i in 1:60) {
      outer <- estimate + direction * step * 2^(i - 1)
      if (direction * (outer - edge) >= 0) outer <- edge
      value <- drop(outer)
      if (!is.finite(value) || value > 0) {
        if (outer == inner) return(outer)
        # -Inf beyond the space: search between the last two points
        f <- function(v) { d <- drop(v); if (is.finite(d)) d else cut }
        return(stats::uniroot(f, sort(c(inner, outer)), tol = 1e-8 * max(1, abs(estimate)))$root)
      }
      if (outer == edge) return(edge)
      inner <- outer
    }
    NA_real_
  }
  c(limit(-1), limit(1))
}
