# Rolling-origin evaluation: refit each model at each forecast origin,
# forecast the next counts, score them. The refits are independent tasks,
# run through future.apply when it is installed.

#' Rolling-origin forecast evaluation
#'
#' Refits each model at each forecast origin on the counts up to it,
#' forecasts the counts of the next horizons, and scores those forecasts by
#' every score of [scores()]. At origin \eqn{t} the fit uses
#' \eqn{x_1, \dots, x_t}{x[1..t]} (`refit = "expanding"`), the last
#' `window` counts up to \eqn{t} (`"rolling"`), or keeps the parameters of
#' the fit to the first origin and only moves the count forecast from
#' (`"none"`); the forecast of horizon \eqn{k} is the \eqn{k}-step law of
#' [predict()][predict.bibinom_fit()] from \eqn{x_t}{x[t]}, scored against
#' \eqn{x_{t+k}}{x[t+k]}. Origins run from `origin` to the last that leaves
#' a count for the first horizon; a horizon that runs past the data is not
#' scored. A model with `xreg` is fitted on the rows of the window and
#' forecasts with the rows of the horizons, all from its full `xreg`.
#'
#' The refits are independent: when the `future.apply` package is
#' installed they run through [future.apply::future_lapply()], so the same
#' call runs on several cores under `future::plan(multisession)`, on a
#' cluster under `plan(cluster)`, and sequentially under the default plan;
#' without it they run in turn. No random numbers are used, and every task
#' gets the settings of the call (`settings`), so the results are identical
#' whatever the backend. Progress goes through `progressr`
#' when it is installed (wrap the call in `progressr::with_progress()`, or
#' set `progressr::handlers(global = TRUE)`), else through the package's own
#' messages (see [marlinstat-package]).
#'
#' A model that fails to fit (or forecast) at an origin gets `NA` scores
#' there, with a warning naming the model and the origin; the other origins
#' go on. Warnings of the refits (such as an optimisation that did not
#' converge) are collected into one warning per model.
#'
#' @param x A count series (a vector or `ts`), or a panel of series of the
#'   same length (a list, matrix or data frame, as for [bibinom_fit()]); it
#'   may be left out where the models' formulas give the counts on their left
#'   side.
#' @param size The number of trials: one, or one per series.
#' @param models The models to compare: a named list whose elements are
#'   lists of arguments of [bibinom_fit()] (`model`, `xreg`, `conditional`,
#'   `start`, `control`, `gaps`, `fixed`) and settings of the model's
#'   constructor (such as `order` for `"bar"` or `threshold` for
#'   `"setbar"`), such as `list(plain = list(), density = list(model =
#'   "density"), ar2 = list(order = 2), cycle = list(xreg = Z))`; or a
#'   character vector of model names. `model` is a name or a model object
#'   (such as the `model` of a fit, see [bibinom_model_protocol]); settings
#'   go with a name, not with an object. An `xreg` has one row per time
#'   point of the whole series (a list of them for a panel). A `formula`
#'   (such as `count ~ s1 + c1`) gives the covariates from the rows of
#'   `data` instead, as [bibinom_fit()] takes them: the fits use the rows of
#'   their window, the forecasts the rows of their horizons.
#'   The models and counts are checked before any fit: an unknown model,
#'   counts outside 0..size or missing covariates of the forecast times are
#'   one error, and so is an evaluation whose laws would pass
#'   `max_request_cells` numbers (see [bibinom_control()]).
#' @param origin The first forecast origin: the number of counts of the
#'   first fit.
#' @param h The forecast horizons: whole numbers of at least 1, such as
#'   `1` or `1:3`.
#' @param refit `"expanding"`, `"rolling"` or `"none"`.
#' @param window For `refit = "rolling"`: the number of counts of each fit
#'   (by default `origin`), at most `origin`.
#' @param settings The settings of the package's exact paths
#'   ([bibinom_control()], or a named list of the settings to change): by
#'   default those in force when the call is made. Every refit and forecast
#'   computes under them, on whichever worker it runs.
#' @param data For models with a `formula`: a data frame with one row per
#'   time point of the series.
#' @return An object of class `"bibinom_rolling"` with `scores`, a data frame
#'   with one row per model, origin, series and horizon (columns `model`,
#'   `origin`, `series`, `horizon`, `target` (the index of the count
#'   forecast), `time` (its time for a `ts`), `observed`, the six scores, and
#'   `pit_below` and `pit_upto`, the predictive cdf just below the observed
#'   count and at it); `moments`, the expectation and variance of each
#'   score under its own forecast law, row by row (for [calibration_test()]);
#'   `laws`, the forecast laws, one row per row of `scores` (columns the
#'   counts 0 to the largest size);
#'   `pit`, the out-of-sample non-randomised PIT histogram
#'   of each model and horizon (a matrix of densities over 10 bins);
#'   `marginal`, the mean predictive cdf and the empirical cdf of the
#'   forecast counts per model and horizon (for [marginal_calibration()]);
#'   `failures`, the model, origin and message of each failed refit; the
#'   arguments; and `settings`, the settings every task computed under.
#'   [summary()][summary.bibinom_rolling()] gives mean scores and
#'   paired tests, [plot()][plot.bibinom_rolling()] the cumulative score
#'   differences, [calibration_test()] and [marginal_calibration()] the
#'   calibration of each model's forecasts.
#' @seealso [scores()], [summary.bibinom_rolling()], [calibration_test()]
#' @examples
#' set.seed(10)
#' x <- rbibinom_series(120, 10, 0.3, 0.6)
#' evaluation <- rolling_forecasts(x, 10, c("bar", "inarch"), origin = 100, h = 1:2)
#' summary(evaluation)
#' plot(evaluation)
#' @export
rolling_forecasts <- function(x, size, models, origin, h = 1, refit = "expanding", window = NULL, settings = NULL,
                              data = NULL) {
  call <- match.call()
  # taken once here and handed to every task, wherever it runs
  settings <- settings_argument(settings)
  local_control(settings)
  if (missing(x)) x <- formula_response(models, data)
  series <- lapply(as_panel(x), function(s) if (stats::is.ts(s)) s else as.vector(s))
  n <- length(series[[1L]])
  if (any(lengths(series) != n)) stop("the series of a panel must have the same length", call. = FALSE)
  size <- sizes_for(series, size)
  horizons <- check_horizons(h)
  refit <- match.arg(refit, c("expanding", "rolling", "none"))
  origin <- check_count(origin, "origin", 2L)
  if (origin + horizons[1L] > n)
    stop(sprintf("'origin' (%d) leaves no count to forecast %d step%s ahead: the series has %d counts", origin,
                 horizons[1L], if (horizons[1L] == 1L) "" else "s", n), call. = FALSE)
  window <- if (refit == "rolling") check_window(window, origin) else NULL
  # the counts once here, not at every origin
  fit_data(if (length(series) == 1L) series[[1L]] else series, size)
  blueprints <- model_arguments(models, length(series), n, data)
  check_future_covariates(blueprints, origin + 1L, n)
  origins <- origin:(n - horizons[1L])
  check_request(length(blueprints) * length(origins) * length(series) * length(horizons) * (max(size) + 1) * 3,
                sprintf("rolling evaluation (%d models, %d origins, %d series, %d horizons, size %.0f)",
                        length(blueprints), length(origins), length(series), length(horizons), max(size)),
                "numbers (its laws and cdfs, one row per forecast)",
                "ask for fewer origins (a later 'origin'), horizons or models")
  context <- list(series = lapply(series, as.vector), size = size, blueprints = blueprints, horizons = horizons,
                  refit = refit, window = window, n = n, fixed = NULL, settings = settings)
  # with refit = "none" each model is fitted once, at the first origin
  if (refit == "none")
    context$fixed <- lapply(names(blueprints), function(name)
      tryCatch(rolling_fit(name, context, origin), error = function(e) e))
  tasks <- unlist(lapply(origins, function(t) lapply(names(blueprints), function(name) list(model = name, origin = t))),
                  recursive = FALSE)
  results <- run_tasks(tasks, context)
  rolling_result(results, tasks, context, series, origins, call)
}

