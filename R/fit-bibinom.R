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
#' Missing values: each transition across a gap has the exact law of its
#' model over the missing steps (for the plain model the \eqn{(k + 1)}-step
#' law across \eqn{k} of them; see [bibinom_models] for the others), so that
#' every model is fitted to the same transitions. Where a model cannot
#' bridge a gap within its limits, the fit warns and restarts the series
#' there, as `gaps = "restart"` does at every gap.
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
#' estimates unless `start` is given; where the likelihood can have several
#' modes (see [bibinom_models]) it starts from many points spread over the
#' coefficients the data inform, runs the best briefly, refines the best
#' distinct ends, and refines any brief run that ended above the answer;
#' `starts` in the fit (and [summary()]) counts the starts tried, those run
#' to convergence and those that reached the best value. A coefficient whose
#' maximum is on an edge where the model is a smaller one (`c = 0`, a
#' dispersion of 0) ends on it exactly, with the smaller model's fit.
#' Standard errors come from the observed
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
#' differ at every step (a trend) make every step its own evaluation. Each
#' group of steps takes the cheaper of the routine call and a vectorised
#' binomial convolution, which at sizes up to a few thousand is most steps
#' of their own. The INARCH model, whose steps are binomial with a
#' probability linear in its coefficients, is fitted by Newton steps with
#' its exact Hessian (the fit of [stats::glm()] with an identity link).
#'
#' @param x A count series (a vector or `ts`), a list of them sharing the
#'   parameters, or a matrix, multi-column `ts` or data frame whose columns
#'   are the series.
#' @param size The number of trials: one integer, or one per series (for the
#'   formula method, the sum of `cbind(successes, failures)` where given so).
#' @param model The model: `"bar"` (default), `"density"`, `"inarch"`,
#'   `"betabinomial"`, `"setbar"` ([bibinom_model_setbar()]), `"ingarch"`
#'   ([bibinom_model_ingarch()]), `"zibar"` ([bibinom_model_zibar()]), the name `"foo"` of a constructor
#'   `bibinom_model_foo()` of one's own, or a model object such as
#'   [bibinom_model_density()][bibinom_models] or the `model` of a fit (which
#'   refits it); see [bibinom_models] and [bibinom_model_protocol].
#' @param xreg For `model = "bar"` and `"betabinomial"`: covariates of
#'   logit(prob); for `"inarch"` and `"ingarch"`, of logit(pi) (see
#'   [bibinom_models]). A numeric matrix or data frame with one row per time
#'   point of `x` (for a panel, a list of them). Factor columns expand as [stats::glm()] expands them; a
#'   missing covariate makes its time point missing (no gap is spanned
#'   through it); constant or collinear columns are aliased (an `NA`
#'   coefficient, as [stats::lm()] reports it, among the covariates'). A
#'   column named like one of the model's own coefficients (`c` with
#'   `"ingarch"`, `assoc` with `"bar"`) gets the prefix `xreg.` (`xreg.c`), said
#'   in a message; `newxreg` and `newdata` may use either name. The optimiser works on the
#'   columns centred and scaled, so a fit does not depend on their units;
#'   covariates that separate the counts (fitted probabilities of 0 or 1)
#'   give a warning, as in [stats::glm()].
#' @param start Starting values of the coefficients (named as in the fit,
#'   or in that order), or `NULL` for moment estimates.
#' @param conditional If `TRUE`, the likelihood is conditional on the first
#'   count of each series; if `FALSE`, it includes its stationary
#'   probability.
#' @param gaps How the likelihood spans missing counts: `"bridge"` (the
#'   default) takes each transition across a gap with the law of as many
#'   steps, so that every model is fitted to the same transitions and their
#'   likelihoods compare (a gap a model cannot bridge is a warning, and
#'   restarts the series there); `"restart"` starts a new stretch after each
#'   gap.
#' @param fixed Coefficients held at given values, as in [stats::arima()]:
#'   a named numeric vector (names as in the fit); the others are
#'   estimated with the likelihood maximised over them alone, and the fixed
#'   ones have no standard error and do not count in `logLik()`'s `df`.
#'   Every coefficient may be fixed (the fit is then the likelihood at that
#'   point, with its residuals, scores and forecasts), and a coefficient
#'   may be held on its edge (`c = 0` for `"ingarch"`, `phi1 = 1` for
#'   BAR(2)).
#' @param ... For the generic, the arguments of its methods; for the
#'   formula method, those of the default method (`start`, `control`, ...);
#'   for the default method, settings of the model named by `model`, passed
#'   to its constructor: `order` for `"bar"` (the BAR(p) model, see
#'   [bibinom_models]), `threshold` for `"setbar"` (see
#'   [bibinom_model_setbar()]).
#' @param control A list of control settings passed to [stats::optim()]:
#'   `maxit`, `reltol`, `abstol`, `trace`, `REPORT`, `ndeps`.
#' @param settings The settings of the package's exact paths
#'   ([bibinom_control()], or a named list of the settings to change): by
#'   default those in force. The fit keeps them (`settings`), and its later
#'   uses compute under them.
#' @return An object of class `"bibinom_fit"`, with methods for `print`,
#'   `summary`, `coef`, `vcov`, `logLik` (and so `AIC` and `BIC`),
#'   `confint`, `nobs` (the number of transitions in the likelihood), `fitted` (the
#'   conditional means), `residuals`, `simulate`, `predict`, `anova` and
#'   `plot`. Its elements include `coefficients`, `vcov`, `loglik`,
#'   `converged`, `boundary` (which estimates are at the edge of the space),
#'   `model` (the model object), `settings` (see [bibinom_control()]) and
#'   `optim` (the result of [stats::optim()]).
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
#' # covariates through a formula, and forecasts from new data
#' d <- data.frame(count = x, month = factor(seq_along(x) %% 12))
#' seasonal <- bibinom_fit(count ~ month, d, size = 20)
#' predict(seasonal, newdata = data.frame(month = factor(1:3, levels = 0:11)))$mean
#'
#' # state-dependent thinning and the INARCH(1) model, compared by AIC
#' AIC(fit, bibinom_fit(x, 20, model = "density"), bibinom_fit(x, 20, model = "inarch"))
#' @export
bibinom_fit <- function(x, ...) UseMethod("bibinom_fit")

