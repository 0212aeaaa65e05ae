# Designs from every model with one transition law, reference values from
# the likelihood ratio of stationary laws solved here by eigenvectors, and
# the edges of the chains (far associations, huge targets and horizons).

test_that("a design comes from a fit of every model with one transition law, for a shift in its own coefficients", {
  set.seed(2601)
  size <- 10
  cases <- list(
    list(model = "bar", coef = c(prob = 0.3, assoc = 0.5), shift = c(prob = 0.4)),
    list(model = "inarch", coef = c(a = 0.15, b = 0.5), shift = c(a = 0.2)),
    list(model = "betabinomial", coef = c(prob = 0.3, assoc = 0.5, dispersion = 0.1), shift = c(prob = 0.4)),
    list(model = "zibar", coef = c(prob = 0.3, assoc = 0.5, zero = 0.05, full = 0.02), shift = c(zero = 0.2)),
    list(model = "density", coef = c(alpha0 = 0.4, alpha1 = 0.2, beta0 = 0.2, beta1 = 0.1), shift = c(beta0 = 0.3)),
    list(model = "setbar", coef = c(prob1 = 0.3, assoc1 = 0.5, prob2 = 0.4, assoc2 = 0.3), shift = c(prob2 = 0.5),
         threshold = 4))
  for (case in cases) {
    model <- if (is.null(case$threshold)) case$model else bibinom_model_setbar(case$threshold)
    x <- rbibinom_model(300, size, case$coef, model)
    fit <- suppressWarnings(bibinom_fit(x, size, model = model))
    d <- design_chart(fit, "cusum", arl0 = 100, shift = case$shift)
    expect_gte(d$design$attained, 100)
    expect_lt(d$design$below, 100)
    expect_equal(run_length(d)$arl, d$design$attained, tolerance = 1e-10, info = case$model)
    shifted <- run_length(d, shift = case$shift)
    expect_lt(shifted$arl[2], shifted$arl[1], label = case$model)
  }
})

test_that("the reference value is where the stationary laws' likelihood ratio line crosses zero", {
  size <- 10
  u <- (0:size) / size
  stationary <- function(P) {
    e <- eigen(t(P))
    v <- Re(e$vectors[, which.max(Re(e$values))])
    v / sum(v)
  }
  f0 <- stationary(transition_matrix(size, 0.15 + 0.5 * u, 0.15 + 0.5 * u))
  f1 <- stationary(transition_matrix(size, 0.25 + 0.5 * u, 0.25 + 0.5 * u))
  line <- coef(lm(log(f1 / f0) ~ I(0:size), weights = (f0 + f1) / 2))
  want <- -line[[1]] / line[[2]]
  process <- list(size = size, model = "inarch", a = 0.15, b = 0.5)
  d <- design_chart(process, "cusum", arl0 = 200, shift = c(a = 0.25))
  expect_identical(d$side, "upper")
  expect_equal(d$k, round(4 * want) / 4)
  # the plain model: the binomial formula, and for two sides the mirrored shift
  two <- design_chart(list(size = 20, prob = 0.3, assoc = 0.5), "cusum", arl0 = 200, shift = c(prob = 0.35),
                      side = "two.sided")
  k <- function(p0, p1) 20 * log((1 - p0) / (1 - p1)) / log(p1 * (1 - p0) / (p0 * (1 - p1)))
  expect_equal(two$k, round(4 * c(k(0.3, 0.35), k(0.3, 0.25))) / 4)
  expect_error(design_chart(process, "cusum", arl0 = 200, shift = c(rate = 1)), "must name coefficients")
})

test_that("models are refused or set up front from a list of parameters", {
  expect_error(control_chart(list(size = 10, model = "ingarch", a = 0.1, b = 0.3, c = 0.4), "cusum", k = 4, h = 3),
               "one transition law.*depends on more than the previous count")
  expect_error(control_chart(list(size = 10, model = "bar", order = 2, prob = 0.3, assoc = 0.5), "cusum", k = 4, h = 3),
               "one transition law")
  # the threshold goes to the model: the regime of each count follows it
  chart <- control_chart(list(size = 6, model = "setbar", threshold = 2, prob1 = 0.2, assoc1 = 0.5, prob2 = 0.5,
                              assoc2 = 1), "shewhart", limits = c(0, 4))
  th <- function(p, a) c((p + a) / (1 + a), p / (1 + a))
  low <- th(0.2, 0.5)
  high <- th(0.5, 1)
  below <- (0:6) <= 2
  P <- transition_matrix(6, ifelse(below, low[1], high[1]), ifelse(below, low[2], high[2]))
  e <- eigen(t(P))
  law <- Re(e$vectors[, which.max(Re(e$values))])
  law <- law / sum(law)
  N <- solve(diag(5) - P[1:5, 1:5], rep(1, 5))
  want <- sum(law * (1 + P[, 1:5] %*% N))
  expect_equal(run_length(chart)$arl, want, tolerance = 1e-9)
})

