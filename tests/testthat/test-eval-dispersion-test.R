# R/eval-dispersion-test.R: the test for extra-binomial variation.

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
  # 0/1 counts: the index is n / (n - 1) whatever the counts, nothing to test
  zero_one <- rbinom(100, 1, 0.3)
  expect_equal(sum((zero_one - mean(zero_one))^2) / 99 / (mean(zero_one) * (1 - mean(zero_one))), 100 / 99)
  for (method in c("asymptotic", "bootstrap"))
    expect_error(dispersion_test(zero_one, 1, method = method, B = 9), "size 1")
  expect_error(dispersion_test(list(zero_one, rbinom(50, 1, 0.5)), 1), "size 1")
  # a panel pools its moments
  expect_s3_class(dispersion_test(list(x, rbibinom_series(50, 17, 0.6, 1)), 17), "htest")
})

test_that("the bootstrap dispersion test is seeded, exact in its p-value's form, and leaves the random numbers alone", {
  set.seed(5)
  x <- rbibinom_series(80, 12, 0.4, 0.8)
  x[c(7, 40:41)] <- NA
  before <- .Random.seed
  one <- dispersion_test(x, 12, "greater", method = "bootstrap", B = 49, seed = 2)
  expect_identical(.Random.seed, before)
  expect_identical(one, dispersion_test(x, 12, "greater", method = "bootstrap", B = 49, seed = 2))
  # (1 + k) / (1 + B) for some k in 0..B
  expect_true(any(abs(one$p.value * 50 - 1:50) < 1e-9))
  expect_identical(one$statistic, dispersion_test(x, 12, "greater")$statistic)
  expect_error(dispersion_test(x, 12, method = "bootstrap", B = 0), "'B' must be")
})
