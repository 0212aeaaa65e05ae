# Worst error of the kernel against a 256-bit evaluation, for pairs where the
# literal evaluation leaves the range of doubles (and so the robust path is
# used). Needs Rmpfr. Run from the repository root after `make install`:
#   R_LIBS=.lib Rscript bench/accuracy.R
suppressPackageStartupMessages({
  library(marlinstat)
  library(Rmpfr)
})
source("tests/testthat/helper-literal.R")
routine <- function(...) .Call(marlinstat:::`_marlinstat_dbibinom_g`, ...)

params <- list(c(0.3, 0.5), c(0.02, 0.9), c(0.9, -0.09), c(0.5, 20), c(0.6, -0.35), c(1e-4, 1e-5))
rows <- list()
set.seed(99)
for (ntrials in c(1100L, 10000L, 100000L, 1000000L)) {
  pairs <- if (ntrials >= 1e6) 4 else 12
  for (pa in params) {
    prob <- pa[1]; assoc <- pa[2]
    y1 <- rbinom(pairs, ntrials, prob)
    y2 <- rbinom(pairs, y1, (prob + assoc) / (1 + assoc)) + rbinom(pairs, ntrials - y1, prob / (1 + assoc))
    sd <- sqrt(ntrials * prob * (1 - prob) + 1)
    y2 <- pmin(pmax(y2 + round(sample(c(0, 0, 3, -3, 10, -10, 40, -40), pairs, TRUE) * sd), 0L), ntrials)
    got <- routine(ntrials, y1, y2, prob, assoc)
    exact <- exact_density(ntrials, y1, y2, prob, assoc)
    normal <- exact >= 1e-290
    rows[[length(rows) + 1]] <- data.frame(
      ntrials = ntrials, prob = prob, assoc = assoc, pairs = pairs,
      max_rel_error = signif(max(c(0, abs(got[normal] / exact[normal] - 1))), 3),
      tiny = sum(!normal),
      max_abs_error_tiny = signif(max(c(0, abs(got[!normal] - exact[!normal]))), 3),
      smallest = signif(min(exact), 3))
  }
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
cat(sprintf("worst relative error %.3g; worst absolute error below 1e-290: %.3g\n",
            max(table$max_rel_error), max(table$max_abs_error_tiny)))
