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
