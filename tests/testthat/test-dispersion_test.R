# R/dispersion_test.R: the test for extra-binomial variation.

test_that("the dispersion test's statistic is the hand computation", {
  set.seed(305)
  x <- rbibinom_series(200, 17, 0.6, 1)
  m <- mean(x); s2 <- var(x)
  index <- 17 * s2 / (m * (17 - m))
  rho <- acf(x, plot = FALSE)$acf[2]
  test <- dispersion_test(x, 17)
  expect_s3_class(test, "htest")
  expect_equal(test$estimate[[1]], index)
  u <- x[-200] - m; v <- x[-1] - m
  r <- sum(u * v) / sqrt(sum(u^2) * sum(v^2))
  z <- sqrt(200) * (index - 1) / sqrt(2 * (1 - 1 / 17) * (1 + r^2) / (1 - r^2))
  expect_equal(unname(test$statistic), z)
  expect_equal(test$p.value, 2 * pnorm(-abs(z)))
  expect_equal(dispersion_test(x, 17, "greater")$p.value, pnorm(z, lower.tail = FALSE))
  expect_error(dispersion_test(rep(3, 10), 17), "constant")
  expect_error(dispersion_test(c(1, 2), 17), "at least three")
  # a panel pools its moments
  expect_s3_class(dispersion_test(list(x, rbibinom_series(50, 17, 0.6, 1)), 17), "htest")
})
