# The package's models as a model of fabletools: BAR() over the keys of a
# tsibble. Each key's fit is a bibinom_fit() of its series, and every
# number (coefficients, forecasts, scores) is that fit's own. The methods
# are registered when fabletools is loaded (S3method() lines of NAMESPACE).

#' Bounded count models for fable
#'
#' A model definition for `fabletools::model()`, which fits one of the
#' package's models ([bibinom_models]) to each series of a `tsibble` by
#' [bibinom_fit()]: `model(d, plain = BAR(count, size = 16))`. Forecasts are
#' the exact predictive laws of [predict()][predict.bibinom_fit()], as
#' [dist_bibinom_law()] distributions (so `hilo()` intervals stay within
#' `0..size`); `generate()` draws paths with [rbibinom_model()] from the
#' last observed count (for models whose next count depends on the last one
#' alone: BAR(p) and INGARCH models say so in an error); `tidy()`,
#' `glance()`, `report()`, `fitted()`, `residuals()` (`type = "response"`,
#' the default, or `"pearson"`), `refit()` (by default at the same
#' coefficients; `reestimate = TRUE` fits again) and `interpolate()` (the
#' mean of each missing count given the observed ones around it, for models
#' of one transition matrix up to size 1000) work as for fable's models.
#' The exact CRPS of the forecasts is [exact_crps()].
#'
#' The right side of the formula takes fable's specials `trend()`,
#' `season()`, `fourier()` and `xreg()` (the covariates of logit(prob), or
#' of the model's own covariate part, as `xreg` of [bibinom_fit()]),
#' `order(p)` for the BAR(p) model and `threshold(value)` for `"setbar"`.
#' Missing counts (`NA`, or implicit gaps of a series without covariates)
#' are bridged as [bibinom_fit()] bridges them. When `size` is a column that
#' changes within a series, each stretch of one size is a series of a panel
#' that shares the coefficients; forecasts continue the last stretch.
#'
#' @param formula The counts, or a formula `count ~ specials`.
#' @param size The number of trials: a number, or a column of the tsibble.
#' @param model The model: a name or a model object, as in [bibinom_fit()].
#' @param ... Other arguments of [bibinom_fit()] (`settings`, `gaps`,
#'   `control`, ...).
#' @return A model definition (class `"mdl_defn"`).
#' @examples
#' if (requireNamespace("fabletools", quietly = TRUE) && requireNamespace("tsibble", quietly = TRUE)) {
#'   set.seed(3)
#'   counts <- c(rbibinom_series(60, 16, 0.3, 0.6), rbibinom_series(60, 16, 0.2, 1))
#'   d <- tsibble::tsibble(station = rep(c("a", "b"), each = 60), day = rep(1:60, 2),
#'                         count = counts, index = day, key = station)
#'   fits <- fabletools::model(d, plain = BAR(count, size = 16),
#'                             dens = BAR(count, size = 16, model = "density"))
#'   print(fabletools::tidy(fits))
#'   fc <- fabletools::forecast(fits, h = 3)
#'   print(fc)
#'   print(distributional::hilo(fc$count, 90))
#' }
#' @export
BAR <- function(formula, size, model = "bar", ...) {
  need_tidy_packages(c("fabletools", "tsibble", "distributional"))
  definition <- fabletools::new_model_class("BAR", train = train_bar, specials = bar_specials())
  size <- rlang::enquo(size)
  formula <- rlang::enquo(formula)
  eval(bquote(fabletools::new_model_definition(definition, .(formula), size = size, model = model, ...)))
}

# (fabletools evaluates specials with `self`, the model definition, in scope)
utils::globalVariables("self")

