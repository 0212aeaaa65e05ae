# Pushed forecasts (density and INARCH models): each law through the band
# of every row against the old path, every row of the law (above 1e-300)
# through its whole row, side by side in one run, alternating.
# Run from the repository root after `make install`:
#   R_LIBS=.lib Rscript bench/forecast.R
suppressPackageStartupMessages(library(marlinstat))
ns <- asNamespace("marlinstat")
options(width = 200)

# the old path, as it was before the bands (without its cost check)
old_pushed_laws <- function(model, theta, last, size, steps) {
  law <- list(start = last, values = 1)
  laws <- vector("list", steps)
  for (t in seq_len(steps)) {
    rows <- which(law$values > 1e-300)
    from <- law$start + rows - 1
    step <- model$thinning(theta, model$covariates(from, rep(size, length(from))), rep(1L, length(from)))
    windows <- lapply(seq_along(rows), function(i) model$law$window(from[i], size, ns$step_at(step, i)))
    law <- ns$push_law(law$values[rows], windows)
    laws[[t]] <- law
  }
  laws
}
new_laws <- function(fit, steps) {
  ns$pushed_laws(fit$model, fit$optim$par, fit$series[[1]][length(fit$series[[1]])], fit$size[[1]], steps)
}
old_laws <- function(fit, steps) {
  old_pushed_laws(fit$model, fit$optim$par, fit$series[[1]][length(fit$series[[1]])], fit$size[[1]], steps)
}
dense <- function(law, size) replace(numeric(size + 1), law$start + seq_along(law$values), law$values)
seconds <- function(f) { start <- proc.time()[["elapsed"]]; value <- f(); list(s = proc.time()[["elapsed"]] - start, value = value) }

rows <- list()
for (size in c(300, 2000, 1e4, 1e5)) for (model in c("density", "inarch")) {
  set.seed(1)
  fit <- suppressWarnings(bibinom_fit(rbibinom_series(100, size, 0.3, 0.5), size, model = model))
  # the old path takes minutes beyond a few thousand trials: fewer steps there
  steps <- if (size <= 2000) 10L else 2L
  reps <- if (size <= 2000) 3L else 1L
  old <- new <- numeric(reps)
  for (r in seq_len(reps)) {
    o <- seconds(function() old_laws(fit, steps))
    n <- seconds(function() new_laws(fit, steps))
    old[r] <- o$s
    new[r] <- n$s
  }
  difference <- max(vapply(seq_len(steps), function(t)
    max(abs(dense(o$value[[t]], size) - dense(n$value[[t]], size))), 0))
  # ten horizons through predict(), as a user runs them
  ten <- seconds(function() predict(fit, n.ahead = 10))
  rows[[length(rows) + 1L]] <- data.frame(
    model = model, size = size, steps = steps, old_s = signif(stats::median(old), 3),
    new_s = signif(stats::median(new), 3), speedup = signif(stats::median(old) / stats::median(new), 3),
    max_abs_difference = signif(difference, 2), predict_10_s = signif(ten$s, 3),
    mass_error_10 = signif(max(abs(rowSums(as.matrix(ten$value$distribution)) - 1)), 2))
}
print(do.call(rbind, rows), row.names = FALSE)

# The cut-over limit("banded_recurrence_size"): ten pushed horizons with
# every band summed by the routine against every band from the recurrence.
with_cut <- function(cut, f) {
  old <- options(marlinstat.limits = list(banded_recurrence_size = cut))
  on.exit(options(old))
  f()
}
rows <- list()
for (size in c(20, 50, 100, 300, 1000)) for (model in c("density", "inarch")) {
  set.seed(1)
  fit <- suppressWarnings(bibinom_fit(rbibinom_series(100, size, 0.3, 0.5), size, model = model))
  routine <- recurrence <- numeric(3)
  for (r in 1:3) {
    a <- with_cut(Inf, function() seconds(function() new_laws(fit, 10L)))
    b <- with_cut(0, function() seconds(function() new_laws(fit, 10L)))
    routine[r] <- a$s
    recurrence[r] <- b$s
  }
  difference <- max(vapply(1:10, function(t) max(abs(dense(a$value[[t]], size) - dense(b$value[[t]], size))), 0))
  rows[[length(rows) + 1L]] <- data.frame(model = model, size = size, routine_s = signif(stats::median(routine), 3),
                                          recurrence_s = signif(stats::median(recurrence), 3),
                                          speedup = signif(stats::median(routine) / stats::median(recurrence), 3),
                                          max_abs_difference = signif(difference, 2))
}
print(do.call(rbind, rows), row.names = FALSE)
cat(sprintf("(from %.0f trials the bands come from the recurrence)\n", ns$limit("banded_recurrence_size")))
