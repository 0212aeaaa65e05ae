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
# The beta-binomial law on both sides of its windowed rows
# (limit("betabinomial_full_row")): values in [0, 1] (logs at most 0), or
# NA / NaN, for any parameters and counts, including the support's ends.
for (size in c(0, 1, 7, 5000, 3e4)) for (i in 1:3) {
  x <- sample(c(0, size, round(runif(2, 0, size))), 1)
  q <- c(-1, 0, round(runif(3, 0, size)), size, size + 1, NA)
  prob <- sample(c(runif(1), 0, 1, NA), 1)
  # (a missing prob bounds nothing: any association from -0.5)
  assoc <- sample(c(runif(1, if (is.na(prob)) -0.5 else max(-prob, prob - 1), 2), -0.5, NA), 1)
  dispersion <- sample(c(runif(1), 1e-12, 1e-6, 0.999, 1, -0.1, NA), 1)
  for (f in list(function() dbibinom(q, x, size, prob, assoc, dispersion),
                 function() ifelse(dbibinom(q, x, size, prob, assoc, dispersion, log = TRUE) > 0, 2, 0),
                 function() pbibinom(q, x, size, prob, assoc, dispersion),
                 function() pbibinom(q, x, size, prob, assoc, dispersion, lower.tail = FALSE))) {
    outcome <- tryCatch(suppressWarnings(f()), error = function(e) e)
    ok <- inherits(outcome, "error") || all(is.na(outcome) | (outcome >= 0 & outcome <= 1))
    if (!ok) problems <- c(problems, sprintf("the beta-binomial law at size %g, x %g, prob %g, assoc %g, dispersion %g is out of [0, 1]",
                                             size, x, prob, assoc, dispersion))
  }
}
