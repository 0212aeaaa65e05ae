# R/fit-comparison.R: likelihood-ratio tests, AIC and BIC of fits.

test_that("models are compared by anova and AIC, with clear errors", {
  set.seed(106)
  x <- rbibinom_series(300, 10, 0.4, 0.6)
  plain <- bibinom_fit(x, 10)
  density <- bibinom_fit(x, 10, model = "density")
  table <- anova(plain, density)
  expect_s3_class(table, "anova")
  expect_equal(table$LR[2], 2 * (density$loglik - plain$loglik))
  expect_equal(table$`Pr(>Chi)`[2], pchisq(table$LR[2], 2, lower.tail = FALSE))
  expect_equal(AIC(plain, density)$df, c(2, 4))
  expect_error(AIC(plain, k = "a"), "'k', the penalty per parameter")
  expect_error(anova(plain, bibinom_fit(x[-1], 10)), "not of the same data")
  expect_error(anova(plain, bibinom_fit(x, 10, conditional = FALSE)), "mix conditional")
  expect_error(bibinom_fit(x, 10, model = "density", xreg = cbind(seq_along(x))), "model \"density\" takes no 'xreg'")
  expect_error(bibinom_fit(x, 10, model = "arma"), "unknown model")
  expect_error(bibinom_fit(x, 10, model = "density", conditional = FALSE), "stationary")
  expect_error(bibinom_fit(x, 10, xreg = cbind(1:5)), "one row per time point")
})

test_that("anova tests nested fits in the order given and refuses the rest", {
  set.seed(8)
  x <- rbibinom_series(250, 10, 0.4, 0.6)
  z <- cbind(s = sin(seq_along(x) / 9), c = cos(seq_along(x) / 9))
  fits <- list(bar = bibinom_fit(x, 10), density = bibinom_fit(x, 10, model = "density"),
               inarch = bibinom_fit(x, 10, model = "inarch"),
               betabinomial = bibinom_fit(x, 10, model = "betabinomial"),
               one = bibinom_fit(x, 10, xreg = z[, 1, drop = FALSE]), two = bibinom_fit(x, 10, xreg = z))
  table <- anova(fits$bar, fits$one, fits$two)
  expect_identical(table$Df, c(2L, 3L, 4L))
  expect_equal(table$LR[2:3], 2 * diff(c(fits$bar$loglik, fits$one$loglik, fits$two$loglik)))
  expect_true(all(table$LR[-1] >= 0))
  cases <- list(
    list(fits$density, fits$bar, "list the fits from the smaller model to the larger"),
    list(fits$inarch, fits$bar, "compare non-nested models by AIC"),
    list(fits$bar, fits$inarch, "compare non-nested models by AIC"),
    list(fits$density, fits$betabinomial, "compare non-nested models by AIC"))
  for (case in cases) expect_error(anova(case[[1]], case[[2]]), case[[3]])
  # dispersion = 0 is the edge of its space: half the chi-square tail
  edge <- anova(fits$bar, fits$betabinomial)
  expect_equal(edge[2, "Pr(>Chi)"], 0.5 * pchisq(edge$LR[2], 1, lower.tail = FALSE))
  # c = 0 of the INGARCH model is the INARCH model, at the edge of its space
  garch <- anova(fits$inarch, bibinom_fit(x, 10, model = "ingarch"))
  expect_equal(garch[2, "Pr(>Chi)"], 0.5 * pchisq(garch$LR[2], 1, lower.tail = FALSE))
})

test_that("fits of one gappy series compare; fits of different transitions refuse to", {
  set.seed(1)
  x <- rbibinom_series(300, 20, 0.3, 0.5)
  x[seq(10, 300, 10)] <- NA
  plain <- bibinom_fit(x, 20)
  density <- bibinom_fit(x, 20, model = "density")
  expect_identical(nobs(plain), nobs(density))
  # the same transitions: a difference of 2 df, not the 125 of restarting
  expect_lt(abs(AIC(plain) - AIC(density)), 10)
  restarted <- bibinom_fit(x, 20, model = "density", gaps = "restart")
  expect_identical(nobs(restarted), 240L)
  for (compare in list(function() AIC(plain, restarted), function() BIC(plain, restarted),
                       function() anova(plain, restarted)))
    expect_error(compare(), class = "marlinstat_incomparable")
})

test_that("each covariate version nests its plain model, and BAR(1) nests in BAR(p)", {
  set.seed(8)
  x <- rbibinom_series(200, 10, 0.4, 0.6)
  z <- cbind(s = sin(seq_along(x) / 9), c = cos(seq_along(x) / 9))
  for (model in c("bar", "betabinomial", "inarch")) {
    plain <- bibinom_fit(x, 10, model = model)
    covariate <- bibinom_fit(x, 10, model = model, xreg = z)
    table <- anova(plain, covariate)
    lr <- 2 * (covariate$loglik - plain$loglik)
    expect_equal(table$`LR Df`[2], 2L)
    expect_equal(table$`Pr(>Chi)`[2], pchisq(lr, 2, lower.tail = FALSE), info = model)
  }
  # BAR(1) over the transitions BAR(2) uses is the plain fit without the
  # first count; phi1 = 1 is a corner of the weights
  bar <- bibinom_fit(x, 10)
  bar2 <- bibinom_fit(x, 10, order = 2)
  table <- anova(bar, bar2)
  lr <- max(2 * (bar2$loglik - bibinom_fit(x[-1], 10)$loglik), 0)
  expect_equal(table$LR[2], lr, tolerance = 1e-6)
  expect_equal(table$`Pr(>Chi)`[2], 0.5 * pchisq(lr, 1, lower.tail = FALSE), tolerance = 1e-6)
  expect_match(attr(table, "heading"), "phi1 = 1 is on the boundary: its p-value is half", all = FALSE)
  expect_match(attr(table, "heading"), "refitted over the 198 transitions", all = FALSE)
  expect_error(anova(bar2, bar), "list the fits from the smaller model to the larger")
})

test_that("BAR(j) in BAR(p) for 1 < j < p is refused with what to do instead", {
  set.seed(9)
  x <- rbibinom_series(120, 8, 0.4, 0.6)
  expect_error(anova(bibinom_fit(x, 8, order = 2), bibinom_fit(x, 8, order = 3)),
               "BAR\\(2\\) is BAR\\(3\\) with its last weights at 0.*test each against BAR\\(1\\) with anova\\(\\)")
})
