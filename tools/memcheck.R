# The error and warning paths, for valgrind (make memcheck): every one must
# release what the call held.
library(marlinstat)
routine <- function(...) .Call(marlinstat:::`_marlinstat_dbibinom_g`, ...)
swallow <- function(expr) tryCatch(expr, error = function(e) conditionMessage(e))

for (k in 1:20) {
  # conversion errors
  swallow(routine(1:2, 1L, 1L, 0.5, 0.5))
  swallow(routine(5L, 1L, "a", 0.5, 0.5))
  swallow(routine(5L, list(1), 1L, 0.5, 0.5))
  swallow(routine(5L, 1L, 1L, 0.5, NULL))
  # size errors
  swallow(routine(-2L, 1:3, 1L, 0.5, 0.5))
  swallow(routine(.Machine$integer.max, 1:3, 1L, 0.5, 0.5))
  swallow(routine(2^30, 1:3, 1L, 0.5, 0.5))
  swallow(routine(NA, 1:3, 1L, 0.5, 0.5))
  # the past-the-end warning turned into an error
  old <- options(warn = 2)
  swallow(routine(40L, 0:40, 1:3, 0.3, 0.5))
  options(old)
  # a calling handler that leaves the call
  withRestarts(
    withCallingHandlers(routine(40L, 0:40, 1:3, 0.3, 0.5),
                        warning = function(w) invokeRestart("leave")),
    leave = function() NULL)
  # and the ordinary paths
  suppressWarnings(routine(40L, 0:40, 1:3, 0.3, 0.5))
  routine(40L, 0:40, 40:0, 0.3, 0.5)
}


# an interrupt in the middle of a long call, sent by a background shell
system(sprintf("(sleep 3; kill -INT %d) > /dev/null 2>&1 &", Sys.getpid()))
interrupted <- tryCatch(routine(200000L, rep(100000L, 60000), 50000:109999, 1.5, 0.5),
                        interrupt = function(e) "interrupted")
stopifnot(identical(interrupted, "interrupted"))
stopifnot(all.equal(routine(5L, 2L, 1L, 0.3, 0.5), 0.3384888888888889))
cat("memcheck: error, warning and interrupt paths done\n")
