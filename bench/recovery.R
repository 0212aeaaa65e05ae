# Simulation recovery of the newer models: the mean estimate over 200
# simulated series against the true coefficients, with the bias in units
# of its standard error (the spread of the estimates over sqrt(200)), and
# for profiled thresholds how often the true one is chosen.
# Run from the repository root after `make install`:
#   R_LIBS=.lib Rscript bench/recovery.R [series] [model label prefix]
suppressPackageStartupMessages(library(marlinstat))
args <- commandArgs(trailingOnly = TRUE)
replicates <- if (length(args)) as.integer(args[1]) else 200L
cases <- list(
  list(label = "setbar, threshold fixed", model = "setbar", settings = list(threshold = 4), fit_settings = list(threshold = 4),
       coef = c(prob1 = 0.3, assoc1 = 1, prob2 = 0.6, assoc2 = 0.2), n = 400, size = 10),
  list(label = "setbar, threshold profiled", model = "setbar", settings = list(threshold = 4), fit_settings = list(),
       coef = c(prob1 = 0.3, assoc1 = 1, prob2 = 0.6, assoc2 = 0.2), n = 400, size = 10),
  list(label = "ingarch", model = "ingarch", settings = list(), fit_settings = list(),
       coef = c(a = 0.08, b = 0.35, c = 0.4), n = 500, size = 9),
  list(label = "ingarch, longer series", model = "ingarch", settings = list(), fit_settings = list(),
       coef = c(a = 0.08, b = 0.35, c = 0.4), n = 2000, size = 9),
  list(label = "bar, order 2", model = "bar", settings = list(order = 2), fit_settings = list(order = 2),
       coef = c(prob = 0.4, assoc = 1, phi1 = 0.6), n = 500, size = 6))
set.seed(20261220)
only <- if (length(args) >= 2) args[2] else NULL
for (case in cases) {
  if (!is.null(only) && !startsWith(case$label, only)) next
  runs <- lapply(seq_len(replicates), function(i) {
    x <- do.call(rbibinom_model, c(list(case$n, case$size, case$coef, case$model), case$settings))
    fit <- suppressWarnings(do.call(bibinom_fit, c(list(x, case$size, model = case$model), case$fit_settings)))
    list(coef = coef(fit), se = sqrt(diag(vcov(fit))), threshold = if (is.null(fit$threshold)) NA else fit$threshold)
  })
  estimates <- do.call(rbind, lapply(runs, `[[`, "coef"))
  se <- do.call(rbind, lapply(runs, `[[`, "se"))
  sd <- apply(estimates, 2, sd)
  bias <- colMeans(estimates) - case$coef
  cat(sprintf("\n%s: %d series of %d counts out of %d\n", case$label, replicates, case$n, case$size))
  print(round(data.frame(true = case$coef, mean = colMeans(estimates), bias = bias,
                         `bias/se` = bias / (sd / sqrt(replicates)), sd = sd,
                         `mean Wald s.e.` = colMeans(se, na.rm = TRUE), check.names = FALSE), 4))
  thresholds <- vapply(runs, `[[`, 0, "threshold")
  if (!all(is.na(thresholds))) cat("chosen thresholds:", paste(names(table(thresholds)), table(thresholds), sep = ":"), "\n")
}
