# The beta-binomial transition law, its distribution functions, the model
# and the dispersion test.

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

test_that("the model's fit equals a direct maximisation, and phi is estimated near its value", {
  set.seed(301)
  x <- rbibinom_model(300, 8, c(prob = 0.35, assoc = 0.9, dispersion = 0.15), "betabinomial")
  fit <- bibinom_fit(x, 8, model = "betabinomial")
  lbb <- function(k, m, mu, phi) { c <- (1 - phi) / phi; lchoose(m, k) + lbeta(k + mu * c, m - k + (1 - mu) * c) - lbeta(mu * c, (1 - mu) * c) }
  log_lik <- function(p) {
    if (p[1] <= 0 || p[1] >= 1 || p[2] < max(-p[1], p[1] - 1) || p[3] <= 0 || p[3] >= 1) return(-Inf)
    a <- (p[1] + p[2]) / (1 + p[2]); b <- p[1] / (1 + p[2])
    sum(log(mapply(function(u, v) { j <- max(0, u + v - 8):min(u, v); sum(exp(lbb(j, u, a, p[3]) + lbb(v - j, 8 - u, b, p[3]))) },
                   x[-300], x[-1])))
  }
  direct <- direct_fit(log_lik, c(0.3, 0.5, 0.1))
  expect_equal(unname(coef(fit)), direct$par, tolerance = 1e-5)
  expect_equal(fit$loglik, direct$loglik, tolerance = 1e-9)
  expect_equal(unname(sqrt(diag(vcov(fit)))), direct$se, tolerance = 1e-4)
  set.seed(302)
  long <- rbibinom_model(4000, 20, c(prob = 0.3, assoc = 0.6, dispersion = 0.1), "betabinomial")
  expect_equal(coef(bibinom_fit(long, 20, model = "betabinomial"))[["dispersion"]], 0.1, tolerance = 0.15)
})

test_that("the model's methods: gradient, forecasts by matrix powers, the boundary at 0, anova", {
  set.seed(303)
  x <- rbibinom_model(120, 6, c(prob = 0.4, assoc = 0.5, dispersion = 0.2), "betabinomial")
  data <- marlinstat:::fit_data(x, 6)
  objective <- marlinstat:::fit_objective(marlinstat:::make_model("betabinomial", data), data, TRUE)
  theta <- c(0.4, -0.6, -1.5)
  expect_equal(objective$gradient(theta), numeric_gradient(objective$value, theta), tolerance = 1e-6)
  fit <- bibinom_fit(x, 6, model = "betabinomial")
  cf <- coef(fit)
  P <- t(vapply(0:6, function(u) dbibinom(0:6, u, 6, cf[[1]], cf[[2]], cf[[3]]), numeric(7)))
  start <- replace(numeric(7), x[120] + 1, 1)
  expect_equal(unname(predict(fit, 2)$distribution[2, ]), drop(start %*% P %*% P), tolerance = 1e-12)
  sims <- simulate(fit, 2, seed = 1)
  expect_identical(dim(sims), c(120L, 2L))
  # binomial data: the estimate of phi sits at 0, which is said, not warned
  set.seed(304)
  plain_x <- rbibinom_series(200, 6, 0.4, 0.5)
  edge <- NULL
  expect_no_warning(for (s in 1:3) {
    y <- rbibinom_series(200, 6, 0.4, 0.5)
    f <- bibinom_fit(y, 6, model = "betabinomial")
    if (f$boundary[["dispersion"]]) { edge <- f; break }
  })
  skip_if(is.null(edge), "no series with the estimate at 0")
  expect_output(print(edge), "dispersion is 0, a legitimate estimate")
  table <- anova(bibinom_fit(y, 6), edge)
  expect_equal(table$`Pr(>Chi)`[2], 0.5 * pchisq(table$LR[2], 1, lower.tail = FALSE))
})

test_that("the dispersion test's statistic is the hand computation", {
  set.seed(305)
  x <- rbibinom_series(200, 17, 0.6, 1)
  m <- mean(x); s2 <- var(x)
  index <- 17 * s2 / (m * (17 - m))
  rho <- acf(x, plot = FALSE)$acf[2]
  test <- dispersion_test(x, 17)
  expect_s3_class(test, "htest")
  expect_equal(test$estimate[[1]], index)
  u <- x[-200] - m; v <- x[-1] - m
  r <- sum(u * v) / sqrt(sum(u^2) * sum(v^2))
  z <- sqrt(200) * (index - 1) / sqrt(2 * (1 - 1 / 17) * (1 + r^2) / (1 - r^2))
  expect_equal(unname(test$statistic), z)
  expect_equal(test$p.value, 2 * pnorm(-abs(z)))
  expect_equal(dispersion_test(x, 17, "greater")$p.value, pnorm(z, lower.tail = FALSE))
  expect_error(dispersion_test(rep(3, 10), 17), "constant")
  expect_error(dispersion_test(c(1, 2), 17), "at least three")
  # a panel pools its moments
  expect_s3_class(dispersion_test(list(x, rbibinom_series(50, 17, 0.6, 1)), 17), "htest")
})