check_horizons <- function(h) {
  ok <- is.numeric(h) && length(h) && all(is.finite(h)) && all(h >= 1) && all(h == round(h))
  if (!ok) stop("'h' must be whole numbers of at least 1 (the horizons, such as 1 or 1:3)", call. = FALSE)
  sort(unique(as.integer(h)))
}

check_window <- function(window, origin) {
  if (is.null(window)) return(origin)
  window <- check_count(window, "window", 2L)
  if (window > origin) stop(sprintf("'window' (%d) must be at most 'origin' (%d)", window, origin), call. = FALSE)
  window
}

# The models as named lists of bibinom_fit() arguments, checked. Every
# other element is a setting of the model's constructor (such as `order` or
# `threshold`). A model object goes to the workers unbound; a user's own
# constructor is called here, where it is found, and the workers get the
# object it makes. (The package's models stay names: objects cost the
# workers' scan for globals about a second each.)
model_arguments <- function(models, count, n, data = NULL) {
  if (is.character(models)) models <- stats::setNames(lapply(models, function(m) list(model = m)), models)
  if (!is.list(models) || !length(models) || is.null(names(models)) || any(!nzchar(names(models))) ||
      anyNA(names(models)) || anyDuplicated(names(models)))
    stop("'models' must be a named list of lists of bibinom_fit() arguments (or model names), with unique names",
         call. = FALSE)
  allowed <- c(setdiff(names(formals(bibinom_fit.default)), c("x", "size", "...")), "formula")
  for (name in names(models)) {
    given <- models[[name]]
    if (!is.list(given) || (length(given) && (is.null(names(given)) || any(!nzchar(names(given))))))
      stop(sprintf("model \"%s\" must be a list of bibinom_fit() arguments among %s, and settings of its model", name,
                   paste(allowed, collapse = ", ")), call. = FALSE)
    settings <- given[setdiff(names(given), allowed)]
    model <- if (is.null(given$model)) "bar" else given$model
    blueprint <- tryCatch(model_blueprint(model, settings), error = function(e) stop(sprintf(
      "model \"%s\": %s (its list takes bibinom_fit() arguments among %s, and settings of its model)",
      name, conditionMessage(e), paste(allowed, collapse = ", ")), call. = FALSE))
    by_name <- is.character(model) && package_model(model)
    given <- c(list(model = if (by_name) model else blueprint), if (by_name) settings,
               given[setdiff(intersect(names(given), allowed), "model")])
    if (!is.null(given$formula)) given <- formula_arguments(given, name, data, count, n)
    if (!is.null(given$xreg)) {
      xreg <- if (is.list(given$xreg) && !is.data.frame(given$xreg)) given$xreg else list(given$xreg)
      if (length(xreg) != count) stop(sprintf("the 'xreg' of model \"%s\" must be one matrix per series", name),
                                      call. = FALSE)
      given$xreg <- lapply(xreg, as_xreg, n, sprintf("xreg of model \"%s\"", name))
    }
    models[[name]] <- given
  }
  models
}

