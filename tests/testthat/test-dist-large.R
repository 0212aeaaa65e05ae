# R/dist-large.R: tails, quantiles and rows at large sizes, through the
# convolution of a binomial probability with a binomial distribution
# function, and the anchored recurrence of forecast rows.

with_large_path <- function(expr) {
  old <- options(marlinstat.limits = list(large_row_size = 1e5))
  on.exit(options(old))
  expr
}

test_that("the convolution tails and quantiles equal the summed row", {
  for (case in list(c(3e5, 1e6, 0.3, 0.5), c(5e5, 1e6, 0.5, -0.3), c(2e4, 1e6, 0.05, 0.2))) {
    m <- marlinstat:::thinning_probabilities(case[3], case[4])
    mu <- case[1] * m$a + (case[2] - case[1]) * m$b
    sd <- sqrt(case[1] * m$a * m$qa + (case[2] - case[1]) * m$b * m$qb)
    q <- round(mu + sd * c(-40, -8, -2, 0, 1, 3, 10, 40))
    for (lower in c(TRUE, FALSE)) for (log in c(TRUE, FALSE)) {
      row <- pbibinom(q, case[1], case[2], case[3], case[4], lower.tail = lower, log.p = log)
      large <- with_large_path(pbibinom(q, case[1], case[2], case[3], case[4], lower.tail = lower, log.p = log))
      expect_equal(large, row, tolerance = 2e-12, info = paste(case[1], lower, log))
    }
    p <- c(1e-300, 1e-10, 0.025, 0.5, 0.975, 1 - 1e-12)
    expect_identical(with_large_path(qbibinom(p, case[1], case[2], case[3], case[4])),
                     qbibinom(p, case[1], case[2], case[3], case[4]))
    expect_identical(with_large_path(qbibinom(log(p), case[1], case[2], case[3], case[4], lower.tail = FALSE, log.p = TRUE)),
                     qbibinom(log(p), case[1], case[2], case[3], case[4], lower.tail = FALSE, log.p = TRUE))
  }
})

test_that("the largest size gives tails and quantiles consistent with each other", {
  size <- 2^30 - 2
  x <- 322122546
  median <- qbibinom(0.5, x, size, 0.3, 0.5)
  expect_gte(pbibinom(median, x, size, 0.3, 0.5), 0.5)
  expect_lt(pbibinom(median - 1, x, size, 0.3, 0.5), 0.5)
  lower <- pbibinom(median, x, size, 0.3, 0.5, log.p = TRUE)
  upper <- pbibinom(median, x, size, 0.3, 0.5, lower.tail = FALSE, log.p = TRUE)
  expect_equal(exp(lower) + exp(upper), 1, tolerance = 1e-14)
  far <- pbibinom(median - 1e6, x, size, 0.3, 0.5, log.p = TRUE)
  expect_true(is.finite(far) && far < -1000)
})

test_that("forecast rows from anchored recurrences agree with the single values, zeros included", {
  cases <- list(c(3e4, 1e5, 0.3, 0.5), c(5e4, 1e5, 0.5, -0.3), c(0, 1e5, 0.3, 0.9), c(1e5, 1e5, 0.3, 0.9),
                c(2e3, 1e5, 0.02, 0.1), c(4e4, 1e5, 0.4, -0.4), c(700, 2e3, 0.3, 0.5))
  for (case in cases) {
    row <- marlinstat:::recurrence_row(case[1], case[2], case[3], case[4])
    exact <- dbibinom(0:case[2], case[1], case[2], case[3], case[4])
    expect_identical(row == 0, exact == 0)
    positive <- exact > 0
    expect_lt(max(abs(row[positive] / exact[positive] - 1)), 5e-14)
  }
  set.seed(12)
  fit <- bibinom_fit(rbibinom_series(60, 2e5, 0.3, 0.5), 2e5)
  forecast <- predict(fit, n.ahead = 3)
  rho <- coef(fit)[["assoc"]] / (1 + coef(fit)[["assoc"]])
  for (h in 1:3) {
    exact <- dbibinom(0:2e5, forecast$last, 2e5, coef(fit)[["prob"]], rho^h / (1 - rho^h))
    positive <- exact > 0
    expect_lt(max(abs(forecast$distribution[h, positive] / exact[positive] - 1)), 5e-14)
    expect_equal(c(forecast$lower[h], forecast$upper[h]),
                 qbibinom(c(0.025, 0.975), forecast$last, 2e5, coef(fit)[["prob"]], rho^h / (1 - rho^h)))
  }
})