test_that("large associations are charted as given or refused", {
  # the plain model's matrix from its thinning probabilities and their
  # exact complements, and the ARL of a Shewhart chart from the stationary
  # law solved with the diagonal of I - Q as the sum of the rest of its row
  exact_matrix <- function(n, p, assoc) {
    s <- 1 + assoc
    a <- (p + assoc) / s; qa <- (1 - p) / s; b <- p / s; qb <- (1 - p + assoc) / s
    outer(0:n, 0:n, Vectorize(function(x, y) {
      j <- max(0, y - (n - x)):min(x, y)
      sum(choose(x, j) * a^j * qa^(x - j) * choose(n - x, y - j) * b^(y - j) * qb^(n - x - y + j))
    }))
  }
  for (case in list(c(assoc = 3e7, tolerance = 1e-5), c(assoc = 1e9, tolerance = 1e-4))) {
    P <- exact_matrix(20, 0.2, case[["assoc"]])
    A <- -P[1:10, 1:10]
    diag(A) <- vapply(1:10, function(i) sum(P[i, -i]), 0)
    want <- sum(dbinom(0:20, 20, 0.2) * (1 + P[, 1:10] %*% solve(A, rep(1, 10))))
    chart <- control_chart(list(size = 20, prob = 0.2, assoc = case[["assoc"]]), "shewhart", limits = c(0, 9))
    expect_equal(run_length(chart, probs = numeric(0))$arl, want, tolerance = case[["tolerance"]])
  }
  # its quantiles would need about 1e9 powers of the chain
  expect_error(run_length(control_chart(list(size = 20, prob = 0.2, assoc = 1e8), "shewhart", limits = c(0, 9))),
               "settles too slowly")
  expect_error(run_length(control_chart(list(size = 20, prob = 0.2, assoc = 1e12), "shewhart", limits = c(0, 9))),
               "too large to chart")
})

test_that("targets, horizons and settings beyond the chains are clear errors", {
  process <- list(size = 10, prob = 0.3, assoc = 0.5)
  chart <- control_chart(process, "cusum", k = 4, h = 3)
  expect_error(design_chart(process, "cusum", arl0 = 1e15, k = 4), "'arl0' = 1e\\+15 is beyond")
  expect_error(run_length(chart, horizon = 2e7), "at most 1e\\+07")
  big <- list(size = 1e5, model = "betabinomial", prob = 0.3, assoc = 0.5, dispersion = 0.2)
  expect_error(run_length(control_chart(big, "shewhart", limits = c(0, 5e4))), "at most 5e\\+07 cells")
  # counts that (nearly) never reach k: no limit is a design
  expect_error(design_chart(list(size = 10, prob = 1e-9, assoc = 0.5), "cusum", arl0 = 100, k = 6), "never signals")
  old <- options(marlinstat.limits = list(max_arl = 0))
  on.exit(options(old))
  expect_error(run_length(chart), "max_arl")
  options(old)
  # far probabilities continue the settled law: they sum to one with the tail
  far <- run_length(chart, horizon = 1e5)
  p <- attr(far, "probabilities")[1, ]
  expect_equal(sum(p), 1, tolerance = 1e-12)
  expect_equal(unname(p[1e5] / p[1e5 - 1]), unname(p[5e4] / p[5e4 - 1]), tolerance = 1e-12)
})

test_that("a guaranteed design takes the bootstrap quantile of the ARLs refits claim for the chart the fit needs", {
  set.seed(2602)
  fit <- bibinom_fit(rbibinom_series(200, 10, 0.2, 0.5), 10)
  d <- design_chart(fit, "cusum", arl0 = 150, k = 3, guarantee = 0.8, bootstrap = 20, seed = 5)
  # the same procedure by hand: refits of the seeded draws, each claiming
  # the ARL of the chart whose limit the fit (taken as the truth) needs
  coefficients <- as.list(coef(fit))
  needed <- design_chart(c(list(size = 10), coefficients), "cusum", arl0 = 150, k = 3)
  draws <- simulate(fit, nsim = 20, seed = 5)
  claimed <- vapply(draws, function(x) {
    refit <- suppressWarnings(coef(bibinom_fit(as.numeric(x), 10)))
    run_length(control_chart(c(list(size = 10), as.list(refit)), "cusum", k = 3, h = needed$h))$arl
  }, numeric(1))
  target <- max(150, unname(quantile(claimed, 0.8, type = 1)))
  expect_equal(d$design$guarantee$target, target, tolerance = 1e-8)
  expect_equal(d$h, design_chart(fit, "cusum", arl0 = target, k = 3)$h)
  expect_gte(d$h, d$design$guarantee$unadjusted$h)
  expect_output(print(d), "guaranteed: in-control ARL at least 150 with probability 0.8")
  expect_error(design_chart(list(size = 10, prob = 0.2, assoc = 0.5), "cusum", k = 3, guarantee = 0.9), "needs a fit")
  expect_error(design_chart(fit, "cusum", k = 3, guarantee = 1.5), "'guarantee' must be a probability")
})

test_that("a two-sided design has a limit per side, each side's ARL its own one-sided chart's", {
  process <- list(size = 15, prob = 0.3, assoc = 0.8)
  d <- design_chart(process, "cusum", arl0 = 200, shift = c(prob = 0.4), side = "two.sided")
  expect_length(d$h, 2)
  one <- vapply(1:2, function(j) run_length(control_chart(process, "cusum", k = d$k[j], h = d$h[j], denominator = 4,
                                                          side = c("upper", "lower")[j]))$arl, numeric(1))
  expect_equal(unname(d$design$sides), one, tolerance = 1e-8)
  expect_gte(d$design$attained, 200)
  expect_lt(d$design$below, 200)
  # balanced: on a grid of quarters the sides' ARLs stay within a small factor
  expect_lt(max(one) / min(one), 3)
})
