# R/law-step.R: the law of one step, binomial or beta-binomial, against
# the distribution functions with the same prob, assoc and dispersion.

test_that("each step law's row, window, cdf, quantiles, moments and draws are those of its distribution", {
  cases <- data.frame(
    law =        c("binomial", "binomial", "binomial", "binomial", "betabinomial", "betabinomial", "betabinomial"),
    size =       c(10, 25, 12, 8, 12, 30, 9),
    x =          c(4, 20, 0, 8, 3, 30, 5),
    prob =       c(0.3, 0.6, 0.2, 0.4, 0.2, 0.5, 0.7),
    assoc =      c(0.5, -0.3, 1.5, -0.4, 1.5, 0.2, -0.25),
    dispersion = c(0, 0, 0, 0, 0.1, 0.3, 0.02))
  set.seed(41)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    info <- toString(case)
    law <- switch(case$law, binomial = marlinstat:::binomial_step_law(),
                  betabinomial = marlinstat:::betabinomial_step_law())
    expect_identical(law$name, case$law)
    steps <- list(alpha = (case$prob + case$assoc) / (1 + case$assoc), beta = case$prob / (1 + case$assoc),
                  dispersion = case$dispersion)
    step <- marlinstat:::step_at(steps, 1)
    size <- case$size
    row <- law$row(case$x, size, step)
    want <- dbibinom(0:size, case$x, size, case$prob, case$assoc, case$dispersion)
    expect_equal(sum(row), 1, tolerance = 1e-13, info = info)
    expect_equal(row, want, tolerance = 1e-12, info = info)
    expect_equal(law$cdf(0:size, case$x, size, steps), cumsum(row), tolerance = 1e-12, info = info)
    # the window is the row where it is positive, from the count `start`
    window <- law$window(case$x, size, step)
    inside <- numeric(size + 1)
    inside[window$start + seq_along(window$values)] <- window$values
    expect_identical(inside, row, info = info)
    expect_true(window$values[1] > 0 && window$values[length(window$values)] > 0, info = info)
    p <- c(0.01, 0.3, 0.5, 0.9, 0.999)
    expect_identical(law$quantile(p, case$x, size, step, window),
                     qbibinom(p, case$x, size, case$prob, case$assoc, case$dispersion), info = info)
    m <- sum(0:size * row)
    expect_equal(law$mean(case$x, size, steps), m, tolerance = 1e-12, info = info)
    expect_equal(law$variance(case$x, size, steps), sum((0:size - m)^2 * row), tolerance = 1e-10, info = info)
    # draws follow the row: never where it is 0, and by a chi-square test
    # with the cells expected fewer than five times pooled
    n <- 4000
    draws <- vapply(seq_len(n), function(i) law$draw(case$x, size, steps, 1L), 0)
    expect_true(all(draws %in% (which(row > 0) - 1)), info = info)
    observed <- tabulate(draws + 1, nbins = size + 1)
    keep <- row * n >= 5
    pooled <- any(!keep & row > 0)
    cells <- c(observed[keep], if (pooled) sum(observed[!keep]))
    if (length(cells) > 1) {
      test <- suppressWarnings(chisq.test(cells, p = c(row[keep], if (pooled) sum(row[!keep])), rescale.p = TRUE))
      expect_gt(test$p.value, 0.001, label = info)
    }
  }
})
