# R/dist-betabinomial.R: the beta-binomial transition law and its
# distribution functions.

# BetaBin(k; m, mu, phi) from its definition, a binomial mixed over a beta law.
betabinom_by_integral <- function(k, m, mu, phi) {
  c <- (1 - phi) / phi
  integrate(function(p) dbinom(k, m, p) * dbeta(p, mu * c, (1 - mu) * c), 0, 1, rel.tol = 1e-12)$value
}

test_that("the transition law equals 256-bit values and the definition", {
  skip_if_not_installed("Rmpfr")
  exact <- function(x, y, n, alpha, beta, phi) {
    lbb <- function(k, m, mu) {
      phi <- Rmpfr::mpfr(phi, 256); mu <- Rmpfr::mpfr(mu, 256); c <- (1 - phi) / phi
      a <- mu * c; b <- (1 - mu) * c; k <- Rmpfr::mpfr(k, 256); m <- Rmpfr::mpfr(m, 256)
      lgamma(m + 1) - lgamma(k + 1) - lgamma(m - k + 1) + lgamma(k + a) + lgamma(m - k + b) -
        lgamma(m + a + b) - lgamma(a) - lgamma(b) + lgamma(a + b)
    }
    j <- max(0, x + y - n):min(x, y)
    as.numeric(sum(exp(lbb(j, x, alpha) + lbb(y - j, n - x, beta))))
  }
  cases <- rbind(c(3, 4, 10, 0.6, 0.3, 0.1, 1e-13), c(30, 40, 100, 0.6, 0.3, 0.05, 1e-13),
                 c(300, 350, 1000, 0.7, 0.2, 0.02, 1e-13), c(300, 20, 1000, 0.7, 0.2, 0.3, 1e-13),
                 c(3000, 3400, 10000, 0.7, 0.2, 0.01, 5e-13), c(3000, 6000, 10000, 0.7, 0.2, 0.01, 5e-13))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    prob <- case[5] / (1 - case[4] + case[5])
    assoc <- (case[4] - case[5]) / (1 - case[4] + case[5])
    got <- dbibinom(case[2], case[1], case[3], prob, assoc, dispersion = case[6])
    expect_equal(got, exact(case[1], case[2], case[3], case[4], case[5], case[6]), tolerance = case[7], info = k)
  }
  # one term of the convolution against the beta mixture itself
  expect_equal(dbibinom(2, 0, 6, 0.3, 0.5, dispersion = 0.2), betabinom_by_integral(2, 6, 0.2, 0.2), tolerance = 1e-10)
  # far from the truth the log stays finite
  far <- dbibinom(9900, 10, 10000, 0.3, 0.5, dispersion = 1e-5, log = TRUE)
  expect_true(is.finite(far) && far < -700)
})

