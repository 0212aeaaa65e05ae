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