bar_specials <- function() {
  specials <- c(fabletools::common_xregs, list(
    xreg = fabletools::special_xreg(default_intercept = FALSE),
    order = function(p = 1) p,
    threshold = function(value) value,
    # (always evaluated: the size, over the rows of the data at hand)
    trials = function() {
      size <- self$extra$size
      if (rlang::quo_is_missing(size)) stop("BAR() needs 'size'", call. = FALSE)
      value <- tryCatch(rlang::eval_tidy(size, data = self$data), error = function(e) NULL)
      if (is.null(value)) return(NULL)
      if (length(value) != 1L && length(value) != NROW(self$data))
        stop("'size' must be one number or a column of the data", call. = FALSE)
      rep_len(value, NROW(self$data))
    }))
  do.call(fabletools::new_specials, c(specials, list(.required_specials = "trials",
                                                     .xreg_specials = names(fabletools::common_xregs))))
}

# The covariates of the specials, without an intercept (the models have
# their own); NULL for none.
bar_covariates <- function(specials) {
  xreg <- specials$xreg[[1L]]
  if (is.null(xreg)) return(NULL)
  xreg <- xreg[, colnames(xreg) != "(Intercept)", drop = FALSE]
  if (!ncol(xreg)) return(NULL)
  rownames(xreg) <- NULL
  xreg
}

# The settings of the model from the specials order() and threshold().
bar_settings <- function(specials) {
  settings <- list(order = specials$order[[1L]], threshold = specials$threshold[[1L]])
  Filter(Negate(is.null), settings)
}

# A series on its whole index: rows of implicit gaps become missing counts.
# `rows` are the given rows among the completed ones.
complete_index <- function(.data) {
  index <- .data[[tsibble::index_var(.data)]]
  # (equal steps are the tsibble's interval: no gaps, and no need of the
  # costlier search)
  steps <- diff(as.numeric(index))
  if (!length(steps) || all(steps == steps[1L]) || !tsibble::has_gaps(.data)$.gaps)
    return(list(rows = seq_along(index), length = length(index)))
  full <- tsibble::fill_gaps(.data)[[tsibble::index_var(.data)]]
  list(rows = match(index, full), length = length(full))
}

train_bar <- function(.data, specials, size, model = "bar", ...) {
  counts <- .data[[tsibble::measured_vars(.data)]]
  sizes <- specials$trials[[1L]]
  if (is.null(sizes)) stop("'size' is neither a number nor a column of the data", call. = FALSE)
  xreg <- bar_covariates(specials)
  grid <- complete_index(.data)
  if (!is.null(xreg) && grid$length > length(counts))
    stop("the series has implicit gaps: fill them with tsibble::fill_gaps() (covariates of the missing times)",
         call. = FALSE)
  on_grid <- function(v) {
    out <- rep(if (is.matrix(v)) NA_real_ else v[NA_integer_], grid$length)
    out[grid$rows] <- v
    out
  }
  counts <- on_grid(counts)
  sizes <- on_grid(sizes)
  # (a missing size takes the last one before it)
  sizes <- carry_forward(sizes)
  if (anyNA(sizes)) stop("'size' is missing at the start of a series", call. = FALSE)
  runs <- split(seq_along(counts), cumsum(c(TRUE, diff(sizes) != 0)))
  series <- lapply(runs, function(r) counts[r])
  if (!is.null(xreg)) xreg <- xreg[match(seq_len(grid$length), grid$rows), , drop = FALSE]
  arguments <- c(list(model = model), bar_settings(specials), list(...))
  fit <- do.call(bibinom_fit, c(list(if (length(runs) == 1L) series[[1L]] else unname(series),
                                     size = unname(vapply(runs, function(r) sizes[r[1L]], 0)),
                                     xreg = if (!is.null(xreg)) lapply(runs, function(r) xreg[r, , drop = FALSE])),
                                arguments))
  # (a short call for report(), not the counts)
  fit$call <- as.call(c(list(as.name("bibinom_fit"), as.name(tsibble::measured_vars(.data)), size = fit$size),
                        if (is.character(model)) list(model = model)))
  # Kept without its bound model, which weighs about 0.5 MB (its closures)
  # where the rest weighs 20 kB: model() on future workers sends every
  # key's fit back. bar_fit() binds it again, to the same model.
  blueprint <- if (is.null(arguments$fixed)) lean_blueprint(arguments, fit)
  if (!is.null(blueprint)) fit$model <- NULL
  structure(list(lean_fit = fit, blueprint = blueprint, rows = grid$rows, xreg = xreg, arguments = arguments),
            class = "BAR")
}

