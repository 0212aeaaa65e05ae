# The benchmark workload: pairs (x[t-1], x[t]) of a series drawn from the
# model, x[t] = Bin(x[t-1], (prob + assoc) / (1 + assoc)) + Bin(ntrials - x[t-1], prob / (1 + assoc)).
simulate_pairs <- function(ntrials, pairs, seed = 1, prob = 0.3, assoc = 0.5) {
  set.seed(seed)
  x <- numeric(pairs + 1)
  x[1] <- rbinom(1, ntrials, prob)
  for (t in 2:(pairs + 1))
    x[t] <- rbinom(1, x[t - 1], (prob + assoc) / (1 + assoc)) +
      rbinom(1, ntrials - x[t - 1], prob / (1 + assoc))
  list(y1 = as.integer(x[-(pairs + 1)]), y2 = as.integer(x[-1]))
}

# Peak resident memory (MB) that one evaluation adds, measured in a fresh R
# process (Linux only): `fun` is "literal" or "kernel".
extra_peak_mb <- function(fun, ntrials, pairs, prob = 0.3, assoc = 0.5) {
  if (!file.exists("/proc/self/clear_refs")) return(NA_real_)
  script <- tempfile(fileext = ".R")
  call <- if (fun == "literal") "dbibinom_literal" else ".Call(marlinstat:::`_marlinstat_dbibinom_g`, "
  writeLines(c(
    "suppressPackageStartupMessages(library(marlinstat))",
    if (fun == "literal") "Rcpp::sourceCpp('tests/testthat/literal.cpp')",
    "source('bench/workload.R')",
    sprintf("prob <- %.17g; assoc <- %.17g", prob, assoc),
    sprintf("p <- simulate_pairs(%dL, %dL, prob = prob, assoc = assoc)", ntrials, pairs),
    "hwm <- function() as.numeric(gsub('[^0-9]', '', grep('VmHWM', readLines('/proc/self/status'), value = TRUE))) / 1024",
    "invisible(gc()); writeLines('5', '/proc/self/clear_refs'); before <- hwm()",
    if (fun == "literal") sprintf("v <- dbibinom_literal(%dL, p$y1, p$y2, prob, assoc, check = FALSE)", ntrials)
    else sprintf("v <- .Call(marlinstat:::`_marlinstat_dbibinom_g`, %dL, p$y1, p$y2, prob, assoc)", ntrials),
    "cat(hwm() - before, '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  as.numeric(tail(out, 1))
}

# Seconds that `expr` (R code as text) takes after `setup` in a fresh R
# with the package from `lib`: each build in its own process, so that two
# builds are timed side by side in one run.
time_in_library <- function(lib, setup, expr) {
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(marlinstat))", setup,
               sprintf("cat(system.time({%s})[['elapsed']], '\\n')", expr)), script)
  libs <- paste(c(lib, strsplit(Sys.getenv("R_LIBS"), ":", fixed = TRUE)[[1L]]), collapse = ":")
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, env = paste0("R_LIBS=", libs))
  as.numeric(utils::tail(out, 1L))
}

# Medians over interleaved rounds of each build's time for each case.
before_after <- function(cases, libs, rounds = 3L) {
  times <- array(NA_real_, c(length(cases), length(libs), rounds), list(names(cases), names(libs), NULL))
  for (r in seq_len(rounds)) for (k in names(cases)) for (l in names(libs)) {
    times[k, l, r] <- time_in_library(libs[[l]], cases[[k]]$setup, cases[[k]]$expr)
  }
  apply(times, 1:2, stats::median, na.rm = TRUE)
}