test_that("tails and quantiles at sizes 1e5 to 2^30 - 2 match 256-bit sums", {
  skip_if_not_installed("Rmpfr")
  # means of about twenty keep the exact sums short at every size; above
  # 5e6 trials these go through the convolution with pbinom()
  log_sum <- function(l) max(l) + log(sum(exp(l - max(l))))
  # log P(Y = y), y = 0..top, for a small first count: the log-binomials
  # of J and K in 256 bits, and the sum over j for every y at once
  exact_logs <- function(size, x, prob, assoc, top) {
    bits <- 256
    P <- Rmpfr::mpfr(prob, bits)
    A <- Rmpfr::mpfr(assoc, bits)
    a <- (P + A) / (1 + A)
    b <- P / (1 + A)
    # log choose(n, k) for k = 0, 1, ... as sums of log((n - k + 1) / k)
    log_binomial <- function(k, n, p) {
      steps <- Rmpfr::mpfr(n - k[-1] + 1, bits) / Rmpfr::mpfr(k[-1], bits)
      c(Rmpfr::mpfr(0, bits), cumsum(log(steps))) + k * log(p) + (n - k) * log(1 - p)
    }
    lj <- log_binomial(0:x, x, a)
    lk <- log_binomial(0:top, size - x, b)
    vapply(0:top, function(y) {
      j <- 0:min(x, y)
      Rmpfr::asNumeric(log(sum(exp(lj[j + 1] + lk[y - j + 1]))))
    }, 0)
  }
  for (size in c(1e5, 1e6, 1e8, 2^30 - 2)) {
    prob <- 20 / size
    x <- 12
    # beyond 130 the terms are below 1e-16 of P(Y > 100)
    logs <- exact_logs(size, x, prob, 0.5, 130)
    for (q in c(3, 20, 45)) {
      lower <- log_sum(logs[1:(q + 1)])
      upper <- log_sum(logs[(q + 2):131])
      expect_lt(abs(pbibinom(q, x, size, prob, 0.5) / exp(lower) - 1), 1e-13)
      expect_lt(abs(pbibinom(q, x, size, prob, 0.5, lower.tail = FALSE) / exp(upper) - 1), 1e-13)
    }
    # far in the upper tail, on the log scale only
    expect_lt(abs(pbibinom(100, x, size, prob, 0.5, lower.tail = FALSE, log.p = TRUE) / log_sum(logs[102:131]) - 1), 1e-13)
    cumulative <- cumsum(exp(logs))
    for (p in c(1e-10, 0.5, 0.999)) expect_equal(qbibinom(p, x, size, prob, 0.5), which(cumulative >= p)[1] - 1)
  }
  # a forecast row at size 1e6 at a few counts across its width
  pick <- c(1500, 2010, 2400)
  row <- marlinstat:::recurrence_row(2000, 1e6, 0.002, 0.3)
  expect_lt(max(abs(row[pick + 1] / exact_density(1e6, rep(2000, 3), pick, 0.002, 0.3) - 1)), 2e-14)
})

test_that("a row's longer blocks at huge sizes stay within their documented accuracy", {
  size <- 2^30 - 2
  x <- 3e8
  law <- marlinstat:::thinning_probabilities(0.3, 0.4)
  stride <- marlinstat:::recurrence_stride(x, size, law)
  expect_gt(stride, 32)
  window <- marlinstat:::recurrence_window(x, size, 0.3, 0.4, law, stride, .Machine$double.xmin)
  counts <- window$start + round(seq(1, length(window$values), length.out = 12)) - 1
  expect_equal(window$values[counts - window$start + 1], dbibinom(counts, x, size, 0.3, 0.4), tolerance = 5e-12)
  expect_equal(sum(window$values), 1, tolerance = 5e-12)
})

# Counts z standard deviations from the mean of the row given x (prob 0.3, assoc 0.5).
counts_from_mean <- function(x, size, z) {
  law <- marlinstat:::thinning_probabilities(0.3, 0.5)
  mean_y <- x * law$a + (size - x) * law$b
  round(mean_y + z * sqrt(x * law$a * law$qa + (size - x) * law$b * law$qb))
}