#' @rdname bibinom_fit
#' @export
bibinom_fit.default <- function(x, size, model = "bar", xreg = NULL, start = NULL, conditional = TRUE,
                                control = list(), gaps = c("bridge", "restart"), fixed = NULL, settings = NULL,
                                ...) {
  call <- match.call()
  call[[1L]] <- as.name("bibinom_fit")
  # the fit runs under the settings it keeps, which its later uses share
  settings <- settings_argument(settings)
  local_control(settings)
  conditional <- check_flag(conditional, "conditional")
  control <- check_control(control)
  gaps <- match.arg(gaps)
  # the data are checked first; a bad model is reported after them
  blueprint <- tryCatch(resolve_model(model, xreg, list(...)), error = function(e) e)
  bridging <- gaps == "bridge" && !inherits(blueprint, "error")
  data <- fit_data(x, size, xreg, across_gaps = bridging && blueprint$gaps != "restart")
  if (!length(data$from)) stop("no transitions to fit: every series has fewer than two counts in a row")
  if (!is.null(data$xreg) && !inherits(blueprint, "error")) data <- unique_covariate_names(data, blueprint)
  # constant and collinear covariates are aliased, as lm() and glm() have them
  aliased <- aliased_columns(data$xreg)
  if (length(aliased)) data <- drop_covariates(data, aliased)
  if (inherits(blueprint, "error")) stop(blueprint)
  check_covariate_scale(data$xreg)
  # a gap the model cannot bridge is said, and restarts the series
  if (bridging) data <- bridge_or_restart(blueprint, data)
  if (!length(data$from)) stop("no transitions to fit: every series has fewer than two counts in a row")
  fit <- if (!is.null(blueprint$profile))
    profile_fit(blueprint, data, start, conditional, control, call, fixed, aliased)
  else fit_model(blueprint, data, start, conditional, control, call, fixed, aliased)
  fit$settings <- settings
  fit
}