# A model given by a formula: its covariates, the design of the formula's
# right side over the rows of `data` (one a time point, the forecast rows
# included, so that factors keep every level).
formula_arguments <- function(given, name, data, count, n) {
  formula <- given$formula
  if (!inherits(formula, "formula"))
    stop(sprintf("the 'formula' of model \"%s\" must be a formula, such as count ~ s1 + c1", name), call. = FALSE)
  if (!is.data.frame(data))
    stop(sprintf("model \"%s\" has a formula: give 'data', a data frame with one row per time point", name),
         call. = FALSE)
  if (count != 1L) stop(sprintf("model \"%s\" has a formula, which takes one series, not a panel", name), call. = FALSE)
  if (!is.null(given$xreg)) stop(sprintf("model \"%s\" has both 'formula' and 'xreg': give one", name), call. = FALSE)
  if (nrow(data) != n)
    stop(sprintf("'data' has %d rows where the series has %d counts", nrow(data), n), call. = FALSE)
  terms <- stats::delete.response(stats::terms(formula, data = data))
  design <- stats::model.matrix(terms, stats::model.frame(terms, data, na.action = stats::na.pass))
  if (nrow(design) != n) stop(sprintf("the covariates of model \"%s\" have %d rows, not one per count (%d)", name,
                                      nrow(design), n), call. = FALSE)
  design <- design[, colnames(design) != "(Intercept)", drop = FALSE]
  rownames(design) <- NULL
  given$formula <- NULL
  if (ncol(design)) given$xreg <- design
  given
}

