# An independent evaluation: the second count is J + K with independent
# J ~ Bin(y1, (prob + assoc) / (1 + assoc)) and K ~ Bin(ntrials - y1, prob / (1 + assoc)).
reference_density <- function(ntrials, y1, y2, prob, assoc) {
  p_joint <- (prob + assoc) / (1 + assoc)
  p_new <- prob / (1 + assoc)
  mapply(function(c1, c2) {
    j <- 0:c1
    sum(stats::dbinom(j, c1, p_joint) * stats::dbinom(c2 - j, ntrials - c1, p_new))
  }, y1, y2)
}

routine <- function(...) .Call(marlinstat:::`_marlinstat_dbibinom_g`, ...)

# The condition a call raises (error or warning), or NULL.
condition_of <- function(expr) {
  tryCatch({ expr; NULL }, condition = function(cond) cond)
}

# The value of `expr` and the messages of the warnings it raised.
with_warnings <- function(expr) {
  messages <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    messages <<- c(messages, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = messages)
}
