# Many series through fabletools: 1000 station series of 1826 days
# (simulated, sizes 5 to 100) fitted by model(d, BAR(count, size = trials))
# sequentially and on 4 future workers, against a loop of bibinom_fit()
# over the same series (and future.apply over it), with glm()'s logistic
# autoregression on the previous proportion as the simple alternative.
# Run from the repository root after `make install`:
#   R_LIBS=.lib Rscript bench/many-series.R           # 1000 series
#   R_LIBS=.lib Rscript bench/many-series.R --small   # 40 series, 3 rounds
# The ways are timed in alternation in each round; the table gives medians
# over the rounds of the time per series and of the ratio to the loop.
suppressWarnings(suppressPackageStartupMessages({
  library(marlinstat)
  library(fabletools)
  library(future)
}))
small <- "--small" %in% commandArgs(trailingOnly = TRUE)
stations <- if (small) 40L else 1000L
rounds <- if (small) 3L else 2L
days <- 1826L
workers <- 4L

set.seed(33)
sizes <- rep_len(c(5, 16, 38, 100), stations)
probs <- runif(stations, 0.1, 0.5)
assocs <- runif(stations, 0.2, 2)
counts <- lapply(seq_len(stations), function(i) rbibinom_series(days, sizes[i], probs[i], assocs[i]))
d <- tsibble::tsibble(station = rep(sprintf("s%04d", seq_len(stations)), each = days),
                      day = rep(as.Date("2020-01-01") + seq_len(days) - 1, stations),
                      count = unlist(counts), trials = rep(sizes, each = days), index = "day", key = "station")

elapsed <- function(f) {
  start <- proc.time()[["elapsed"]]
  value <- f()
  list(time = proc.time()[["elapsed"]] - start, value = value)
}
own_loop <- function() lapply(seq_len(stations), function(i) coef(bibinom_fit(counts[[i]], sizes[i])))
own_parallel <- function() future.apply::future_lapply(seq_len(stations), function(i)
  coef(marlinstat::bibinom_fit(counts[[i]], sizes[i])), future.seed = TRUE)
by_glm <- function() lapply(seq_len(stations), function(i) {
  y <- counts[[i]]
  n <- sizes[i]
  coef(glm(cbind(y[-1], n - y[-1]) ~ I(y[-days] / n), family = binomial))
})
by_fable <- function() {
  fits <- model(d, bar = BAR(count, size = trials))
  estimates <- tidy(fits)
  split(estimates$estimate, estimates$station)
}
ways <- list(`bibinom_fit() loop` = list(f = own_loop, plan = "sequential"),
             `bibinom_fit() future_lapply` = list(f = own_parallel, plan = "multisession"),
             `model(BAR()) sequential` = list(f = by_fable, plan = "sequential"),
             `model(BAR()) on workers` = list(f = by_fable, plan = "multisession"),
             `glm() logistic AR loop` = list(f = by_glm, plan = "sequential"))

# The plan of a way; the workers start (and load the packages) outside
# the timings.
set_plan <- function(kind) {
  if (kind == "sequential") return(plan(sequential))
  plan(multisession, workers = workers)
  invisible(future.apply::future_lapply(seq_len(workers), function(i) {
    suppressWarnings(suppressPackageStartupMessages(library(fabletools)))
    requireNamespace("marlinstat", quietly = TRUE)
  }, future.seed = TRUE))
}
times <- matrix(NA_real_, rounds, length(ways), dimnames = list(NULL, names(ways)))
results <- list()
for (r in seq_len(rounds)) {
  for (w in names(ways)) {
    set_plan(ways[[w]]$plan)
    run <- elapsed(ways[[w]]$f)
    times[r, w] <- run$time
    results[[w]] <- run$value
  }
}
plan(sequential)

same <- function(a, b) max(abs(unlist(a) - unlist(b)))
ratios <- times / times[, "bibinom_fit() loop"]
table <- data.frame(way = names(ways),
                    `ms per series` = round(1000 * apply(times, 2, stats::median) / stations, 2),
                    `ratio to loop` = round(apply(ratios, 2, stats::median), 2),
                    `max |coef - loop's|` = c(vapply(names(ways)[1:4], function(w)
                      same(results[[w]], results[["bibinom_fit() loop"]]), 0), NA),
                    check.names = FALSE, row.names = NULL)
cat(sprintf("%d series of %d days (sizes 5, 16, 38, 100), %d rounds, %d workers, %d cores\n",
            stations, days, rounds, workers, parallel::detectCores()))
print(table, row.names = FALSE)
