# Fit and evaluation speed, before and after, side by side in one run: each
# build in its own R process, rounds interleaved, medians; the ratios are
# what to read on a loaded machine. Run from the repository root:
#   R_LIBS=.lib Rscript bench/fit-speed.R [BEFORE_LIB]
# BEFORE_LIB is a library holding an older build (default /work/ab/lib-312,
# the build of 312e0fb); the build under test is the first in R_LIBS.
source("bench/workload.R")
args <- commandArgs(trailingOnly = TRUE)
before <- if (length(args)) args[1L] else "/work/ab/lib-312"
after <- strsplit(Sys.getenv("R_LIBS"), ":", fixed = TRUE)[[1L]][1L]
libs <- c(before = before, after = after)
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "3"))
# BENCH_SECTIONS="3,4" runs some of the tables
sections <- as.integer(strsplit(Sys.getenv("BENCH_SECTIONS", "1,2,3,4,5"), ",", fixed = TRUE)[[1L]])
show <- function(title, table) {
  cat("\n", title, "\n", sep = "")
  print(table, digits = 3, row.names = FALSE)
}
ratio_table <- function(times) data.frame(case = rownames(times), before_s = times[, "before"], after_s = times[, "after"],
                                          speedup = times[, "before"] / times[, "after"])

# 1. scores of a fit at size 1000 with assoc fixed at 0, and scoringRules'
# logarithmic and ranked probability scores of the same binomial laws
# (each process loads and warms both packages before the clock starts)
if (1 %in% sections) {
  scored <- paste("set.seed(1); x <- rbibinom_series(500, 1000, .3, .5); fit <- bibinom_fit(x, 1000, fixed = c(assoc = 0));",
                  "p <- coef(fit)[['prob']]; invisible(scoringRules::crps_binom(1, 2, .5)); invisible(scores(fit, individual = TRUE)[1])")
  t1 <- before_after(list(
    scores = list(setup = scored, expr = "for (i in 1:5) scores(fit)"),
    calibration = list(setup = scored, expr = "for (i in 1:5) calibration_test(fit, type = 'scores')"),
    scoringRules = list(setup = scored, expr = "for (i in 1:5) {scoringRules::logs_binom(x[-1], 1000, p); scoringRules::crps_binom(x[-1], 1000, p)}")),
    libs, rounds)
  tab <- ratio_table(t1)
  tab$after_over_scoringRules <- t1[, "after"] / t1["scoringRules", "after"]
  show("scores(fit), calibration_test(fit, type = 'scores') at size 1000 (499 forecasts, 5 calls), and scoringRules' logs + crps", tab)
}

# 2. four draws of one law at size 1000, 1e5 counts: the spread of the fit
# times, and a plain fit of beta-binomial (overdispersed) data against
# that of binomial data
if (2 %in% sections) {
  draws <- stats::setNames(lapply(1:4, function(s) list(
    setup = sprintf("set.seed(%d); x <- rbibinom_series(1e5, 1000, .3, .5)", s), expr = "bibinom_fit(x, 1000)")),
    paste0("seed ", 1:4))
  draws$overdispersed <- list(setup = paste(
    "set.seed(5); x <- numeric(1e5); x[1] <- 300; k <- (1 - 0.01) / 0.01; a <- 0.8 / 1.5; b <- 0.3 / 1.5;",
    "for (t in 2:1e5) x[t] <- rbinom(1, x[t - 1], rbeta(1, a * k, (1 - a) * k)) +",
    "  rbinom(1, 1000 - x[t - 1], rbeta(1, b * k, (1 - b) * k))"),
                              expr = "bibinom_fit(x, 1000)")
  t2 <- before_after(draws, libs, max(1L, rounds - 2L))
  tab <- ratio_table(t2)
  show("plain fits of 1e5 counts at size 1000 (four draws, and one overdispersed series)", tab)
  spread <- apply(t2[1:4, , drop = FALSE], 2L, function(v) max(v) / min(v))
  cat(sprintf("slowest over fastest draw: before %.2f, after %.2f; overdispersed over the draws' median: before %.2f, after %.2f\n",
              spread[1], spread[2], t2["overdispersed", 1] / stats::median(t2[1:4, 1]), t2["overdispersed", 2] / stats::median(t2[1:4, 2])))
}

