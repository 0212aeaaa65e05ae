# Chart designs for an in-control ARL of 370 at sizes 20, 100 and 1000:
# the time of each design, the size of its chain and the attained ARL, and
# for the CUSUM the ARL of the iid binomial chart with the same limits
# applied to the dependent counts (the false-alarm cost of ignoring the
# dependence), side by side. Run from the repository root after
# `make install`:
#   R_LIBS=.lib Rscript bench/charts.R
suppressPackageStartupMessages(library(marlinstat))
options(width = 200)

elapsed <- function(f) {
  start <- proc.time()[["elapsed"]]
  value <- f()
  list(value = value, seconds = proc.time()[["elapsed"]] - start)
}
# load Matrix outside the timings
invisible(run_length(control_chart(list(size = 5, prob = 0.3, assoc = 0.5), "shewhart", limits = c(0, 4))))

rows <- list()
for (size in c(20, 100, 1000)) {
  process <- list(size = size, prob = 0.2, assoc = 0.5)
  iid <- list(size = size, prob = 0.2, assoc = 0)
  shift <- c(prob = 0.25)
  designs <- list(
    list(label = "CUSUM, k from prob 0.25", type = "cusum", args = list(shift = shift)),
    list(label = "CUSUM, k = mean + sd / 2", type = "cusum",
         args = list(k = round(2 * (size * 0.2 + sqrt(size * 0.16) / 2)) / 2)),
    list(label = "CUSUM, k = mean + sd / 4", type = "cusum",
         args = list(k = round(2 * (size * 0.2 + sqrt(size * 0.16) / 4)) / 2)),
    list(label = "EWMA, lambda 0.2, upper", type = "ewma", args = list(lambda = 0.2, side = "upper")),
    list(label = "Shewhart, upper", type = "shewhart", args = list()))
  for (d in designs) {
    timed <- elapsed(function() do.call(design_chart, c(list(process, d$type, arl0 = 370), d$args)))
    chart <- timed$value
    # the same design made for iid counts, run on the dependent ones
    iid_chart <- do.call(design_chart, c(list(iid, d$type, arl0 = 370), d$args))
    naive <- iid_chart
    naive$coefficients <- chart$coefficients
    out <- run_length(chart, shift = shift)
    rows[[length(rows) + 1]] <- data.frame(
      size = size, design = d$label, seconds = round(timed$seconds, 2),
      limit = switch(d$type, cusum = sprintf("k %g, h %g", chart$k, chart$h),
                     ewma = sprintf("u %.3f", chart$limits[2]), shewhart = sprintf("u %d", chart$limits[2])),
      arl0 = round(chart$design$attained, 1), below = round(chart$design$below, 1),
      arl_shift = round(out$arl[2], 2), iid_design_arl0 = round(run_length(naive)$arl, 1))
  }
}
table <- do.call(rbind, rows)
cat("Designs for ARL0 370 (prob 0.2, assoc 0.5; shift to prob 0.25); seconds per design;",
    "iid_design_arl0: the in-control ARL on these counts of the chart designed as if assoc were 0\n")
print(table, row.names = FALSE)

# ---------------------------------------------------------------------------
# Run-length quantiles at large limits against simulated run lengths, the
# cost of designs at real sizes (this build against the build given as
# OLD_LIB, e.g. OLD_LIB=/work/ab/lib-312, one run each, since the old one
# takes minutes), and the design for independent counts against a search
# over h with surveillance::arlCusum.
#   OLD_LIB=/work/ab/lib-312 R_LIBS=.lib Rscript bench/charts.R

# Run lengths of `runs` charts of the two-part thinning J + K from the
# stationary start (burn-in 300), J ~ BB(x, alpha), K ~ BB(n - x, beta) with
# intra-class correlation phi (binomial for phi = 0), an upper CUSUM.
simulate_cusum <- function(runs, size, prob, assoc, phi, k, h) {
  alpha <- (prob + assoc) / (1 + assoc)
  beta <- prob / (1 + assoc)
  part <- function(m, p) {
    if (phi == 0) return(rbinom(length(m), m, p))
    rbinom(length(m), m, rbeta(length(m), p * (1 - phi) / phi, (1 - p) * (1 - phi) / phi))
  }
  x <- rep(round(size * prob), runs)
  for (i in 1:300) x <- part(x, alpha) + part(size - x, beta)
  s <- numeric(runs)
  rl <- rep(NA_real_, runs)
  active <- seq_len(runs)
  t <- 0
  while (length(active)) {
    t <- t + 1
    x[active] <- part(x[active], alpha) + part(size - x[active], beta)
    s[active] <- pmax(0, s[active] + x[active] - k)
    hit <- s[active] > h
    rl[active[hit]] <- t
    active <- active[!hit]
  }
  rl
}
set.seed(3401)
quantile_cases <- list(
  list(label = "plain, size 16, k 3.5, h 25", process = list(size = 16, prob = 0.15, assoc = 1), phi = 0, k = 3.5, h = 25),
  list(label = "beta-binomial, size 16, k 3.5, h 42",
       process = list(size = 16, model = "betabinomial", prob = 0.15, assoc = 1, dispersion = 0.37), phi = 0.37,
       k = 3.5, h = 42))