test_that("many tails of one large row from its window equal the tails one by one", {
  size <- 3e5
  x <- 1e5
  q <- counts_from_mean(x, size, c(-45, -20, -6, -1, 0, 0.5, 2, 7, 20, 45))
  for (lower in c(TRUE, FALSE)) for (log in c(TRUE, FALSE)) {
    summed <- pbibinom(q, x, size, 0.3, 0.5, lower.tail = lower, log.p = log)
    old <- options(marlinstat.limits = list(large_row_size = 1e5, shared_tail_values = 5))
    shared <- pbibinom(q, x, size, 0.3, 0.5, lower.tail = lower, log.p = log)
    options(marlinstat.limits = list(large_row_size = 1e5, shared_tail_values = 1e9))
    single <- pbibinom(q, x, size, 0.3, 0.5, lower.tail = lower, log.p = log)
    options(old)
    expect_equal(shared, single, tolerance = 2e-12, info = paste(lower, log))
    expect_equal(shared, summed, tolerance = 2e-12, info = paste(lower, log))
  }
})

test_that("the convolution's tails of a wide law match 256-bit sums far into both ends", {
  skip_if_not_installed("Rmpfr")
  # ten first counts make J short, so that the exact sum is one over K's
  # probabilities (~1e6 trials, standard deviation ~400)
  bits <- 256
  x <- 10
  size <- 1e6
  law <- marlinstat:::thinning_probabilities(0.3, 0.5)
  b <- Rmpfr::mpfr(0.3, bits) / (1 + Rmpfr::mpfr(0.5, bits))
  a <- (Rmpfr::mpfr(0.3, bits) + Rmpfr::mpfr(0.5, bits)) / (1 + Rmpfr::mpfr(0.5, bits))
  log_binomial <- function(k, n, p) {
    lgamma(Rmpfr::mpfr(n + 1, bits)) - lgamma(Rmpfr::mpfr(k + 1, bits)) - lgamma(Rmpfr::mpfr(n - k + 1, bits)) +
      k * log(p) + (n - k) * log(1 - p)
  }
  mean_y <- x * law$a + (size - x) * law$b
  sd_y <- sqrt(x * law$a * law$qa + (size - x) * law$b * law$qb)
  for (z in c(-40, -8, -3, 3, 10, 40)) {
    q <- round(mean_y + z * sd_y)
    lower <- z < 0
    # K's probabilities beyond q until they are below e^-45 of those at q
    beyond <- ceiling(sd_y * min(9, 45 / abs(z))) + 50
    ks <- if (lower) max(0, q - x - beyond):q else (q - x + 1):(q + beyond)
    lk <- log_binomial(ks, size - x, b)
    tail <- Rmpfr::mpfr(0, bits)
    for (j in 0:x) {
      inside <- if (lower) ks <= q - j else ks > q - j
      tail <- tail + exp(log_binomial(j, x, a) + log(sum(exp(lk[inside]))))
    }
    want <- Rmpfr::asNumeric(log(tail))
    got <- pbibinom(q, x, size, 0.3, 0.5, lower.tail = lower, log.p = TRUE)
    expect_lt(abs(got / want - 1), 1e-14, label = paste(z))
    if (abs(z) <= 10) expect_lt(abs(pbibinom(q, x, size, 0.3, 0.5, lower.tail = lower) / exp(want) - 1), 1e-14, label = paste(z))
  }
})