# The counts of the left side of the models' formulas, where `x` is not given.
formula_response <- function(models, data) {
  formulas <- Filter(function(m) is.list(m) && inherits(m$formula, "formula") && length(m$formula) == 3L, models)
  if (!length(formulas) || !is.data.frame(data))
    stop("give the counts 'x', or models with formulas count ~ ... and their 'data'", call. = FALSE)
  counts <- lapply(formulas, function(m) stats::model.response(stats::model.frame(m$formula, data,
                                                                                   na.action = stats::na.pass)))
  if (!all(vapply(counts, identical, TRUE, counts[[1L]])))
    stop("the formulas of the models have different counts on their left sides", call. = FALSE)
  as.vector(counts[[1L]])
}

# The covariates the forecasts need (rows `from` to n) are complete, checked
# once here rather than failing at every origin.
check_future_covariates <- function(blueprints, from, n) {
  for (name in names(blueprints)) {
    for (z in blueprints[[name]]$xreg) {
      rows <- from - 1L + which(!stats::complete.cases(z[from:n, , drop = FALSE]))
      if (length(rows))
        stop(sprintf(paste("the covariates of model \"%s\" are missing at time%s %s, which the forecasts need:",
                           "give every future covariate, or end the evaluation before them"), name,
                     if (length(rows) > 1L) "s" else "", paste(utils::head(rows, 5L), collapse = ", ")), call. = FALSE)
    }
  }
}

# The counts (and covariate rows) a fit at origin t uses.
window_of <- function(t, context) {
  if (context$refit == "rolling") (t - context$window + 1L):t else seq_len(t)
}

rolling_fit <- function(name, context, t) {
  blueprint <- context$blueprints[[name]]
  span <- window_of(t, context)
  args <- blueprint
  args$x <- lapply(context$series, `[`, span)
  if (length(args$x) == 1L) args$x <- args$x[[1L]]
  args$size <- context$size
  if (!is.null(blueprint$xreg)) {
    args$xreg <- lapply(blueprint$xreg, function(z) z[span, , drop = FALSE])
    if (length(args$xreg) == 1L) args$xreg <- args$xreg[[1L]]
  }
  # the scores show no coefficient, so a renamed covariate is no news at each origin
  withCallingHandlers(do.call(bibinom_fit, args),
                      marlinstat_renamed_covariates = function(m) invokeRestart("muffleMessage"))
}

# The fit of the first origin moved to forecast from origin t.
moved_fit <- function(fit, context, name, t) {
  fit$series <- lapply(context$series, `[`, seq_len(t))
  xreg <- context$blueprints[[name]]$xreg
  if (!is.null(xreg)) fit$xreg <- lapply(xreg, function(z) z[seq_len(t), , drop = FALSE])
  fit
}

# One model at one origin: its forecasts of every series and horizon, with
# their scores; a failure gives NA scores and its message.
rolling_task <- function(task, context) {
  notes <- character()
  keep_note <- function(w) {
    notes <<- c(notes, conditionMessage(w))
    invokeRestart("muffleWarning")
  }
  t <- task$origin
  laws <- withCallingHandlers(tryCatch({
    fit <- if (context$refit == "none") {
      fixed <- context$fixed[[match(task$model, names(context$blueprints))]]
      if (inherits(fixed, "error")) stop(fixed)
      moved_fit(fixed, context, task$model, t)
    } else rolling_fit(task$model, context, t)
    origin_forecast_laws(fit, context, task$model, t)
  }, error = function(e) e), warning = keep_note)
  list(laws = laws, notes = unique(notes))
}

# The forecast laws of the horizons that stay within the data, one matrix
# (rows the horizons) per series.
origin_forecast_laws <- function(fit, context, name, t) {
  ahead <- min(max(context$horizons), context$n - t)
  xreg <- context$blueprints[[name]]$xreg
  lapply(seq_along(context$series), function(k) {
    newxreg <- if (!is.null(xreg)) xreg[[k]][t + seq_len(ahead), , drop = FALSE]
    stats::predict(fit, n.ahead = ahead, newxreg = newxreg, series = k)$distribution
  })
}