test_that("dispersion 0 is the plain law bit for bit, and the conventions hold", {
  expect_identical(dbibinom(0:6, 2, 6, 0.3, 0.5, dispersion = 0), dbibinom(0:6, 2, 6, 0.3, 0.5))
  expect_identical(pbibinom(0:6, 2, 6, 0.3, 0.5, 0), pbibinom(0:6, 2, 6, 0.3, 0.5))
  expect_identical(qbibinom(c(0.1, 0.9), 2, 6, 0.3, 0.5, 0), qbibinom(c(0.1, 0.9), 2, 6, 0.3, 0.5))
  set.seed(1); a <- rbibinom(20, 2, 6, 0.3, 0.5, 0)
  set.seed(1); expect_identical(a, rbibinom(20, 2, 6, 0.3, 0.5))
  d <- dbibinom(0:6, 2, 6, 0.3, 0.5, dispersion = 0.2)
  expect_equal(sum(d), 1)
  expect_equal(dbibinom(0:6, 2, 6, 0.3, 0.5, 0.2, log = TRUE), log(d))
  expect_equal(pbibinom(0:6, 2, 6, 0.3, 0.5, 0.2), cumsum(d))
  expect_equal(pbibinom(2, 2, 6, 0.3, 0.5, 0.2, lower.tail = FALSE), sum(d[4:7]))
  expect_identical(qbibinom(c(0, 0.5, 1), 2, 6, 0.3, 0.5, 0.2), c(0, min(which(cumsum(d) >= 0.5)) - 1, 6))
  # recycling over dispersion: the zero elements keep the plain values
  mixed <- dbibinom(0:6, 2, 6, 0.3, 0.5, dispersion = c(0, 0.2))
  expect_identical(mixed[c(1, 3, 5, 7)], dbibinom(c(0, 2, 4, 6), 2, 6, 0.3, 0.5))
  expect_equal(mixed[c(2, 4, 6)], d[c(2, 4, 6)])
  got <- with_warnings(dbibinom(1, 2, 6, 0.3, 0.5, dispersion = c(NA, 1.5, 0.1)))
  expect_identical(is.na(got$value), c(TRUE, TRUE, FALSE))
  expect_identical(got$warnings, "NaNs produced")
  # draws follow the law
  set.seed(2)
  draws <- rbibinom(2e4, 2, 6, 0.3, 0.5, dispersion = 0.2)
  expect_lt(max(abs(tabulate(draws + 1, 7) / 2e4 - d)), 0.015)
})

test_that("the likelihood's transitions and gradients equal the sum of the terms written out", {
  # log P(y | x) from its definition: the convolution of two beta-binomial
  # laws, every term from lchoose and lbeta
  reference <- function(x, y, n, alpha, beta, phi) {
    lbb <- function(k, m, mu) {
      if (phi == 0) return(dbinom(k, m, mu, log = TRUE))
      c <- (1 - phi) / phi
      lchoose(m, k) + lbeta(k + mu * c, m - k + (1 - mu) * c) - lbeta(mu * c, (1 - mu) * c)
    }
    mapply(function(u, v) {
      j <- max(0, u + v - n):min(u, v)
      terms <- lbb(j, u, alpha) + lbb(v - j, n - u, beta)
      max(terms) + log(sum(exp(terms - max(terms))))
    }, x, y)
  }
  cases <- rbind(
    # n, alpha, beta, phi (lbeta() of the shapes of a smaller phi loses digits:
    # the reference would not hold 1e-12)
    c(10, 0.6, 0.3, 0.1), c(10, 0.6, 0.3, 0.95), c(12, 0.6, 0.3, 1e-3), c(40, 1e-4, 0.9999, 0.2),
    c(40, 0.999, 0.001, 0.01), c(300, 0.7, 0.2, 0.05),
    # rows beyond limit("betabinomial_full_row"), windowed, with pairs far in the tails
    c(6000, 0.65, 0.2, 1e-4), c(6000, 0.65, 0.2, 0.3))
  set.seed(12)
  for (i in seq_len(nrow(cases))) {
    n <- cases[i, 1]; alpha <- cases[i, 2]; beta <- cases[i, 3]; phi <- cases[i, 4]
    x <- c(0, n, 0, n, 1, n - 1, sample(0:n, 6))
    y <- c(0, n, n, 0, n, 0, round(x[7:12] * alpha + (n - x[7:12]) * beta) + c(-2, 0, 3, -50, 80, 1))
    y <- pmin(pmax(y, 0), n)
    m <- length(x)
    got <- marlinstat:::betabinom_transition(x, y, rep(n, m), rep(alpha, m), rep(beta, m), rep(phi, m), TRUE)
    expect_equal(got$log_p, reference(x, y, n, alpha, beta, phi), tolerance = 1e-12, info = i)
    # the gradient against central differences of the reference
    h <- 1e-4 * c(min(alpha, 1 - alpha), min(beta, 1 - beta), min(phi, 1 - phi))
    numeric <- vapply(1:3, function(k) {
      up <- down <- c(alpha, beta, phi)
      up[k] <- up[k] + h[k]; down[k] <- down[k] - h[k]
      (reference(x, y, n, up[1], up[2], up[3]) - reference(x, y, n, down[1], down[2], down[3])) / (2 * h[k])
    }, numeric(m))
    scale <- pmax(abs(numeric), 1)
    expect_lt(max(abs(cbind(got$d_alpha, got$d_beta, got$d_dispersion) - numeric) / scale), 1e-5,
              label = paste(i, paste(signif(apply(abs(cbind(got$d_alpha, got$d_beta, got$d_dispersion) - numeric) / scale, 2, max), 2), collapse = " ")))
  }
})

