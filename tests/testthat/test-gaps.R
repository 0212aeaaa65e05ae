# Every model spans gaps with the law pushed through the missing steps, so
# that fits of one series compare by likelihood.

# The log-likelihood of the observed counts under per-step transition
# matrices `step(t)` (the matrix of the step into time t), by matrix products.
gap_log_lik <- function(x, step) {
  observed <- which(!is.na(x))
  sum(vapply(seq_along(observed)[-1], function(i) {
    from <- observed[i - 1]
    to <- observed[i]
    law <- Reduce(`%*%`, lapply((from + 1):to, step))
    log(law[x[from] + 1, x[to] + 1])
  }, 0))
}

test_that("each model's likelihood across gaps is that of the matrix products, with its exact gradient", {
  set.seed(31)
  x <- rbibinom_series(80, 5, 0.4, 0.7)
  x[c(9, 30:32, 61)] <- NA
  z <- cbind(s = sin(seq_along(x) / 5))
  cases <- list(
    density = list(model = "density", step = function(cf) {
      u <- (0:5) / 5
      m <- transition_matrix(5, plogis(cf[1] + cf[2] * u), plogis(cf[3] + cf[4] * u))
      function(t) m
    }),
    inarch = list(model = "inarch", step = function(cf) {
      p <- cf[1] + cf[2] * (0:5) / 5
      m <- transition_matrix(5, p, p)
      function(t) m
    }),
    xreg = list(model = "bar", xreg = z, step = function(cf) function(t) {
      p <- plogis(cf[1] + cf[2] * z[t, 1])
      transition_matrix(5, rep(1 - (1 - p) / (1 + cf[3]), 6), rep(p / (1 + cf[3]), 6))
    }))
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- bibinom_fit(x, 5, model = case$model, xreg = case$xreg)
    expect_equal(fit$loglik, gap_log_lik(x, case$step(unname(coef(fit)))), tolerance = 1e-10, info = name)
    expect_identical(nobs(fit), sum(!is.na(x)) - 1L)
    data <- marlinstat:::fit_data(x, 5, case$xreg, across_gaps = TRUE)
    objective <- marlinstat:::fit_objective(fit$model, data, TRUE)
    theta <- fit$optim$par + 0.05
    expect_equal(objective$gradient(theta), numeric_gradient(objective$value, theta), tolerance = 1e-6, info = name)
  }
  # fitted values and the PIT across a gap come from the pushed law
  fit <- bibinom_fit(x, 5, model = "density")
  law <- Reduce(`%*%`, rep(list(cases$density$step(unname(coef(fit)))(1)), 2))[x[8] + 1, ]
  expect_equal(fitted(fit)[10], sum(law * 0:5), tolerance = 1e-12)
  expect_equal(pit(fit)$upto[10], sum(law[seq_len(x[10] + 1)]), tolerance = 1e-12)
})

test_that("fits of one gappy series compare; fits of different transitions refuse to", {
  set.seed(1)
  x <- rbibinom_series(300, 20, 0.3, 0.5)
  x[seq(10, 300, 10)] <- NA
  plain <- bibinom_fit(x, 20)
  density <- bibinom_fit(x, 20, model = "density")
  expect_identical(nobs(plain), nobs(density))
  # the same transitions: a difference of 2 df, not the 125 of restarting
  expect_lt(abs(AIC(plain) - AIC(density)), 10)
  restarted <- bibinom_fit(x, 20, model = "density", gaps = "restart")
  expect_identical(nobs(restarted), 240L)
  for (compare in list(function() AIC(plain, restarted), function() BIC(plain, restarted),
                       function() anova(plain, restarted)))
    expect_error(compare(), class = "marlinstat_incomparable")
})
