# Rows, tails and quantiles at large sizes, the old paths beside the new in
# one run, timed in alternation (medians of the rounds; ratio old / new).
#   rows: dbibinom(0:size, ...) through the general path (each count's
#     routine value, and each far log from its own tilted law) against one
#     pass over the row; extra memory is the peak of R's heap beyond the
#     row's 8 bytes a count.
#   tails: pbibinom() and qbibinom() through the summed row (the path up to
#     5e6 trials before), and above 5e6 through the old convolution with
#     pbinom() (a copy below), against the convolution with the other
#     binomial's tail summed outward from its mode.
# Run from the repository root after `make install`:
#   R_LIBS=.lib Rscript bench/large.R
suppressPackageStartupMessages(library(marlinstat))
ns <- asNamespace("marlinstat")
rounds <- 3

elapsed <- function(f) {
  start <- proc.time()[["elapsed"]]
  value <- f()
  list(s = proc.time()[["elapsed"]] - start, value = value)
}
with_limits <- function(limits, f) function() {
  old <- options(marlinstat.limits = limits)
  on.exit(options(old))
  f()
}
# extra peak memory (MB) of a call beyond its value
extra_peak <- function(f) {
  invisible(gc(reset = TRUE))
  base <- sum(gc()[, 6])
  value <- f()
  peak <- sum(gc()[, 6]) - base
  peak - as.numeric(object.size(value)) / 2^20
}
# old and new alternated: medians and the median ratio old / new
alternate <- function(old, new, rounds) {
  t <- vapply(seq_len(rounds), function(r) c(elapsed(old)$s, elapsed(new)$s), numeric(2))
  c(old = median(t[1, ]), new = median(t[2, ]), ratio = median(t[1, ] / pmax(t[2, ], 1e-3)))
}

# The convolution of the last release: P(K <= k) from pbinom(), the terms
# found by a search on the integers and summed in blocks outward.
old_convolution_log_tail <- function(row, q, lower) {
  x <- row$x
  size <- row$size
  m <- row$m
  rest <- size - x
  if (lower) {
    from <- 0
    to <- min(x, q)
  } else {
    from <- max(0, q - rest + 1)
    to <- x
  }
  if (to < from) return(-Inf)
  term <- function(j) stats::dbinom(j, x, m$a, log = TRUE) + stats::pbinom(q - j, rest, m$b, lower, log = TRUE)
  lo <- from
  hi <- to
  while (hi - lo > 2) {
    third <- floor((hi - lo) / 3)
    a <- lo + third
    b <- hi - third
    if (term(a) < term(b)) lo <- a + 1 else hi <- b - 1
  }
  peak <- lo:hi
  top_terms <- term(peak)
  centre <- peak[which.max(top_terms)]
  top <- max(top_terms)
  if (!is.finite(top)) return(top)
  block <- ceiling(10 * sqrt(x * m$a * m$qa) + 16)
  pieces <- list(top)
  edge <- centre
  while (edge > from) {
    js <- seq(edge - 1, max(from, edge - block))
    values <- term(js)
    pieces[[length(pieces) + 1L]] <- values
    edge <- min(js)
    if (values[length(values)] < top - 45) break
  }
  edge <- centre
  while (edge < to) {
    js <- seq(edge + 1, min(to, edge + block))
    values <- term(js)
    pieces[[length(pieces) + 1L]] <- values
    edge <- max(js)
    if (values[length(values)] < top - 45) break
  }
  ns$log_sum_exp(unlist(pieces))
}
with_old_convolution <- function(f) function() {
  new <- get("convolution_log_tail", ns)
  unlockBinding("convolution_log_tail", ns)
  assign("convolution_log_tail", old_convolution_log_tail, envir = ns)
  on.exit({
    assign("convolution_log_tail", new, envir = ns)
    lockBinding("convolution_log_tail", ns)
  })
  f()
}

cat("whole rows dbibinom(0:size, 0.3 size, size, 0.3, 0.5)\n")
rows <- list()
for (size in c(1e5, 1e6, 1e7)) {
  x <- 0.3 * size
  for (log in c(FALSE, TRUE)) {
    # the general path's log row at 1e7 takes minutes
    if (log && size > 1e6) next
    call <- function() dbibinom(0:size, x, size, 0.3, 0.5, log = log)
    # dbibinom() before: the first count recycled, then the general path
    # (the windowed routine, and one far log per count)
    old <- function() {
      n <- size + 1
      ns$pmf_one_set(ns$as_count(x, n), ns$as_count(0:size, n), size, 0.3, 0.5, log)
    }
    t <- alternate(old, call, if (log) 1 else rounds)
    a <- old()
    b <- call()
    positive <- a > 0
    rows[[length(rows) + 1]] <- data.frame(
      size = size, log = log, old_s = signif(t[["old"]], 3), new_s = signif(t[["new"]], 3),
      speedup = signif(t[["ratio"]], 3),
      old_extra_MB = round(extra_peak(old)), new_extra_MB = round(extra_peak(call)),
      row_MB = round(8 * (size + 1) / 2^20),
      max_relative_difference = signif(if (log) max(abs(b - a) / pmax(1, abs(a))) else max(abs(b[positive] / a[positive] - 1)), 2),
      all_finite = all(is.finite(b)))
  }
}
print(do.call(rbind, rows), row.names = FALSE)

cat("\ntails and quantiles at first count 0.3 size, prob 0.3, assoc 0.5\n")
summed <- list(large_row_size = Inf)
rows <- list()
for (size in c(2e5 + 1, 1e6, 5e6, 1e7, 1e8)) {
  x <- round(0.3 * size)
  calls <- list(pbibinom = function() pbibinom(x, x, size, 0.3, 0.5),
                pbibinom_far_log = function() pbibinom(round(0.2 * size), x, size, 0.3, 0.5, log.p = TRUE),
                qbibinom = function() qbibinom(0.5, x, size, 0.3, 0.5),
                qbibinom_3 = function() qbibinom(c(1e-10, 0.5, 0.975), x, size, 0.3, 0.5))
  # before: the summed row up to 5e6 trials, the pbinom() convolution above
  for (name in names(calls)) {
    old <- if (size <= 5e6) with_limits(summed, calls[[name]]) else with_old_convolution(calls[[name]])
    t <- alternate(old, calls[[name]], rounds)
    a <- old()
    b <- calls[[name]]()
    difference <- if (grepl("log", name)) abs(b - a) / pmax(1, abs(a)) else abs(b / a - 1)
    rows[[length(rows) + 1]] <- data.frame(
      call = name, size = size, old_path = if (size <= 5e6) "summed" else "pbinom conv.",
      old_s = signif(t[["old"]], 3), new_s = signif(t[["new"]], 3), speedup = signif(t[["ratio"]], 3),
      max_relative_difference = signif(max(difference), 2))
  }
}
print(do.call(rbind, rows), row.names = FALSE)
cat(sprintf("(rows above %.0f trials from the recurrence; tails above %.0f from the convolution)\n",
            ns$limit("recurrence_row_size"), ns$limit("large_row_size")))
