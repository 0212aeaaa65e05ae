test_that("values match the convolution of two binomials", {
  cases <- expand.grid(ntrials = c(1L, 7L, 40L), prob = c(0.05, 0.3, 0.5, 0.9), assoc = c(0, 0.2, 1.5))
  cases <- cases[cases$assoc >= pmax(-cases$prob, cases$prob - 1), ]
  for (k in seq_len(nrow(cases))) {
    with(cases[k, ], {
      grid <- expand.grid(y2 = 0:ntrials, y1 = 0:ntrials)
      got <- routine(ntrials, grid$y1, grid$y2, prob, assoc)
      expect_equal(got, reference_density(ntrials, grid$y1, grid$y2, prob, assoc),
                   tolerance = 1e-12, info = paste(ntrials, prob, assoc))
    })
  }
  # negative association inside the model's range
  grid <- expand.grid(y2 = 0:12, y1 = 0:12)
  expect_equal(routine(12L, grid$y1, grid$y2, 0.4, -0.3),
               reference_density(12L, grid$y1, grid$y2, 0.4, -0.3), tolerance = 1e-12)
})

test_that("each first count gives a distribution over the second", {
  for (params in list(c(0.3, 0.5), c(0.7, -0.3), c(0.5, -0.5), c(1, 0), c(0, 2))) {
    ntrials <- 60L
    grid <- expand.grid(y2 = 0:ntrials, y1 = 0:ntrials)
    p <- matrix(routine(ntrials, grid$y1, grid$y2, params[1], params[2]), ntrials + 1)
    expect_true(all(p >= 0))
    expect_equal(colSums(p), rep(1, ntrials + 1), tolerance = 1e-13, info = toString(params))
  }
})

test_that("without association the second count is binomial whatever the first", {
  grid <- expand.grid(y2 = 0:20, y1 = c(0L, 7L, 20L))
  expect_equal(routine(20L, grid$y1, grid$y2, 0.35, 0), dbinom(grid$y2, 20, 0.35), tolerance = 1e-13)
  expect_identical(routine(20L, grid$y1, grid$y2, 0, 0), as.numeric(grid$y2 == 0))
})

test_that("parameters outside the model's range flow through the arithmetic", {
  # the sum is written out by hand for ntrials = 1
  p <- -0.4; a <- 2.5
  expected <- c((1 - p + a), p, (1 - p), (p + a)) / (1 + a)
  expect_equal(routine(1L, c(0L, 0L, 1L, 1L), c(0L, 1L, 0L, 1L), p, a), expected)
  expect_identical(routine(3L, 1L, 1L, 0.5, -1), -Inf)  # -0.375 * (1 + assoc)^-3
  expect_identical(routine(3L, 1L, 1L, NaN, 0.1), NaN)
})
