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

test_that("a covariate named like a model's own coefficient is renamed, in the fit and in new covariates", {
  set.seed(12)
  n <- 120
  x <- rbibinom_series(n, 10, 0.3, 0.5)
  z <- rnorm(n + 2)
  # (model, clashing column, the model's coefficients after the covariates)
  cases <- list(list("ingarch", "c", c("b", "c")), list("inarch", "b", "b"), list("bar", "assoc", "assoc"),
                list("betabinomial", "dispersion", c("assoc", "dispersion")), list("bar", "(Intercept)", "assoc"))
  for (case in cases) {
    # with a constant column, which is aliased and sits with the covariates
    clashing <- `colnames<-`(cbind(z, 1), c(case[[2]], "one"))
    by_hand <- `colnames<-`(clashing, c(paste0("xreg.", case[[2]]), "one"))
    label <- paste(case[[1]], case[[2]])
    expect_message(fit <- suppressWarnings(bibinom_fit(x, 10, model = case[[1]], xreg = clashing[1:n, ])),
                   sprintf("column is \"xreg.%s\"", case[[2]]), fixed = TRUE, label = label)
    reference <- suppressWarnings(bibinom_fit(x, 10, model = case[[1]], xreg = by_hand[1:n, ]))
    terms <- c("(Intercept)", paste0("xreg.", case[[2]]), "one", case[[3]])
    expect_identical(names(coef(fit)), terms, label = label)
    expect_identical(coef(fit), coef(reference), label = label)
    expect_identical(dimnames(vcov(fit)), list(terms, terms), label = label)
    # every table by name agrees with the estimates and variances by position
    se <- sqrt(diag(vcov(fit)))
    expect_equal(unname(confint(fit)), unname(coef(fit) + outer(se, qnorm(c(0.025, 0.975)))), label = label)
    expect_identical(rownames(confint(fit)), terms, label = label)
    table <- summary(fit)$coefficients
    expect_identical(rownames(table), terms, label = label)
    expect_identical(unname(table[, "Std. Error"]), unname(se), label = label)
    expect_identical(generics::tidy(fit)$term, terms, label = label)
    # new covariates by the names of 'xreg' or of the fit
    expect_identical(predict(fit, 2, newxreg = clashing[n + 1:2, ])$distribution,
                     predict(reference, 2, newxreg = by_hand[n + 1:2, ])$distribution, label = label)
    expect_identical(predict(fit, 2, newxreg = by_hand[n + 1:2, ])$distribution,
                     predict(reference, 2, newxreg = by_hand[n + 1:2, ])$distribution, label = label)
  }
  # a formula's variables and newdata, and the refits of a rolling evaluation (silent)
  frame <- data.frame(count = x, c = z[1:n])
  expect_message(fit <- bibinom_fit(count ~ c, frame, size = 10, model = "ingarch"), "\"xreg.c\"")
  reference <- bibinom_fit(x, 10, model = "ingarch", xreg = cbind(xreg.c = z[1:n]))
  expect_identical(coef(fit), coef(reference))
  expect_identical(predict(fit, newdata = data.frame(c = z[n + 1:2]))$mean,
                   predict(reference, 2, newxreg = cbind(xreg.c = z[n + 1:2]))$mean)
  rolling <- function(name) suppressWarnings(rolling_forecasts(
    x, 10, list(m = list(model = "inarch", xreg = `colnames<-`(cbind(z[1:n]), name))), origin = n - 2))
  expect_silent(clashing <- rolling("b"))
  expect_identical(clashing$scores, rolling("xreg.b")$scores)
})

test_that("the formula interface takes subset, cbind(successes, failures) and missing covariates as glm does", {
  set.seed(31)
  x <- rbibinom_series(120, 10, 0.4, 0.6)
  d <- data.frame(count = x, failures = 10 - x, s = sin(seq_along(x) / 9),
                  g = factor(rep(c("a", "b", "c"), 40)), day = as.Date("2021-03-01") + seq_along(x) - 1)
  z <- model.matrix(~ s + g, d)[, -1]
  # subset: the other rows are missing counts; a window is the fit of its rows
  window <- bibinom_fit(count ~ s, d, size = 10, subset = day >= as.Date("2021-03-21"))
  expect_equal(logLik(window), logLik(bibinom_fit(count ~ s, d[21:120, ], size = 10)))
  expect_equal(coef(bibinom_fit(count ~ s, d, size = 10, subset = 21:120)), coef(window))
  # cbind(successes, failures): size is their sum
  both <- bibinom_fit(cbind(count, failures) ~ s + g, d)
  expect_equal(coef(both), coef(bibinom_fit(x, 10, xreg = z)))
  # a missing covariate (a factor level too) makes its step missing, as for the matrix
  d$s[7] <- NA
  d$g[30] <- NA
  z[7, "s"] <- NA
  z[30, c("gb", "gc")] <- NA
  missing <- bibinom_fit(count ~ s + g, d, size = 10)
  expect_equal(logLik(missing), logLik(bibinom_fit(x, 10, xreg = z)))
  expect_identical(nobs(missing), nobs(bibinom_fit(x, 10, xreg = z)))
  errors <- list(
    list(quote(bibinom_fit(cbind(count, failures) ~ s, d, size = 12)), "'size' (12) is not successes + failures (10)"),
    list(quote(bibinom_fit(cbind(count, failures + seq_along(count)) ~ s, d)), "the same size at every time point"),
    list(quote(bibinom_fit(count ~ s, d)), "'size' is needed"),
    list(quote(bibinom_fit(count ~ s, d, size = 10, subset = "a")), "'subset' must be 120 logical values"))
  for (e in errors) expect_error(eval(e[[1]]), e[[2]], fixed = TRUE)
})

test_that("formula fits keep the time index of their data: a Date column, a ts, or the row order", {
  set.seed(32)
  x <- rbibinom_series(40, 8, 0.4, 0.6)
  day <- as.Date("2022-01-01") + 0:39
  cases <- list(list(data.frame(count = x, day = day), day),
                list(data.frame(count = x, at = as.POSIXct(day)), as.POSIXct(day)),
                list(data.frame(count = x, y = ts(x, start = c(2001, 3), frequency = 12)), 2001 + (2:41) / 12),
                list(data.frame(count = x), 1:40))
  for (case in cases) {
    fit <- bibinom_fit(count ~ 1, case[[1]], size = 8)
    expect_equal(fit$index, case[[2]])
  }
  # a ts column makes the counts a ts, whose forecasts continue it
  monthly <- bibinom_fit(count ~ 1, cases[[3]][[1]], size = 8)
  expect_equal(as.vector(time(predict(monthly, n.ahead = 2)$mean)), 2001 + (42:43) / 12)
})
