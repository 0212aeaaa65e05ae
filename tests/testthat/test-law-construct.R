# R/law-construct.R: laws built from their window and contributions, and
# the combinators, against sums over dbinom() convolutions and central
# differences.

# P(J + K = y), J ~ Bin(x, a), K ~ Bin(n - x, b), for y = 0..n.
convolution_row <- function(x, n, a, b) {
  vapply(0:n, function(y) sum(dbinom(0:x, x, a) * dbinom(y - 0:x, n - x, b)), 0)
}

# A law from a window alone: the row of the convolution where positive.
window_law <- function() {
  marlinstat:::new_step_law(
    window = function(from, size, step) {
      row <- convolution_row(from, size, step$alpha, step$beta)
      on <- which(row > 0)
      list(start = on[1] - 1, values = row[on[1]:on[length(on)]])
    },
    contributions = function(x, y, n, steps, plan) stop("not fitted"),
    fields = c("alpha", "beta"), name = "window")
}

test_that("a law from its window alone has the row, cdf, quantiles, moments, bands and draws of the window", {
  law <- window_law()
  size <- 9
  steps <- list(alpha = c(0.7, 0.2, 1), beta = c(0.1, 0.5, 0))
  from <- c(4, 0, 6)
  rows <- lapply(1:3, function(i) convolution_row(from[i], size, steps$alpha[i], steps$beta[i]))
  for (i in 1:3) {
    step <- marlinstat:::step_at(steps, i)
    expect_equal(law$row(from[i], size, step), rows[[i]], tolerance = 1e-15)
    w <- law$window(from[i], size, step)
    p <- c(0.001, 0.2, 0.5, 0.97)
    expect_identical(law$quantile(p, from[i], size, step, w),
                     vapply(p, function(u) min(which(cumsum(rows[[i]]) >= u)) - 1, 0))
    # a band holds every count above the cut, and only the counts between
    band <- law$band(from[i], size, marlinstat:::index_steps(steps, i), 0.05)[[1]]
    kept <- which(rows[[i]] > 0.05) - 1
    expect_equal(band$start, min(kept))
    expect_equal(band$values, rows[[i]][(min(kept):max(kept)) + 1])
  }
  # vectorised over the steps: every count of every step
  q <- rep(0:size, each = 3)
  expect_equal(law$cdf(q, rep(from, size + 1), size, lapply(steps, rep, size + 1)),
               vapply(seq_along(q), function(k) sum(rows[[(k - 1) %% 3 + 1]][seq_len(q[k] + 1)]), 0), tolerance = 1e-14)
  expect_equal(law$mean(from, size, steps), from * steps$alpha + (size - from) * steps$beta, tolerance = 1e-14)
  expect_equal(law$variance(from, size, steps),
               from * steps$alpha * (1 - steps$alpha) + (size - from) * steps$beta * (1 - steps$beta), tolerance = 1e-13)
  # draws follow the row (the third is the point mass at 6)
  set.seed(5)
  draws <- replicate(3000, law$draw(4, size, steps, 1L))
  expected <- rows[[1]][rows[[1]] * 3000 >= 5]
  cells <- tabulate(draws + 1, size + 1)[rows[[1]] * 3000 >= 5]
  expect_gt(suppressWarnings(chisq.test(c(cells, 3000 - sum(cells)), p = c(expected, 1 - sum(expected))))$p.value, 0.001)
  expect_identical(unique(replicate(20, law$draw(6, size, steps, 3L))), 6)
})

test_that("overrides replace the derived parts, and the check names what the steps lack", {
  law <- marlinstat:::new_step_law(window_law()$window, function(...) NULL, fields = c("alpha", "beta", "zero"),
                                   name = "test", mean = function(from, size, steps) -1)
  expect_identical(law$mean(1, 2, list(alpha = 0.5, beta = 0.5)), -1)
  expect_error(law$check(list(alpha = 0.5)), "the steps of the test law lack 'beta', 'zero'")
  expect_true(law$check(list(alpha = 0.5, beta = 0.2, zero = 0)))
  expect_error(marlinstat:::new_step_law(window_law()$window, function(...) NULL, weight = 1), "not 'weight'")
  # a model whose steps lack its law's fields is refused where it meets the data
  broken <- marlinstat:::new_bibinom_model("broken", "Broken", marlinstat:::bar_parts, law = law)
  set.seed(1)
  expect_error(bibinom_fit(rbibinom_series(50, 5, 0.4, 0.5), 5, model = broken),
               "model \"broken\": the steps of the test law lack 'zero'")
})

