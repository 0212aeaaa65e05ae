# R/dist-random.R: rbibinom() and the simulated series of every model.

test_that("rbibinom draws from dbibinom", {
  set.seed(42)
  draws <- rbibinom(20000, 4, size = 10, prob = 0.3, assoc = 0.5)
  expect_type(draws, "integer")
  observed <- tabulate(draws + 1, nbins = 11)
  expected <- dbibinom(0:10, 4, 10, 0.3, 0.5)
  keep <- expected * 20000 >= 5
  test <- suppressWarnings(chisq.test(c(observed[keep], sum(observed[!keep])),
                                      p = c(expected[keep], sum(expected[!keep]))))
  expect_gt(test$p.value, 0.001)
  # seeded draws repeat, and recycle their arguments
  set.seed(1); a <- rbibinom(5, 0:4, 10, 0.3, c(0.5, 0))
  set.seed(1); b <- rbibinom(5, 0:4, 10, 0.3, c(0.5, 0))
  expect_identical(a, b)
  expect_identical(rbibinom(0, 1, 5, 0.5, 0.1), integer(0))
  expect_error(rbibinom(integer(0), 1, 5, 0.5, 0.1), "invalid arguments")
  expect_length(rbibinom(1:4, 1, 5, 0.5, 0.1), 4)
})

test_that("rbibinom gives NA with one warning for invalid parameters", {
  got <- with_warnings(rbibinom(4, c(1, 1, 7, 1.5), 5, c(0.5, 2, 0.5, 0.5), 0.1))
  expect_identical(is.na(got$value), c(FALSE, TRUE, TRUE, TRUE))
  expect_identical(got$warnings, "NAs produced")
  expect_identical(with_warnings(rbibinom(2, 1, 5, 0.5, -0.6))$warnings, "NAs produced")
  expect_identical(rbibinom(3, 0, 5, 0, 0), c(0L, 0L, 0L))
  expect_identical(rbibinom(3, 5, 5, 1, 0), c(5L, 5L, 5L))
})

test_that("rbibinom_series draws what looping rbibinom draws", {
  set.seed(4)
  x <- rbibinom_series(50, 30, 0.2, 0.7)
  set.seed(4)
  y <- integer(50)
  y[1] <- rbinom(1, 30, 0.2)
  for (t in 2:50) y[t] <- rbibinom(1, y[t - 1], 30, 0.2, 0.7)
  expect_identical(x, y)
  expect_identical(rbibinom_series(3, 30, 0.2, 0.7, x0 = 30)[1], 30L)
  expect_identical(rbibinom_series(0, 30, 0.2, 0.7), integer(0))
  expect_error(rbibinom_series(3, 30, 0.2, -0.5), "invalid parameters")
  expect_error(rbibinom_series(3, 30, 0.2, 0.7, x0 = 31), "'x0' must be a count")
  expect_error(rbibinom_series(3, 30, 0.2, 0.7, x0 = "1"), "'x0' must be a count")
})

test_that("simulation from any model draws the steps it should", {
  set.seed(107)
  coef <- c(alpha0 = 0.5, alpha1 = -1, beta0 = -1, beta1 = 2)
  x <- rbibinom_model(30, 10, coef, "density", x0 = 4)
  set.seed(107)
  y <- rbibinom_model(30, 10, coef, "density", x0 = 4)
  expect_identical(x, y)
  # the same draws as one binomial pair per step
  set.seed(5)
  z <- rbibinom_model(20, 10, coef, "density", x0 = 4)
  set.seed(5)
  w <- integer(20); w[1] <- 4L
  for (t in 2:20) {
    u <- w[t - 1] / 10
    w[t] <- rbinom(1, w[t - 1], plogis(0.5 - u)) + rbinom(1, 10 - w[t - 1], plogis(-1 + 2 * u))
  }
  expect_identical(z, w)
  set.seed(6)
  expect_identical(rbibinom_model(50, 20, c(prob = 0.3, assoc = 0.5)), {
    set.seed(6); rbibinom_series(50, 20, 0.3, 0.5)
  })
  expect_error(rbibinom_model(10, 10, c(a = 0.5, b = 0.7), "inarch"), "0 < a \\+ b < 1")
  expect_error(rbibinom_model(10, 10, c(0.1, 0.2), "density"), "4 numbers")
})

test_that("a covariate named like a coefficient simulates under its renamed coefficient", {
  z <- cbind(b = sin(1:40 / 5))
  cf <- c(`(Intercept)` = -0.5, xreg.b = 0.8, b = 0.3)
  set.seed(5)
  clashing <- rbibinom_model(40, 10, cf, "inarch", xreg = z)
  set.seed(5)
  plain <- rbibinom_model(40, 10, stats::setNames(cf, c("(Intercept)", "z", "b")), "inarch",
                          xreg = `colnames<-`(z, "z"))
  expect_identical(clashing, plain)
})

test_that("series lengths are whole numbers, and a model with more counts than steps draws without a table of every count", {
  for (n in list(2.5, -1, NA, "a", c(2, 3), 2^31))
    expect_error(rbibinom_series(n, 10, 0.3, 0.5), "'n' must be a non-negative whole number")
  expect_error(rbibinom_model(2.5, 10, c(prob = 0.3, assoc = 0.5)), "'n' must be a non-negative whole number")
  expect_length(rbibinom_series(2, 10, 0.3, 0.5), 2L)
  # the density model at 1e8 trials: each step from the thinning of its own
  # count (a table of every count would take 2.4 GB)
  coef <- c(alpha0 = 1, alpha1 = -2, beta0 = -1, beta1 = 1)
  set.seed(8)
  x <- rbibinom_model(3, 1e8, coef, "density", x0 = 4e7)
  set.seed(8)
  u <- 0.4
  y2 <- rbinom(1, 4e7, plogis(1 - 2 * u)) + rbinom(1, 6e7, plogis(-1 + u))
  expect_identical(x[1:2], as.integer(c(4e7, y2)))
  expect_length(x, 3L)
})

test_that("rbibinom_model() makes the count of a missing covariate missing and starts afresh after it", {
  z <- cbind(s = sin(1:30))
  z[c(8, 9, 20), ] <- NA
  coef <- c(-0.3, 0.5, 0.4)
  set.seed(5)
  x <- rbibinom_model(30, 10, coef, xreg = z, x0 = 4)
  expect_identical(which(is.na(x)), c(8L, 9L, 20L))
  # each stretch is a series of its own from its first row
  set.seed(5)
  first <- rbibinom_model(7, 10, coef, xreg = z[1:7, , drop = FALSE], x0 = 4)
  second <- rbibinom_model(10, 10, coef, xreg = z[10:19, , drop = FALSE])
  expect_identical(x[c(1:7, 10:19)], c(first, second))
})
