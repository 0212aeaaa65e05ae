# Predictive laws as distributional vectors, checked against dbibinom(),
# dbinom() and brute-force sums over the counts.

skip_if_not_installed("distributional")
library_quiet <- function() suppressPackageStartupMessages(library(distributional))

test_that("the h-step law of the plain model is dbibinom's with rho^h", {
  library_quiet()
  cases <- data.frame(x = c(5, 0, 16, 40), size = c(16, 16, 16, 60), prob = c(0.31, 0.5, 0.9, 0.2),
                      assoc = c(0.6, -0.3, 2, 0.1), h = c(2, 1, 3, 1))
  for (i in seq_len(nrow(cases))) {
    with(cases[i, ], {
      d <- dist_bibinom(x, size, prob, assoc, h)
      rho <- assoc / (1 + assoc)
      p <- dbibinom(0:size, x, size, prob, rho^h / (1 - rho^h))
      F <- cumsum(p)
      expect_equal(density(d, 0:size)[[1]], p, tolerance = 1e-12)
      expect_equal(density(d, 0:size, log = TRUE)[[1]], log(p), tolerance = 1e-10)
      expect_equal(cdf(d, 0:size)[[1]], pmin(F, 1), tolerance = 1e-12)
      expect_equal(mean(d), sum(p * 0:size), tolerance = 1e-12)
      expect_equal(variance(d), sum(p * (0:size)^2) - sum(p * 0:size)^2, tolerance = 1e-10)
      probs <- c(0, 0.025, 0.3, 0.5, 0.9, 0.975, 1)
      brute <- vapply(probs, function(q) if (q == 0) 0 else if (q == 1) size else min(which(F >= q)) - 1, 0)
      expect_equal(quantile(d, probs)[[1]], brute)
    })
  }
  # off the counts, and outside 0..size
  d <- dist_bibinom(5, 16, 0.31, 0.6)
  expect_equal(density(d, c(-1, 2.5, 17))[[1]], c(0, 0, 0))
  expect_equal(cdf(d, c(-1, 2.5, 16, 20))[[1]], c(0, cdf(d, 2)[[1]], 1, 1))
})

test_that("the laws format, draw, and give intervals within 0..size", {
  library_quiet()
  d <- dist_bibinom(5, 16, 0.31, 0.6, h = 1:2)
  expect_identical(format(d), c("BAR(16, 0.31, 0.6)[h = 1 | 5]", "BAR(16, 0.31, 0.6)[h = 2 | 5]"))
  set.seed(4)
  draws <- generate(d, 2000)
  expect_true(all(unlist(draws) %in% 0:16))
  # sample means within five standard errors
  expect_true(all(abs(vapply(draws, mean, 0) - mean(d)) < 5 * sqrt(variance(d) / 2000)))
  interval <- hilo(d, 90)
  expect_equal(interval$lower, vapply(1:2, function(i) quantile(d[i], 0.05)[[1]], 0))
  expect_equal(interval$upper, vapply(1:2, function(i) quantile(d[i], 0.95)[[1]], 0))
  # the highest-density region: the fewest counts holding 90%
  p <- density(d[1], 0:16)[[1]]
  region <- hdr(d[1], 90)
  kept <- unlist(Map(seq, vctrs::field(region, "lower")[[1]], vctrs::field(region, "upper")[[1]]))
  expect_gte(sum(p[kept + 1]), 0.9)
  expect_lt(sum(p[kept + 1]) - min(p[kept + 1]), 0.9)
  expect_true(all(p[kept + 1] >= max(p[-(kept + 1)])))
  expect_equal(vctrs::field(support(d), "lim")[[1]], c(0, 16))
})

test_that("any law over a window is a distribution, as the binomial's", {
  library_quiet()
  size <- 12
  d <- dist_bibinom_law(list(dbinom(0:size, size, 0.3), dbinom(0:4, 4, 0.5)), size = size, start = c(0, 3))
  expect_equal(density(d[1], 0:size)[[1]], dbinom(0:size, size, 0.3))
  expect_equal(cdf(d[1], 0:size)[[1]], pbinom(0:size, size, 0.3), tolerance = 1e-14)
  probs <- c(0, 0.01, 0.2, 0.5, 0.8, 0.99, 1)
  expect_equal(quantile(d[1], probs)[[1]], qbinom(probs, size, 0.3))
  expect_equal(density(d[2], 0:size)[[1]], c(0, 0, 0, dbinom(0:4, 4, 0.5), rep(0, 5)))
  expect_equal(mean(d), c(size * 0.3, 3 + 2))
  expect_equal(variance(d), c(size * 0.3 * 0.7, 1))
  for (bad in list(list(c(0.5, 0.6)), list(c(-0.1, 1.1)), list(rep(0.1, 14))))
    expect_error(dist_bibinom_law(bad, size = size), "'probs'")
  expect_error(dist_bibinom(17, 16, 0.3, 0.5), "'x'")
  expect_error(dist_bibinom(5, 16, 0.3, -0.9), "space")
  expect_error(dist_bibinom(5, 16, 0.3, 0.5, h = 0), "'h'")
})

test_that("exact_crps() is the ranked probability score of every count", {
  library_quiet()
  # (tsibble's dependencies ask the system for its time zone when loaded)
  suppressWarnings(requireNamespace("fabletools", quietly = TRUE))
  skip_if_not_installed("fabletools")
  size <- 16
  d <- dist_bibinom(c(5, 12), size, 0.31, 0.6, h = c(1, 3))
  y <- c(4, 15)
  brute <- vapply(1:2, function(i) sum((cdf(d[i], 0:size)[[1]] - (0:size >= y[i]))^2), 0)
  expect_equal(exact_crps(d, y), mean(brute), tolerance = 1e-12)
  # the binomial law against scoringRules' closed form
  skip_if_not_installed("scoringRules")
  b <- dist_bibinom_law(dbinom(0:size, size, 0.4), size)
  expect_equal(exact_crps(b, 9), scoringRules::crps_binom(9, size, 0.4), tolerance = 1e-12)
  # a window that leaves counts out on both sides, and the observed count
  # outside it
  w <- dist_bibinom_law(c(0.25, 0.5, 0.25), size = 10, start = 4)
  F <- c(rep(0, 4), 0.25, 0.75, 1, rep(1, 4))
  for (obs in c(0, 5, 10)) expect_equal(exact_crps(w, obs), sum((F - (0:10 >= obs))^2))
})