# The unbound model of a fit, as its name and settings where it was named
# (its closures weigh 250 kB more), else as the model object.
lean_blueprint <- function(arguments, fit) {
  if (is.character(arguments$model)) {
    settings <- arguments[intersect(names(arguments), c("order", "threshold"))]
    # (a model that chooses a setting by profile keeps the one it chose)
    if (is.null(model_blueprint(arguments$model, settings)$profile))
      return(list(name = arguments$model, settings = settings))
  }
  model_blueprint(fit$model)
}

stored_blueprint <- function(object) {
  b <- object$blueprint
  if (inherits(b, "bibinom_model")) b else model_blueprint(b$name, b$settings)
}

# The fit of a BAR() model with its model bound to its data again.
bar_fit <- function(object) {
  fit <- object$lean_fit
  if (is.null(object$blueprint)) return(fit)
  local_settings(fit)
  blueprint <- stored_blueprint(object)
  if (!is.null(fit$data$xreg)) blueprint <- resolve_model(blueprint, fit$data$xreg)
  fit$model <- bind_model(blueprint, fit$data)
  fit
}

carry_forward <- function(v) {
  seen <- !is.na(v)
  if (all(seen)) return(v)
  at <- cumsum(seen)
  out <- v[which(seen)][at]
  out[at == 0] <- NA
  out
}

# The values of a fit per observation of the series, on the given rows.
on_rows <- function(object, values) {
  if (is.list(values)) values <- unlist(lapply(values, as.vector), use.names = FALSE)
  as.vector(values)[object$rows]
}

#' @exportS3Method fabletools::model_sum
model_sum.BAR <- function(x) sprintf("BAR[%s]", bar_fit(x)$model$name)

#' @exportS3Method generics::tidy
tidy.BAR <- function(x, ...) tidy.bibinom_fit(bar_fit(x), ...)

#' @exportS3Method generics::glance
glance.BAR <- function(x, ...) {
  fit <- bar_fit(x)
  test <- tryCatch(dispersion_test(fit$series, fit$size), error = function(e) NULL)
  data.frame(model = fit$model$name, logLik = fit$loglik, AIC = stats::AIC(fit), BIC = stats::BIC(fit),
             nobs = stats::nobs(fit), dispersion = if (is.null(test)) NA_real_ else unname(test$statistic),
             dispersion_p.value = if (is.null(test)) NA_real_ else test$p.value)
}

#' @exportS3Method fabletools::report
report.BAR <- function(object, ...) {
  print(summary(bar_fit(object)))
  invisible(object)
}

#' @exportS3Method stats::fitted
fitted.BAR <- function(object, ...) on_rows(object, stats::fitted(bar_fit(object)))

#' @exportS3Method stats::residuals
residuals.BAR <- function(object, type = c("response", "pearson", "innovation"), ...) {
  type <- match.arg(type)
  if (type == "innovation") type <- "response"
  on_rows(object, stats::residuals(bar_fit(object), type = type))
}

# The forecast of the last run of the series over the rows of `new_data`.
bar_predict <- function(object, new_data, specials) {
  fit <- bar_fit(object)
  h <- NROW(new_data)
  k <- length(fit$series)
  sizes <- specials$trials[[1L]]
  if (!is.null(sizes) && any(sizes != fit$size[[k]]))
    stop(sprintf("the forecasts continue the last stretch of the series, of size %.0f: 'size' must stay that",
                 fit$size[[k]]), call. = FALSE)
  newxreg <- bar_covariates(specials)
  if (!is.null(newxreg)) colnames(newxreg) <- colnames(object$xreg)
  list(forecast = stats::predict(fit, n.ahead = h, newxreg = newxreg, series = k), series = k, fit = fit)
}