test_that("the bounds above log P hold at far points and are exact where a pair is near its windows", {
  reference <- function(x, y, n, alpha, beta, phi) {
    c <- (1 - phi) / phi
    lbb <- function(k, m, mu) lchoose(m, k) + lbeta(k + mu * c, m - k + (1 - mu) * c) - lbeta(mu * c, (1 - mu) * c)
    mapply(function(u, v) {
      terms <- lbb(max(0, u + v - n):min(u, v), u, alpha) + lbb(v - max(0, u + v - n):min(u, v), n - u, beta)
      max(terms) + log(sum(exp(terms - max(terms))))
    }, x, y)
  }
  n <- 6000
  x <- c(1000, 3000, 5000, 2500, 4000)
  y <- c(3100, 2000, 5500, 100, 5990)
  plan <- marlinstat:::betabinom_plan(x, y, rep(n, 5))
  # (alpha, beta, phi): near all pairs; a line search's far trial points
  for (law in list(c(0.6, 0.3, 1e-4), c(1e-3, 0.9, 1e-4), c(0.98, 0.02, 1e-3))) {
    exact <- reference(x, y, n, law[1], law[2], law[3])
    above <- marlinstat:::betabinom_pairs(plan, law[1], law[2], law[3], above = TRUE)$log_p
    expect_true(all(above >= exact - 1e-9 * abs(exact)), info = paste(law, collapse = " "))
    expect_true(all(above <= 0))
    # pairs the windows hold are not bounded but exact
    near <- marlinstat:::betabinom_pairs(plan, law[1], law[2], law[3])$log_p
    held <- abs(above - near) < 1e-9
    expect_equal(above[held], exact[held], tolerance = 1e-12)
  }
  # the far points are bounded well above 0, so the bound can reject them
  far <- marlinstat:::betabinom_pairs(plan, 1e-3, 0.9, 1e-4, above = TRUE)$log_p
  expect_lt(sum(far), -100)
})

test_that("below the tiniest dispersion the score in it is its limit at 0, which the edge of a fit reads", {
  x <- c(0, 3, 7, 12, 12); y <- c(4, 3, 9, 0, 12); n <- 12
  at_zero <- marlinstat:::betabinom_transition(x, y, rep(n, 5), rep(0.6, 5), rep(0.3, 5), rep(1e-12, 5), TRUE)
  slope <- (marlinstat:::betabinom_transition(x, y, rep(n, 5), rep(0.6, 5), rep(0.3, 5), rep(1e-6, 5)) -
              log(dbibinom(y, x, n, 0.3 / 0.7, 0.3 / 0.7))) / 1e-6
  expect_equal(at_zero$d_dispersion, slope, tolerance = 1e-4)
  expect_equal(at_zero$log_p, log(dbibinom(y, x, n, 0.3 / 0.7, 0.3 / 0.7)), tolerance = 1e-14)
})

