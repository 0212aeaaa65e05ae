# Tails and quantiles at large sizes: the summed row against the
# convolution of a binomial probability with a binomial distribution
# function, side by side in one run.
# Run from the repository root after `make install`:
#   R_LIBS=.lib Rscript bench/large.R
suppressPackageStartupMessages(library(marlinstat))
ns <- asNamespace("marlinstat")
elapsed <- function(f) { start <- proc.time()[["elapsed"]]; value <- f(); list(s = proc.time()[["elapsed"]] - start, value = value) }
with_threshold <- function(threshold, f) {
  old <- get("large_row_size", ns)
  unlockBinding("large_row_size", ns)
  assign("large_row_size", threshold, envir = ns)
  on.exit({ assign("large_row_size", old, envir = ns); lockBinding("large_row_size", ns) })
  f()
}
rows <- list()
for (size in c(1e6, 1e7, 1e8, 2^30 - 2)) {
  x <- round(0.3 * size)
  calls <- list(pbibinom = function() pbibinom(x, x, size, 0.3, 0.5),
                qbibinom = function() qbibinom(0.5, x, size, 0.3, 0.5))
  for (name in names(calls)) {
    convolution <- with_threshold(0, function() elapsed(calls[[name]]))
    # the summed row only where it finishes in reasonable time
    row <- if (size <= 1e7) with_threshold(Inf, function() elapsed(calls[[name]])) else list(s = NA, value = NA)
    rows[[length(rows) + 1]] <- data.frame(call = name, size = size, row_s = signif(row$s, 3),
                                           convolution_s = signif(convolution$s, 3),
                                           speedup = signif(row$s / convolution$s, 3),
                                           relative_difference = signif(abs(convolution$value / row$value - 1), 2))
  }
}
print(do.call(rbind, rows), row.names = FALSE)
cat(sprintf("(sizes above %.0f use the convolution by default)\n", get("large_row_size", ns)))
