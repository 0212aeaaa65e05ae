# Resident memory after 10^4 calls over every path (values, the robust path,
# errors, warnings) must grow by less than 10 MB. Linux only.
suppressPackageStartupMessages(library(marlinstat))
routine <- function(...) .Call(marlinstat:::`_marlinstat_dbibinom_g`, ...)
rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS", status, value = TRUE))) / 1024
}
one_round <- function(k) {
  routine(30L, 0:30, 30:0, 0.3, 0.5)
  routine(5000L, c(1500L, 1600L), c(1400L, 1700L), 0.3, 0.5)
  suppressWarnings(routine(10L, 1:5, 1L, 0.3, 0.5))
  tryCatch(routine(1:2, 1L, 1L, 0.5, 0.5), error = function(e) NULL)
  tryCatch(routine(-2L, 1L, 1L, 0.5, 0.5), error = function(e) NULL)
  dbibinom(3, 0:10, 10, 0.3, 0.5)
}
# warm up until R's own heap has settled
for (k in 1:10000) one_round(k)
invisible(gc())
before <- rss_mb()
for (k in 1:10000) one_round(k)
invisible(gc())
growth <- rss_mb() - before
cat(sprintf("memcheck: resident memory grew by %.2f MB over 10^4 rounds of calls\n", growth))
if (growth >= 10) quit(status = 1)
