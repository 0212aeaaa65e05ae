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
cat("memcheck script done\n")
