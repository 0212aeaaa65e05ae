# Several starts for the models whose likelihood can have more than one
# mode: a density-dependent series whose moment start climbs to a local
# maximum.

test_that("the default fit of a multimodal likelihood reaches the higher mode, and start = gives one start", {
  set.seed(9)
  x <- rbibinom_model(152, 17, c(alpha0 = -6.7, alpha1 = 9.9, beta0 = -2.6, beta1 = 7.4), "density")
  model <- marlinstat:::make_model("density", marlinstat:::fit_data(x, 17))
  moment <- model$coef(model$start())
  seed <- .Random.seed
  several <- bibinom_fit(x, 17, model = "density")
  # no random numbers are drawn for the starts
  expect_identical(.Random.seed, seed)
  one <- bibinom_fit(x, 17, model = "density", start = moment)
  expect_null(one$starts)
  expect_gt(several$loglik, one$loglik + 1)
  # the higher mode is a maximum that a start near it reaches too
  near <- bibinom_fit(x, 17, model = "density", start = coef(several) + c(0.1, -0.1, 0.1, -0.1))
  expect_equal(coef(near), coef(several), tolerance = 1e-5)
  expect_equal(near$loglik, several$loglik, tolerance = 1e-9)
  expect_true(several$converged)
  expect_identical(names(several$starts), c("tried", "refined", "at_best"))
  expect_true(several$starts[["at_best"]] >= 1 && several$starts[["at_best"]] <= several$starts[["refined"]])
})

test_that("several starts are never worse than the model's start alone", {
  # a table of models whose likelihoods can have several modes
  set.seed(11)
  x <- rbibinom_series(200, 10, 0.4, 0.5)
  cases <- list(list(model = "density"), list(model = "betabinomial"), list(model = "setbar", threshold = 4))
  for (case in cases) {
    fit <- do.call(bibinom_fit, c(list(x, 10), case))
    start <- fit$model$coef(fit$model$start())
    one <- do.call(bibinom_fit, c(list(x, 10, start = start), case))
    expect_gte(fit$loglik, one$loglik - 1e-6, label = case$model)
  }
})
