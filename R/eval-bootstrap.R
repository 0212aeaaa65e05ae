# The parametric bootstrap of a test on a fit: series drawn from the fit,
# each refitted as the fit was made, and the test's statistic of every
# refit as its null law, so that the law accounts for the estimation.

# The test `test` of `object`, its p-value from `B` refits:
# (1 + #{T_b >= T}) / (1 + B) for a chi-square statistic, with |z| for a
# normal one. The draws are made here, seeded; the refits use no random
# numbers, so the p-value is the same on any backend.
bootstrap_calibration <- function(object, test, test_of, B, seed) {
  B <- check_count(B, "B", 1L)
  check_seed(seed)
  draws <- bootstrap_series(object, B, seed)
  null <- unlist(over_tasks(draws, function(series, object, test_of) {
    # (a worker computes under the fit's settings too)
    local_settings(object)
    refit <- tryCatch(suppressWarnings(suppressMessages(refit_to(object, series))), error = function(e) NULL)
    if (is.null(refit)) return(NA_real_)
    unname(tryCatch(test_of(refit)$statistic, error = function(e) NA_real_))
  }, "calibration_test", object = object, test_of = test_of), use.names = FALSE)
  observed <- unname(test$statistic)
  two_sided <- names(test$statistic) == "z"
  beyond <- if (two_sided) abs(null) >= abs(observed) else null >= observed
  refitted <- sum(!is.na(null))
  if (!refitted) stop("no bootstrap series could be refitted", call. = FALSE)
  test$p.value <- (1 + sum(beyond, na.rm = TRUE)) / (1 + refitted)
  test$parameter <- c(test$parameter, B = refitted)
  test$method <- sprintf("%s, parametric bootstrap with refits (B = %d)", test$method, B)
  if (refitted < B) warning(sprintf("%d of %d bootstrap series could not be refitted", B - refitted, B),
                            call. = FALSE)
  test
}

check_seed <- function(seed) {
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed)))
    stop("'seed' must be NULL or one number", call. = FALSE)
}

# B draws of the fit's series, each a list of series with the fit's sizes
# and its missing counts.
bootstrap_series <- function(object, B, seed) {
  draws <- stats::simulate(object, nsim = B, seed = seed)
  if (length(object$series) == 1L) draws <- list(draws)
  lapply(seq_len(B), function(b) lapply(seq_along(object$series), function(k) {
    s <- draws[[k]][[b]]
    s[is.na(as.vector(object$series[[k]]))] <- NA
    s
  }))
}

# The fit of `series` (a list, one per series of the fit) as `object` was
# fitted: its model, covariates, fixed coefficients, likelihood and
# settings. (A discrete parameter chosen by profile, such as a threshold,
# stays at the fit's value.)
refit_to <- function(object, series) {
  args <- list(x = if (length(series) == 1L) series[[1L]] else series, size = object$size,
               model = object$model, conditional = object$conditional, fixed = object$fixed,
               settings = object$settings)
  if (!is.null(object$xreg)) args$xreg <- if (length(object$xreg) == 1L) object$xreg[[1L]] else object$xreg
  if (is.character(object$call$gaps)) args$gaps <- object$call$gaps
  do.call(bibinom_fit, args)
}

# `fun(task, ...)` of every task: through future.apply when it is
# installed (on whichever backend is set), else in turn; progress through
# progressr when installed, else the package's own messages.
over_tasks <- function(tasks, fun, what, ...) {
  if (has_package("progressr")) {
    tick <- progressr::progressor(along = tasks)
    run <- function(task, ...) {
      result <- fun(task, ...)
      tick()
      result
    }
  } else {
    progress <- progress_reporter(what)
    done <- 0L
    run <- function(task, ...) {
      progress(sprintf("%d of %d", done, length(tasks)))
      done <<- done + 1L
      fun(task, ...)
    }
  }
  # (what a task needs travels with `run` and `...`: a scan for globals
  # through a fit's closures would cost more than the refits)
  if (has_package("future.apply"))
    return(future.apply::future_lapply(tasks, run, ..., future.packages = "marlinstat", future.seed = NULL,
                                       future.globals = FALSE))
  lapply(tasks, run, ...)
}
