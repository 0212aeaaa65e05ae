# R/model-betabinomial.R: the beta-binomial AR(1) model.

test_that("the model's fit equals a direct maximisation, and phi is estimated near its value", {
  set.seed(301)
  x <- rbibinom_model(300, 8, c(prob = 0.35, assoc = 0.9, dispersion = 0.15), "betabinomial")
  fit <- bibinom_fit(x, 8, model = "betabinomial")
  lbb <- function(k, m, mu, phi) { c <- (1 - phi) / phi; lchoose(m, k) + lbeta(k + mu * c, m - k + (1 - mu) * c) - lbeta(mu * c, (1 - mu) * c) }
  log_lik <- function(p) {
    if (p[1] <= 0 || p[1] >= 1 || p[2] < max(-p[1], p[1] - 1) || p[3] <= 0 || p[3] >= 1) return(-Inf)
    a <- (p[1] + p[2]) / (1 + p[2]); b <- p[1] / (1 + p[2])
    sum(log(mapply(function(u, v) { j <- max(0, u + v - 8):min(u, v); sum(exp(lbb(j, u, a, p[3]) + lbb(v - j, 8 - u, b, p[3]))) },
                   x[-300], x[-1])))
  }
  direct <- direct_fit(log_lik, c(0.3, 0.5, 0.1))
  expect_equal(unname(coef(fit)), direct$par, tolerance = 1e-5)
  expect_equal(fit$loglik, direct$loglik, tolerance = 1e-9)
  expect_equal(unname(sqrt(diag(vcov(fit)))), direct$se, tolerance = 1e-4)
  set.seed(302)
  long <- rbibinom_model(4000, 20, c(prob = 0.3, assoc = 0.6, dispersion = 0.1), "betabinomial")
  expect_equal(coef(bibinom_fit(long, 20, model = "betabinomial"))[["dispersion"]], 0.1, tolerance = 0.15)
})

test_that("the model's methods: gradient, forecasts by matrix powers, the boundary at 0, anova", {
  set.seed(303)
  x <- rbibinom_model(120, 6, c(prob = 0.4, assoc = 0.5, dispersion = 0.2), "betabinomial")
  data <- marlinstat:::fit_data(x, 6)
  objective <- marlinstat:::fit_objective(marlinstat:::make_model("betabinomial", data), data, TRUE)
  theta <- c(0.4, -0.6, -1.5)
  expect_equal(objective$gradient(theta), numeric_gradient(objective$value, theta), tolerance = 1e-6)
  fit <- bibinom_fit(x, 6, model = "betabinomial")
  cf <- coef(fit)
  P <- t(vapply(0:6, function(u) dbibinom(0:6, u, 6, cf[[1]], cf[[2]], cf[[3]]), numeric(7)))
  start <- replace(numeric(7), x[120] + 1, 1)
  expect_equal(unname(predict(fit, 2)$distribution[2, ]), drop(start %*% P %*% P), tolerance = 1e-12)
  sims <- simulate(fit, 2, seed = 1)
  expect_identical(dim(sims), c(120L, 2L))
  # binomial data: the estimate of phi sits at 0, which is said, not warned
  set.seed(304)
  plain_x <- rbibinom_series(200, 6, 0.4, 0.5)
  edge <- NULL
  expect_no_warning(for (s in 1:3) {
    y <- rbibinom_series(200, 6, 0.4, 0.5)
    f <- bibinom_fit(y, 6, model = "betabinomial")
    if (f$boundary[["dispersion"]]) { edge <- f; break }
  })
  skip_if(is.null(edge), "no series with the estimate at 0")
  expect_output(print(edge), "dispersion is 0, a legitimate estimate")
  table <- anova(bibinom_fit(y, 6), edge)
  expect_equal(table$`Pr(>Chi)`[2], 0.5 * pchisq(table$LR[2], 1, lower.tail = FALSE))
})

test_that("an estimate on the edge is reported there, and its test is never negative", {
  set.seed(11)
  x <- rbibinom_series(200, 10, 0.3, 0.4)
  bb <- bibinom_fit(x, 10, model = "betabinomial")
  expect_true(bb$boundary[["dispersion"]])
  expect_identical(coef(bb)[["dispersion"]], 0)
  expect_gte(anova(bibinom_fit(x, 10), bb)$LR[2], 0)
})

test_that("a fit on the edge is the plain model's fit, and one just inside it is not pulled onto it", {
  set.seed(11)
  x <- rbibinom_series(200, 10, 0.3, 0.4)
  bb <- bibinom_fit(x, 10, model = "betabinomial")
  plain <- bibinom_fit(x, 10)
  expect_true(bb$converged)
  expect_equal(unname(coef(bb)[1:2]), unname(coef(plain)), tolerance = 1e-6)
  expect_equal(bb$loglik, plain$loglik, tolerance = 1e-10)
  # the score in the dispersion at 0 points into the space: the maximum is
  # inside, however close to 0, and above the plain model's
  set.seed(1)
  y <- rbibinom_series(301, 200, 0.3, 0.5)
  inside <- bibinom_fit(y, 200, model = "betabinomial")
  data <- marlinstat:::fit_data(y, 200)
  objective <- marlinstat:::fit_objective(inside$model, data, TRUE)
  at_edge <- objective$gradient(replace(inside$optim$par, 3L, -24))[3L]
  if (at_edge < 0) {
    expect_gt(coef(inside)[["dispersion"]], 0)
    expect_gt(inside$loglik, bibinom_fit(y, 200)$loglik)
  } else {
    expect_identical(coef(inside)[["dispersion"]], 0)
  }
  expect_true(inside$converged)
})

test_that("a beta-binomial fit whose windowed tables are too large stops at once and says why", {
  set.seed(2)
  y <- rbibinom_model(30, 6000, c(prob = 0.3, assoc = 0.5, dispersion = 0.01), "betabinomial")
  expect_error(bibinom_fit(y, 6000, model = "betabinomial", settings = list(betabinomial_window_cells = 1000)),
               "table cells an evaluation.*past betabinomial_window_cells", class = "marlinstat_request_size")
})
