# R/fit-data.R: the transitions of series, panels, sizes and gaps.

test_that("series, panels and missing values give the transitions they should", {
  x <- c(3, 4, NA, 5, 2, 6, NA, NA, 2)
  # gaps are bridged by the law of as many steps: 3->4, 4->5 (2 steps),
  # 5->2, 2->6, 6->2 (3 steps)
  fit <- suppressWarnings(bibinom_fit(x, 10))
  expect_identical(nobs(fit), 5L)
  expect_identical(fit$data$from, c(3, 4, 5, 2, 6))
  expect_identical(fit$data$lag, c(1L, 2L, 1L, 1L, 3L))
  cf <- coef(fit)
  rho <- cf[[2]] / (1 + cf[[2]])
  assoc_h <- function(h) rho^h / (1 - rho^h)
  expect_equal(fit$loglik, sum(dbibinom(c(4, 2, 6), c(3, 5, 2), 10, cf[1], cf[2], log = TRUE)) +
                 dbibinom(5, 4, 10, cf[1], assoc_h(2), log = TRUE) + dbibinom(2, 6, 10, cf[1], assoc_h(3), log = TRUE))
  panel <- suppressWarnings(bibinom_fit(list(stats::ts(c(1, 2, 3)), c(10, 12, 15, 11)), size = c(5, 20)))
  expect_identical(nobs(panel), 5L)
  expect_identical(panel$data$size, c(5, 5, 20, 20, 20))
  errors <- list(list(c(1, 2.5, 3), 5, "whole numbers"), list(c(1, 7, 3), 5, "whole numbers"),
                 list(c(1, -1), 5, "whole numbers"), list(list(1:3, 1:3), c(5, 6, 7), "one per series"),
                 list(c(1, NA, NA), 5, "no transitions"), list(1:3, 2.5, "whole number of trials"),
                 list(1:3, 5, "inside the parameter space", c(0.5, -0.9)))
  for (e in errors)
    expect_error(bibinom_fit(e[[1]], e[[2]], start = if (length(e) > 3) e[[4]]), e[[3]])
})

test_that("columns of a matrix, ts or data frame are the series of a panel", {
  set.seed(201)
  x <- rbibinom_series(100, 10, 0.3, 0.5)
  y <- rbibinom_series(100, 10, 0.3, 0.5)
  as_list <- bibinom_fit(list(x, y), 10)
  for (panel in list(cbind(x, y), ts(cbind(x, y)), data.frame(x = x, y = y))) {
    fit <- bibinom_fit(panel, 10)
    expect_identical(nobs(fit), 198L)
    expect_equal(fit$loglik, as_list$loglik)
  }
  expect_identical(nobs(bibinom_fit(data.frame(x = x), 10)), 99L)
})

test_that("named sizes go with the series of the same name", {
  set.seed(203)
  a <- rbibinom_series(60, 10, 0.3, 0.5)
  b <- rbibinom_series(60, 12, 0.3, 0.5)
  by_name <- bibinom_fit(list(a = a, b = b), c(b = 12, a = 10))
  expect_equal(by_name$loglik, bibinom_fit(list(a = a, b = b), c(10, 12))$loglik)
  expect_error(bibinom_fit(list(a = a, b = b), c(a = 10, c = 12)), "names of 'size'")
})
