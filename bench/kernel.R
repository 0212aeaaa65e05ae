# Kernel against the literal evaluation (full (ntrials + 1)^2 binomial table),
# side by side in one run. Run from the repository root after `make install`:
#   R_LIBS=.lib Rscript bench/kernel.R
# Times are medians from bench::mark; "extra peak" is the rise of the
# process's peak resident memory during one call, measured in a fresh R
# process per case (Linux only).
suppressPackageStartupMessages({
  library(marlinstat)
  library(bench)
})
Rcpp::sourceCpp("tests/testthat/literal.cpp")
routine <- function(...) .Call(marlinstat:::`_marlinstat_dbibinom_g`, ...)

source("bench/workload.R")

cases <- data.frame(ntrials = c(20L, 1000L, 10000L, 1000000L),
                    pairs = c(1000L, 1000L, 1000L, 100L),
                    literal = c(TRUE, TRUE, TRUE, FALSE))
rows <- list()
for (k in seq_len(nrow(cases))) {
  ntrials <- cases$ntrials[k]
  p <- simulate_pairs(ntrials, cases$pairs[k])
  kernel <- bench::mark(routine(ntrials, p$y1, p$y2, prob, assoc),
                        min_iterations = 5, max_iterations = 200, time_unit = "ms")
  literal_ms <- NA_real_
  finite_literal <- NA
  if (cases$literal[k]) {
    iterations <- if (ntrials > 5000) 1 else 20
    literal <- bench::mark(dbibinom_literal(ntrials, p$y1, p$y2, prob, assoc, check = FALSE)$value,
                           min_iterations = iterations, max_iterations = iterations,
                           time_unit = "ms", check = FALSE)
    literal_ms <- as.numeric(literal$median)
    finite_literal <- mean(is.finite(dbibinom_literal(ntrials, p$y1, p$y2, prob, assoc, check = FALSE)$value))
  }
  values <- routine(ntrials, p$y1, p$y2, prob, assoc)
  rows[[k]] <- data.frame(
    ntrials = ntrials, pairs = cases$pairs[k],
    literal_ms = signif(literal_ms, 3), kernel_ms = signif(as.numeric(kernel$median), 3),
    ratio = signif(literal_ms / as.numeric(kernel$median), 3),
    literal_finite = finite_literal, kernel_finite = mean(is.finite(values)),
    literal_peak_mb = if (cases$literal[k]) round(extra_peak_mb("literal", ntrials, cases$pairs[k]), 1) else NA,
    kernel_peak_mb = round(extra_peak_mb("kernel", ntrials, cases$pairs[k]), 1))
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
