# Several starts for the models whose likelihood can have more than one
# mode: a density-dependent series whose moment start climbs to a local
# maximum.

test_that("the default fit of a multimodal likelihood reaches the higher mode, and start = gives one start", {
  set.seed(9)
  x <- rbibinom_model(152, 17, c(alpha0 = -6.7, alpha1 = 9.9, beta0 = -2.6, beta1 = 7.4), "density")
  model <- marlinstat:::make_model("density", marlinstat:::fit_data(x, 17))
  moment <- model$coef(model$start())
  seed <- .Random.seed
  several <- bibinom_fit(x, 17, model = "density")
  # no random numbers are drawn for the starts
  expect_identical(.Random.seed, seed)
  one <- bibinom_fit(x, 17, model = "density", start = moment)
  expect_null(one$starts)
  expect_gt(several$loglik, one$loglik + 1)
  # the higher mode is a maximum that a start near it reaches too
  near <- bibinom_fit(x, 17, model = "density", start = coef(several) + c(0.1, -0.1, 0.1, -0.1))
  expect_equal(coef(near), coef(several), tolerance = 1e-5)
  expect_equal(near$loglik, several$loglik, tolerance = 1e-9)
  expect_true(several$converged)
  expect_identical(names(several$starts), c("tried", "refined", "at_best"))
  expect_true(several$starts[["at_best"]] >= 1 && several$starts[["at_best"]] <= several$starts[["refined"]])
})

test_that("several starts are never worse than the model's start alone", {
  # a table of models whose likelihoods can have several modes
  set.seed(11)
  x <- rbibinom_series(200, 10, 0.4, 0.5)
  cases <- list(list(model = "density"), list(model = "betabinomial"), list(model = "setbar", threshold = 4))
  for (case in cases) {
    fit <- do.call(bibinom_fit, c(list(x, 10), case))
    start <- fit$model$coef(fit$model$start())
    one <- do.call(bibinom_fit, c(list(x, 10, start = start), case))
    expect_gte(fit$loglik, one$loglik - 1e-6, label = case$model)
  }
})

test_that("the default density fit reaches the maximum that random starts find over a dbinom convolution", {
  # a series drawn by rbinom() from a law whose likelihood has several
  # modes; the reference maximises the likelihood summed over the distinct
  # transitions, from random starts
  set.seed(36)
  x <- numeric(250)
  x[1] <- 5
  for (t in 2:250) {
    u <- x[t - 1] / 17
    x[t] <- rbinom(1, x[t - 1], plogis(-6.71 + 9.94 * u)) + rbinom(1, 17 - x[t - 1], plogis(-2.60 + 7.40 * u))
  }
  x <- x[-(1:100)]
  pairs <- unique(cbind(x[-150], x[-1]))
  weight <- vapply(seq_len(nrow(pairs)), function(i) sum(x[-150] == pairs[i, 1] & x[-1] == pairs[i, 2]), 0)
  # every (pair, j) term of the convolutions at once
  j <- lapply(seq_len(nrow(pairs)), function(i) 0:pairs[i, 1])
  pair <- rep(seq_len(nrow(pairs)), lengths(j))
  j <- unlist(j)
  from <- pairs[pair, 1]
  to <- pairs[pair, 2]
  nll <- function(th) {
    u <- from / 17
    p <- dbinom(j, from, plogis(th[1] + th[2] * u)) * dbinom(to - j, 17 - from, plogis(th[3] + th[4] * u))
    v <- -sum(weight * log(rowsum(p, pair, reorder = TRUE)[, 1]))
    if (is.finite(v)) v else 1e10
  }
  set.seed(1)
  reference <- max(vapply(1:12, function(s) {
    o <- optim(c(runif(1, -8, 8), runif(1, -15, 15), runif(1, -8, 8), runif(1, -15, 15)), nll,
               control = list(maxit = 1500))
    -optim(o$par, nll, method = "BFGS", control = list(reltol = 1e-14, maxit = 300))$value
  }, 0))
  fit <- bibinom_fit(x, 17, model = "density")
  expect_gte(fit$loglik, reference - 1e-6)
  expect_gte(fit$starts[["at_best"]], 1)
  expect_output(print(summary(fit)), sprintf("from %d starts \\(%d of the %d run", fit$starts[["tried"]],
                                             fit$starts[["at_best"]], fit$starts[["refined"]]))
})

test_that("a coefficient whose maximum is on its edge ends on it, with the nested model's fit", {
  # on this series the dispersion and c have their maxima at 0
  set.seed(1)
  x <- rbibinom_series(150, 10, 0.3, 0.5)
  z <- cbind(s1 = sin(2 * pi * seq_along(x) / 12))
  cases <- list(list(large = list(model = "ingarch"), small = list(model = "inarch"), edge = "c"),
                list(large = list(model = "ingarch", xreg = z), small = list(model = "inarch", xreg = z), edge = "c"),
                list(large = list(model = "betabinomial"), small = list(), edge = "dispersion"),
                list(large = list(model = "betabinomial", xreg = z), small = list(xreg = z), edge = "dispersion"))
  for (case in cases) {
    large <- do.call(bibinom_fit, c(list(x, 10), case$large))
    small <- do.call(bibinom_fit, c(list(x, 10), case$small))
    label <- paste(case$large$model, if (!is.null(case$large$xreg)) "+ xreg")
    expect_identical(coef(large)[[case$edge]], 0, label = label)
    expect_true(large$boundary[[case$edge]], label = label)
    expect_lt(abs(large$loglik - small$loglik), 1e-10, label = label)
    shared <- names(coef(small))
    expect_equal(coef(large)[shared], coef(small)[shared], tolerance = 1e-5, label = label)
    expect_output(print(summary(large)), sprintf("%s is 0, a legitimate estimate on the boundary", case$edge))
  }
})

test_that("INGARCH starts from the INARCH fit where its own start is outside the space", {
  skip_if_not_installed("surveillance")
  flu <- local({ utils::data("fluBYBW", package = "surveillance", envir = environment()); fluBYBW })
  count <- rowSums(surveillance::observed(flu) > 0)
  w <- seq_along(count)
  d <- data.frame(count = count, s1 = sin(2 * pi * w / 52.18), c1 = cos(2 * pi * w / 52.18),
                  s2 = sin(4 * pi * w / 52.18), c2 = cos(4 * pi * w / 52.18), trend = w / length(w))
  form <- count ~ s1 + c1 + s2 + c2 + trend
  # the moment start of this series has a probability outside (0, 1)
  ingarch <- bibinom_fit(form, d, 140, model = "ingarch")
  inarch <- bibinom_fit(form, d, 140, model = "inarch")
  expect_true(ingarch$converged)
  expect_gte(ingarch$loglik, inarch$loglik - 1e-8)
})