# The fit of one model to the data.
fit_model <- function(blueprint, data, start, conditional, control, call, fixed = NULL, aliased = character(0)) {
  model <- bind_model(blueprint, data)
  if (!conditional && is.null(model$first_prob))
    stop(sprintf("model \"%s\" has no closed-form stationary law: use conditional = TRUE", model$name),
         call. = FALSE)
  theta0 <- if (is.null(start)) model$start() else {
    if (!is.numeric(start) || length(start) != length(model$coef_names))
      stop(sprintf("'start' must be %d numbers (%s)", length(model$coef_names),
                   paste(model$coef_names, collapse = ", ")), call. = FALSE)
    model$theta_of(order_by_names(start, model$coef_names, "start"))
  }
  # (benchmarks force one path with options(marlinstat.fit_path = "routine") or "convolution")
  objective <- guarded_objective(fit_objective(model, data, conditional, getOption("marlinstat.fit_path", "auto")))
  if (!is.null(fixed)) {
    fixed <- check_fixed(fixed, model)
    theta0 <- tryCatch(model$theta_of(replace(model$coef(theta0), names(fixed), fixed), "fixed"),
                       error = function(e) stop("'fixed' leaves the parameter space at the start: ",
                                                conditionMessage(e), call. = FALSE))
  }
  if (all(data$size == 0)) return(with_aliased(no_trials_fit(model, data, theta0, conditional, call, fixed), aliased))
  # where the model's start is outside the space the data allow, its
  # further starts (such as a nested model's fit) stand in
  if (is.null(start) && is.null(fixed) && !feasible_start(objective, theta0)) {
    others <- model$starts()
    usable <- which(apply(others, 1L, function(s) feasible_start(objective, s)))
    if (length(usable)) theta0 <- others[usable[1L], ]
  }
  if (!is.finite(objective$value(theta0)) || objective$value(theta0) >= .Machine$double.xmax)
    stop("the likelihood is zero at the starting values; give other 'start' values", call. = FALSE)
  if (!is.null(fixed)) return(with_aliased(fit_with_fixed(model, data, objective, theta0, fixed, conditional,
                                                          control, call), aliased))
  # a maximum on the edge where the model is a smaller one is found there;
  # else Newton steps at large sizes, with BFGS where they cannot be taken;
  # several starts where the model says its likelihood can have several
  # modes and no start is given
  opt <- NULL
  if (length(model$edges$first)) {
    edge <- fit_on_edge(model, objective, theta0, control, use_newton(control, data))
    opt <- edge$opt
    # the search inside starts from the edge's maximum stepped off it, by
    # BFGS (Newton's first differences would step off the space)
    if (is.null(opt) && !is.null(edge$par)) {
      theta0 <- off_edge(objective, edge$par, model$edges$first)
      if (use_newton(control, data)) {
        sure <- rejecting_far_points(objective, control)
        opt <- stats::optim(theta0, sure$value, sure$gradient, method = "BFGS", control = control)
      }
    }
  }
  if (is.null(opt) && (use_newton(control, data) || (!is.null(objective$hessian) && is.null(control$parscale))))
    opt <- newton_optim(theta0, model, objective, control)
  if (is.null(opt)) {
    opt <- if (is.null(start) && nrow(model$starts())) multistart_optim(theta0, model, objective, control)
           else with(rejecting_far_points(objective, control),
                     stats::optim(theta0, value, gradient, method = "BFGS", control = control))
  }
  starts <- opt$starts
  opt$starts <- NULL
  opt <- along_edges(model, objective, opt, control)
  opt <- onto_nested_edges(model, objective, opt, control)
  opt <- steepened(model, objective, opt, control)
  fit <- finish_fit(model, data, objective, opt, conditional, call)
  fit$starts <- starts
  if (model$separated(fit$optim$par))
    warning("fitted probabilities numerically 0 or 1 occurred", call. = FALSE)
  with_aliased(fit, aliased)
}

# Covariates of magnitude beyond 1e100 (or below 1e-100) put their
# coefficients where the optimiser's steps and the information lose every
# digit: said, with the remedy.
check_covariate_scale <- function(xreg) {
  if (is.null(xreg) || !ncol(xreg)) return(invisible())
  size <- apply(abs(xreg), 2L, function(v) max(v[v > 0], 0))
  bad <- names(size)[size > 1e100 | (size > 0 & size < 1e-100)]
  if (length(bad))
    stop(sprintf("covariate %s has values of magnitude %s: rescale it (for example with scale()) before fitting",
                 paste0("'", bad, "'", collapse = ", "), paste(format(size[bad], digits = 2), collapse = ", ")),
         call. = FALSE)
  invisible()
}

# Counts out of 0 trials are certain whatever the coefficients: the fit is
# the start, said degenerate, as for a constant series.
no_trials_fit <- function(model, data, theta, conditional, call, fixed) {
  names <- model$coef_names
  p <- length(names)
  opt <- list(par = theta, value = 0, counts = c(`function` = 0L, gradient = 0L),
              convergence = 0L, message = "every count is out of 0 trials")
  new_bibinom_fit(model$coef(theta), matrix(NA_real_, p, p, dimnames = list(names, names)), -opt$value, TRUE,
                  model$edges$coef(theta),
                  "every count is out of 0 trials: the likelihood is 1 whatever the coefficients",
                  opt, matrix(0, p, p), conditional, model, data, call, fixed = fixed,
                  extra_df = -length(fixed))
}

feasible_start <- function(objective, theta) {
  value <- suppressWarnings(objective$value(theta))
  is.finite(value) && value < .Machine$double.xmax
}

drop_covariates <- function(data, aliased) {
  keep <- setdiff(colnames(data$xreg), aliased)
  if (!length(keep)) stop("every column of 'xreg' is constant or aliased: fit without 'xreg'", call. = FALSE)
  data$covariate_columns <- colnames(data$xreg)
  data$xreg <- data$xreg[, keep, drop = FALSE]
  data$first_xreg <- data$first_xreg[, keep, drop = FALSE]
  data$series_xreg <- lapply(data$series_xreg, function(z) z[, keep, drop = FALSE])
  data
}

