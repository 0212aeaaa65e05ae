test_that("a maximum on an edge of the space is followed along the edge and reported as converged", {
  set.seed(200)
  x <- rbibinom_series(200, 20, 0.3, -0.25)
  fit <- expect_silent(bibinom_fit(x, 20))
  expect_true(fit$converged)
  expect_true(fit$boundary[["assoc"]])
  # the maximum along assoc = -prob, found independently
  along <- optimize(function(p) sum(dbibinom(x[-1], x[-200], 20, p, -p, log = TRUE)), c(0.01, 0.6),
                    maximum = TRUE, tol = 1e-12)
  expect_equal(coef(fit)[["prob"]], along$maximum, tolerance = 1e-6)
  expect_equal(fit$loglik, along$objective, tolerance = 1e-9)
  # series of two and three counts end without a false alarm
  for (n in 2:3) expect_true(expect_silent(bibinom_fit(c(3, 5, 4)[seq_len(n)], 10))$converged)
})

test_that("Newton steps leave a direction the data do not determine alone, and say so", {
  hessian <- diag(c(1e7, 2, 1e-4))
  gradient <- c(1, 1, 1)
  step <- marlinstat:::newton_step(hessian, gradient)
  expect_equal(as.vector(step), c(-1e-7, -0.5, 0))
  expect_equal(attr(step, "flat")$condition, 1e11)
  expect_equal(abs(attr(step, "flat")$direction), c(0, 0, 1))
  expect_null(attr(marlinstat:::newton_step(diag(c(3, 2, 1)), gradient), "flat"))
})
