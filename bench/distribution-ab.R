# The distribution functions before and after (issues of far tails, shared
# rows and sized requests).
suppressPackageStartupMessages(library(marlinstat))
# ---------------------------------------------------------------------------
# Before and after, side by side in one run: an older build and this one in
# two worker processes, timed in alternation (medians of the rounds, ratios
# the medians of old / new per round), beside the strongest simple
# alternative a user could write, timed in the new build's worker.
#   R_LIBS=.lib Rscript bench/distribution-ab.R --ab OLD_LIBRARY [rounds]
# (OLD_LIBRARY: a library holding the older build, e.g. one installed from
# a checkout of 312e0fb with R CMD INSTALL --library=OLD_LIBRARY .)
ab <- match("--ab", commandArgs(TRUE))
if (!is.na(ab)) {
  args <- commandArgs(TRUE)
  old_lib <- args[ab + 1L]
  rounds <- if (length(args) >= ab + 2L) as.integer(args[ab + 2L]) else 3L
  worker <- function(lib) {
    cl <- parallel::makePSOCKcluster(1L)
    parallel::clusterCall(cl, function(lib) {
      .libPaths(c(lib, .libPaths()))
      suppressPackageStartupMessages(library(marlinstat))
      invisible(NULL)
    }, lib)
    cl
  }
  old <- worker(old_lib)
  new <- worker(find.package("marlinstat", lib.loc = .libPaths())[1L] |> dirname())
  on.exit(parallel::stopCluster(old), add = TRUE)
  timed <- function(cl, expr) parallel::clusterCall(cl, function(expr) {
    gc()
    start <- proc.time()[["elapsed"]]
    value <- eval(expr, globalenv())
    list(s = proc.time()[["elapsed"]] - start, value = value)
  }, expr)[[1L]]
  setup <- quote({
    set.seed(43); u <- runif(1000)
    a <- 0.8 / 1.5; b <- 0.3 / 1.5
    band <- round(3e6 * a + 7e6 * b) + (-15500:15500)
    # the band as a user would write it: the two binomials' windows
    # convolved by FFT
    band_convolution <- function(y, x, size) {
      j <- max(0, round(x * a - 40 * sqrt(x * a * (1 - a)))):min(x, round(x * a + 40 * sqrt(x * a * (1 - a))))
      k <- max(0, round((size - x) * b - 40 * sqrt((size - x) * b * (1 - b)))):
        min(size - x, round((size - x) * b + 40 * sqrt((size - x) * b * (1 - b))))
      conv <- stats::convolve(dbinom(j, x, a), rev(dbinom(k, size - x, b)), type = "open")
      conv[y - j[1L] - k[1L] + 1L]
    }
    TRUE
  })
  for (cl in list(old, new)) timed(cl, setup)
  rows <- list(
    list(what = "qbibinom(u, 3e5, 1e6, .3, .5), 1000 uniforms",
         call = quote(qbibinom(u, 3e5, 1e6, 0.3, 0.5)),
         simple = quote(findInterval(u, cumsum(dbibinom(0:1e6, 3e5, 1e6, 0.3, 0.5))))),
    list(what = "dbibinom(band, 3e6, 1e7, .3, .5), 31001 counts",
         call = quote(dbibinom(band, 3e6, 1e7, 0.3, 0.5)),
         simple = quote(band_convolution(band, 3e6, 1e7))),
    list(what = "dbibinom(0:1e7, 3e6, 1e7, .3, .5, log = TRUE)",
         call = quote(dbibinom(0:1e7, 3e6, 1e7, 0.3, 0.5, log = TRUE)),
         simple = quote(dbibinom(0:1e7, 3e6, 1e7, 0.3, 0.5))),
    list(what = "rbibinom_series(1e5, 20, .3, .5)",
         call = quote({set.seed(1); rbibinom_series(1e5, 20, 0.3, 0.5)}),
         simple = quote(rbinom(1e5, 20, 0.3))))
  out <- do.call(rbind, lapply(rows, function(r) {
    t <- vapply(seq_len(rounds), function(k) {
      o <- timed(old, r$call)
      n <- timed(new, r$call)
      s <- timed(new, r$simple)
      c(o$s, n$s, s$s, max(abs(o$value - n$value) / pmax(1, abs(o$value)), na.rm = TRUE))
    }, numeric(4))
    data.frame(call = r$what, old_s = signif(median(t[1, ]), 3), new_s = signif(median(t[2, ]), 3),
               old_over_new = signif(median(t[1, ] / t[2, ]), 3), simple_s = signif(median(t[3, ]), 3),
               new_over_simple = signif(median(t[2, ] / t[3, ]), 3), max_rel_diff_old_new = signif(max(t[4, ]), 2))
  }))
  cat(sprintf("\nbefore (%s) and after, %d interleaved rounds; simple: see the script\n", old_lib, rounds))
  print(out, row.names = FALSE)
  cat("('simple' for the log row is the plain row, the goal being a log row within 2x of it; for the\n",
      " series as many rbinom() draws, the goal 10x)\n")
  # wrong or refused: values of the old build and this one beside the exact ones
  exact <- list(
    list("dbibinom(10, 0, 50, 1, 1e-15, log = TRUE)", quote(dbibinom(10, 0, 50, 1, 1e-15, log = TRUE)),
         lchoose(50, 10) - 10 * log1p(1e-15) + 40 * (log(1e-15) - log1p(1e-15))),
    list("dbibinom(10, 50, 50, 0.3, 1e15, log = TRUE)", quote(dbibinom(10, 50, 50, 0.3, 1e15, log = TRUE)),
         lchoose(50, 10) + 10 * log((0.3 + 1e15) / (1 + 1e15)) + 40 * (log(0.7) - log1p(1e15))),
    list("pbibinom(9, 0, 50, 1, 1e-12, log.p = TRUE)", quote(pbibinom(9, 0, 50, 1, 1e-12, log.p = TRUE)), {
      l <- lchoose(50, 0:9) + (50 - 0:9) * log(1e-12 / (1 + 1e-12)) + (0:9) * log1p(-1e-12 / (1 + 1e-12))
      max(l) + log(sum(exp(l - max(l))))
    }),
    list("dbibinom(10, 5, 60, 0.7, -0.3 + 1e-15, log = TRUE)", quote(dbibinom(10, 5, 60, 0.7, -0.3 + 1e-15, log = TRUE)), {
      as <- -0.3 + 1e-15
      j <- 0:5
      l <- dbinom(j, 5, (0.7 + as) / (1 + as), log = TRUE) + lchoose(55, 10 - j) + (10 - j) * log(0.7 / (1 + as)) +
        (45 + j) * log((1 - 0.7 + as) / (1 + as))
      max(l) + log(sum(exp(l - max(l))))
    }),
    list("qbibinom(0.5, 1, 333, 0.5, 0)", quote(qbibinom(0.5, 1, 333, 0.5, 0)), qbinom(0.5, 333, 0.5)))
  values <- do.call(rbind, lapply(exact, function(e) {
    o <- tryCatch(timed(old, e[[2]])$value, error = function(err) NA)
    n <- timed(new, e[[2]])$value
    data.frame(call = e[[1]], old = sprintf("%.6f", o), new = sprintf("%.6f", n), exact = sprintf("%.6f", e[[3]]))
  }))
  cat("\nvalues that were wrong: the older build, this one, the exact value\n")
  print(values, row.names = FALSE)
  # requests that were unbounded: this build only (the older one asks for
  # gigabytes or runs for a long time, see the notes)
  guarded <- list(
    "dbibinom(1, 2, 1e9, .3, .5, dispersion = .5)" = quote(dbibinom(1, 2, 1e9, 0.3, 0.5, dispersion = 0.5)),
    "dbibinom(5e8, 5e8, 1e9, .3, .5, dispersion = .5)" = quote(tryCatch(dbibinom(5e8, 5e8, 1e9, 0.3, 0.5, dispersion = 0.5),
                                                                  error = conditionMessage)),
    "rbibinom_model(3, 1e8, <density>, \"density\")" =
      quote(toString(rbibinom_model(3, 1e8, c(alpha0 = 1, alpha1 = -2, beta0 = -1, beta1 = 1), "density"))),
    "rbibinom_series(2.5, 10, .3, .5)" = quote(tryCatch(rbibinom_series(2.5, 10, 0.3, 0.5), error = conditionMessage)),
    "dbibinom_g(NA, 1L, 1L, .3, .5)" = quote(tryCatch(dbibinom_g(NA, 1L, 1L, 0.3, 0.5), error = conditionMessage)))
  cat("\nrequests sized before they run (this build)\n")
  print(do.call(rbind, lapply(names(guarded), function(name) {
    r <- timed(new, guarded[[name]])
    data.frame(call = name, seconds = signif(r$s, 2), result = substr(toString(r$value), 1, 70))
  })), row.names = FALSE)
  parallel::stopCluster(new)
}