# The combinators over the binomial law, each with steps made from a
# parameter vector theta with their exact derivatives, against the formula
# of log P and its central differences.
combinator_cases <- function() {
  x <- c(3, 0, 8, 5, 2, 8, 4)
  y <- c(0, 8, 8, 4, 0, 1, 3)
  shift <- c(0, 0.5, -0.3, 0.2, 1, -1, 0)
  lags <- cbind(x, c(1, 8, 6, 5, 0, 2, 4), c(7, 0, 8, 2, 2, 3, 0))
  thinning <- function(theta, k) {
    a <- plogis(theta[1] + shift)
    b <- plogis(theta[2] - shift)
    d <- function(v, j) { m <- matrix(0, length(x), k); m[, j] <- v; m }
    list(alpha = a, beta = b, d_alpha = d(a * (1 - a), 1), d_beta = d(b * (1 - b), 2))
  }
  inflate <- function(steps, theta, at) {
    w <- 0.3 * plogis(theta[at])
    dw <- 0.3 * plogis(theta[at]) * (1 - plogis(theta[at]))
    k <- ncol(steps$d_alpha)
    steps$zero <- rep(w[1], length(x))
    steps$full <- rep(w[2], length(x))
    steps$d_zero <- matrix(replace(numeric(k), at[1], dw[1]), length(x), k, byrow = TRUE)
    steps$d_full <- matrix(replace(numeric(k), at[2], dw[2]), length(x), k, byrow = TRUE)
    steps
  }
  mix <- function(steps, theta, at) {
    e <- exp(c(0, theta[at]))
    phi <- e / sum(e)
    d <- matrix(0, length(phi), ncol(steps$d_alpha))
    d[, at] <- (diag(phi) - outer(phi, phi))[, -1]
    steps$lags <- lags[, seq_along(phi), drop = FALSE]
    steps$phi <- phi
    steps$d_phi <- d
    steps$shared <- c("phi", "d_phi")
    steps
  }
  # the law of each step over 0..8, from the formula
  conv <- function(from, a, b) convolution_row(from, 8, a, b)
  inflated_row <- function(z, f, row) z * (0:8 == 0) + f * (0:8 == 8) + (1 - z - f) * row
  binomial <- marlinstat:::binomial_step_law()
  list(
    inflated = list(law = marlinstat:::inflated_law(binomial), theta = c(0.4, -0.8, -1, 0.5),
                    steps = function(theta) inflate(thinning(theta, 4), theta, 3:4),
                    rows = function(s) lapply(seq_along(x), function(t)
                      inflated_row(s$zero[t], s$full[t], conv(x[t], s$alpha[t], s$beta[t])))),
    mixture = list(law = marlinstat:::mixture_law(binomial), theta = c(-0.2, 0.3, 0.7, -0.4),
                   steps = function(theta) mix(thinning(theta, 4), theta, 3:4),
                   rows = function(s) lapply(seq_along(x), function(t)
                     Reduce(`+`, lapply(1:3, function(i) s$phi[i] * conv(lags[t, i], s$alpha[t], s$beta[t]))))),
    composed = list(law = marlinstat:::mixture_law(marlinstat:::inflated_law(binomial)), theta = c(1, -1, 0, -0.5, 0.3),
                    steps = function(theta) mix(inflate(thinning(theta, 5), theta, 3:4), theta, 5),
                    rows = function(s) lapply(seq_along(x), function(t) Reduce(`+`, lapply(1:2, function(i)
                      s$phi[i] * inflated_row(s$zero[t], s$full[t], conv(lags[t, i], s$alpha[t], s$beta[t])))))),
    x = x, y = y)
}

