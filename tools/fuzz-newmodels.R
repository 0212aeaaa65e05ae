# The newer models (setbar with its threshold, ingarch, BAR(p), covariates
# for inarch and betabinomial, the zero- and size-inflated model), fitted with
# bad settings and bad arguments, and the methods of each fit: every call
# gives a value or an ordinary R error with a message, and only the
# warnings the help pages name.
new_model_settings <- list(
  setbar = list(list(), list(threshold = 3), list(threshold = 2), list(threshold = -1), list(threshold = 2.5),
                list(threshold = 99), list(threshold = NA), list(threshold = "3"), list(threshold = c(1, 2)),
                list(order = 2), list(3)),
  ingarch = list(list(), list(), list(order = 2), list(threshold = 1), list(xreg = cbind(z = sin(1:60))),
                 list(xreg = cbind(b = 1:60))),
  bar = list(list(order = 2), list(order = 3), list(order = 0), list(order = 1.5), list(order = NA),
             list(order = "2"), list(order = 40)),
  inarch = list(list(xreg = cbind(z = sin(1:60))), list(xreg = cbind(z = 1:60)), list(xreg = cbind(z = 1:5))),
  betabinomial = list(list(xreg = cbind(z = sin(1:60))), list(xreg = matrix(NaN, 60)), list(xreg = "a")),
  zibar = list(list(), list(), list(order = 2), list(xreg = cbind(z = sin(1:60))), list(gaps = "restart")))
new_model_coef <- list(setbar = c(0.3, 0.8, 0.6, 0.2), ingarch = c(a = 0.1, b = 0.3, c = 0.3),
                       bar = c(prob = 0.4, assoc = 0.8, phi1 = 0.6), inarch = c(a = 0.2, b = 0.5),
                       betabinomial = c(prob = 0.4, assoc = 0.5, dispersion = 0.1),
                       zibar = c(prob = 0.4, assoc = 0.8, zero = 0.1, full = 0.05))
new_model_settings_of <- list(setbar = list(threshold = 3), ingarch = list(), bar = list(order = 2), inarch = list(),
                              betabinomial = list(), zibar = list())
new_model_x <- list(c(1, 2), rep(4, 20), c(1:9, NA, 9:1), 1:3, c(0, 8, 0, 8, 0, 8))
new_model_methods <- list(
  function(f) predict(f, n.ahead = sample(list(1, 3, 0), 1)[[1]]),
  function(f) simulate(f, nsim = 2, seed = 1),
  function(f) residuals(f, type = sample(c("pearson", "response", "quantile", "deviance"), 1)),
  function(f) list(summary(f), confint(f), fitted(f), logLik(f), AIC(f), pit(f)),
  function(f) confint(f, 1, method = "profile"),
  function(f) { grDevices::pdf(NULL); on.exit(grDevices::dev.off()); plot(f, which = sample(list(1:3, 4, 5), 1)[[1]]) })
for (k in seq_len(max(20L, min(80L, calls %/% 50L)))) {
  model <- sample(names(new_model_settings), 1)
  settings <- sample(new_model_settings[[model]], 1)[[1]]
  x <- if (runif(1) < 0.7) do.call(rbibinom_model, c(list(60, 8, new_model_coef[[model]], model),
                                                      new_model_settings_of[[model]]))
       else new_model_x[[sample.int(length(new_model_x), 1)]]
  a <- c(list(x = x, size = 8, model = model), settings)
  if (runif(1) < 0.2) a$start <- sample(list(c(0.3, 0.5, 0.6, 0.2), c(2, 2, 2, 2), 1, c(0.1, 0.3, 0.3), c(1, 1, 1)), 1)[[1]]
  warnings <- character()
  fit <- run(do.call(bibinom_fit, a))
  outcomes_of <- list(fit)
  if (inherits(fit, "bibinom_fit")) for (call in new_model_methods) outcomes_of <- c(outcomes_of, list(run(call(fit))))
  outcomes_of <- c(outcomes_of, list(run(do.call(rbibinom_model, c(list(sample(c(-1, 0, 5), 1), 8,
                                                                         new_model_coef[[model]], model), settings)))))
  # covariates with missing rows (for the models that take them)
  z <- cbind(u = sample(c(NA, -1, 0, 0.5, 2), 6, TRUE))
  outcomes_of <- c(outcomes_of, list(run(rbibinom_model(6, 8, c(0.2, 0.3, 0.5), xreg = z, x0 = sample(list(NULL, 3, NA), 1)[[1]]))))
  for (o in outcomes_of) {
    if (inherits(o, "error") && (!nzchar(conditionMessage(o)) || inherits(o, "C++Error")))
      problems <- c(problems, sprintf("%s fit %d: unexpected error %s", model, k, conditionMessage(o)))
  }
  unknown <- warnings[!Reduce(`|`, lapply(fit_warning_patterns, grepl, x = warnings), logical(length(warnings)))]
  if (length(unknown))
    problems <- c(problems, sprintf("%s fit %d: warning: %s; arguments %s", model, k, unknown[1],
                                    paste(deparse(a, width.cutoff = 500L), collapse = " ")))
}
