# R/utils-arguments.R: recycling, attributes and argument checks shared by the
# distribution functions, the fits and their methods.

test_that("arguments recycle like dbinom's, and empty ones give numeric(0)", {
  expect_identical(dbibinom(2, 1:3, 5, c(0.2, 0.4, 0.6), 0.1),
                   c(dbibinom(2, 1, 5, 0.2, 0.1), dbibinom(2, 2, 5, 0.4, 0.1), dbibinom(2, 3, 5, 0.6, 0.1)))
  expect_identical(dbibinom(0:4, 2, c(4, 6), 0.5, c(0, 1, 2, 3, 4)),
                   mapply(dbibinom, 0:4, 2, c(4, 6, 4, 6, 4), 0.5, 0:4))
  expect_identical(dbibinom(1, numeric(0), 5, 0.5, 0.1), numeric(0))
  expect_identical(dbibinom(1, 1, 5, 0.5, numeric(0)), numeric(0))
  expect_identical(dbibinom(2, 1, 5, 0.5, 0.1, log = c(TRUE, FALSE)), log(dbibinom(2, 1, 5, 0.5, 0.1)))
  expect_error(dbibinom(2, "1", 5, 0.5, 0.1), "Non-numeric argument")
  for (f in list(function(v) dbibinom(1, v, 5, 0.5, 0.1), function(v) pbibinom(v, 1, 5, 0.5, 0.1),
                 function(v) qbibinom(v, 1, 5, 0.5, 0.1), function(v) rbibinom(2, v, 5, 0.5, 0.1)))
    expect_error(f(NULL), "Non-numeric argument to mathematical function")
})

test_that("attributes come from the first argument of the longest length, as in dbinom", {
  x <- c(a = 1, b = 2, c = 3)
  expect_identical(names(dbibinom(1, x, 5, 0.5, 0.1)), c("a", "b", "c"))
  expect_identical(names(dbibinom(x, 1, 5, 0.5, 0.1)), c("a", "b", "c"))
  expect_identical(names(dbibinom(x, c(u = 1), 5, 0.5, 0.1)), c("a", "b", "c"))
  m <- matrix(0:3, 2, dimnames = list(c("r1", "r2"), c("c1", "c2")))
  got <- dbibinom(1, m, 5, 0.5, 0.1)
  expect_identical(dim(got), c(2L, 2L))
  expect_identical(dimnames(got), dimnames(m))
  # the same rule as dbinom(1, c(a = 5, b = 6), 0.3)
  expect_identical(names(dbibinom(1, 1, c(a = 5, b = 6), 0.5, 0.1)), c("a", "b"))
  expect_identical(names(pbibinom(1, 1, 5, c(p = 0.5, q = 0.2), 0.1)), c("p", "q"))
  expect_identical(names(qbibinom(c(u = 0.5), 1, 5, 0.5, 0.1)), "u")
  expect_s3_class(dbibinom(1, stats::ts(0:3), 5, 0.5, 0.1), "ts")
})

test_that("bad arguments to the fit and its methods are clear errors", {
  set.seed(204)
  x <- rbibinom_series(80, 10, 0.3, 0.5)
  fit <- bibinom_fit(list(a = x, b = x), 10)
  cases <- list(
    list(quote(bibinom_fit(x, 10, control = 5)), "named list"),
    list(quote(bibinom_fit(x, 10, control = list(fnscale = -1))), "cannot set 'fnscale'"),
    list(quote(bibinom_fit(x, 10, control = list(maxit = -1))), "maxit"),
    list(quote(bibinom_fit(list(x, NULL), 10)), "series 2 has no counts"),
    list(quote(bibinom_fit(x, 10, start = c(prob = 0.3, rho = 0.5))), "names of 'start'"),
    list(quote(simulate(fit, 0)), "'nsim'"),
    list(quote(plot(fit, which = 3, bins = 0)), "'bins'"),
    list(quote(predict(fit, series = "z")), "no series named"),
    list(quote(predict(fit, series = 3)), "from 1 to 2"),
    list(quote(predict(bibinom_fit(list(c(NA, NA), x), 10), series = 1)), "no observed count"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  expect_equal(predict(fit, series = "b")$mean, predict(fit, series = 2)$mean)
  named <- bibinom_fit(x, 10, start = c(assoc = 0.5, prob = 0.3))
  expect_equal(named$optim$par, bibinom_fit(x, 10, start = c(0.3, 0.5))$optim$par)
  # a series with no trials forecasts its one possible count
  empty <- bibinom_fit(list(x, rep(0, 5)), c(10, 0))
  expect_equal(unname(predict(empty, 2, series = 2)$distribution), matrix(1, 2, 1))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  near_constant <- suppressWarnings(bibinom_fit(c(rep(3, 20), 4, rep(3, 20)), 10))
  expect_invisible(plot(near_constant))
  expect_invisible(plot(bibinom_fit(rep(5, 50), 10)))
  # a first series with no counts draws without a fan
  expect_invisible(plot(bibinom_fit(list(c(NA, NA), x), 10), which = 1))
})
