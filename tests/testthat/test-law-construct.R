# R/law-construct.R: laws built from their window and contributions, and
# the combinators, against sums over dbinom() convolutions and central
# differences.

# P(J + K = y), J ~ Bin(x, a), K ~ Bin(n - x, b), for y = 0..n.
convolution_row <- function(x, n, a, b) {
  vapply(0:n, function(y) sum(dbinom(0:x, x, a) * dbinom(y - 0:x, n - x, b)), 0)
}

# A law from a window alone: the row of the convolution where positive.
window_law <- function() {
  marlinstat:::new_step_law(
    window = function(from, size, step) {
      row <- convolution_row(from, size, step$alpha, step$beta)
      on <- which(row > 0)
      list(start = on[1] - 1, values = row[on[1]:on[length(on)]])
    },
    contributions = function(x, y, n, steps, plan) stop("not fitted"),
    fields = c("alpha", "beta"), name = "window")
}

test_that("a law from its window alone has the row, cdf, quantiles, moments, bands and draws of the window", {
  law <- window_law()
  size <- 9
  steps <- list(alpha = c(0.7, 0.2, 1), beta = c(0.1, 0.5, 0))
  from <- c(4, 0, 6)
  rows <- lapply(1:3, function(i) convolution_row(from[i], size, steps$alpha[i], steps$beta[i]))
  for (i in 1:3) {
    step <- marlinstat:::step_at(steps, i)
    expect_equal(law$row(from[i], size, step), rows[[i]], tolerance = 1e-15)
    w <- law$window(from[i], size, step)
    p <- c(0.001, 0.2, 0.5, 0.97)
    expect_identical(law$quantile(p, from[i], size, step, w),
                     vapply(p, function(u) min(which(cumsum(rows[[i]]) >= u)) - 1, 0))
    # a band holds every count above the cut, and only the counts between
    band <- law$band(from[i], size, marlinstat:::index_steps(steps, i), 0.05)[[1]]
    kept <- which(rows[[i]] > 0.05) - 1
    expect_equal(band$start, min(kept))
    expect_equal(band$values, rows[[i]][(min(kept):max(kept)) + 1])
  }
  # vectorised over the steps: every count of every step
  q <- rep(0:size, each = 3)
  expect_equal(law$cdf(q, rep(from, size + 1), size, lapply(steps, rep, size + 1)),
               vapply(seq_along(q), function(k) sum(rows[[(k - 1) %% 3 + 1]][seq_len(q[k] + 1)]), 0), tolerance = 1e-14)
  expect_equal(law$mean(from, size, steps), from * steps$alpha + (size - from) * steps$beta, tolerance = 1e-14)
  expect_equal(law$variance(from, size, steps),
               from * steps$alpha * (1 - steps$alpha) + (size - from) * steps$beta * (1 - steps$beta), tolerance = 1e-13)
  # draws follow the row (the third is the point mass at 6)
  set.seed(5)
  draws <- replicate(3000, law$draw(4, size, steps, 1L))
  expected <- rows[[1]][rows[[1]] * 3000 >= 5]
  cells <- tabulate(draws + 1, size + 1)[rows[[1]] * 3000 >= 5]
  expect_gt(suppressWarnings(chisq.test(c(cells, 3000 - sum(cells)), p = c(expected, 1 - sum(expected))))$p.value, 0.001)
  expect_identical(unique(replicate(20, law$draw(6, size, steps, 3L))), 6)
})

test_that("overrides replace the derived parts, and the check names what the steps lack", {
  law <- marlinstat:::new_step_law(window_law()$window, function(...) NULL, fields = c("alpha", "beta", "zero"),
                                   name = "test", mean = function(from, size, steps) -1)
  expect_identical(law$mean(1, 2, list(alpha = 0.5, beta = 0.5)), -1)
  expect_error(law$check(list(alpha = 0.5)), "the steps of the test law lack 'beta', 'zero'")
  expect_true(law$check(list(alpha = 0.5, beta = 0.2, zero = 0)))
  expect_error(marlinstat:::new_step_law(window_law()$window, function(...) NULL, weight = 1), "not 'weight'")
  # a model whose steps lack its law's fields is refused where it meets the data
  broken <- marlinstat:::new_bibinom_model("broken", "Broken", marlinstat:::bar_parts, law = law)
  set.seed(1)
  expect_error(bibinom_fit(rbibinom_series(50, 5, 0.4, 0.5), 5, model = broken),
               "model \"broken\": the steps of the test law lack 'zero'")
})
