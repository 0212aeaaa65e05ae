# Fuzzed calls of the registered routine: every argument drawn from every R
# type, with edge values. Every outcome must be a double vector of length(y1),
# an R error of a documented class, or documented warnings; the process must
# not crash. Usage: Rscript tools/fuzz.R [calls] [seed]
args <- commandArgs(trailingOnly = TRUE)
calls <- if (length(args) >= 1) as.integer(args[1]) else 10000L
seed <- if (length(args) >= 2) as.integer(args[2]) else 20261220L
suppressPackageStartupMessages(library(marlinstat))
routine <- function(...) .Call(marlinstat:::`_marlinstat_dbibinom_g`, ...)
set.seed(seed)

big <- .Machine$integer.max
edge_doubles <- c(NA, NaN, Inf, -Inf, 0, -1, -2, big, -big, 2^31, 1e300, -1e300,
                  4.9e-324, 2.2e-308, 0.5, 0.3, 1, 2.9)
edge_counts <- c(NA, 0L, 1L, 2L, 3L, 5L, 10L, 50L, -1L, -2L, big, -big)

draw_values <- function(length, role) {
  if (length == 0) return(numeric(0))
  if (role == "ntrials") {
    pool <- c(edge_doubles, sample(0:60, 4), sample(0:2000, 2), sample(1e4:1e5, 1))
  } else if (role == "count") {
    pool <- c(edge_counts, sample(-3:60, 8), edge_doubles)
  } else {
    pool <- c(edge_doubles, runif(4), runif(2, -2, 3))
  }
  sample(pool, length, replace = TRUE)
}

types <- c("NULL", "logical", "integer", "double", "complex", "raw", "character",
           "list", "function", "environment", "factor", "matrix")

# Mostly well-formed arguments, so that most calls reach the kernel; the
# rest of any type and length.
draw_argument <- function(role) {
  max_length <- if (role == "count") 50 else 3
  if (runif(1) < 0.85) {
    length <- if (role == "count") sample(0:max_length, 1) else 1
    type <- sample(c("integer", "double"), 1)
  } else {
    length <- sample(0:max_length, 1)
    type <- sample(types, 1)
  }
  values <- draw_values(length, role)
  switch(type,
    "NULL" = NULL,
    logical = as.logical(values),
    integer = suppressWarnings(as.integer(values)),
    double = as.double(values),
    complex = complex(real = values, imaginary = sample(c(0, 0, 1), length, replace = TRUE)),
    raw = suppressWarnings(as.raw(values)),
    character = as.character(values),
    list = as.list(values),
    "function" = function(x) x,
    environment = new.env(),
    factor = factor(values),
    matrix = matrix(values, nrow = 1))
}

error_classes <- c("Rcpp::not_compatible", "std::length_error", "std::bad_alloc")
warning_patterns <- c("^subscript out of bounds \\(index [0-9]+ >= vector size [0-9]+\\)$",
                      "^NAs introduced by coercion to integer range$",
                      "^imaginary parts discarded in coercion$")