# 3. the path chosen against each path forced, this build only
if (3 %in% sections) {
  workloads <- c(plain = "NULL", trend = "cbind(trend = (1:500) / 500)",
                 seasonal = "cbind(s1 = sin(2 * pi * ((1:500) %% 12) / 12), c1 = cos(2 * pi * ((1:500) %% 12) / 12))")
  path_cases <- list()
  for (size in c(20, 100, 1000, 1e5)) {
    for (w in c(names(workloads), "density", "betabinomial")) {
      model <- if (w %in% names(workloads)) "bar" else w
      xreg <- if (w %in% names(workloads)) workloads[[w]] else "NULL"
      # (the convolution at 1e5 trials costs its 1.5e7 terms at every
      # evaluation: 16-25 s a fit where the routine takes 1, so it is left out)
      for (path in c("auto", "routine", if (size < 1e5) "convolution")) {
        path_cases[[paste(w, size, path)]] <- list(
          setup = sprintf("set.seed(2300); x <- rbibinom_series(500, %g, .3, .5); options(marlinstat.fit_path = '%s')", size, path),
          expr = sprintf("bibinom_fit(x, %g, xreg = %s, model = '%s')", size, xreg, model))
      }
    }
  }
  t3 <- before_after(path_cases, c(after = after), if (rounds > 1L) 2L else 1L)[, "after"]
  key <- do.call(rbind, strsplit(names(t3), " "))
  paths <- reshape(data.frame(workload = key[, 1], size = as.numeric(key[, 2]), path = key[, 3], s = t3),
                   idvar = c("workload", "size"), timevar = "path", direction = "wide")
  names(paths) <- sub("^s\\.", "", names(paths))
  paths$chosen_over_fastest <- paths$auto / pmin(paths$routine, paths$convolution, na.rm = TRUE)
  show("fit seconds of 500 counts: the chosen path (auto) and each forced (this build)", paths)
}

# 4. the threshold model's profile
if (4 %in% sections) {
  t4 <- before_after(list(setbar = list(setup = "set.seed(1300); x <- rbibinom_series(500, 1000, .3, .5)",
                                        expr = "bibinom_fit(x, 1000, model = 'setbar')"),
                          plain = list(setup = "set.seed(1300); x <- rbibinom_series(500, 1000, .3, .5)",
                                       expr = "bibinom_fit(x, 1000)")), libs, 1L)
  tab <- ratio_table(t4)
  tab$after_over_plain <- t4[, "after"] / t4["plain", "after"]
  show("model = 'setbar' (39 thresholds profiled) and the plain fit, 500 counts at size 1000", tab)
}

# 5. the strongest simple alternatives and peers
if (5 %in% sections) {
  hand <- paste(
    "set.seed(20); x <- rbibinom_series(200, 20, .3, .5);",
    "pairs <- aggregate(list(w = rep(1, 199)), list(u = x[-200], v = x[-1]), sum);",
    "j <- sequence(pairs$u + 1, 0); at <- rep(seq_len(nrow(pairs)), pairs$u + 1);",
    "nll <- function(th) { a <- plogis(th[1]); b <- plogis(th[2]);",
    "  p <- rowsum(dbinom(j, pairs$u[at], a) * dbinom(pairs$v[at] - j, 20 - pairs$u[at], b), at);",
    "  -sum(pairs$w * log(p)) }")
  inarch <- "set.seed(21); x <- rbibinom_series(200, 20, .3, .5); y <- x[-1]; xp <- x[-200]"
  t5 <- before_after(list(
    `package bar, size 20` = list(setup = hand, expr = "for (i in 1:20) bibinom_fit(x, 20)"),
    `BFGS over distinct pairs` = list(setup = hand, expr = "for (i in 1:20) optim(c(0, -1), nll, method = 'BFGS')"),
    `package inarch, size 20` = list(setup = inarch, expr = "for (i in 1:20) bibinom_fit(x, 20, model = 'inarch')"),
    `glm, identity link` = list(setup = inarch, expr = "for (i in 1:20) glm(cbind(y, 20 - y) ~ I(xp / 20), binomial(link = 'identity'), start = c(.1, .5))")),
    libs, rounds)
  show("200 counts at size 20, 20 fits each: the package against BFGS over the distinct pairs (dbinom convolution, rowsum) and glm", ratio_table(t5))
}