test_that("the combinators' log P and gradients are the formula's and its central differences", {
  cases <- combinator_cases()
  x <- cases$x
  y <- cases$y
  n <- rep(8, length(x))
  for (name in c("inflated", "mixture", "composed")) {
    case <- cases[[name]]
    log_p <- function(theta) {
      rows <- case$rows(case$steps(theta))
      log(vapply(seq_along(y), function(t) rows[[t]][y[t] + 1], 0))
    }
    plan <- case$law$plan(as.integer(x), as.integer(y), n, seq_along(x), "auto")
    parts <- case$law$contributions(as.integer(x), as.integer(y), n, case$steps(case$theta), plan)
    expect_equal(parts$log_p, log_p(case$theta), tolerance = 1e-12, info = name)
    numeric <- vapply(seq_along(case$theta), function(k) {
      e <- 1e-6 * (seq_along(case$theta) == k)
      (log_p(case$theta + e) - log_p(case$theta - e)) / 2e-6
    }, numeric(length(y)))
    expect_equal(parts$gradients(), numeric, tolerance = 1e-7, info = name)
    weight <- seq_along(y)
    expect_equal(parts$score(weight), colSums(weight * numeric), tolerance = 1e-7, info = name)
    # and the same law at another set of parameters from the same plan
    other <- case$theta + 0.3
    expect_equal(case$law$contributions(as.integer(x), as.integer(y), n, case$steps(other), plan)$log_p,
                 log_p(other), tolerance = 1e-12, info = name)
  }
})

test_that("the combinators' rows, windows, cdf, quantiles, moments and bands are those of the formula", {
  cases <- combinator_cases()
  x <- cases$x
  for (name in c("inflated", "mixture", "composed")) {
    case <- cases[[name]]
    steps <- case$steps(case$theta)
    rows <- case$rows(steps)
    law <- case$law
    for (t in seq_along(x)) {
      step <- marlinstat:::step_at(steps, t)
      info <- paste(name, t)
      expect_equal(law$row(x[t], 8, step), rows[[t]], tolerance = 1e-14, info = info)
      w <- law$window(x[t], 8, step)
      on <- range(which(rows[[t]] > 0)) - 1
      expect_equal(c(w$start, w$start + length(w$values) - 1), on, info = info)
      expect_equal(w$values, rows[[t]][(on[1]:on[2]) + 1], tolerance = 1e-14, info = info)
      p <- c(0.03, 0.4, 0.75)
      expect_identical(law$quantile(p, x[t], 8, step, w), vapply(p, function(u) min(which(cumsum(rows[[t]]) >= u)) - 1, 0),
                       info = info)
      band <- law$band(x[t], 8, marlinstat:::index_steps(steps, t), 0.02)[[1]]
      expect_true(all(which(rows[[t]] > 0.02) - 1 >= band$start &
                      which(rows[[t]] > 0.02) - 1 < band$start + length(band$values)), info = info)
    }
    counts <- 0:8
    expect_equal(law$mean(x, 8, steps), vapply(rows, function(r) sum(r * counts), 0), tolerance = 1e-13, info = name)
    expect_equal(law$variance(x, 8, steps),
                 vapply(rows, function(r) sum(r * counts^2) - sum(r * counts)^2, 0), tolerance = 1e-12, info = name)
    q <- c(0, 3, 8, 2, -1, 7, 4)
    expect_equal(law$cdf(q, x, 8, steps), vapply(seq_along(x), function(t) sum(rows[[t]][counts <= q[t]]), 0),
                 tolerance = 1e-13, info = name)
  }
})

test_that("a step the mixture marks not usable adds nothing to the likelihood", {
  case <- combinator_cases()$mixture
  x <- combinator_cases()$x
  steps <- case$steps(case$theta)
  steps$usable <- x != 0
  plan <- case$law$plan(as.integer(x), as.integer(combinator_cases()$y), rep(8, 7), 1:7, "auto")
  parts <- case$law$contributions(as.integer(x), as.integer(combinator_cases()$y), rep(8, 7), steps, plan)
  expect_identical(parts$log_p[x == 0], 0)
  expect_identical(unname(parts$gradients()[x == 0, ]), numeric(4))
})
