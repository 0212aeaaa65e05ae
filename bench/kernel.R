# Kernel against the literal evaluation (full (ntrials + 1)^2 binomial table)
# and against the floor of any bit-identical evaluation, side by side in one
# run. Run from the repository root after `make install`:
#   R_LIBS=.lib Rscript bench/kernel.R
# Kernel, literal, floor and an empty call are timed in alternation, round
# after round, so that the noise of the machine hits them alike; the table
# gives median times per call and the medians of the per-round ratios. The
# floor (bench/floor.cpp) is every distinct Rf_choose and pow entry the pairs
# need computed once, plus every term of the distinct pairs at the cost of
# one term of the long double sum, all timed in this process. "call_ms" is
# the routine given no pairs: the .Call, its conversions and its
# random-number scope, which every call pays whatever it computes;
# "over_floor_and_call" sets the kernel against the floor plus that cost.
# "in_range" is the share of pairs whose literal evaluation stays within the
# range of doubles (the floor speaks of those). "extra peak" is the rise of
# the process's peak resident memory during one call, measured in a fresh R
# process per case (Linux only).
options(width = 200)  # the table on one line per case
suppressPackageStartupMessages({
  library(marlinstat)
  library(bench)
})
Rcpp::sourceCpp("tests/testthat/literal.cpp")
Rcpp::sourceCpp("bench/floor.cpp")
# the registered routine, looked up once so that `:::` is not timed with it
routine_symbol <- marlinstat:::`_marlinstat_dbibinom_g`
routine <- function(...) .Call(routine_symbol, ...)
source("bench/workload.R")

# Seconds per call of `f`, repeated `reps` times in a row.
seconds_per_call <- function(f, reps) {
  start <- bench::hires_time()
  for (r in seq_len(reps)) f()
  (bench::hires_time() - start) / reps
}

cases <- data.frame(ntrials = c(20L, 100L, 1000L, 3000L, 10000L, 1000000L),
                    pairs = c(1000L, 1000L, 1000L, 1000L, 1000L, 100L),
                    rounds = c(41L, 31L, 21L, 7L, 3L, 11L),
                    reps = c(200L, 50L, 5L, 1L, 1L, 1L),
                    literal = c(TRUE, TRUE, TRUE, TRUE, TRUE, FALSE))
rows <- list()
for (params in list(c(0.3, 0.5), c(0.1, 1.5))) {
  prob <- params[1]
  assoc <- params[2]
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    p <- simulate_pairs(case$ntrials, case$pairs, prob = prob, assoc = assoc)
    kernel <- function() routine(case$ntrials, p$y1, p$y2, prob, assoc)
    literal <- function() dbibinom_literal(case$ntrials, p$y1, p$y2, prob, assoc, check = FALSE)
    empty_call <- function() routine(case$ntrials, integer(), integer(), prob, assoc)
    with_floor <- case$ntrials <= 10000L
    kernel_s <- literal_s <- floor_s <- call_s <- rep(NA_real_, case$rounds)
    for (r in seq_len(case$rounds)) {
      kernel_s[r] <- seconds_per_call(kernel, case$reps)
      if (case$literal) literal_s[r] <- seconds_per_call(literal, case$reps)
      if (with_floor) floor_s[r] <- floor_estimate(case$ntrials, p$y1, p$y2, prob, assoc, rounds = 3)[["floor_s"]]
      call_s[r] <- seconds_per_call(empty_call, 200L)
    }
    in_range <- if (with_floor)
      mean(dbibinom_literal(case$ntrials, p$y1, p$y2, prob, assoc)$in_range) else NA
    rows[[length(rows) + 1]] <- data.frame(
      prob = prob, assoc = assoc, ntrials = case$ntrials, pairs = case$pairs,
      literal_ms = signif(1e3 * median(literal_s), 3),
      kernel_ms = signif(1e3 * median(kernel_s), 3),
      ratio = signif(median(literal_s / kernel_s), 3),
      floor_ms = signif(1e3 * median(floor_s), 3),
      kernel_over_floor = signif(median(kernel_s / floor_s), 3),
      call_ms = signif(1e3 * median(call_s), 3),
      over_floor_and_call = signif(median(kernel_s / (floor_s + call_s)), 3),
      in_range = round(in_range, 3),
      kernel_finite = mean(is.finite(kernel())),
      literal_peak_mb = if (case$literal) round(extra_peak_mb("literal", case$ntrials, case$pairs, prob, assoc), 1) else NA,
      kernel_peak_mb = round(extra_peak_mb("kernel", case$ntrials, case$pairs, prob, assoc), 1))
  }
}
print(do.call(rbind, rows), row.names = FALSE)
