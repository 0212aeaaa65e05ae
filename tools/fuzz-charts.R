# The charts: control_chart(), design_chart(), run_length() and monitor()
# with bad and edge arguments. Each call must give a value or a clear R
# error (a non-empty message, no C++ error), and no warning.
chart_processes <- list(list(size = 8, prob = 0.3, assoc = 0.5), list(size = 8, prob = 0.3, assoc = 0),
                        list(size = 1, prob = 0.5, assoc = 2), list(size = 8, model = "inarch", a = 0.2, b = 0.4),
                        list(size = 8, prob = 1.2, assoc = 0.5), list(prob = 0.3, assoc = 0.5), list(size = -1),
                        NULL, "bar", 1:5)
chart_numbers <- list(NULL, NA, NaN, Inf, -Inf, -1, 0, 0.5, 1, 2.5, 3, 8, 9, 1e9, "3", c(1, 2), c(3, 1), numeric(0))
chart_counts_values <- list(c(1, 2, 3), c(0, 8, 8, 0), c(1, NA, 3), numeric(0), c(-1, 2), c(2.5, 1), "a", NULL,
                            ts(c(1, 5, 7), frequency = 4), matrix(1:4, 2))
chart_calls <- max(30L, min(150L, calls %/% 40L))
chart_outcomes <- c(value = 0, error = 0)
for (k in seq_len(chart_calls)) {
  pick <- function(pool) pool[[sample.int(length(pool), 1)]]
  process <- if (runif(1) < 0.7) chart_processes[[sample(1:4, 1)]] else pick(chart_processes)
  type <- sample(c("cusum", "ewma", "shewhart", "pareto"), 1, prob = c(4, 3, 3, 0.3))
  sound <- runif(1) < 0.6
  a <- list(object = process, type = type, k = if (sound) sample(c(2, 3.5, 4), 1) else pick(chart_numbers),
            h = if (sound) sample(c(2, 3, 4.5), 1) else pick(chart_numbers),
            side = sample(c("upper", "lower", "two.sided", "both"), 1, prob = c(3, 3, 3, 0.3)),
            head = if (runif(1) < 0.7) 0 else pick(chart_numbers),
            lambda = if (sound) 0.3 else pick(chart_numbers),
            limits = if (sound) pick(list(c(1, 5), c(-Inf, 4), c(0, 6))) else pick(chart_numbers), gamma = if (runif(1) < 0.8) 0 else pick(chart_numbers))
  if (type == "ewma") a$states <- sample(c(10, 30, 1, 0), 1)
  warnings <- character()
  outcomes_of <- list(chart <- run(do.call(control_chart, a)))
  outcomes_of <- c(outcomes_of, list(run(design_chart(process, type = type, arl0 = pick(list(50, 0.5, NA, 1, 1e3)),
                                                      side = a$side, k = a$k, shift = pick(list(NULL, c(prob = 0.4), 0.2, c(assoc = 1))),
                                                      lambda = 0.3, states = 20, randomise = runif(1) < 0.3))))
  if (inherits(chart, "bibinom_chart")) {
    outcomes_of <- c(outcomes_of, list(run(run_length(chart, shift = pick(list(NULL, c(prob = 0.4), c(assoc = 1), c(rate = 1),
                                                                            data.frame(prob = c(0.2, 0.4)), "x")),
                                                      probs = pick(list(0.5, c(0.1, 0.9), 0, NA)), horizon = pick(list(0, 3, -1, NA))))),
                     list(run(monitor(chart, pick(chart_counts_values), reset = pick(list(TRUE, FALSE, NA))))))
  }
  chart_outcomes <- tally_outcomes(outcomes_of, chart_outcomes, sprintf("chart call %d", k))
  if (length(warnings))
    problems <- c(problems, sprintf("chart call %d: warning: %s; arguments %s", k, warnings[1],
                                    paste(deparse(a, width.cutoff = 500L), collapse = " ")))
}
cat(sprintf("%d charts fuzzed with their run lengths, designs and monitors\n", chart_calls))
print(chart_outcomes)