# The fit with NA coefficients (and variances) for its aliased covariates,
# placed where the covariates were.
with_aliased <- function(fit, aliased) {
  fit$aliased <- aliased
  if (!length(aliased)) return(fit)
  estimated <- names(fit$coefficients)
  all_names <- aliased_in_place(estimated, fit$data$covariate_columns, aliased)
  coefficients <- stats::setNames(rep(NA_real_, length(all_names)), all_names)
  coefficients[estimated] <- fit$coefficients
  vcov <- matrix(NA_real_, length(all_names), length(all_names), dimnames = list(all_names, all_names))
  vcov[estimated, estimated] <- fit$vcov
  boundary <- stats::setNames(logical(length(all_names)), all_names)
  boundary[estimated] <- fit$boundary
  fit$coefficients <- coefficients
  fit$vcov <- vcov
  fit$boundary <- boundary
  fit
}

# The coefficient names with the aliased covariates among the others, in
# the order of the columns, as lm() has them; after the last covariate
# where the model's covariates are not side by side.
aliased_in_place <- function(estimated, columns, aliased) {
  at <- match(setdiff(columns, aliased), estimated)
  if (anyNA(at)) return(c(estimated, aliased))
  first <- min(at)
  last <- max(at)
  if (last - first + 1L < length(at)) return(append(estimated, aliased, after = last))
  c(estimated[seq_len(first - 1L)], columns, estimated[-seq_len(last)])
}

# A model with a discrete parameter left free (see new_bibinom_model()):
# fitted at each candidate value, keeping the fit of highest likelihood
# and the profile as a table; the parameter counts in logLik()'s degrees of
# freedom. Only the kept fit's warnings are given.
profile_fit <- function(blueprint, data, start, conditional, control, call, fixed = NULL, aliased = character(0)) {
  free <- blueprint$profile
  values <- free$candidates(data)
  if (!length(values))
    stop(sprintf(paste("the data leave no candidate %s for model \"%s\": the series is too short or has too few",
                       "distinct counts; give '%s'"), free$name, blueprint$name, free$name), call. = FALSE)
  keep_layouts()
  loglik <- rep(-Inf, length(values))
  best <- NULL
  progress <- progress_reporter("bibinom_fit")
  # without a start, each value starts from its neighbour's estimate (the
  # maximum moves little from one value to the next); the kept value is
  # then fitted again from the model's own start, so that its fit is the
  # one of that value given
  warm <- is.null(start)
  previous <- NULL
  fit_at <- function(i, from) {
    caught <- list()
    fit <- withCallingHandlers(fit_model(free$fix(values[i]), data, from, conditional, control, call, fixed, aliased),
                               warning = function(w) {
                                 caught[[length(caught) + 1L]] <<- w
                                 invokeRestart("muffleWarning")
                               })
    list(fit = fit, warnings = caught, value = values[i], at = i, warm = !identical(from, start))
  }
  for (i in seq_along(values)) {
    progress(sprintf("%s %d of %d", free$name, i, length(values)))
    one <- fit_at(i, if (warm) previous else start)
    loglik[i] <- one$fit$loglik
    previous <- if (all(is.finite(one$fit$coefficients))) one$fit$coefficients
    if (is.null(best) || one$fit$loglik > best$fit$loglik) best <- one
  }
  if (best$warm) {
    best <- fit_at(best$at, start)
    loglik[best$at] <- best$fit$loglik
  }
  for (w in best$warnings) warning(w)
  fit <- best$fit
  fit[[free$name]] <- best$value
  fit$profile <- stats::setNames(data.frame(values, loglik), c(free$name, "logLik"))
  fit$profiled <- free$name
  fit
}

