# Profile intervals on a daily series like the PM10 counts (16 stations,
# 1826 days, 323 missing, yearly harmonics), before and after, side by
# side: each call runs in its own R process under the old build and under
# this one, in interleaved rounds, on the same saved fits (made once, by
# this build), with the medians, their ratio and the largest difference
# of the intervals. A call past the time limit counts as the limit.
# Usage: Rscript bench/profile.R [old library] [rounds] [limit in s]
suppressPackageStartupMessages(library(marlinstat))
args <- commandArgs(trailingOnly = TRUE)
old_library <- if (length(args) >= 1) args[1] else "/work/ab/lib-312"
rounds <- if (length(args) >= 2) as.integer(args[2]) else 1L
time_limit <- if (length(args) >= 3) as.numeric(args[3]) else 600
new_library <- dirname(find.package("marlinstat"))

daily_series <- function(seed = 35) {
  set.seed(seed)
  n <- 1826
  day <- seq_len(n)
  z <- cbind(s1 = sin(2 * pi * day / 365.25), c1 = cos(2 * pi * day / 365.25))
  plain <- rbibinom_model(n, 16, c(prob = 0.15, assoc = 0.8, dispersion = 0.05), "betabinomial")
  seasonal <- rbibinom_model(n, 16, c(`(Intercept)` = -1.7, s1 = 0.5, c1 = 0.8, assoc = 0.8, dispersion = 0.05),
                             "betabinomial", xreg = z)
  memory <- rbibinom_model(n, 16, c(a = 0.3, b = 0.5, c = 0.05), "ingarch")
  # single missing days and ten-day outages
  gaps <- sort(c(sample(n, 200), rep(sample(n - 10, 12), each = 10) + 0:9))[1:323]
  plain[gaps] <- NA
  seasonal[gaps] <- NA
  memory[gaps] <- NA
  list(plain = plain, seasonal = seasonal, memory = memory, z = z)
}
d <- daily_series()
fits <- suppressWarnings(list(
  betabinomial = bibinom_fit(d$plain, 16, model = "betabinomial"),
  ingarch = bibinom_fit(d$memory, 16, model = "ingarch"),
  betabinomial_xreg = bibinom_fit(d$seasonal, 16, model = "betabinomial", xreg = d$z)))
saved <- tempfile(fileext = ".rds")
saveRDS(fits, saved)

cases <- c(`confint(betabinomial, method = "profile")` =
             "as.vector(confint(fits$betabinomial, method = 'profile'))",
           `confint(ingarch, "c", method = "profile")` =
             "as.vector(confint(fits$ingarch, 'c', method = 'profile'))",
           `tidy(betabinomial + xreg, conf.int = TRUE, conf.method = "profile")` =
             "unlist(generics::tidy(fits$betabinomial_xreg, conf.int = TRUE, conf.method = 'profile')[c('conf.low', 'conf.high')])")

# the seconds of one call under a library, and its value (NULL past the limit)
timed_call <- function(library, code) {
  out <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf("suppressPackageStartupMessages(library(marlinstat, lib.loc = '%s'))", library),
               sprintf("fits <- readRDS('%s')", saved),
               sprintf("seconds <- system.time(value <- suppressWarnings(%s))[['elapsed']]", code),
               sprintf("saveRDS(list(seconds = seconds, value = value), '%s')", out)), script)
  status <- system2("timeout", c(time_limit, file.path(R.home("bin"), "Rscript"), script), stdout = FALSE,
                    stderr = FALSE)
  if (status != 0 || !file.exists(out)) return(list(seconds = Inf, value = NULL))
  readRDS(out)
}

rows <- list()
for (label in names(cases)) {
  old <- new <- numeric(rounds)
  for (r in seq_len(rounds)) {
    before <- timed_call(old_library, cases[[label]])
    after <- timed_call(new_library, cases[[label]])
    old[r] <- before$seconds
    new[r] <- after$seconds
  }
  difference <- if (!is.null(before$value) && !is.null(after$value)) max(abs(before$value - after$value)) else NA
  rows[[label]] <- data.frame(call = label, before_s = median(old), after_s = median(new),
                              ratio = median(old) / median(new), max_interval_difference = signif(difference, 3))
}
cat(sprintf("profile intervals, %d round(s), limit %g s (Inf = past it); before: %s, after: %s\n", rounds,
            time_limit, old_library, new_library))
table <- do.call(rbind, rows)
table$before_s <- round(table$before_s, 2)
table$after_s <- round(table$after_s, 2)
table$ratio <- round(table$ratio, 1)
print(table, row.names = FALSE)