outcomes <- c(value = 0, warned = 0)
problems <- character()
for (k in seq_len(calls)) {
  a <- list(ntrials = draw_argument("ntrials"), y1 = draw_argument("count"),
            y2 = draw_argument("count"), prob = draw_argument("param"),
            assoc = draw_argument("param"))
  warnings <- character()
  outcome <- withCallingHandlers(
    tryCatch(do.call(routine, unname(a)), error = function(e) e),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (inherits(outcome, "error")) {
    cls <- class(outcome)[1]
    outcomes[cls] <- if (is.na(outcomes[cls])) 1 else outcomes[cls] + 1
    if (!cls %in% error_classes || !identical(class(outcome)[-1], c("C++Error", "error", "condition")))
      problems <- c(problems, sprintf("call %d: error of class %s: %s", k, toString(class(outcome)),
                                      conditionMessage(outcome)))
  } else {
    outcomes["value"] <- outcomes["value"] + 1
    expected_length <- tryCatch(length(a$y1), error = function(e) -1)
    if (!is.double(outcome) || length(outcome) != expected_length || !is.null(attributes(outcome)))
      problems <- c(problems, sprintf("call %d: value of type %s and length %d", k,
                                      typeof(outcome), length(outcome)))
  }
  if (length(warnings)) {
    outcomes["warned"] <- outcomes["warned"] + 1
    unknown <- warnings[!Reduce(`|`, lapply(warning_patterns, grepl, x = warnings))]
    if (length(unknown)) problems <- c(problems, sprintf("call %d: warning: %s", k, unknown[1]))
  }
}

# The fitting functions and the methods of a fit, with bad input: each
# call must give a value or an ordinary R error, and only the warnings the
# help pages name.
fit_values <- list(NULL, NA, numeric(0), "a", list(), list(1:3, NULL), c(1, 2.5), c(-1, 2), 1:3, c(NA, NA),
                   rep(5, 20), c(0, 10, 0, 10, 5), matrix(c(1:10, 10:1), 10), data.frame(a = 1:5, b = 5:1),
                   c(1:20, NA, 3:9), Inf, TRUE)
size_values <- list(NULL, NA, -1, 0, 2.5, 10, c(10, 10), 2^31, "10", Inf, c(a = 10))
model_values <- list("bar", "density", "inarch", "betabinomial", "arma", NA, 1, c("bar", "inarch"), NULL)
xreg_values <- list(NULL, NA, "a", matrix(1, 3), cbind(t = seq_len(30)), data.frame(z = rnorm(30)), matrix(NaN, 30),
                    cbind(t = seq_len(30) * 1e150), cbind(t = seq_len(30) * 1e-150))
start_values <- list(NULL, NA, c(0.5, 0.5), c(prob = 0.3), c(assoc = 0.5, prob = 0.3), c(2, -5), "x", c(0.1, 0.2, 0.3, 0.4))
fixed_values <- list(NULL, c(assoc = 0.2), c(prob = 0.4), c(alpha1 = 0), c(b = 0.1), c(x = 1), NA, "a", c(assoc = Inf),
                     c(prob = 0.4, assoc = 0.2), c(a = 0.1, b = 0.5), c(dispersion = 0), c(prob = 1, assoc = 0))
gaps_values <- list("bridge", "restart", NA, "none", c("bridge", "restart"), 1)
control_values <- list(list(), 5, list(fnscale = -1), list(maxit = -1), list(maxit = 3), list(reltol = NA), "x")
fit_warning_patterns <- c("did not converge", "not a maximum", "^NaNs produced$", "non-integer", "gaps restart the series")
method_calls <- list(
  function(f) predict(f, n.ahead = sample(list(0, 1, 3, -1, NA, "a"), 1)[[1]]),
  function(f) predict(f, series = sample(list(1, 2, "b", 0, NA), 1)[[1]]),
  function(f) simulate(f, nsim = sample(list(0, 1, 2, NA, -1), 1)[[1]], seed = 1),
  function(f) { grDevices::pdf(NULL); on.exit(grDevices::dev.off()); plot(f, which = sample(list(1, 2, 3, 0, 1:3), 1)[[1]],
                                                                      bins = sample(list(0, 5, NA), 1)[[1]]) },
  function(f) residuals(f, type = sample(c("pearson", "response", "quantile", "deviance", "bad"), 1)),
  function(f) list(summary(f), confint(f), fitted(f), logLik(f), AIC(f), pit(f)),
  function(f) anova(f, f))
# Runs `expr`, giving its value or its error, and adds its warnings to
# `warnings`.
run <- function(expr) withCallingHandlers(tryCatch(expr, error = function(e) e), warning = function(w) {
  warnings <<- c(warnings, conditionMessage(w))
  invokeRestart("muffleWarning")
})

# Counts the values and errors among `outcomes`, and records the errors
# that say nothing (or come from C++) as problems.
tally_outcomes <- function(outcomes, counts, label) {
  for (o in outcomes) {
    if (inherits(o, "error")) {
      counts["error"] <- counts["error"] + 1
      if (!nzchar(conditionMessage(o)) || inherits(o, "C++Error"))
        problems <<- c(problems, sprintf("%s: unexpected error %s", label, conditionMessage(o)))
    } else counts["value"] <- counts["value"] + 1
  }
  counts
}
fit_calls <- max(50L, min(200L, calls %/% 20L))
fit_outcomes <- c(value = 0, error = 0)
for (k in seq_len(fit_calls)) {
  pick <- function(pool) pool[[sample.int(length(pool), 1)]]
  # a sound call with one or two arguments replaced by bad ones
  model <- sample(c("bar", "density", "inarch", "betabinomial"), 1)
  # now and then a size where the fit takes Newton steps and forecasts use
  # recurrences (for the models whose steps stay cheap there)
  sound_size <- if (k %% 16 == 0 && model %in% c("bar", "inarch")) 2e5 else 10
  a <- list(x = rbibinom_series(30, sound_size, runif(1, 0.05, 0.95), runif(1, 0, 2)), size = sound_size,
            model = model, xreg = NULL, start = NULL, control = list(), gaps = sample(c("bridge", "restart"), 1),
            fixed = NULL)
  bad <- list(x = pick(fit_values), size = pick(size_values), model = pick(model_values), xreg = pick(xreg_values),
              start = pick(start_values), control = pick(control_values), gaps = pick(gaps_values),
              fixed = pick(fixed_values))
  for (name in sample(names(bad), sample(0:2, 1))) a[name] <- list(bad[[name]])
  warnings <- character()
  fit <- run(do.call(bibinom_fit, a))
  outcomes_of <- list(fit)
  if (inherits(fit, "bibinom_fit")) for (call in method_calls) outcomes_of <- c(outcomes_of, list(run(call(fit))))
  outcomes_of <- c(outcomes_of, list(run(dispersion_test(a$x, a$size))),
                   list(run(rbibinom_model(sample(c(-1, 0, 5), 1), a$size, pick(start_values), a$model))))
  fit_outcomes <- tally_outcomes(outcomes_of, fit_outcomes, sprintf("fit call %d", k))
  unknown <- warnings[!Reduce(`|`, lapply(fit_warning_patterns, grepl, x = warnings), logical(length(warnings)))]
  if (length(unknown))
    problems <- c(problems, sprintf("fit call %d: warning: %s; arguments %s", k, unknown[1],
                                    paste(deparse(a, width.cutoff = 500L), collapse = " ")))
}
cat(sprintf("%d fits fuzzed with their methods\n", fit_calls))

# The other public functions, each group in its own file: tools/fuzz-*.R,
# run here with `calls`, `run()`-style helpers of their own, appending to
# `problems`.
for (part in list.files("tools", "^fuzz-.*[.]R$", full.names = TRUE)) {
  cat("fuzzing", part, "\n")
  sys.source(part, envir = environment())
}
print(fit_outcomes)
cat(sprintf("%d calls fuzzed (seed %d)\n", calls, seed))
print(outcomes)
if (length(problems)) {
  cat(head(problems, 20), sep = "\n")
  cat(sprintf("0 passed, %d failed\n", length(problems)))
  quit(status = 1)
}
cat(sprintf("%d passed, 0 failed\n", calls))