test_that("the convolution's tails and quantiles equal the summed row's from 2e5 trials on", {
  summed <- function(expr) {
    old <- options(marlinstat.limits = list(large_row_size = Inf))
    on.exit(options(old))
    expr
  }
  cases <- list(c(3e5, 1e6, 0.3, 0.5), c(5e5, 1e6, 0.5, -0.3), c(10, 1e6, 0.3, 0.5), c(1e6 - 10, 1e6, 0.3, 0.5),
                c(3e5, 1e6, 1e-5, 0.5), c(3e5, 1e6, 1 - 1e-5, 0.5), c(3e5, 1e6, 0.4, -0.4 + 1e-6),
                c(1e5, 3e5, 0.3, 20))
  for (case in cases) {
    info <- toString(case)
    m <- marlinstat:::thinning_probabilities(case[3], case[4])
    mu <- case[1] * m$a + (case[2] - case[1]) * m$b
    sd <- sqrt(case[1] * m$a * m$qa + (case[2] - case[1]) * m$b * m$qb)
    near <- unique(round(mu + sd * c(-10, -2, 0, 1, 3, 10)))
    far <- unique(pmin(pmax(round(mu + sd * c(-60, -40, 40, 60)), 0), case[2]))
    for (lower in c(TRUE, FALSE)) {
      got <- pbibinom(near, case[1], case[2], case[3], case[4], lower.tail = lower)
      want <- summed(pbibinom(near, case[1], case[2], case[3], case[4], lower.tail = lower))
      expect_lt(max(abs(got / want - 1)), 1e-13, label = paste(info, lower))
      # far out the summed row's logs are the tilted law's, within ~2e-13
      # (the convolution's are within 1e-15 of 256-bit sums, above)
      got <- pbibinom(c(near, far), case[1], case[2], case[3], case[4], lower.tail = lower, log.p = TRUE)
      want <- summed(pbibinom(c(near, far), case[1], case[2], case[3], case[4], lower.tail = lower, log.p = TRUE))
      expect_lt(max(abs(got - want) / pmax(1, abs(want))), 5e-13, label = paste(info, lower))
    }
    p <- c(1e-300, 1e-10, 0.025, 0.5, 0.975, 1 - 1e-12)
    expect_identical(qbibinom(p, case[1], case[2], case[3], case[4]),
                     summed(qbibinom(p, case[1], case[2], case[3], case[4])), info = info)
    expect_identical(qbibinom(log(p), case[1], case[2], case[3], case[4], lower.tail = FALSE, log.p = TRUE),
                     summed(qbibinom(log(p), case[1], case[2], case[3], case[4], lower.tail = FALSE, log.p = TRUE)),
                     info = info)
  }
})

test_that("a binomial's tails summed outward from its mode are the sums of its probabilities", {
  tails <- marlinstat:::binomial_log_tails
  part <- marlinstat:::binomial_part
  for (case in list(c(1, 0.3), c(2, 0.5), c(50, 0.02), c(50, 0.7), c(1000, 0.4), c(1000, 1e-4), c(1000, 1 - 1e-4))) {
    n <- case[1]
    p <- case[2]
    k <- -2:(n + 2)
    pmf <- dbinom(0:n, n, p)
    below <- c(0, 0, cumsum(pmf), 1, 1)
    above <- c(1, 1, rev(cumsum(rev(pmf)))[-1], 0, 0, 0)
    binomial <- part(n, p, 1 - p, function(i) dbinom(i, n, p, log = TRUE))
    info <- toString(case)
    expect_equal(exp(tails(-2, n + 2, binomial, TRUE)), pmin(below, 1), tolerance = 1e-14, info = info)
    expect_equal(exp(tails(-2, n + 2, binomial, FALSE)), pmax(above, 0), tolerance = 1e-14, info = info)
    # a stretch alone gives what it gives within the whole
    whole <- tails(-2, n + 2, binomial, TRUE)[4:(max(1, n %/% 2) + 3)]
    expect_lt(max(abs(tails(1, max(1, n %/% 2), binomial, TRUE) - whole) / pmax(1, abs(whole))), 1e-15, label = info)
  }
  # far below the doubles' range, on the log scale
  binomial <- part(1e6, 0.3, 0.7, function(i) dbinom(i, 1e6, 0.3, log = TRUE))
  lower <- tails(1e5, 1e5 + 2, binomial, TRUE)
  direct <- vapply(1e5 + 0:2, function(k) {
    l <- dbinom(0:k, 1e6, 0.3, log = TRUE)
    max(l) + log(sum(exp(l - max(l))))
  }, 0)
  expect_equal(lower, direct, tolerance = 1e-15)
})