# The tasks through future.apply when installed, else in turn; progress
# through progressr when installed, else the package's own messages.
run_tasks <- function(tasks, context) {
  tick <- if (has_package("progressr")) progressr::progressor(along = tasks) else NULL
  run <- function(task, context, tick) {
    result <- with_control(context$settings, rolling_task(task, context))
    if (!is.null(tick)) tick(sprintf("model %s, origin %d", task$model, task$origin))
    result
  }
  if (has_package("future.apply"))
    return(future.apply::future_lapply(tasks, run, context = context, tick = tick,
                                       future.packages = "marlinstat", future.seed = NULL))
  progress <- progress_reporter("rolling_forecasts")
  lapply(seq_along(tasks), function(i) {
    progress(sprintf("task %d of %d", i, length(tasks)))
    run(tasks[[i]], context, tick)
  })
}

has_package <- function(name) requireNamespace(name, quietly = TRUE)

# The tasks' laws scored, with warnings for the failures and the notes.
rolling_result <- function(results, tasks, context, series, origins, call) {
  labels <- names(context$blueprints)
  rows <- list()
  cdfs <- list()
  laws <- list()
  failures <- list()
  for (i in seq_along(tasks)) {
    task <- tasks[[i]]
    forecast <- results[[i]]$laws
    if (inherits(forecast, "error")) {
      message <- conditionMessage(forecast)
      warning(sprintf("model \"%s\" failed at origin %d: %s", task$model, task$origin, message), call. = FALSE)
      failures[[length(failures) + 1L]] <- data.frame(model = task$model, origin = task$origin, message = message)
      forecast <- NULL
    }
    part <- task_scores(task, forecast, context)
    rows[[i]] <- part$scores
    cdfs[[i]] <- part$cdf
    laws[[i]] <- part$laws
  }
  warn_notes(results, tasks)
  scores <- do.call(rbind, rows)
  marginal <- rolling_marginal(scores, do.call(rbind, cdfs), labels, context$horizons)
  scores$model <- factor(scores$model, levels = labels)
  times <- if (stats::is.ts(series[[1L]])) as.vector(stats::time(series[[1L]])) else seq_len(context$n)
  scores$time <- times[scores$target]
  in_order <- order(scores$model, scores$horizon, scores$series, scores$origin)
  scores <- scores[in_order, ]
  laws <- do.call(rbind, laws)[in_order, , drop = FALSE]
  colnames(laws) <- seq_len(ncol(laws)) - 1L
  rownames(scores) <- NULL
  moment_columns <- c(paste0("expected_", score_names), paste0("variance_", score_names))
  moments <- scores[moment_columns]
  scores <- scores[c("model", "origin", "series", "horizon", "target", "time", "observed", score_names,
                     "pit_below", "pit_upto")]
  if (length(series) > 1L && !is.null(names(series))) scores$series <- names(series)[scores$series]
  failures <- if (length(failures)) do.call(rbind, failures)
              else data.frame(model = character(), origin = integer(), message = character())
  structure(list(scores = scores, moments = moments, laws = laws, pit = rolling_pit(scores, labels, context$horizons),
                 marginal = marginal, failures = failures,
                 models = labels, horizons = context$horizons, origins = origins, refit = context$refit,
                 window = context$window, size = context$size, settings = context$settings, call = call),
            class = "bibinom_rolling")
}

# The scores of one task's forecasts (NA where it failed or the count is
# missing), and the predictive cdfs of its scored counts.
task_scores <- function(task, laws, context) {
  parts <- list()
  cdf <- list()
  rows <- list()
  width <- max(context$size) + 1L
  for (k in seq_along(context$series)) {
    horizons <- context$horizons[task$origin + context$horizons <= context$n]
    target <- task$origin + horizons
    y <- context$series[[k]][target]
    table <- matrix(NA_real_, length(horizons), length(score_names), dimnames = list(NULL, score_names))
    extra <- matrix(NA_real_, length(horizons), 2L + 2L * length(score_names), dimnames = list(NULL, c(
      "pit_below", "pit_upto", paste0("expected_", score_names), paste0("variance_", score_names))))
    law_cdf <- matrix(NA_real_, length(horizons), width)
    law_rows <- matrix(NA_real_, length(horizons), width)
    if (!is.null(laws)) {
      p <- laws[[k]][horizons, , drop = FALSE]
      law_rows[] <- cbind(p, matrix(0, nrow(p), width - ncol(p)))
      table[] <- law_scores(y, p)
      law_cdf[] <- cbind(row_cumsum(p), matrix(1, nrow(p), width - ncol(p)))
      observed <- !is.na(y)
      at <- cbind(seq_along(y), y + 1L)[observed, , drop = FALSE]
      extra[observed, "pit_upto"] <- law_cdf[at]
      extra[observed, "pit_below"] <- ifelse(at[, 2L] > 1L, law_cdf[cbind(at[, 1L], at[, 2L] - 1L)], 0)
      for (s in score_names) {
        m <- score_moments(p, s)
        extra[, paste0("expected_", s)] <- m$expectation
        extra[, paste0("variance_", s)] <- m$variance
      }
      law_cdf[!observed, ] <- NA_real_
    }
    parts[[k]] <- data.frame(model = task$model, origin = task$origin, series = k, horizon = horizons,
                             target = target, observed = y, table, extra)
    cdf[[k]] <- law_cdf
    rows[[k]] <- law_rows
  }
  list(scores = do.call(rbind, parts), cdf = do.call(rbind, cdf), laws = do.call(rbind, rows))
}

