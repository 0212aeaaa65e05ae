# Forecast costs before and after, side by side: each case runs in a fresh
# R process on each build in turn (interleaved rounds, medians, ratios),
# with a cap on the seconds a case may take. Run from the repository root:
#   R_LIBS=.lib Rscript bench/forecast-builds.R OLD_LIBRARY [ROUNDS] [CAP_S]
# e.g. OLD_LIBRARY /work/ab/lib-312 (the build of main at 312e0fb).
args <- commandArgs(TRUE)
old_library <- if (length(args)) args[1L] else "/work/ab/lib-312"
rounds <- if (length(args) > 1L) as.integer(args[2L]) else 3L
cap <- if (length(args) > 2L) as.numeric(args[3L]) else 120
new_library <- strsplit(Sys.getenv("R_LIBS"), ":", fixed = TRUE)[[1L]][1L]
deps <- "/work/main/.lib"

cases <- list(
  inarch_1e5_h10 = "set.seed(1); f <- suppressWarnings(bibinom_fit(rbibinom_series(100, 1e5, 0.3, 0.5), 1e5, model = 'inarch'))
                    seconds(predict(f, n.ahead = 10))",
  plain_2e30_h10 = "N <- 2^30 - 2; set.seed(2); f <- suppressWarnings(bibinom_fit(rbibinom_series(100, N, 0.3, 0.5), N))
                    seconds(predict(f, n.ahead = 10))",
  plain_10_h1e4_lean = "set.seed(3); f <- bibinom_fit(rbibinom_series(100, 10, 0.3, 0.5), 10)
                        seconds(predict(f, n.ahead = 1e4, distribution = FALSE))",
  plain_10_h1e9 = "set.seed(3); f <- bibinom_fit(rbibinom_series(100, 10, 0.3, 0.5), 10)
                   seconds(try(predict(f, n.ahead = 1e9), silent = TRUE))")
for (size in c(500, 1000, 2000, 4096, 1e4)) for (h in 2:3) {
  cases[[sprintf("betabinomial_%g_h%d", size, h)]] <- sprintf(
    "set.seed(4); x <- rbibinom_model(100, %g, c(prob = 0.3, assoc = 0.5, dispersion = 0.001), 'betabinomial')
     f <- suppressWarnings(bibinom_fit(x, %g, model = 'betabinomial', fixed = c(dispersion = 0.001)))
     seconds(predict(f, n.ahead = %d))", size, size, h)
}

# one case on one build: the seconds of its timed call, NA past the cap
run_case <- function(code, library) {
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(marlinstat))",
               "seconds <- function(expr) { t <- proc.time()[['elapsed']]; force(expr); proc.time()[['elapsed']] - t }",
               sprintf("cat(local({%s}), '\\n')", code)), script)
  out <- suppressWarnings(system2("timeout", c(cap, file.path(R.home("bin"), "Rscript"), script), stdout = TRUE,
                                  stderr = FALSE, env = sprintf("R_LIBS=%s:%s", library, deps)))
  value <- suppressWarnings(as.numeric(utils::tail(out, 1L)))
  if (length(value) != 1L) NA_real_ else value
}

rows <- list()
for (name in names(cases)) {
  old <- new <- rep(NA_real_, rounds)
  for (r in seq_len(rounds)) {
    old[r] <- run_case(cases[[name]], old_library)
    new[r] <- run_case(cases[[name]], new_library)
    # a capped case is not run again
    if (is.na(old[r]) && is.na(new[r])) break
  }
  median_or_cap <- function(v) if (all(is.na(v))) NA_real_ else stats::median(v, na.rm = TRUE)
  rows[[name]] <- data.frame(case = name, old_s = signif(median_or_cap(old), 3), new_s = signif(median_or_cap(new), 3),
                             old_capped = sum(is.na(old)), ratio = signif(median_or_cap(old) / median_or_cap(new), 3))
  print(rows[[name]], row.names = FALSE)
}
cat(sprintf("\nold build %s, new build %s; %d rounds, cap %g s (old_capped: rounds past the cap, their time > cap)\n",
            old_library, new_library, rounds, cap))
print(do.call(rbind, rows), row.names = FALSE)
