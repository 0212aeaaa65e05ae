test_that("fixed coefficients are held, the others maximise the likelihood, as in arima()", {
  set.seed(41)
  x <- rbibinom_series(300, 10, 0.3, 0.5)
  held <- bibinom_fit(x, 10, fixed = c(assoc = 0.5))
  along <- optimize(function(p) sum(dbibinom(x[-1], x[-300], 10, p, 0.5, log = TRUE)), c(0.01, 0.99),
                    maximum = TRUE, tol = 1e-12)
  expect_equal(coef(held)[["prob"]], along$maximum, tolerance = 1e-6)
  expect_equal(held$loglik, along$objective, tolerance = 1e-10)
  expect_identical(coef(held)[["assoc"]], 0.5)
  expect_identical(attr(logLik(held), "df"), 1L)
  expect_true(is.na(vcov(held)["assoc", "assoc"]))
  # the state-dependent model at zero slopes is the plain one
  nested <- bibinom_fit(x, 10, model = "density", fixed = c(alpha1 = 0, beta1 = 0))
  expect_equal(nested$loglik, bibinom_fit(x, 10)$loglik, tolerance = 1e-8)
  for (bad in list(c(rho = 1), c(assoc = NA), c(prob = 0.3, assoc = 0.5), 0.5))
    expect_error(bibinom_fit(x, 10, fixed = bad), "'fixed'")
})