warn_notes <- function(results, tasks) {
  for (name in unique(vapply(tasks, `[[`, "", "model"))) {
    mine <- which(vapply(tasks, `[[`, "", "model") == name)
    noted <- mine[lengths(lapply(results[mine], `[[`, "notes")) > 0L]
    if (!length(noted)) next
    origins <- vapply(tasks[noted], `[[`, 0, "origin")
    notes <- unique(unlist(lapply(results[noted], `[[`, "notes")))
    warning(sprintf("model \"%s\" warned at %d origin%s (%s): %s", name, length(noted),
                    if (length(noted) == 1L) "" else "s", paste(utils::head(origins, 5L), collapse = ", "),
                    paste(notes, collapse = "; ")), call. = FALSE)
  }
}

# The out-of-sample PIT histogram of each model at each horizon.
rolling_pit <- function(scores, models, horizons, bins = 10L) {
  out <- lapply(models, function(m) {
    t(vapply(horizons, function(h) {
      on <- scores$model == m & scores$horizon == h & !is.na(scores$pit_upto)
      if (!any(on)) return(rep(NA_real_, bins))
      pit_histogram_of(list(below = scores$pit_below[on], upto = scores$pit_upto[on]), bins)$density
    }, numeric(bins)))
  })
  lapply(stats::setNames(out, models), function(m) {
    m <- matrix(m, length(horizons), bins)
    dimnames(m) <- list(paste0("h=", horizons), NULL)
    m
  })
}

# The mean predictive cdf and the empirical cdf of the scored counts, per
# model and horizon (the rows of `cdf` are those of `scores`).
rolling_marginal <- function(scores, cdf, models, horizons) {
  counts <- seq_len(ncol(cdf)) - 1L
  one <- function(m, h) {
    on <- scores$model == m & scores$horizon == h & !is.na(cdf[, 1L])
    y <- scores$observed[on]
    data.frame(count = counts, predictive = colMeans(cdf[on, , drop = FALSE]),
               empirical = vapply(counts, function(k) mean(y <= k), 0))
  }
  stats::setNames(lapply(models, function(m)
    stats::setNames(lapply(horizons, function(h) one(m, h)), paste0("h=", horizons))), models)
}

#' @method print bibinom_rolling
#' @export
print.bibinom_rolling <- function(x, ...) {
  cat(sprintf("Rolling-origin forecasts of %d model%s (%s) at %d origins (%d to %d), horizons %s, refit \"%s\"\n",
              length(x$models), if (length(x$models) == 1L) "" else "s", paste(x$models, collapse = ", "),
              length(x$origins), min(x$origins), max(x$origins), paste(x$horizons, collapse = ", "), x$refit))
  if (nrow(x$failures)) cat(sprintf("%d failed refits (see $failures)\n", nrow(x$failures)))
  print(mean_scores(x), digits = 4L, row.names = FALSE)
  invisible(x)
}

