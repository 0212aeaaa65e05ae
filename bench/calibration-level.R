# The level of calibration_test() on a fit's own in-sample laws, by
# simulation: series drawn from the binomial AR(1) model (so the fitted
# model is right), each fitted, and the share of p-values at or below 5%,
# for the asymptotic tests and the parametric bootstrap with refits, side
# by side on the same series. The bootstrap p-value (1 + #)/(1 + B) is
# on a grid of 1/(1 + B): with B = 199 "at or below 0.05" is the event of
# at most 9 refits beyond the data, exactly 5% under exchangeability.
# The series run on up to 6 workers (future.apply, when installed).
# Usage: Rscript bench/calibration-level.R [series] [B] [workers] [tests]
# (tests: "all", or "scores" for the DSS bootstrap alone)
suppressPackageStartupMessages(library(marlinstat))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 1000L
B <- if (length(args) >= 2) as.integer(args[2]) else 199L
workers <- if (length(args) >= 3) as.integer(args[3]) else 6L
tests <- if (length(args) >= 4) args[4] else "all"
size <- 10
prob <- 0.3
assoc <- 0.5
count <- 300
one_series <- function(r) {
  set.seed(r)
  x <- rbibinom_series(count, size, prob, assoc)
  fit <- suppressWarnings(bibinom_fit(x, size))
  if (tests == "scores")
    return(c(dss_asymptotic = calibration_test(fit, type = "scores", score = "dss")$p.value,
             dss_bootstrap = calibration_test(fit, type = "scores", score = "dss", method = "bootstrap", B = B,
                                              seed = r)$p.value))
  c(pit_asymptotic = calibration_test(fit)$p.value,
    dss_asymptotic = calibration_test(fit, type = "scores", score = "dss")$p.value,
    logs_asymptotic = calibration_test(fit, type = "scores", score = "logs")$p.value,
    pit_bootstrap = calibration_test(fit, method = "bootstrap", B = B, seed = r)$p.value,
    dss_bootstrap = calibration_test(fit, type = "scores", score = "dss", method = "bootstrap", B = B,
                                     seed = r)$p.value)
}
started <- proc.time()[["elapsed"]]
if (requireNamespace("future.apply", quietly = TRUE) && workers > 1L) {
  future::plan(future::multisession, workers = workers)
  p <- future.apply::future_sapply(seq_len(reps), one_series, future.seed = NULL,
                                   future.packages = "marlinstat")
  future::plan(future::sequential)
} else {
  p <- sapply(seq_len(reps), one_series)
}
elapsed <- proc.time()[["elapsed"]] - started
level <- rowMeans(p <= 0.05)
se <- sqrt(0.05 * 0.95 / reps)
cat(sprintf(paste("level of a nominal 5%% test on a fit's in-sample laws: %d series of %d counts,",
                  "size %g, prob %g, assoc %g, plain model fitted; bootstrap B = %d; %.0f s on %d workers\n"),
            reps, count, size, prob, assoc, B, elapsed, workers))
if (nrow(p) == 2L) cat("(the score tests alone)\n")
print(data.frame(test = names(level), level = round(level, 4),
                 `z vs 5%` = round((level - 0.05) / se, 2), check.names = FALSE), row.names = FALSE)
