# R/law-binomial.R: the binomial law's bands, found by bisection or by
# the rows' recurrences, in one chunk or many.

test_that("bands guessed too narrow, and bands in many chunks, give the same laws", {
  set.seed(31)
  fit <- bibinom_fit(rbibinom_series(60, 300, 0.2, 1), 300, model = "density")
  expected <- predict(fit, n.ahead = 3)
  # too narrow: every row's band is found by bisection and summed by the routine
  for (setting in list(list(band_sds = 1), list(band_cells = 64))) {
    old <- options(marlinstat.limits = setting)
    forecast <- predict(fit, n.ahead = 3)
    options(old)
    expect_equal(forecast$distribution, expected$distribution, tolerance = 1e-13, label = names(setting))
    expect_identical(forecast[c("lower", "upper")], expected[c("lower", "upper")])
  }
})

test_that("the bounds above log P hold and are close, at edges and far in the tails", {
  # log P(y | x) of J + K by the convolution of two binomial pmfs
  exact <- function(x, y, n, a, b) {
    j <- 0:x
    log(sum(dbinom(j, x, a) * dbinom(y - j, n - x, b)))
  }
  # the least Chernoff bound, by a one-dimensional search over t
  chernoff <- function(x, y, n, a, b) {
    f <- function(t) x * log(1 - a + a * exp(t)) + (n - x) * log(1 - b + b * exp(t)) - t * y
    min(optimize(f, c(-40, 40), tol = 1e-10)$objective, f(-40), f(40), 0)
  }
  set.seed(33)
  cases <- expand.grid(n = c(1, 7, 60), a = c(0, 1e-9, 0.001, 0.3, 0.5, 1), b = c(0, 0.2, 0.9998, 1))
  for (i in seq_len(nrow(cases))) {
    n <- cases$n[i]
    a <- cases$a[i]
    b <- cases$b[i]
    pairs <- expand.grid(x = 0:n, y = 0:n)
    if (n > 10) pairs <- pairs[sample(nrow(pairs), 150), ]
    bound <- marlinstat:::binomial_log_p_above(pairs$x, pairs$y, n, list(alpha = a, beta = b), NULL)
    truth <- mapply(exact, pairs$x, pairs$y, n, a, b)
    label <- sprintf("n %g, alpha %g, beta %g", n, a, b)
    expect_true(all(bound <= 0 & bound >= truth - 1e-9 * pmax(1, abs(truth))), label = label)
    some <- seq_len(min(30, nrow(pairs)))
    least <- mapply(chernoff, pairs$x[some], pairs$y[some], n, a, b)
    ok <- is.finite(least)
    expect_true(all(bound[some][ok] <= least[ok] + 1e-4 * pmax(1, abs(least[ok]))), label = label)
  }
})
