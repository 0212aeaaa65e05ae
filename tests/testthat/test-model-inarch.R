# R/model-inarch.R: the binomial INARCH(1) model, y ~ Bin(n, a + b x / n),
# is the binomial GLM with an identity link on the previous proportion.

test_that("INARCH fits are glm()'s identity-link binomial fits", {
  set.seed(21)
  cases <- list(
    size1 = list(x = rbinom(400, 1, 0.4), size = 1),
    size20 = list(x = rbibinom_series(500, 20, 0.3, 0.5), size = 20),
    size1000 = list(x = rbibinom_series(300, 1000, 0.3, 0.2), size = 1000),
    panel = list(x = list(rbibinom_series(200, 15, 0.6, 1), rbibinom_series(150, 15, 0.6, 1)), size = 15))
  for (name in names(cases)) {
    case <- cases[[name]]
    series <- if (is.list(case$x)) case$x else list(case$x)
    frame <- do.call(rbind, lapply(series, function(s)
      data.frame(y = s[-1], n = case$size, u = s[-length(s)] / case$size)))
    reference <- glm(cbind(y, n - y) ~ u, binomial(link = "identity"), data = frame, start = c(0.3, 0.2),
                     control = glm.control(epsilon = 1e-14, maxit = 100))
    fit <- bibinom_fit(case$x, case$size, model = "inarch")
    expect_equal(unname(coef(fit)), unname(coef(reference)), tolerance = 1e-8, info = name)
    expect_equal(fit$loglik, as.numeric(logLik(reference)), tolerance = 1e-12, info = name)
    expect_true(fit$converged, info = name)
  }
})

test_that("the exact Hessian in (a, b) is the derivative of the gradient", {
  set.seed(22)
  data <- marlinstat:::fit_data(rbibinom_series(300, 12, 0.4, 0.6), 12)
  model <- marlinstat:::make_model("inarch", data)
  objective <- marlinstat:::fit_objective(model, data, TRUE)
  theta <- model$start() + c(0.2, -0.1)
  coef <- model$coef(theta)
  gradient_at <- function(v) drop(solve(t(model$jacobian(model$theta_of(v))), objective$gradient(model$theta_of(v))))
  numeric <- vapply(1:2, function(k) {
    e <- 1e-6 * (1:2 == k)
    (gradient_at(coef + e) - gradient_at(coef - e)) / 2e-6
  }, numeric(2))
  expect_equal(objective$hessian(theta), numeric, tolerance = 1e-6)
  # no exact Hessian for a model whose steps are not linear in its coefficients
  expect_null(marlinstat:::fit_objective(marlinstat:::make_model("bar", data), data, TRUE)$hessian)
})
