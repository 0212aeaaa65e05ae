# The formula interface, forecast options, the bootstrap dispersion test
# and the PIT object, with sound and bad arguments: a value or a clear
# error, and only the warnings the help pages name.
interface_warnings <- c("did not converge", "not a maximum", "numerically 0 or 1", "gaps restart")
check_call <- function(label, expr) {
  seen <- character()
  outcome <- withCallingHandlers(tryCatch(expr, error = function(e) e), warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  if (inherits(outcome, "error") && (!nzchar(conditionMessage(outcome)) || inherits(outcome, "C++Error")))
    problems <<- c(problems, sprintf("%s: unclear error %s", label, conditionMessage(outcome)))
  unknown <- seen[!Reduce(`|`, lapply(interface_warnings, grepl, x = seen), logical(length(seen)))]
  if (length(unknown)) problems <<- c(problems, sprintf("%s: warning %s", label, unknown[1L]))
  outcome
}
pick <- function(pool) pool[[sample.int(length(pool), 1L)]]
for (k in seq_len(max(10L, calls %/% 100L))) {
  n <- sample(c(2, 5, 40), 1)
  counts <- rbibinom_series(n, 8, runif(1, 0.1, 0.9), runif(1, 0, 1))
  d <- data.frame(count = counts, g = factor(sample(letters[1:3], n, TRUE)), u = rnorm(n))
  if (runif(1) < 0.3) d$u[sample(n, 1)] <- NA
  formula <- pick(list(count ~ g + u, count ~ 1, count ~ poly(u, 2), ~ u, count ~ missing_variable, count ~ g * u))
  d$failures <- 8 - d$count
  d$day <- as.Date("2020-01-01") + seq_len(n)
  if (runif(1) < 0.3) formula <- pick(list(cbind(count, failures) ~ u, cbind(count, failures + 1) ~ u,
                                           cbind(count) ~ u, cbind(count, failures, u) ~ 1))
  subset <- pick(list(NULL, d$u > 0, seq_len(n) > 1, -1, "a", NA, c(TRUE, FALSE)))
  fit <- check_call("formula fit", bibinom_fit(formula, d, pick(list(8, 8, NULL, NA, -1, "8")), subset = subset))
  if (inherits(fit, "bibinom_fit")) {
    new <- pick(list(d[1:2, ], d[0, ], data.frame(u = 1), NULL, data.frame(g = "z", u = 0)))
    if (requireNamespace("generics", quietly = TRUE))
      check_call("augment newdata", generics::augment(fit, newdata = pick(list(new, "a", d[1:2, ]))))
    check_call("plot newdata", { grDevices::pdf(NULL); on.exit(grDevices::dev.off())
      plot(fit, which = pick(list(1, 4)), newdata = new) })
    check_call("deviance residuals", residuals(fit, type = "deviance"))
    check_call("predict newdata", predict(fit, newdata = new, level = pick(list(0.9, c(0.5, 0.9), 2, NA)),
                                          distribution = pick(list(TRUE, FALSE, NA))))
    check_call("pit", { u <- pit(fit, bins = pick(list(5, 0, NA))); utils::capture.output(print(u)) })
    check_call("plot", { grDevices::pdf(NULL); on.exit(grDevices::dev.off()); plot(fit, which = pick(list(4, 5, 1:5, 6))) })
    check_call("AIC", AIC(fit, bibinom_fit(counts, 8, gaps = pick(list("bridge", "restart")))))
  }
  check_call("bootstrap", dispersion_test(counts, 8, method = pick(list("bootstrap", "asymptotic", "x")),
                                          B = pick(list(9, 0, NA, "a")), seed = pick(list(NULL, 1, "a"))))
}
