# Settings and the model protocol: bibinom_control() and new_bibinom_model()
# with values of every kind, and fits under bad settings. Each call gives a
# value or an ordinary R error with a message.
setting_names <- c(names(bibinom_control()), "max_size", "no_such_setting", "")
setting_values <- list(NA, NaN, -1, 0, 0.5, 1, 2, 1e300, Inf, -Inf, "1", TRUE, c(1, 2), NULL, list(1), 2^40)
protocol_arguments <- list(name = list("m", NA, 1, c("a", "b"), ""), label = list("M", NULL, 2),
                           build = list(function(data) list(), NULL, "f", 1),
                           gaps = list("pushed", "closed", "filtered", "restart", "nope", NA, 1))
settings_calls <- max(40L, min(300L, calls %/% 20L))
for (k in seq_len(settings_calls)) {
  name <- sample(setting_names, 1)
  value <- setting_values[[sample.int(length(setting_values), 1)]]
  given <- stats::setNames(list(value), name)
  outcomes_of <- list(run(do.call(bibinom_control, given)))
  if (k %% 4 == 0) {
    settings <- if (runif(1) < 0.5) given else outcomes_of[[1]]
    outcomes_of <- c(outcomes_of, list(run(bibinom_fit(c(1, 3, 2, 4, 3, 5, 2), 6, settings = settings))))
  }
  arguments <- lapply(protocol_arguments, function(pool) pool[[sample.int(length(pool), 1)]])
  blueprint <- run(do.call(new_bibinom_model, arguments))
  outcomes_of <- c(outcomes_of, list(blueprint))
  if (inherits(blueprint, "bibinom_model"))
    outcomes_of <- c(outcomes_of, list(run(bibinom_fit(c(1, 3, 2, 4, 3, 5, 2), 6, model = blueprint))))
  for (o in outcomes_of) {
    if (inherits(o, "error") && (!nzchar(conditionMessage(o)) || inherits(o, "C++Error")))
      problems <- c(problems, sprintf("settings call %d: unexpected error %s", k, conditionMessage(o)))
  }
}
cat(sprintf("%d settings and protocol calls fuzzed\n", settings_calls))
