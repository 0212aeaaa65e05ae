# The level of dispersion_test() at T = 100 by simulation: the share of
# series from the binomial AR(1) model (so the null holds) whose p-value is
# below 5%, asymptotically and by the parametric bootstrap, side by side.
# Usage: Rscript bench/dispersion_level.R [series] [B]
suppressPackageStartupMessages(library(marlinstat))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 1000L
B <- if (length(args) >= 2) as.integer(args[2]) else 199L
set.seed(2026)
rows <- list()
for (setting in list(c(size = 17, prob = 0.6, assoc = 1), c(size = 10, prob = 0.3, assoc = 0.3))) {
  p <- vapply(seq_len(reps), function(r) {
    x <- rbibinom_series(100, setting[["size"]], setting[["prob"]], setting[["assoc"]])
    c(asymptotic = dispersion_test(x, setting[["size"]])$p.value,
      asymptotic_greater = dispersion_test(x, setting[["size"]], "greater")$p.value,
      bootstrap = dispersion_test(x, setting[["size"]], method = "bootstrap", B = B, seed = r)$p.value,
      bootstrap_greater = dispersion_test(x, setting[["size"]], "greater", method = "bootstrap", B = B, seed = r)$p.value)
  }, numeric(4))
  level <- rowMeans(p < 0.05)
  se <- sqrt(level * (1 - level) / reps)
  rows[[length(rows) + 1L]] <- data.frame(setting = paste(names(setting), setting, sep = " ", collapse = ", "),
                                          test = names(level), level = round(level, 4), se = round(se, 4))
}
cat(sprintf("level of a nominal 5%% test at T = 100 over %d series (B = %d)\n", reps, B))
print(do.call(rbind, rows), row.names = FALSE)
