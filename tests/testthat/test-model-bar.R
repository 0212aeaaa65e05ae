# R/model-bar.R: the plain model bridges gaps exactly.

test_that("the plain model bridges gaps with the likelihood of matrix powers", {
  set.seed(104)
  x <- rbibinom_series(60, 6, 0.3, 0.9)
  x[c(10, 20:22, 40)] <- NA
  fit <- bibinom_fit(x, 6)
  cf <- coef(fit)
  a <- (cf[[1]] + cf[[2]]) / (1 + cf[[2]]); b <- cf[[1]] / (1 + cf[[2]])
  one_step <- transition_matrix(6, rep(a, 7), rep(b, 7))
  observed <- which(!is.na(x))
  power <- function(h) Reduce(`%*%`, rep(list(one_step), h))
  by_powers <- sum(vapply(seq_along(observed)[-1], function(i) {
    log(power(observed[i] - observed[i - 1])[x[observed[i - 1]] + 1, x[observed[i]] + 1])
  }, 0))
  expect_equal(fit$loglik, by_powers, tolerance = 1e-10)
  expect_identical(nobs(fit), length(observed) - 1L)
  # with gaps = "restart" a gap starts a new stretch
  expect_identical(nobs(bibinom_fit(x, 6, model = "inarch", gaps = "restart")), sum(!is.na(x[-1]) & !is.na(x[-60])))
})
