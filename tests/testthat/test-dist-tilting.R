# R/dist-tilting.R: log densities below the range of doubles.

test_that("log densities far below the doubles' range match a 256-bit evaluation", {
  skip_if_not_installed("Rmpfr")
  cases <- list(c(3000, 0.3, 0.5), c(1e4, 0.05, 0.05), c(1e4, 0.6, -0.3), c(1e6, 0.05, 0.05))
  for (case in cases) {
    size <- case[1]
    x <- round(size * c(0.01, 0.3, 0.5, 0.9, 0.5))
    y <- round(size * c(0.5, 0.02, 0.9, 0.1, 0)) + c(0, 0, 0, 0, 1)
    if (size > 1e5) {
      x <- x[1:2]
      y <- y[1:2]
    }
    got <- dbibinom(y, x, size, case[2], case[3], log = TRUE)
    exact <- exact_density(size, x, y, case[2], case[3], log = TRUE)
    expect_gte(sum(exact < -710), 2)
    expect_lt(max(abs(got / exact - 1)), 1e-12)
    expect_lt(max(abs(got - exact)), 1e-8)
  }
})