test_that("windowed rows, tails and transitions equal the whole law written out", {
  old <- options(marlinstat.limits = list(betabinomial_full_row = 50))
  on.exit(options(old))
  n <- 200; x <- 70; prob <- 0.3; assoc <- 0.5
  m <- marlinstat:::thinning_probabilities(prob, assoc)
  for (phi in c(0.002, 0.05, 0.6)) {
    c <- (1 - phi) / phi
    lbb <- function(k, trials, mu) lchoose(trials, k) + lbeta(k + mu * c, trials - k + (1 - mu) * c) - lbeta(mu * c, (1 - mu) * c)
    row <- vapply(0:n, function(y) {
      j <- max(0, x + y - n):min(x, y)
      sum(exp(lbb(j, x, m$a) + lbb(y - j, n - x, m$b)))
    }, 0)
    q <- c(-1, 0, 10, 40, 60, 75, 120, 199, 200)
    lower <- c(0, cumsum(row))[pmin(pmax(q + 2, 1), n + 2)]
    upper <- c(rev(cumsum(rev(row))), 0)[pmin(pmax(q + 2, 1), n + 2)]
    expect_equal(pbibinom(q, x, n, prob, assoc, phi), lower, tolerance = 1e-12, info = phi)
    expect_equal(pbibinom(q, x, n, prob, assoc, phi, lower.tail = FALSE), upper, tolerance = 1e-12, info = phi)
    expect_equal(dbibinom(0:n, x, n, prob, assoc, phi, log = TRUE), log(row), tolerance = 1e-12, info = phi)
    law <- marlinstat:::betabinomial_step_law()
    expect_equal(law$row(x, n, list(alpha = m$a, beta = m$b, dispersion = phi)), row, tolerance = 1e-12, info = phi)
  }
})

test_that("a mean so small that digamma() of its shape overflows fails the step quietly", {
  # such means come from trial points of a line search far outside the data
  # (the covariate model on a few daily signs of stock indices met them)
  expect_no_warning(s <- marlinstat:::score_betabinom(0:3, rep(3, 4), rep(1e-306, 4), rep(0.5, 4)))
  expect_true(all(is.nan(s$d_mu)))
  ok <- marlinstat:::score_betabinom(0:3, rep(3, 4), rep(1e-3, 4), rep(0.5, 4))
  expect_true(all(is.finite(ok$d_mu)) && all(is.finite(ok$d_phi)))
})

test_that("beta-binomial tails stay within [0, 1] where their sums round past 1", {
  # a law whose far tails sum to 1 + 2e-16 without the bound
  q <- c(-1, 0, 5, 29990:30001)
  lower <- pbibinom(q, 26148, 30000, 0.857164, 1.89518, 0.102298)
  upper <- pbibinom(q, 26148, 30000, 0.857164, 1.89518, 0.102298, lower.tail = FALSE)
  expect_true(all(lower >= 0 & lower <= 1 & upper >= 0 & upper <= 1))
  expect_true(all(pbibinom(q, 26148, 30000, 0.857164, 1.89518, 0.102298, log.p = TRUE) <= 0))
  expect_equal(lower + upper, rep(1, length(q)), tolerance = 1e-14)
})

test_that("a few pairs of a huge beta-binomial law are summed over their own terms, and what cannot fit is refused", {
  # the two terms written out, with shapes mu c and (1 - mu) c, c = (1 - phi) / phi
  lbb <- function(k, m, mu, phi) {
    c <- (1 - phi) / phi
    lchoose(m, k) + lbeta(k + mu * c, m - k + (1 - mu) * c) - lbeta(mu * c, (1 - mu) * c)
  }
  a <- 0.8 / 1.5
  b <- 0.3 / 1.5
  terms <- c(lbb(0, 2, a, 0.5) + lbb(1, 1e9 - 2, b, 0.5), lbb(1, 2, a, 0.5) + lbb(0, 1e9 - 2, b, 0.5))
  want <- max(terms) + log(sum(exp(terms - max(terms))))
  expect_equal(dbibinom(1, 2, 1e9, 0.3, 0.5, dispersion = 0.5, log = TRUE), want, tolerance = 1e-12)
  expect_equal(dbibinom(c(1, 1), c(2, 2), 1e9, 0.3, 0.5, dispersion = 0.5), rep(exp(want), 2), tolerance = 1e-12)
  expect_error(dbibinom(5e8, 5e8, 1e9, 0.3, 0.5, dispersion = 0.5), "need about [0-9.]+ GB")
})