quantile_rows <- lapply(quantile_cases, function(case) {
  exact <- run_length(control_chart(case$process, "cusum", k = case$k, h = case$h))
  p <- case$process
  rl <- simulate_cusum(1e4, p$size, p$prob, p$assoc, case$phi, case$k, case$h)
  data.frame(case = case$label, arl = round(exact$arl, 1), sim_mean = round(mean(rl), 1),
             sim_se = round(sd(rl) / 100, 1), q10 = exact$q10, sim_q10 = quantile(rl, 0.1, names = FALSE),
             q50 = exact$q50, sim_q50 = quantile(rl, 0.5, names = FALSE), q90 = exact$q90,
             sim_q90 = quantile(rl, 0.9, names = FALSE))
})
cat("\nRun-length quantiles: the chain against 10^4 simulated run lengths\n")
print(do.call(rbind, quantile_rows), row.names = FALSE)

timed_cases <- c(
  beta_binomial_140_cusum = 'design_chart(list(size = 140, model = "betabinomial", prob = 0.1, assoc = 1, dispersion = 0.1), "cusum", arl0 = 370, shift = c(prob = 0.15))',
  beta_binomial_140_run_length = 'run_length(control_chart(list(size = 140, model = "betabinomial", prob = 0.1, assoc = 1, dispersion = 0.1), "cusum", k = 17, h = 164))',
  plain_1000_ewma = 'design_chart(list(size = 1000, prob = 0.2, assoc = 0.5), "ewma", arl0 = 370, lambda = 0.2, side = "upper")',
  plain_1000_cusum_assoc0 = 'design_chart(list(size = 1000, prob = 0.2, assoc = 0), "cusum", arl0 = 370, k = 205)')
time_in <- function(lib, code) {
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(marlinstat))",
               "invisible(run_length(control_chart(list(size = 5, prob = 0.3, assoc = 0.5), 'shewhart', limits = c(0, 4))))",
               sprintf("t0 <- proc.time()[['elapsed']]; v <- %s; cat(proc.time()[['elapsed']] - t0)", code)), script)
  out <- suppressWarnings(system2("timeout", c("600", file.path(R.home("bin"), "Rscript"), script), stdout = TRUE,
                                  stderr = FALSE, env = paste0("R_LIBS=", lib, ":/work/main/.lib")))
  value <- suppressWarnings(as.numeric(utils::tail(out, 1)))
  if (length(value) && is.finite(value)) value else NA_real_
}
this_lib <- dirname(find.package("marlinstat"))
old_lib <- Sys.getenv("OLD_LIB")
speed_rows <- lapply(names(timed_cases), function(name) {
  now <- time_in(this_lib, timed_cases[[name]])
  before <- if (nzchar(old_lib)) time_in(old_lib, timed_cases[[name]]) else NA_real_
  data.frame(case = name, seconds = round(now, 2), old_seconds = round(before, 2), ratio = round(before / now, 1))
})
cat("\nDesigns and run lengths at real sizes (seconds; old build:", if (nzchar(old_lib)) old_lib else "not given",
    "; NA past 600 s)\n")
print(do.call(rbind, speed_rows), row.names = FALSE)

if (requireNamespace("surveillance", quietly = TRUE)) {
  # the smallest whole h with ARL >= 370 by bisection over arlCusum (which
  # signals at C >= h: its h is ours plus one)
  their_search <- function() {
    arl <- function(h) surveillance::arlCusum(h = h + 1, k = 205, theta = 0.2, distr = "binomial", W = 1001,
                                              n = 1000, digits = 0)$ARL
    lo <- 0
    hi <- 256
    while (hi - lo > 1) { mid <- (lo + hi) %/% 2; if (arl(mid) >= 370) hi <- mid else lo <- mid }
    hi
  }
  ours <- function() design_chart(list(size = 1000, prob = 0.2, assoc = 0), "cusum", arl0 = 370, k = 205)$h
  rounds <- replicate(3, {
    a <- elapsed(ours)
    b <- elapsed(their_search)
    c(ours = a$seconds, theirs = b$seconds, same_h = a$value == b$value)
  })
  cat(sprintf(paste("\nIndependent counts (size 1000, prob 0.2, k 205, ARL0 370): design_chart() %.2f s,",
                    "bisection over surveillance::arlCusum %.2f s (medians of 3 interleaved rounds), ratio %.2f,",
                    "same h: %s\n"), median(rounds["ours", ]), median(rounds["theirs", ]),
              median(rounds["ours", ]) / median(rounds["theirs", ]), all(rounds["same_h", ] == 1)))
}

# Measured 2026-12-21 on the shared 15-core machine under heavy load (load
# average 20-30; absolute seconds are inflated, the ratios are from one run):
# quantiles, the chain against 10^4 simulated run lengths:
#   plain, size 16, k 3.5, h 25: ARL 28317.3 (sim 27844.7, se 279.6),
#     q10/q50/q90 2997/19633/65183 (sim 2824/19237/64280)
#   beta-binomial, size 16, k 3.5, h 42: ARL 339.8 (sim 336.6, se 3.3),
#     q10/q50/q90 46/239/768 (sim 46/237/760)
# seconds, this build against 312e0fb:
#   beta_binomial_140_cusum       14.91   51.81   3.5x
#   beta_binomial_140_run_length   3.37   10.20   3.0x
#   plain_1000_ewma                2.95   22.06   7.5x
#   plain_1000_cusum_assoc0        0.15    5.79  38.6x
# independent counts: design_chart() 0.11 s against 0.01 s for a bisection
# over surveillance::arlCusum (same h, 63): 12x, over the 3x aimed at; the
# cost is the fixed work of each evaluation (the chart, its reachable
# statistic values, the sparse matrix), not the chain.