# Several starts for a likelihood that can have more than one mode: the
# model's start, its own further starts (spread over the region the data
# inform), and a space-filling set around the start on the optimiser's
# scale. All are screened by one evaluation; the model's start and the
# best `multistart_brief` others run briefly; the best distinct ends are
# refined to convergence, and any brief run that ended above the answer
# (its basin holds a better point) is refined too. `starts` counts the
# starts tried, those run to convergence, and those of these that reached
# the best value (within 1e-6).
multistart_optim <- function(theta0, model, objective, control) {
  spread <- rep_len(model$start_spread, length(theta0))
  starts <- rbind(theta0, model$starts(), space_filling(theta0, spread, limit("multistart_points")))
  # far starts can take the law's special functions out of their range:
  # the screening and the brief runs are exploratory, so their warnings
  # are not the fit's
  values <- suppressWarnings(apply(starts, 1L, objective$value))
  run <- function(theta, maxit) {
    sure <- rejecting_far_points(objective, control)
    stats::optim(theta, sure$value, sure$gradient, method = "BFGS",
                 control = utils::modifyList(control, list(maxit = maxit)))
  }
  # the moment start always runs, with the best of the others
  others <- setdiff(order(values), 1L)
  others <- others[is.finite(values[others]) & values[others] < .Machine$double.xmax]
  screened <- c(1L, others[seq_len(min(search_effort(model, "multistart_brief"), length(others)))])
  brief <- suppressWarnings(lapply(screened, function(i) run(starts[i, ], search_effort(model, "multistart_brief_iterations"))))
  ends <- vapply(brief, function(b) if (is.finite(b$value)) b$value else Inf, 0)
  # the moment start's run is refined to convergence, so that the fit is
  # never worse than from that start alone; the best others too where
  # their brief runs ended within `multistart_margin` of the best (a run
  # far below it is on a lower mode); ends at one value are one basin
  candidates <- setdiff(order(ends), 1L)
  candidates <- candidates[ends[candidates] < min(ends) + search_effort(model, "multistart_margin")]
  candidates <- candidates[!duplicated(signif(ends[candidates], 6))]
  pending <- c(1L, candidates[seq_len(min(search_effort(model, "multistart_refined") - 1L, length(candidates)))])
  refined <- list()
  done <- integer(0)
  while (length(pending)) {
    refined <- c(refined, suppressWarnings(lapply(pending, function(i) run(brief[[i]]$par, control$maxit))))
    done <- c(done, pending)
    best <- min(vapply(refined, `[[`, 0, "value"))
    # a brief run that ended above the answer found a better basin
    pending <- setdiff(which(ends < best - 1e-6 * max(1, abs(best))), done)
  }
  finals <- vapply(refined, `[[`, 0, "value")
  # the answer's own warnings are the fit's: run once more from its end
  opt <- stats::optim(refined[[which.min(finals)]]$par, objective$value, objective$gradient, method = "BFGS",
                      control = control)
  opt$counts <- opt$counts + Reduce(`+`, lapply(c(brief, refined), `[[`, "counts"))
  best <- min(opt$value, finals)
  opt$starts <- c(tried = nrow(starts), refined = length(refined),
                  at_best = sum(finals <= min(finals) + 1e-6 * max(1, abs(min(finals)))))
  opt
}

# A setting of the multistart search: the model's own (its `search` part)
# where it declares one and the setting is at its default, else the setting.
search_effort <- function(model, name) {
  value <- limit(name)
  own <- model$search[[name]]
  if (is.null(own) || !identical(value, default_control[[name]])) value else own
}

# `count` points of a Halton sequence in the box theta +- spread: evenly
# spread in every dimension, and the same at every call (no random
# numbers are drawn).
space_filling <- function(theta, spread, count) {
  primes <- c(2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53)
  halton <- function(i, base) {
    f <- 1
    r <- 0
    while (i > 0) {
      f <- f / base
      r <- r + f * (i %% base)
      i <- i %/% base
    }
    r
  }
  p <- length(theta)
  points <- vapply(seq_len(p), function(k) {
    vapply(seq_len(count), halton, 0, base = primes[(k - 1L) %% length(primes) + 1L])
  }, numeric(count))
  points <- matrix(points, count, p)
  sweep(sweep(2 * points - 1, 2L, spread, `*`), 2L, theta, `+`)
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
  boundary <- model$edges$coef(opt$par)
  degenerate <- degenerate_data(data)
  hessian <- if (!is.null(opt$hessian) && identical(opt$par, at_optimum)) opt$hessian
             else stats::optimHess(opt$par, objective$value, objective$gradient)
  opt$hessian <- NULL
  # the information on the optimiser's scale, less the directions along
  # which the estimate runs off to the edge of the space
  free <- !model$edges$at(opt$par)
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
  converged <- opt$convergence == 0 && maximum && is.null(opt$flat)
  if (!is.null(opt$flat)) {
    # the coefficient that moves most along the flattest direction
    direction <- abs(drop(model$jacobian(opt$par) %*% opt$flat$direction))
    warning(sprintf(paste("%s is nearly unidentified: the observed information has condition number %.1e, and",
                          "the likelihood is almost flat along a direction led by it; the fit stops there"),
                    names[which.max(direction)], opt$flat$condition), call. = FALSE)
  } else if (opt$convergence != 0) {
    warning(sprintf("the optimisation did not converge (optim code %d%s)", opt$convergence,
                    if (is.null(opt$message)) "" else paste0(": ", opt$message)), call. = FALSE)
  } else if (!maximum && is.null(degenerate)) {
    warning("the optimiser stopped where the observed information is not positive definite: not a maximum",
            call. = FALSE)
  }
  new_bibinom_fit(estimate, vcov, -opt$value, converged, boundary, degenerate, opt, hessian, conditional, model,
                  data, call)
}

