# broom's verbs for fits, when the generics package is installed.

test_that("tidy(), glance() and augment() give the fit's own numbers", {
  skip_if_not_installed("generics")
  set.seed(71)
  x <- ts(rbibinom_series(40, 6, 0.4, 0.5), start = 1990)
  fit <- bibinom_fit(x, 6)
  tidied <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.9)
  expect_identical(tidied$term, names(coef(fit)))
  expect_equal(tidied$estimate, unname(coef(fit)))
  expect_equal(tidied$std.error, unname(sqrt(diag(vcov(fit)))))
  expect_equal(tidied$p.value, unname(summary(fit)$coefficients[, 4]))
  expect_equal(cbind(tidied$conf.low, tidied$conf.high), unname(confint(fit, level = 0.9)))
  glanced <- generics::glance(fit)
  expect_identical(nrow(glanced), 1L)
  expect_equal(glanced$AIC, AIC(fit))
  expect_equal(glanced$logs, unname(scores(fit)["logs"]))
  augmented <- generics::augment(fit)
  expect_equal(augmented$time, as.vector(time(x)))
  expect_equal(augmented$.fitted, as.vector(fitted(fit)))
  expect_equal(augmented$.pit_upto, as.vector(pit(fit)$upto))
  panel <- bibinom_fit(list(a = x[1:20], b = x[21:40]), 6)
  expect_identical(unique(generics::augment(panel)$series), c("a", "b"))
})

test_that("scores() and pit() of a fit work with surveillance attached before or after", {
  skip_if_not_installed("surveillance")
  code <- paste(
    "set.seed(2); x <- marlinstat::rbibinom_series(80, 10, 0.3, 0.5)",
    "%s",
    "fit <- bibinom_fit(x, 10)",
    "cat(format(c(scores(fit), pit(fit)$upto[5]), digits = 17), sep = '\\n')", sep = "; ")
  orders <- c("library(marlinstat); library(surveillance)", "library(surveillance); library(marlinstat)")
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- lapply(orders, function(attach) {
    system2(rscript, c("-e", shQuote(sprintf(code, paste0("suppressPackageStartupMessages({", attach, "})")))),
            stdout = TRUE, stderr = FALSE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  })
  set.seed(2)
  fit <- bibinom_fit(rbibinom_series(80, 10, 0.3, 0.5), 10)
  expected <- unname(c(scores(fit), pit(fit)$upto[5]))
  for (o in out) expect_equal(as.numeric(o), expected, tolerance = 1e-14)
  # and surveillance's own objects reach its methods in either order
  own <- paste(
    "data(salmonella.agona, package = 'surveillance')",
    "sts <- surveillance::disProg2sts(salmonella.agona)",
    "fit <- surveillance::hhh4(sts, list(end = list(f = ~1), family = 'Poisson'))",
    paste("cat(identical(scores(fit), surveillance::scores(fit)),",
          "isTRUE(all.equal(pit(fit, plot = FALSE), surveillance::pit(fit, plot = FALSE))))"), sep = "; ")
  for (attach in orders) {
    shown <- system2(rscript, c("-e", shQuote(paste0("suppressPackageStartupMessages({", attach, "}); ", own))),
                     stdout = TRUE, stderr = FALSE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
    expect_identical(shown, "TRUE TRUE", info = attach)
  }
})

test_that("glance() names the model as anova() does, and augment(newdata =) gives the forecasts", {
  skip_if_not_installed("generics")
  set.seed(16)
  x <- rbibinom_series(80, 10, 0.3, 0.5)
  z <- cbind(s = sin(seq_along(x) / 5))
  models <- list(list(fit = bibinom_fit(x, 10), key = "bar"),
                 list(fit = bibinom_fit(x, 10, xreg = z), key = "bar + xreg"),
                 list(fit = bibinom_fit(x, 10, order = 2), key = "bar(2)"))
  for (m in models) expect_identical(generics::glance(m$fit)$model, m$key)
  d <- data.frame(count = x, day = as.Date("2020-05-01") + seq_along(x) - 1)
  fit <- bibinom_fit(count ~ 1, d[1:77, ], size = 10)
  future <- d[78:80, ]
  augmented <- generics::augment(fit, newdata = future)
  # the plain model's mean h steps ahead: n p + r^h (x_T - n p), r = assoc / (1 + assoc)
  cf <- coef(fit)
  r <- cf[["assoc"]] / (1 + cf[["assoc"]])
  expect_equal(augmented$.fitted, 10 * cf[["prob"]] + r^(1:3) * (x[77] - 10 * cf[["prob"]]))
  expect_identical(augmented$day, future$day)
  expect_identical(generics::augment(fit)$time, d$day[1:77])
})