#' @exportS3Method generics::forecast
forecast.BAR <- function(object, new_data, specials = NULL, ...) {
  p <- bar_predict(object, new_data, specials)
  fit <- p$fit
  size <- fit$size[[p$series]]
  shown <- if (is.null(fit$xreg)) format_number(fit$coefficients)
  label <- sprintf("%s(%s)", toupper(fit$model$name), paste(c(format_number(size), shown), collapse = ", "))
  windows <- law_windows(p$forecast$distribution)
  new_law_dist(windows, size, label, p$forecast$gap + seq_along(windows), p$forecast$last)
}

#' @exportS3Method generics::generate
generate.BAR <- function(x, new_data, specials = NULL, bootstrap = FALSE, ...) {
  if (bootstrap) stop("BAR() simulates from its model, not by bootstrapping residuals", call. = FALSE)
  fit <- bar_fit(x)
  model <- fit$model
  if (!is.null(model$pushed_laws))
    stop(sprintf("model \"%s\" steps from more than the last count: simulate its forecasts with forecast()",
                 model$name), call. = FALSE)
  k <- length(fit$series)
  s <- as.vector(fit$series[[k]])
  last_observed <- max(which(!is.na(s)))
  gap <- length(s) - last_observed
  newxreg <- bar_covariates(specials)
  rows <- split(seq_len(NROW(new_data)), new_data[[".rep"]] %||% rep(1L, NROW(new_data)))
  old <- if (!is.null(fit$xreg)) as_fit_covariates(fit$xreg[[k]], fit$data, "xreg")
  sim <- numeric(NROW(new_data))
  for (r in rows) {
    h <- length(r)
    xreg <- if (!is.null(old)) {
      future <- as_fit_covariates(`colnames<-`(newxreg[r, , drop = FALSE], colnames(x$xreg)), fit$data, "new_data")
      rbind(old[last_observed + seq_len(gap + 1L) - 1L, , drop = FALSE], future)
    }
    path <- rbibinom_model(gap + h + 1L, fit$size[[k]], fit$coefficients, model = model, xreg = xreg,
                           x0 = s[last_observed])
    sim[r] <- path[gap + 1L + seq_len(h)]
  }
  new_data$.sim <- sim
  new_data
}

#' @exportS3Method generics::refit
refit.BAR <- function(object, new_data, specials = NULL, reestimate = FALSE, ...) {
  arguments <- object$arguments
  if (!isTRUE(reestimate)) {
    # the same coefficients on the new series: the likelihood at them, not
    # its maximum
    arguments$start <- object$lean_fit$coefficients
    arguments$control <- utils::modifyList(arguments$control %||% list(), list(maxit = 0))
  }
  arguments$model <- if (!is.null(object$blueprint)) stored_blueprint(object) else model_blueprint(object$lean_fit$model)
  arguments[names(object$arguments) %in% c("order", "threshold")] <- NULL
  do.call(train_bar, c(list(new_data, specials), arguments))
}

#' @exportS3Method generics::interpolate
interpolate.BAR <- function(object, new_data, specials = NULL, ...) {
  fit <- bar_fit(object)
  column <- tsibble::measured_vars(new_data)
  counts <- new_data[[column]]
  missing <- which(is.na(counts))
  if (!length(missing)) return(new_data)
  if (!isTRUE(fit$model$homogeneous) || !is.null(fit$xreg) || length(fit$series) > 1L)
    stop("interpolate() needs a model of one transition matrix (no covariates, one size)", call. = FALSE)
  size <- fit$size[[1L]]
  if (size > 1000) stop("interpolate() works up to size 1000", call. = FALSE)
  new_data[[column]][missing] <- bridged_means(transition_matrix(fit$model, fit$optim$par, size), counts)
  new_data
}