#' Mean scores and paired tests of rolling-origin forecasts
#'
#' For each horizon, the mean of every score of each model over the
#' forecasts that every model has (so that the means compare the same
#' counts), and for each pair of models a paired test of equal mean score
#' in the manner of Diebold and Mariano (1995). For a panel the scores of
#' the series are averaged at each origin first. With \eqn{d_t}{d[t]} the
#' difference of the two models' scores at origin \eqn{t} (\eqn{T} origins,
#' horizon \eqn{h}), the statistic is
#' \deqn{\sqrt{\frac{T + 1 - 2h + h(h - 1)/T}{T}} \, \frac{\bar d}{\sqrt{\hat
#'   V / T}}, \quad \hat V = \hat\gamma_0 + 2 \sum_{k=1}^{h-1}
#'   \hat\gamma_k,}{sqrt((T + 1 - 2h + h(h - 1)/T) / T) mean(d) / sqrt(V / T),
#'   V = gamma0 + 2 sum(gamma[k], k = 1..h-1),}
#' with the autocovariances \eqn{\hat\gamma_k}{gamma[k]} of the
#' differences: \eqn{h}-step forecast errors overlap, so their differences
#' are correlated up to lag \eqn{h - 1}, and \eqn{\hat V}{V} is their HAC
#' long-run variance (Newey--West weights \eqn{1 - k/h} where the
#' rectangular sum is not positive). The factor is the small-sample
#' correction of Harvey, Leybourne and Newbold (1997), and the p-value is
#' two-sided from Student's t with \eqn{T - 1} degrees of freedom.
#'
#' @param object A result of [rolling_forecasts()].
#' @param score The score of the paired tests.
#' @param x A summary.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @return An object of class `"summary.bibinom_rolling"`: `means`, a data
#'   frame of mean scores per horizon and model (with `n`, the number of
#'   forecasts averaged), and `tests`, a data frame with one row per horizon
#'   and pair of models: the mean difference of the first model's score less
#'   the second's (negative: the first forecasts better), the statistic, the
#'   p-value and the number of origins.
#' @references
#' Diebold, F. X. and Mariano, R. S. (1995). Comparing predictive accuracy.
#' *Journal of Business and Economic Statistics* 13(3), 253--263.
#'
#' Harvey, D., Leybourne, S. and Newbold, P. (1997). Testing the equality of
#' prediction mean squared errors. *International Journal of Forecasting*
#' 13(2), 281--291.
#' @examples
#' set.seed(11)
#' x <- rbibinom_series(130, 8, 0.4, 0.8)
#' summary(rolling_forecasts(x, 8, c("bar", "inarch"), origin = 100, h = 1:2), score = "rps")
#' @method summary bibinom_rolling
#' @export
summary.bibinom_rolling <- function(object, score = "logs", ...) {
  score <- check_score_names(score)[1L]
  tests <- list()
  # one model has nothing to be compared with
  for (h in if (length(object$models) > 1L) object$horizons) {
    per_origin <- origin_scores(object, h, score)
    pairs <- utils::combn(object$models, 2L)
    for (j in seq_len(ncol(pairs))) {
      d <- per_origin[, pairs[1L, j]] - per_origin[, pairs[2L, j]]
      test <- paired_score_test(d, h)
      tests[[length(tests) + 1L]] <- data.frame(horizon = h, model = pairs[1L, j], versus = pairs[2L, j],
        score = score, difference = test$difference, statistic = test$statistic, p.value = test$p.value,
        origins = test$origins)
    }
  }
  tests <- if (length(tests)) do.call(rbind, tests) else NULL
  structure(list(means = mean_scores(object), tests = tests, score = score, call = object$call),
            class = "summary.bibinom_rolling")
}

#' @rdname summary.bibinom_rolling
#' @method print summary.bibinom_rolling
#' @export
print.summary.bibinom_rolling <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Mean scores of rolling-origin forecasts (smaller is better):\n")
  print(x$means, digits = digits, row.names = FALSE)
  if (!is.null(x$tests)) {
    cat(sprintf("\nPaired tests of equal mean %s (difference: first model less second):\n", x$score))
    tests <- x$tests
    tests$p.value <- format.pval(tests$p.value, digits = max(1L, digits - 2L))
    print(tests[, setdiff(names(tests), "score")], digits = digits, row.names = FALSE)
  }
  invisible(x)
}

# The mean scores per horizon and model over the forecasts every model has.
mean_scores <- function(object) {
  s <- object$scores
  out <- list()
  for (h in object$horizons) {
    on <- s$horizon == h
    complete <- common_forecasts(s[on, ], object$models)
    for (m in object$models) {
      rows <- s[on, ][s$model[on] == m & complete, score_names, drop = FALSE]
      out[[length(out) + 1L]] <- data.frame(horizon = h, model = m, n = nrow(rows), as.list(colMeans(rows)))
    }
  }
  do.call(rbind, out)
}

