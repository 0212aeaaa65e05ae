# A rolling-origin evaluation of the five models of the vignette on 300
# counts (size 20, 100 origins, horizons 1 and 2, expanding refits):
# sequentially and on 4 workers (future's multisession, when future and
# future.apply are installed), with a check that both give the same scores.
# Run from the repository root after `make install`:
#   R_LIBS=.lib Rscript bench/rolling.R
suppressPackageStartupMessages(library(marlinstat))
set.seed(2026)
x <- rbibinom_series(300, 20, 0.3, 0.8)
t <- seq_along(x)
cycle <- cbind(sin = sin(2 * pi * t / 11), cos = cos(2 * pi * t / 11))
models <- list(plain = list(), density = list(model = "density"), inarch = list(model = "inarch"),
               cycle = list(xreg = cycle), betabinomial = list(model = "betabinomial"))
evaluate <- function() rolling_forecasts(x, 20, models, origin = 200, h = 1:2)

parallel_ok <- requireNamespace("future.apply", quietly = TRUE)
if (parallel_ok) future::plan(future::sequential)
sequential <- system.time(reference <- suppressWarnings(evaluate()))[["elapsed"]]
rows <- data.frame(backend = if (parallel_ok) "future sequential" else "sequential (no future.apply)",
                   workers = 1L, seconds = sequential, ratio = 1, identical = NA)
if (parallel_ok) {
  future::plan(future::multisession, workers = 4)
  invisible(future::value(future::future(NULL)))  # start the workers outside the timing
  seconds <- system.time(result <- suppressWarnings(evaluate()))[["elapsed"]]
  future::plan(future::sequential)
  rows <- rbind(rows, data.frame(backend = "future multisession", workers = 4L, seconds = seconds,
                                 ratio = sequential / seconds, identical = identical(result, reference)))
} else cat("future.apply is not installed: the 4-worker run is left out\n")
cat(sprintf("rolling evaluation: 5 models, 300 counts of size 20, %d origins, horizons 1:2 (%d refits)\n",
            length(reference$origins), length(reference$origins) * 5L))
rows$seconds <- round(rows$seconds, 2)
rows$ratio <- round(rows$ratio, 2)
print(rows, row.names = FALSE)
print(summary(reference))
