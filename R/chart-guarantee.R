# Designs whose in-control ARL holds under estimation error: the target a
# design from estimates must be given so that the chart's true ARL reaches
# arl0 with a stated probability, by a parametric bootstrap of the fit
# (Gandy and Kvaloy 2013).
#
# With truth theta and estimate t, the design from t for target A is the
# smallest limit whose ARL under t reaches A. It reaches arl0 under theta
# exactly when A >= c(t, theta), the ARL that t claims for the chart theta
# needs (the chart of t's reference value whose limit is the smallest with
# ARL at least arl0 under theta). The bootstrap takes the fit as the truth
# and refits series drawn from it: the guarantee-quantile of c(t*, fit)
# over the refits t* is the adjusted target. Limits on a grid make both
# ARLs step functions of the target, so the share attained overshoots the
# guarantee; randomised designs (randomise = TRUE) make them continuous.

# The adjusted design: the design for the bootstrap's target, with the
# unadjusted one and the bootstrap's targets kept.
guaranteed_design <- function(object, type, arl0, guarantee, bootstrap, seed, design) {
  if (!inherits(object, "bibinom_fit"))
    stop("'guarantee' needs a fit from bibinom_fit(): its estimation error is what the design allows for",
         call. = FALSE)
  if (!is.numeric(guarantee) || length(guarantee) != 1L || !is.finite(guarantee) || guarantee <= 0 || guarantee >= 1)
    stop("'guarantee' must be a probability in (0, 1)", call. = FALSE)
  bootstrap <- check_count(bootstrap, "bootstrap", 10L)
  if (type == "ewma")
    stop("'guarantee' is available for CUSUM and Shewhart designs (the EWMA's limits move with the estimates)",
         call. = FALSE)
  unadjusted <- design(object, arl0)
  estimates <- bootstrap_estimates(object, bootstrap, seed)
  needed <- needed_charts(object, unadjusted, estimates, arl0, design)
  claimed <- needed$claimed
  if (mean(is.finite(claimed)) < 0.5)
    stop("fewer than half the bootstrap refits gave a chart: no guarantee can be stated", call. = FALSE)
  target <- max(arl0, unname(stats::quantile(claimed, guarantee, type = 1, na.rm = TRUE)))
  if (target > limit("max_arl"))
    stop(sprintf("the guarantee asks for a nominal ARL of %g, beyond max_arl: ask a smaller guarantee", target),
         call. = FALSE)
  chart <- design(object, target)
  chart$design$guarantee <- list(guarantee = guarantee, target = target, bootstrap = bootstrap,
                                 refits = sum(is.finite(claimed)), claimed = claimed,
                                 unadjusted = unadjusted[c("k", "h", "limits", "gamma")],
                                 unadjusted_attained = unadjusted$design$attained)
  chart$design$arl0 <- arl0
  chart
}

# The coefficients of refits of `nsim` series drawn from the fit (its
# sizes and length), seeded; a refit that fails is a row of NA.
bootstrap_estimates <- function(fit, nsim, seed) {
  draws <- stats::simulate(fit, nsim = nsim, seed = seed)
  size <- unique(fit$size)
  model <- fit$model
  tasks <- lapply(seq_len(nsim), function(b) as.numeric(draws[[b]]))
  refit <- function(x, size, model) {
    got <- tryCatch(suppressWarnings(stats::coef(bibinom_fit(x, size, model = model))), error = function(e) NULL)
    if (is.null(got) || any(!is.finite(got))) rep(NA_real_, length(model$coef_names)) else unname(got)
  }
  rows <- parallel_refits(tasks, refit, size = size, model = model)
  out <- matrix(unlist(rows), nsim, byrow = TRUE)
  colnames(out) <- model$coef_names
  out
}

# Refits through future.apply when installed (with progressr's progress),
# else in turn with the package's own messages.
parallel_refits <- function(tasks, refit, ...) {
  if (has_package("future.apply")) {
    tick <- if (has_package("progressr")) progressr::progressor(along = tasks) else NULL
    # the refit and its data go as arguments: scanning the model's closures
    # for globals costs more than the refits
    return(future.apply::future_lapply(tasks, function(x, refit, tick, ...) {
      out <- refit(x, ...)
      if (!is.null(tick)) tick()
      out
    }, refit = refit, tick = tick, ..., future.packages = "marlinstat", future.seed = NULL, future.globals = FALSE))
  }
  progress <- progress_reporter("bootstrap refits")
  lapply(seq_along(tasks), function(b) {
    progress(sprintf("%d of %d", b - 1L, length(tasks)))
    refit(tasks[[b]], ...)
  })
}

# For each refit t*: the chart the fit (as truth) needs with t*'s settings,
# and the ARL t* claims for it.
needed_charts <- function(fit, unadjusted, estimates, arl0, design) {
  truth <- fit_parameters(fit)
  cache <- list()
  claimed <- vapply(seq_len(nrow(estimates)), function(b) {
    theta <- estimates[b, ]
    if (anyNA(theta)) return(NA_real_)
    estimate <- replace_coefficients(truth, theta)
    got <- tryCatch({
      own <- design(estimate, arl0, settings_only = TRUE)
      key <- paste(format(own$k, digits = 15), collapse = "/")
      if (is.null(cache[[key]])) cache[[key]] <<- design(truth, arl0, from = own)
      needed <- cache[[key]]
      chart <- control_chart(estimate, needed$type, k = needed$k, h = needed$h, side = needed$side,
                             denominator = needed$denominator, limits = needed$limits, gamma = needed$gamma %||% 0)
      in_control_arl(chart, chart_counts(chart, list(chart$coefficients)))
    }, error = function(e) NA_real_)
    got
  }, numeric(1))
  list(claimed = claimed)
}

# The fit as a list of parameters (its model, size and coefficients).
fit_parameters <- function(fit) {
  c(list(size = unique(fit$size), model = fit$model), as.list(fit$model$coef(fit$optim$par)))
}

replace_coefficients <- function(parameters, coefficients) {
  parameters[names(coefficients)] <- as.list(coefficients)
  parameters
}