test_that("log cumulative sums keep every sum, whatever the range of the terms", {
  log_cumsum_exp <- marlinstat:::log_cumsum_exp
  one_by_one <- function(l) {
    out <- numeric(length(l))
    s <- -Inf
    for (i in seq_along(l)) {
      s <- if (s == -Inf) l[i] else max(s, l[i]) + log1p(exp(-abs(s - l[i])))
      out[i] <- s
    }
    out
  }
  for (l in list(c(-2000, -1500, -1000, -800, 0, -3), -(1:50)^2, c(-Inf, -Inf, -5, -Inf), 3, seq(-5000, 0, by = 7))) {
    expect_equal(log_cumsum_exp(l), one_by_one(l), tolerance = 1e-14)
  }
  expect_identical(log_cumsum_exp(c(-Inf, -Inf)), c(-Inf, -Inf))
})

test_that("far logs of a row from the recurrence on the log scale equal the single far logs", {
  cases <- list(c(3e5, 1e6, 0.3, 0.5, 0, 2000), c(3e5, 1e6, 0.3, 0.5, 1e6 - 2000, 1e6),
                c(2e3, 1e5, 0.3, 0.5, 5e4, 5e4 + 2100), c(5e4, 1e5, 0.5, -0.4, 7e4, 7e4 + 5),
                c(3e4, 1e5, 0.3, 0.5, 9e4, 9e4))
  for (case in cases) {
    m <- marlinstat:::thinning_probabilities(case[3], case[4])
    got <- marlinstat:::far_log_row(case[1], case[2], m, case[5], case[6])
    ys <- case[5]:case[6]
    want <- marlinstat:::far_log_pmf(rep(case[1], length(ys)), ys, case[2], m)
    expect_lt(max(abs(got - want) / pmax(1, abs(want))), 1e-13, label = toString(case))
  }
})

test_that("many quantiles of one large row read its window and equal the quantiles one by one", {
  size <- 3e5
  x <- 1e5
  q <- counts_from_mean(x, size, c(-40, -6, -1, 0, 0.5, 2, 7, 40))
  set.seed(31)
  # exact values of the distribution function (ties), the ends and uniforms
  p <- c(0, 1, runif(40), pbibinom(q, x, size, 0.3, 0.5))
  lp <- c(-Inf, 0, -rexp(20) * c(1, 1e3), pbibinom(q, x, size, 0.3, 0.5, log.p = TRUE))
  cdf <- cumsum(dbibinom(0:size, x, size, 0.3, 0.5))
  for (lower in c(TRUE, FALSE)) for (log in c(TRUE, FALSE)) {
    v <- if (log) lp else p
    shared <- qbibinom(v, x, size, 0.3, 0.5, lower.tail = lower, log.p = log)
    single <- vapply(v, function(pi) qbibinom(pi, x, size, 0.3, 0.5, lower.tail = lower, log.p = log), 0)
    expect_identical(shared, single, info = paste(lower, log))
  }
  # a uniform's quantile is the count its summed row first reaches
  u <- runif(200)
  expect_identical(qbibinom(u, x, size, 0.3, 0.5), as.numeric(findInterval(u, cdf)))
})

test_that("a band of counts of a large row gives the whole row's values", {
  size <- 3e5
  row <- dbibinom(0:size, 1e5, size, 0.3, 0.5)
  logged <- dbibinom(0:size, 1e5, size, 0.3, 0.5, log = TRUE)
  mode <- which.max(row) - 1
  for (band in list(mode + (-3000:3000), mode + (2000:9000), 0:5000)) {
    expect_identical(dbibinom(band, 1e5, size, 0.3, 0.5), row[band + 1])
    expect_equal(dbibinom(band, 1e5, size, 0.3, 0.5, log = TRUE), logged[band + 1], tolerance = 1e-13)
  }
})

test_that("far logs over a long stretch, in blocks that grow away from the mode, equal the single far logs", {
  m <- marlinstat:::thinning_probabilities(0.3, 0.5)
  for (case in list(c(0, 5.8e5, 6e5, 2e6), c(6.2e5, 2e6, 6e5, 2e6))) {
    got <- marlinstat:::far_log_row(case[3], case[4], m, case[1], case[2])
    set.seed(1)
    at <- sort(c(1, 2, length(got), sample(length(got), 300)))
    ys <- case[1] - 1 + at
    want <- marlinstat:::far_log_pmf(rep(case[3], length(ys)), ys, case[4], m)
    expect_lt(max(abs(got[at] - want) / pmax(1, abs(want))), 1e-12, label = toString(case))
  }
})