# The edges of the chains and designs, each a value or a clear error: far
# associations, huge targets and horizons, shifts in other models' own
# coefficients, models listed with their settings, guarantees.
edge_fit <- suppressWarnings(bibinom_fit(rbibinom_series(120, 8, 0.3, 0.5), 8))
chart_edges <- list(
  quote(run_length(control_chart(list(size = 20, prob = 0.2, assoc = 1e12), "shewhart", limits = c(0, 9)))),
  quote(run_length(control_chart(list(size = 20, prob = 0.2, assoc = 1e8), "shewhart", limits = c(0, 9)))),
  quote(run_length(control_chart(list(size = 8, prob = 0.3, assoc = 0.5), "cusum", k = 3, h = 3), horizon = 1e9)),
  quote(run_length(control_chart(list(size = 8, prob = 0.3, assoc = 0.5), "cusum", k = 3, h = 3), probs = numeric(0))),
  quote(run_length(control_chart(list(size = 1e5, model = "betabinomial", prob = 0.3, assoc = 0.5, dispersion = 0.2),
                                 "shewhart", limits = c(0, 5e4)))),
  quote(design_chart(list(size = 8, prob = 0.3, assoc = 0.5), "cusum", arl0 = 1e15, k = 3)),
  quote(design_chart(list(size = 8, prob = 0.3, assoc = 0.5), "cusum", arl0 = Inf, k = 3)),
  quote(design_chart(list(size = 8, model = "inarch", a = 0.2, b = 0.4), "cusum", arl0 = 50, shift = c(a = 0.3))),
  quote(design_chart(list(size = 8, model = "inarch", a = 0.2, b = 0.4), "cusum", arl0 = 50, shift = c(a = 2))),
  quote(design_chart(list(size = 8, model = "inarch", a = 0.2, b = 0.4), "cusum", arl0 = 50, shift = c(prob = 0.3))),
  quote(design_chart(list(size = 8, model = "inarch", a = 0.2, b = 0.4), "cusum", arl0 = 50, shift = 0.3)),
  quote(design_chart(list(size = 8, prob = 0.3, assoc = 0.5), "cusum", arl0 = 50, shift = c(prob = 0.4),
                     side = "two.sided")),
  quote(design_chart(list(size = 8, prob = 0.3, assoc = 0.5), "cusum", arl0 = 50, shift = c(prob = 0.8),
                     side = "two.sided")),
  quote(design_chart(list(size = 8, prob = 0.3, assoc = 0.5), "cusum", arl0 = 50, shift = list(prob = "a"))),
  quote(control_chart(list(size = 8, model = "setbar", threshold = 3, prob1 = 0.3, assoc1 = 0.5, prob2 = 0.4,
                           assoc2 = 0.5), "cusum", k = 4, h = 3)),
  quote(control_chart(list(size = 8, model = "setbar", threshold = 30, prob1 = 0.3, assoc1 = 0.5, prob2 = 0.4,
                           assoc2 = 0.5), "cusum", k = 4, h = 3)),
  quote(control_chart(list(size = 8, model = "setbar", threshold = NA, prob1 = 0.3, assoc1 = 0.5, prob2 = 0.4,
                           assoc2 = 0.5), "cusum", k = 4, h = 3)),
  quote(control_chart(list(size = 8, model = "ingarch", a = 0.1, b = 0.3, c = 0.4), "cusum", k = 4, h = 3)),
  quote(control_chart(list(size = 8, model = "nosuch", a = 0.1), "cusum", k = 4, h = 3)),
  quote(design_chart(edge_fit, "cusum", arl0 = 50, k = 3, guarantee = 0.9, bootstrap = 10, seed = 1)),
  quote(design_chart(edge_fit, "cusum", arl0 = 50, k = 3, guarantee = 1, bootstrap = 10)),
  quote(design_chart(edge_fit, "cusum", arl0 = 50, k = 3, guarantee = 0.9, bootstrap = 2)),
  quote(design_chart(edge_fit, "ewma", arl0 = 50, guarantee = 0.9, bootstrap = 10)),
  quote(design_chart(list(size = 8, prob = 0.3, assoc = 0.5), "cusum", arl0 = 50, k = 3, guarantee = 0.9)),
  quote(with_limits(list(max_arl = 0), run_length(control_chart(list(size = 8, prob = 0.3, assoc = 0.5), "cusum",
                                                                  k = 3, h = 3)))))
with_limits <- function(limits, expr) {
  old <- options(marlinstat.limits = limits)
  on.exit(options(old))
  expr
}
for (i in seq_along(chart_edges)) {
  warnings <- character()
  outcome <- run(eval(chart_edges[[i]]))
  chart_outcomes <- tally_outcomes(list(outcome), chart_outcomes, sprintf("chart edge %d", i))
  if (inherits(outcome, "error") && grepl("missing value|subscript|non-numeric|argument of length", conditionMessage(outcome)))
    problems <- c(problems, sprintf("chart edge %d: raw message: %s", i, conditionMessage(outcome)))
  if (length(warnings))
    problems <- c(problems, sprintf("chart edge %d: warning: %s", i, warnings[1]))
}
cat(sprintf("%d chart edges\n", length(chart_edges)))
print(chart_outcomes)