# A fit: the estimate and its information, the model and the data (whose
# series, sizes and covariates it shows as its own); `...` adds the fields
# of some fits (such as `fixed`) after these.
new_bibinom_fit <- function(coefficients, vcov, loglik, converged, boundary, degenerate, optim, hessian,
                            conditional, model, data, call, ...) {
  structure(c(list(
    coefficients = coefficients, vcov = vcov, loglik = loglik, converged = converged,
    boundary = boundary, degenerate = degenerate, optim = optim, hessian = hessian,
    conditional = conditional, model = model, data = data, series = data$series,
    size = data$series_size, xreg = data$series_xreg, call = call), list(...)), class = "bibinom_fit")
}

# Where the likelihood is highest on an edge of the space, BFGS crawls
# towards it (its steps shrink with the logit's slope) and may run out of
# iterations there: the coordinates at the edge are put on it, and the
# others maximised along it; the fit has converged if that maximisation
# has (or if no coordinate is left free: the supremum is at a corner).
along_edges <- function(model, objective, opt, control) {
  theta <- toward_edges(model, objective, opt$par)
  at_edge <- model$edges$at(theta)
  if (!any(at_edge)) return(opt)
  free <- which(!at_edge)
  code <- 0L
  if (length(free)) {
    on_edge <- function(v) replace(theta, free, v)
    along <- stats::optim(theta[free], function(v) objective$value(on_edge(v)),
                          function(v) objective$gradient(on_edge(v))[free], method = "BFGS",
                          control = list(reltol = control$reltol, maxit = max(control$maxit, 100)))
    if (along$value <= objective$value(theta)) theta[free] <- along$par
    code <- along$convergence
  }
  opt$par <- theta
  opt$value <- objective$value(theta)
  if (opt$convergence != 0L && code == 0L) {
    opt$convergence <- 0L
    opt$message <- "converged along the edge of the space"
  }
  opt
}

# The logit that stands for a coefficient of exactly 0 at an edge where
# the model is a smaller one (c, a dispersion): its effect on the law is
# far below the rounding of the likelihood.
far_edge_logit <- -700

# A coefficient near an edge where the model is a smaller one is tried on
# it, with the others maximised there; the edge is kept where it is at
# least as good, so that the fit is never below the model it nests and
# equals that model's fit to rounding when its maximum is there.
onto_nested_edges <- function(model, objective, opt, control) {
  for (null in model$edges$null) {
    k <- null$coordinate
    if (is.null(k) || opt$par[[k]] > -limit("edge_logit") / 2 || opt$par[[k]] <= far_edge_logit) next
    theta <- replace(opt$par, k, far_edge_logit)
    free <- setdiff(seq_along(theta), k)
    on_edge <- function(v) replace(theta, free, v)
    along <- stats::optim(theta[free], function(v) objective$value(on_edge(v)),
                          function(v) objective$gradient(on_edge(v))[free], method = "BFGS", control = control)
    theta[free] <- along$par
    value <- objective$value(theta)
    if (along$convergence == 0L && value <= opt$value) {
      opt$par <- theta
      opt$value <- value
      opt$hessian <- NULL
      opt$counts <- opt$counts + along$counts
    }
  }
  opt
}

# Where the likelihood rises without end as a logit line steepens (a
# thinning that steps between two neighbouring states), BFGS crawls after
# it: each line the model offers (`steepen(theta)`, functions of a factor)
# is made steeper by doubling while the likelihood rises, and the search
# resumes from there.
steepened <- function(model, objective, opt, control) {
  if (is.null(model$steepen)) return(opt)
  theta <- opt$par
  best <- opt$value
  for (line in model$steepen(theta)) {
    for (factor in 2^(1:30)) {
      candidate <- line(factor)
      value <- objective$value(candidate)
      if (!is.finite(value) || value >= best) break
      theta <- candidate
      best <- value
    }
  }
  if (identical(theta, opt$par)) return(opt)
  again <- stats::optim(theta, objective$value, objective$gradient, method = "BFGS", control = control)
  if (again$value > best) again <- utils::modifyList(again, list(par = theta, value = best))
  again$counts <- again$counts + opt$counts
  again$convergence <- if (again$convergence == 0L || opt$convergence == 0L) 0L else again$convergence
  again
}

