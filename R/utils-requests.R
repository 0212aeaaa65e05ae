# Requests sized before they run: past limit("max_request_cells") numbers
# of result or working memory a call stops at once, saying what it would
# need and what to ask instead.

check_request <- function(cells, what, unit, instead, setting = "max_request_cells") {
  if (!(cells > limit(setting))) return(invisible(cells))
  message <- sprintf("this %s would hold about %.3g %s (%s), past %s = %.3g (see bibinom_control()): %s",
                     what, cells, unit, format_bytes(8 * cells), setting, limit(setting), instead)
  stop(structure(class = c("marlinstat_request_size", "error", "condition"), list(message = message, call = NULL)))
}

format_bytes <- function(bytes) {
  units <- c("B", "kB", "MB", "GB", "TB", "PB", "EB")
  i <- max(1L, min(length(units), floor(log(max(bytes, 1), 1000)) + 1L))
  sprintf("%.3g %s", bytes / 1000^(i - 1L), units[i])
}
