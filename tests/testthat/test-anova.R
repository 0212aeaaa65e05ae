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
})

test_that("an estimate on the edge is reported there, and its test is never negative", {
  set.seed(11)
  x <- rbibinom_series(200, 10, 0.3, 0.4)
  bb <- bibinom_fit(x, 10, model = "betabinomial")
  expect_true(bb$boundary[["dispersion"]])
  expect_identical(coef(bb)[["dispersion"]], 0)
  expect_gte(anova(bibinom_fit(x, 10), bb)$LR[2], 0)
})
