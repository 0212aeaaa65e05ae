# INGARCH fits of a daily series like the PM10 counts (16 stations, 1826
# days, 323 missing, yearly harmonics), with and without covariates, under
# this build and an older one side by side, each in its own R process:
# seconds, likelihood evaluations and logLik.
# Usage: R_LIBS=.lib Rscript bench/ingarch-daily.R [old library]
args <- commandArgs(trailingOnly = TRUE)
libraries <- c(now = dirname(find.package("marlinstat")), if (length(args)) c(before = args[1]))
one_build <- function() {
  suppressPackageStartupMessages(library(marlinstat))
  set.seed(35)
  n <- 1826
  day <- seq_len(n)
  z <- cbind(s1 = sin(2 * pi * day / 365.25), c1 = cos(2 * pi * day / 365.25))
  counts <- rbibinom_model(n, 16, c(a = 0.3, b = 0.5, c = 0.05), "ingarch")
  gaps <- sort(c(sample(n, 200), rep(sample(n - 10, 12), each = 10) + 0:9))[1:323]
  counts[gaps] <- NA
  fit <- function(xreg) suppressWarnings(bibinom_fit(counts, 16, model = "ingarch", xreg = xreg))
  rows <- lapply(list(ingarch = NULL, `ingarch + xreg` = z), function(xreg) {
    seconds <- system.time(f <- fit(xreg))[["elapsed"]]
    c(seconds = seconds, evaluations = f$optim$counts[["function"]], logLik = as.numeric(logLik(f)))
  })
  do.call(rbind, rows)
}
script <- tempfile(fileext = ".R")
writeLines(c(paste("one_build <-", paste(deparse(one_build), collapse = "\n")), "saveRDS(one_build(), commandArgs(TRUE)[1])"),
           script)
for (build in names(libraries)) {
  out <- tempfile(fileext = ".rds")
  lib <- paste(c(libraries[[build]], .libPaths()), collapse = .Platform$path.sep)
  system2(file.path(R.home("bin"), "Rscript"), c(script, out), env = paste0("R_LIBS=", lib))
  cat(sprintf("\n%s (%s)\n", build, libraries[[build]]))
  print(round(readRDS(out), 3))
}
