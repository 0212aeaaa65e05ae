# The model constructors: each object fits and simulates as its name does;
# anything else given as a model is a clear error.
for (constructor in list(bibinom_model_bar, bibinom_model_density, bibinom_model_inarch,
                         bibinom_model_betabinomial)) {
  m <- constructor()
  x <- rbibinom_series(40, 8, runif(1, 0.1, 0.9), runif(1, 0, 1))
  by_object <- tryCatch(suppressWarnings(coef(bibinom_fit(x, 8, model = m))), error = function(e) e)
  by_name <- tryCatch(suppressWarnings(coef(bibinom_fit(x, 8, model = m$name))), error = function(e) e)
  if (!identical(by_object, by_name)) problems <- c(problems, sprintf("model object \"%s\" fits otherwise than its name", m$name))
}
for (bad in list(list(), structure(list(), class = "bibinom_model"), function() 1, "BAR", 3)) {
  outcome <- tryCatch(bibinom_fit(rbibinom_series(30, 5, 0.4, 0.3), 5, model = bad), error = function(e) e)
  if (!inherits(outcome, "error") || !nzchar(conditionMessage(outcome)))
    problems <- c(problems, sprintf("a bad model (%s) gave no clear error", class(bad)[1L]))
}
