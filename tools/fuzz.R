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
cat(sprintf("%d calls fuzzed (seed %d)\n", calls, seed))
print(outcomes)
if (length(problems)) {
  cat(head(problems, 20), sep = "\n")
  cat(sprintf("0 passed, %d failed\n", length(problems)))
  quit(status = 1)
}
cat(sprintf("%d passed, 0 failed\n", calls))