# Which rows of one horizon's scores are forecasts that every model has.
common_forecasts <- function(s, models) {
  key <- paste(s$origin, s$series)
  scored <- !is.na(s$logs) & !is.na(s$rps)
  have <- tapply(scored, key, sum)
  unname(have[key] == length(models))
}

# One horizon's score per origin (averaged over the series) and model,
# over the origins where every model has a forecast of every series.
origin_scores <- function(object, h, score) {
  s <- object$scores[object$scores$horizon == h, ]
  complete <- common_forecasts(s, object$models)
  by_origin <- tapply(ifelse(complete, s[[score]], NA), list(s$origin, as.character(s$model)), mean)
  by_origin <- by_origin[stats::complete.cases(by_origin), object$models, drop = FALSE]
  by_origin
}

# The paired test of equal mean score (see ?summary.bibinom_rolling).
paired_score_test <- function(d, h) {
  d <- d[!is.na(d)]
  count <- length(d)
  if (count < 2L) return(list(difference = mean(d), statistic = NA_real_, p.value = NA_real_, origins = count))
  m <- mean(d)
  e <- d - m
  lags <- seq_len(min(h - 1L, count - 1L))
  gamma <- vapply(lags, function(k) sum(e[-seq_len(k)] * e[seq_len(count - k)]) / count, 0)
  v <- sum(e^2) / count + 2 * sum(gamma)
  if (!(v > 0)) v <- sum(e^2) / count + 2 * sum((1 - lags / h) * gamma)
  correction <- sqrt((count + 1 - 2 * h + h * (h - 1) / count) / count)
  statistic <- if (v > 0) correction * m / sqrt(v / count) else if (m == 0) 0 else sign(m) * Inf
  list(difference = m, statistic = statistic, p.value = 2 * stats::pt(-abs(statistic), count - 1L),
       origins = count)
}

#' Cumulative score differences of rolling-origin forecasts
#'
#' Plots, for each model against a reference model, the running sum of the
#' differences of their scores over the forecast times: a line that rises
#' is a model forecasting worse than the reference, a line that falls one
#' forecasting better, and its slope shows when.
#'
#' @param x A result of [rolling_forecasts()].
#' @param score The score to plot.
#' @param horizon The horizon to plot.
#' @param reference The model the others are compared with (by default the
#'   first).
#' @param ... Passed to [graphics::matplot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(12)
#' x <- rbibinom_series(130, 8, 0.4, 0.8)
#' plot(rolling_forecasts(x, 8, c("bar", "inarch", "density"), origin = 100))
#' @export
plot.bibinom_rolling <- function(x, score = "logs", horizon = x$horizons[1L], reference = x$models[1L], ...) {
  score <- check_score_names(score)[1L]
  if (length(horizon) != 1L || !horizon %in% x$horizons)
    stop("'horizon' must be one of the horizons: ", paste(x$horizons, collapse = ", "), call. = FALSE)
  if (length(reference) != 1L || !reference %in% x$models)
    stop("'reference' must be one of the models: ", paste(x$models, collapse = ", "), call. = FALSE)
  per_origin <- origin_scores(x, horizon, score)
  others <- setdiff(x$models, reference)
  if (!length(others) || !nrow(per_origin)) {
    graphics::plot.new()
    graphics::title(sprintf("Cumulative %s differences", score))
    graphics::text(0.5, 0.5, if (!length(others)) "one model: nothing to compare" else "no common forecasts")
    return(invisible(x))
  }
  differences <- apply(per_origin[, others, drop = FALSE] - per_origin[, reference], 2L, cumsum)
  differences <- matrix(differences, nrow(per_origin), dimnames = list(NULL, others))
  origins <- as.integer(rownames(per_origin))
  times <- x$scores$time[match(origins + horizon, x$scores$target)]
  graphics::matplot(times, differences, type = "l", lty = 1L, col = seq_along(others) + 1L,
                    xlab = "time of the forecast count", ylab = sprintf("cumulative %s difference", score),
                    main = sprintf("%s less %s, horizon %d", score, reference, horizon), ...)
  graphics::abline(h = 0, lty = 2L)
  margin_legend(others, col = seq_along(others) + 1L)
  invisible(x)
}
