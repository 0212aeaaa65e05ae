# Progress of long calls: a message every few seconds once a call has run
# that long, so short calls stay silent. On by default in interactive
# sessions; options(marlinstat.progress = FALSE) (or TRUE) sets it, and
# suppressMessages() silences it.
progress_reporter <- function(what, every = 3) {
  if (!isTRUE(getOption("marlinstat.progress", interactive()))) return(function(...) invisible(NULL))
  started <- proc.time()[["elapsed"]]
  reported <- started
  function(detail) {
    now <- proc.time()[["elapsed"]]
    if (now - reported >= every) {
      reported <<- now
      message(sprintf("%s: %s (%.0f s)", what, detail, now - started))
    }
    invisible(NULL)
  }
}
