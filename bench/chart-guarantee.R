# The bootstrap guarantee checked by simulation: phase I series of 300
# counts from a known plain process, each fitted; from each fit an
# unadjusted CUSUM design for ARL0 and one guaranteed with probability
# `guarantee` (100 bootstrap refits), both then evaluated exactly by the
# chain at the true parameters. The share of designs whose true in-control
# ARL reaches ARL0 should be within two standard errors of the guarantee.
# Run from the repository root after `make install` (about 5 minutes on 6
# workers):
#   R_LIBS=.lib Rscript bench/chart-guarantee.R [replicates] [workers]
suppressPackageStartupMessages(library(marlinstat))
args <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(args) >= 1) as.integer(args[1]) else 500L
workers <- if (length(args) >= 2) as.integer(args[2]) else 6L
# randomised limits (the default here) make the ARL continuous in the
# target; whole-number limits make the shares overshoot the guarantee
randomise <- if (length(args) >= 3) as.logical(args[3]) else TRUE
truth <- list(size = 10, prob = 0.2, assoc = 0.5)
arl0 <- 200
k <- 3
n <- 300
guarantees <- c(0.8, 0.9)

one <- function(r, truth, arl0, k, n, guarantees, randomise) {
  set.seed(7000 + r)
  x <- marlinstat::rbibinom_series(n, truth$size, truth$prob, truth$assoc)
  fit <- suppressWarnings(marlinstat::bibinom_fit(x, truth$size))
  true_arl <- function(chart) {
    marlinstat::run_length(marlinstat::control_chart(truth, "cusum", k = chart$k, h = chart$h, gamma = chart$gamma),
                           probs = numeric(0))$arl
  }
  plain <- marlinstat::design_chart(fit, "cusum", arl0 = arl0, k = k, randomise = randomise)
  out <- c(unadjusted = true_arl(plain))
  adjusted <- marlinstat::design_chart(fit, "cusum", arl0 = arl0, k = k, guarantee = max(guarantees),
                                       bootstrap = 100, seed = 9000 + r, randomise = randomise)
  claimed <- adjusted$design$guarantee$claimed
  for (g in guarantees) {
    # the same bootstrap at a smaller guarantee: its quantile as the target
    chart <- if (g == max(guarantees)) adjusted
             else marlinstat::design_chart(fit, "cusum", k = k, randomise = randomise,
                                           arl0 = max(arl0, quantile(claimed, g, type = 1, na.rm = TRUE)))
    out[[sprintf("g%g", g)]] <- true_arl(chart)
  }
  out
}

started <- proc.time()[["elapsed"]]
if (requireNamespace("future.apply", quietly = TRUE) && workers > 1) {
  future::plan(future::multisession, workers = workers)
  rows <- future.apply::future_lapply(seq_len(replicates), one, truth = truth, arl0 = arl0, k = k, n = n,
                                      guarantees = guarantees, randomise = randomise, future.seed = NULL)
} else {
  rows <- lapply(seq_len(replicates), one, truth = truth, arl0 = arl0, k = k, n = n, guarantees = guarantees,
                 randomise = randomise)
}
arls <- do.call(rbind, rows)
seconds <- proc.time()[["elapsed"]] - started
share <- colMeans(arls >= arl0)
table <- data.frame(design = c("unadjusted", sprintf("guarantee %g", guarantees)),
                    guarantee = c(NA, guarantees), share_attained = round(share, 3),
                    two_se = round(2 * sqrt(c(NA, guarantees) * (1 - c(NA, guarantees)) / replicates), 3),
                    median_true_arl = round(apply(arls, 2, median), 1),
                    q10_true_arl = round(apply(arls, 2, quantile, 0.1), 1))
cat(sprintf(paste("Bootstrap guarantee: %d phase I series of %d counts (size %d, prob %g, assoc %g), upper CUSUM",
                  "k = %g for ARL0 %g, 100 refits per design; true ARLs by the chain at the true parameters",
                  "(%s limits; %.0f s on %d workers)\n"), replicates, n, truth$size, truth$prob, truth$assoc, k, arl0,
            if (randomise) "randomised" else "whole-number", seconds, workers))
print(table, row.names = FALSE)

# Measured 2026-12-21 on the shared 15-core machine under load (load
# average about 30), 500 replicates, 6 workers:
# randomised limits (861 s):
#         design guarantee share_attained two_se median_true_arl q10_true_arl
#     unadjusted        NA          0.462     NA           190.7        118.7
#  guarantee 0.8       0.8          0.740  0.036           273.3        157.7
#  guarantee 0.9       0.9          0.848  0.027           332.1        184.0
# whole-number limits (argument 3 FALSE; 301 s), the shares overshoot:
#     unadjusted        NA          0.728     NA           251.9        148.7
#  guarantee 0.8       0.8          0.992  0.036           420.4        251.9
#  guarantee 0.9       0.9          0.992  0.027           695.1        251.9
# The bootstrap raises the share from 0.46 to 0.74 and 0.85 but stays 5-6
# points (about two standard errors) short of 0.8 and 0.9 at 300 counts.