# The means of the missing counts of `counts` given the observed ones
# around them, under the chain of transition matrix `P`: the law of a
# count between observed a (s steps before) and b (u steps after) is
# proportional to P^s[a, ] * P^u[, b]; before the first observed count the
# chain starts from its stationary law.
bridged_means <- function(P, counts) {
  states <- nrow(P)
  stationary <- solve(t(diag(states) - P + 1), rep(1, states))
  n <- length(counts)
  observed <- which(!is.na(counts))
  out <- numeric(0)
  for (t in which(is.na(counts))) {
    before <- observed[observed < t]
    after <- observed[observed > t]
    forward <- if (length(before)) replace(numeric(states), counts[max(before)] + 1, 1) else stationary
    for (i in seq_len(if (length(before)) t - max(before) else 0L)) forward <- drop(forward %*% P)
    backward <- rep(1, states)
    if (length(after)) {
      backward <- replace(numeric(states), counts[min(after)] + 1, 1)
      for (i in seq_len(min(after) - t)) backward <- drop(P %*% backward)
    }
    law <- forward * backward
    out <- c(out, sum(law * (seq_len(states) - 1)) / sum(law))
  }
  out
}

#' The exact CRPS of count forecasts
#'
#' An accuracy measure for `fabletools::accuracy()`: the continuous ranked
#' probability score of each forecast, averaged, computed exactly for the
#' laws of [dist_bibinom_law()] (the ranked probability score of
#' [scores()], \eqn{\sum_{k=0}^n (F(k) - 1\{y \le k\})^2}{sum_k (F(k) -
#' 1{y <= k})^2}) and by `fabletools::CRPS()` for other distributions.
#' fabletools' own `CRPS()` (in `distribution_accuracy_measures`)
#' approximates it from 1000 quantiles.
#'
#' @param .dist A distribution vector.
#' @param .actual The observed counts.
#' @param na.rm Whether to leave out missing values.
#' @param ... Passed to `fabletools::CRPS()` for other distributions.
#' @return A number.
#' @examples
#' if (requireNamespace("fabletools", quietly = TRUE)) {
#'   d <- dist_bibinom(5, 16, 0.31, 0.6, h = 1:2)
#'   exact_crps(d, c(4, 9))
#'   fabletools::CRPS(d, c(4, 9))
#' }
#' @export
exact_crps <- function(.dist, .actual, na.rm = TRUE, ...) {
  need_tidy_packages(c("distributional", "vctrs"))
  elements <- vctrs::vec_data(.dist)
  if (!is.numeric(.actual) && !all(is.na(.actual))) stop("'.actual' must be counts", call. = FALSE)
  if (length(.actual) != length(elements)) stop("'.actual' must have one count per distribution", call. = FALSE)
  z <- vapply(seq_along(elements), function(i) {
    e <- elements[[i]]
    if (!inherits(e, "dist_bibinom_law")) return(fabletools::CRPS(.dist[i], .actual[i], na.rm = na.rm, ...))
    window_rps(e, .actual[i])
  }, 0)
  mean(z, na.rm = na.rm)
}

# The ranked probability score of count y under a law kept over a window:
# the sum over the window, and the counts below and above it in closed form.
window_rps <- function(law, y) {
  if (is.na(y)) return(NA_real_)
  start <- law[["start"]]
  values <- law[["values"]]
  size <- law[["size"]]
  end <- start + length(values) - 1
  counts <- start:end
  F <- cumsum(values)
  total <- F[length(F)]
  inside <- sum((F - (counts >= y))^2)
  below <- max(0, start - y)
  above_at_or_past_y <- max(0, size - max(end + 1, y) + 1)
  above_before_y <- (size - end) - above_at_or_past_y
  inside + below + above_at_or_past_y * (total - 1)^2 + above_before_y * total^2
}