# Towards an edge that is a smaller model (a dispersion of 0) the logit's
# slope vanishes, and BFGS crawls there for a hundred evaluations: the
# likelihood is first maximised on the edge (the model's `edges$first`
# coordinates at their low edge; by Newton steps on the other coefficients
# with `newton`), unless the start inside is better than the edge by
# limit("edge_first_margin"). Where the score there points out of the space and no
# further start of the model (another mode) does better after a brief run,
# that is the fit (`opt`); `par` is the edge's maximum either way.
fit_on_edge <- function(model, objective, theta0, control, newton = FALSE) {
  edge <- model$edges$first
  theta <- replace(theta0, edge, -2 * limit("edge_logit"))
  free <- setdiff(seq_along(theta), edge)
  # a start far better inside than on the edge is not near an edge maximum
  # (the start's value first: it is the one the objective still holds, and
  # at large sizes a dispersed start costs seconds)
  at_start <- objective$value(theta0)
  if (objective$value(theta) > at_start + limit("edge_first_margin")) return(NULL)
  on_edge <- function(v) replace(theta, free, v)
  value_on_edge <- function(v) objective$value(on_edge(v))
  gradient_on_edge <- function(v) objective$gradient(on_edge(v))[free]
  along <- NULL
  if (newton) {
    sub <- list(theta_of = function(coef, what = "start") model$theta_of(replace(model$coef(theta), free, coef), what)[free],
                coef = function(v) model$coef(on_edge(v))[free],
                jacobian = function(v) model$jacobian(on_edge(v))[free, free, drop = FALSE])
    along <- newton_optim(theta[free], sub, list(value = value_on_edge, gradient = gradient_on_edge), control)
    if (!is.null(along)) along$counts <- unname(along$counts)
  }
  if (is.null(along)) along <- stats::optim(theta[free], value_on_edge, gradient_on_edge, method = "BFGS", control = control)
  theta[free] <- along$par
  value <- objective$value(theta)
  if (along$convergence != 0L || value >= .Machine$double.xmax) return(NULL)
  if (!all(objective$gradient(theta)[edge] >= 0)) return(list(par = theta))
  counts <- along$counts
  others <- model$starts()
  for (i in seq_len(nrow(others))) {
    sure <- rejecting_far_points(objective, control)
    brief <- suppressWarnings(stats::optim(others[i, ], sure$value, sure$gradient, method = "BFGS",
      control = utils::modifyList(control, list(maxit = limit("multistart_brief_iterations")))))
    counts <- counts + brief$counts
    if (brief$value < value) return(list(par = theta))
  }
  list(par = theta, opt = list(par = theta, value = value, counts = counts, convergence = 0L,
                               message = "the maximum is on the edge of the space"))
}

# The objective for optim()'s BFGS with its far line-search trial points
# cheap: BFGS asks for the gradient only at the points it accepts, and
# accepts a trial point only below the value at the last of them. Where the
# law's bound below the value is already above that value (by more than
# the relative change that ends the search) the point is certain to be
# rejected whatever its value, and the bound stands in for it: the search
# takes the same steps to the same result. At 2e5 trials such points cost
# 1.4-2.7 s each against 0.05 s near the maximum.
rejecting_far_points <- function(objective, control) {
  if (is.null(objective$value_below)) return(objective)
  seen <- NULL
  accepted <- NULL
  reltol <- if (is.null(control$reltol)) sqrt(.Machine$double.eps) else control$reltol
  list(value = function(theta) {
    if (!is.null(accepted)) {
      enough <- accepted + 1 + 2 * reltol * (abs(accepted) + 1)
      # a point where the bound cannot be formed (thinning probabilities
      # 0/0 far outside) is left to the guarded value
      below <- tryCatch(objective$value_below(theta, enough), error = function(e) e)
      if (inherits(below, "marlinstat_request_size")) stop(below)
      if (is.numeric(below) && is.finite(below) && below > enough) return(below)
    }
    value <- objective$value(theta)
    seen <<- list(theta = theta, value = value)
    value
  }, gradient = function(theta) {
    accepted <<- if (!is.null(seen) && identical(seen$theta, theta)) seen$value else objective$value(theta)
    objective$gradient(theta)
  })
}

# From the edge along its coordinates into the space, by steps of 2 on the
# logit from -22 until the log-likelihood has fallen by 1 from the best:
# the best is the start of the search inside. Close to the edge the
# likelihood is flat to within the rounding of the law's special
# functions, so a step that is no better does not end the walk.
off_edge <- function(objective, theta, edge) {
  best <- Inf
  start <- theta
  for (level in seq(2 - 2 * limit("edge_logit"), 0, by = 2)) {
    candidate <- replace(theta, edge, level)
    value <- objective$value(candidate)
    if (value < best) {
      best <- value
      start <- candidate
    } else if (value > best + 1) break
  }
  start
}

