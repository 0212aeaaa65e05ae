# The distribution functions: log densities near and far from the truth,
# exact zeros, the wrapper's cost over the routine, whole rows of pbibinom.
# Run from the repository root after `make install`:
#   R_LIBS=.lib Rscript bench/distribution.R
# Compared cases are timed in alternation, round after round, in one run;
# times are medians, ratios the medians of the per-round ratios.
suppressPackageStartupMessages(library(marlinstat))
source("bench/workload.R")
routine <- function(...) .Call(marlinstat:::`_marlinstat_dbibinom_g`, ...)
have_mpfr <- requireNamespace("Rmpfr", quietly = TRUE)
if (have_mpfr) source("tests/testthat/helper-literal.R")

elapsed <- function(f) {
  start <- bench::hires_time()
  f()
  as.numeric(bench::hires_time() - start)
}
# median seconds of a and b, and the median ratio b / a, over `rounds`
alternate <- function(a, b, rounds) {
  t <- vapply(seq_len(rounds), function(r) c(elapsed(a), elapsed(b)), numeric(2))
  c(a = median(t[1, ]), b = median(t[2, ]), ratio = median(t[2, ] / t[1, ]))
}

cat("log densities of 10^4 series pairs drawn at prob 0.3, assoc 0.5\n")
rows <- list()
for (size in c(1e4L, 1e6L)) {
  p <- simulate_pairs(size, 1e4)
  near <- function() dbibinom(p$y2, p$y1, size, 0.3, 0.5, log = TRUE)
  far <- function() dbibinom(p$y2, p$y1, size, 0.05, 0.05, log = TRUE)
  t <- alternate(near, far, 3)
  err <- NA
  if (have_mpfr) {
    pick <- seq(1, 1e4, length.out = if (size > 1e5) 3 else 10)
    got <- far()[pick]
    err <- max(abs(got / exact_density(size, p$y1[pick], p$y2[pick], 0.05, 0.05, log = TRUE) - 1))
  }
  rows[[length(rows) + 1]] <- data.frame(
    size = size, near_s = signif(t[["a"]], 3), far_s = signif(t[["b"]], 3),
    far_over_near = signif(t[["ratio"]], 3), far_share_below_1e308 = mean(far() < -709),
    max_rel_error_vs_256bit = signif(err, 2))
}
print(do.call(rbind, rows), row.names = FALSE)

cat("\nexact zeros on the log scale: 100 pairs (3e5, 3e5) at size 1e6, prob 0, assoc 0\n")
cat(sprintf("  %.4f s\n", elapsed(function() dbibinom(rep(3e5, 100), rep(3e5, 100), 1e6, 0, 0, log = TRUE))))

cat("\ndbibinom() over dbibinom_g() with scalar parameters, 10^6 pairs at size 20\n")
p <- simulate_pairs(20L, 1e6)
t <- alternate(function() routine(20L, p$y1, p$y2, 0.3, 0.5),
               function() dbibinom(p$y2, p$y1, 20, 0.3, 0.5), 7)
print(data.frame(routine_s = signif(t[["a"]], 3), dbibinom_s = signif(t[["b"]], 3),
                 ratio = signif(t[["ratio"]], 3)), row.names = FALSE)
xd <- as.double(p$y1)
yd <- as.double(p$y2)
t <- alternate(function() routine(20L, xd, yd, 0.3, 0.5),
               function() dbibinom(yd, xd, 20, 0.3, 0.5, log = TRUE), 7)
print(data.frame(counts = "double, log = TRUE", routine_s = signif(t[["a"]], 3),
                 dbibinom_s = signif(t[["b"]], 3), ratio = signif(t[["ratio"]], 3)), row.names = FALSE)

cat("\npbibinom() at size 1e6, first count 3e5, prob 0.3, assoc 0.5\n")
print(data.frame(
  call = c("one q near the mode", "one q in the far tail (log.p)", "the whole row, q = 0..1e6",
           "qbibinom, 5 probabilities"),
  seconds = round(c(elapsed(function() pbibinom(3e5, 3e5, 1e6, 0.3, 0.5)),
                    elapsed(function() pbibinom(1e5, 3e5, 1e6, 0.3, 0.5, log.p = TRUE)),
                    elapsed(function() pbibinom(0:1e6, 3e5, 1e6, 0.3, 0.5)),
                    elapsed(function() qbibinom(c(0.01, 0.1, 0.5, 0.9, 0.99), 3e5, 1e6, 0.3, 0.5))), 3)),
  row.names = FALSE)