# BFGS stops short of an edge of the space where the likelihood is highest
# (its steps shrink with the logit's slope): each logit that is as good or
# better at its edge is moved there.
toward_edges <- function(model, objective, theta) {
  if (!model$edges$logit) return(theta)
  best <- objective$value(theta)
  for (k in seq_along(theta)) {
    # (a coordinate beyond the edge is there already)
    if (abs(theta[k]) < 5 || abs(theta[k]) > 2 * limit("edge_logit")) next
    edge <- theta
    edge[k] <- sign(theta[k]) * 2 * limit("edge_logit")
    value <- objective$value(edge)
    if (value <= best + 1e-9) {
      theta <- edge
      best <- min(best, value)
    }
  }
  theta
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


#' @rdname bibinom_fit
#' @param formula A formula `count ~ covariates`, as for [stats::glm()]:
#'   the counts of one series on the left, the covariates of logit(prob) on
#'   the right (factors, interactions and `poly()` expand through
#'   [stats::model.matrix()]); `count ~ 1` is the model without covariates.
#'   `cbind(successes, failures) ~ ...` gives the counts with `size`
#'   their sum (the same at every time point).
#' @param data A data frame with the variables of `formula`, one row per
#'   time point. Its first `Date` or `POSIXct` column (or `ts` column, or
#'   the data's row order) is the time index of plots and of
#'   [augment()][tidy.bibinom_fit()].
#' @param subset As for [stats::glm()], an expression in `data` choosing
#'   rows; the counts of the other rows are missing (the series keeps its
#'   time steps, so the fit bridges or restarts there as at any gap).
#' @export
bibinom_fit.formula <- function(formula, data = NULL, size = NULL, model = "bar", subset = NULL, ...) {
  call <- match.call()
  call[[1L]] <- as.name("bibinom_fit")
  parts <- formula_series(formula, data, substitute(subset), size, parent.frame())
  fit <- bibinom_fit.default(parts$counts, parts$size, model = model, xreg = parts$xreg, ...)
  fit$call <- call
  fit[c("terms", "xlevels", "contrasts", "index")] <- parts[c("terms", "xlevels", "contrasts", "index")]
  fit
}

# The covariates of new time points of a formula fit, from `newdata`.
formula_covariates <- function(object, newdata) {
  terms <- stats::delete.response(object$terms)
  frame <- stats::model.frame(terms, newdata, na.action = stats::na.pass, xlev = object$xlevels)
  design <- stats::model.matrix(terms, frame, contrasts.arg = object$contrasts)
  design[, colnames(design) != "(Intercept)", drop = FALSE]
}

check_fixed <- function(fixed, model) {
  if (!is.numeric(fixed) || !length(fixed) || is.null(names(fixed)) || anyDuplicated(names(fixed)) ||
      !all(names(fixed) %in% model$coef_names) || !all(is.finite(fixed)))
    stop(sprintf("'fixed' must be finite values named from %s", paste(model$coef_names, collapse = ", ")),
         call. = FALSE)
  fixed
}

# The fit with coefficients `fixed`: the likelihood maximised by BFGS over
# the free coefficients on their own scale, through the model's map to its
# parameters; the information and standard errors are those of the free
# coefficients. With every coefficient fixed the fit is the likelihood at
# that point, as arima() has it.
fit_with_fixed <- function(model, data, objective, theta0, fixed, conditional, control, call) {
  names <- model$coef_names
  free <- setdiff(names, names(fixed))
  full <- function(v) {
    coef <- model$coef(theta0)
    coef[free] <- v
    coef[names(fixed)] <- fixed
    coef
  }
  theta_at <- function(v) tryCatch(model$theta_of(full(v), "fixed"), error = function(e) NULL)
  value <- function(v) {
    theta <- theta_at(v)
    if (is.null(theta)) .Machine$double.xmax else objective$value(theta)
  }
  gradient <- function(v) {
    theta <- theta_at(v)
    if (is.null(theta)) return(rep(0, length(v)))
    j <- model$jacobian(theta)
    g <- objective$gradient(theta)
    at <- match(free, names)
    # a fixed coefficient on an edge of its map (a BAR(p) weight of 0 or 1)
    # leaves the whole Jacobian singular: the free block alone carries
    # the free coefficients, as in every model whose maps are separate
    tryCatch(drop(solve(t(j), g))[at], error = function(e) drop(solve(t(j[at, at, drop = FALSE]), g[at])))
  }
  opt <- if (length(free)) stats::optim(unname(model$coef(theta0)[free]), value, gradient, method = "BFGS", control = control)
         else list(par = numeric(0), counts = c(`function` = 1L, gradient = 0L), convergence = 0L, message = NULL)
  theta <- theta_at(opt$par)
  hessian <- if (length(free)) stats::optimHess(opt$par, value, gradient) else matrix(numeric(0), 0L, 0L)
  vcov <- matrix(NA_real_, length(names), length(names), dimnames = list(names, names))
  maximum <- all(is.finite(hessian)) && (!length(free) || all(eigen((hessian + t(hessian)) / 2, only.values = TRUE)$values > 0))
  if (maximum && length(free)) vcov[free, free] <- solve(hessian)
  if (opt$convergence != 0)
    warning(sprintf("the optimisation did not converge (optim code %d)", opt$convergence), call. = FALSE)
  new_bibinom_fit(replace(model$coef(theta), names(fixed), fixed), vcov, -objective$value(theta),
                  opt$convergence == 0 && maximum, model$edges$coef(theta), degenerate_data(data),
                  c(opt[c("counts", "convergence", "message")], list(par = theta, value = objective$value(theta))),
                  hessian, conditional, model, data, call, fixed = fixed, extra_df = -length(fixed))
}
