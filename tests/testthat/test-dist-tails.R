# R/dist-tails.R: distribution and quantile functions row by row, with the
# conventions of stats::pbinom and stats::qbinom.

test_that("pbibinom sums the density, in either tail and on either scale", {
  for (case in list(c(12, 4, 0.3, 0.5), c(40, 0, 0.2, 0.1), c(40, 40, 0.2, 0.1), c(30, 7, 0.6, -0.4),
                    c(30, 7, 0, 0.5), c(30, 7, 1, 2))) {
    size <- case[1]
    pmf <- dbibinom(0:size, case[2], size, case[3], case[4])
    q <- c(-1, 0:size, size + 3)
    lower <- c(0, cumsum(pmf), 1)
    upper <- c(1, rev(cumsum(rev(pmf)))[-1], 0, 0)
    info <- toString(case)
    expect_equal(pbibinom(q, case[2], size, case[3], case[4]), pmin(lower, 1), tolerance = 1e-14, info = info)
    expect_equal(pbibinom(q, case[2], size, case[3], case[4], lower.tail = FALSE), pmax(upper, 0),
                 tolerance = 1e-13, info = info)
    expect_equal(pbibinom(q, case[2], size, case[3], case[4], log.p = TRUE), log(pmin(lower, 1)),
                 tolerance = 1e-13, info = info)
  }
  # q is taken as floor(q + 1e-7), and infinite q are the ends
  expect_identical(pbibinom(c(2.5, 3 - 1e-9, -Inf, Inf), 4, 12, 0.3, 0.5),
                   c(pbibinom(c(2, 3), 4, 12, 0.3, 0.5), 0, 1))
})

test_that("without association the tails are pbinom's, far into both of them", {
  # with assoc = 0 the second count is Bin(size, prob) whatever the first
  for (case in list(c(50, 20, 0.3), c(1e4, 3000, 0.3), c(2e5, 1e4, 0.05))) {
    size <- case[1]
    q <- unique(round(size * c(0, 1e-4, 0.01, 0.1, 0.2, 0.29, 0.31, 0.5, 0.9, 0.999)))
    q <- q[q < size]
    for (lower in c(TRUE, FALSE)) {
      got <- pbibinom(q, case[2], size, case[3], 0, lower.tail = lower, log.p = TRUE)
      want <- suppressWarnings(pbinom(q, size, case[3], lower.tail = lower, log.p = TRUE))
      expect_true(all(is.finite(got)))
      # (pbinom itself gives -Inf in part of the far lower tail)
      finite <- is.finite(want)
      expect_equal(got[finite], want[finite], tolerance = 1e-11, info = paste(toString(case), lower))
      expect_equal(pbibinom(q, case[2], size, case[3], 0, lower.tail = lower),
                   pbinom(q, size, case[3], lower.tail = lower), tolerance = 1e-11)
    }
  }
})

test_that("qbibinom inverts pbibinom as qbinom inverts pbinom", {
  size <- 60
  p <- c(0, 1e-12, 0.01, 0.2, 0.5, 0.8, 0.99, 1 - 1e-12, 1)
  q <- qbibinom(p, 20, size, 0.3, 0.5)
  expect_type(q, "double")
  lower <- pbibinom(q, 20, size, 0.3, 0.5)
  below <- pbibinom(q - 1, 20, size, 0.3, 0.5)
  expect_true(all(lower >= p * (1 - 64 * .Machine$double.eps)))
  expect_true(all(below < p | q == 0 | p == 1))
  expect_identical(q[c(1, length(q))], c(0, size))
  # an exact value of the distribution function gives that count, not the
  # next (up to where it rounds to 1, as with qbinom)
  expect_identical(qbibinom(pbibinom(0:40, 20, size, 0.3, 0.5), 20, size, 0.3, 0.5), as.numeric(0:40))
  # upper tail and log scale
  expect_identical(qbibinom(p, 20, size, 0.3, 0.5, lower.tail = FALSE), qbibinom(1 - p, 20, size, 0.3, 0.5))
  expect_identical(qbibinom(log(p[-1]), 20, size, 0.3, 0.5, log.p = TRUE), q[-1])
  # assoc = 0 gives qbinom, including deep in a tail on the log scale
  lp <- c(-2000, -300, -5, -0.1, 0)
  expect_identical(qbibinom(lp, 100, 1e4, 0.3, 0, log.p = TRUE), qbinom(lp, 1e4, 0.3, log.p = TRUE))
  expect_identical(qbibinom(lp, 100, 1e4, 0.3, 0, lower.tail = FALSE, log.p = TRUE),
                   qbinom(lp, 1e4, 0.3, lower.tail = FALSE, log.p = TRUE))
  # point masses: the support is a single count, or a shifted binomial
  expect_identical(qbibinom(c(0, 0.5, 1), 7, 30, 1, 2), c(7, 7 + qbinom(0.5, 23, 1 / 3), 30))
})

test_that("missing values, invalid parameters and invalid p follow pbinom and qbinom", {
  cases <- data.frame(
    v =     c(NA,  1,   NaN, 1,   1,    1,   1,    1,   1,   1,   2,   -0.5, 1.5),
    x =     c(1,   NA,  1,   2.5, -1,   6,   1,    1,   1,   NaN, 1,   1,    1),
    size =  c(5,   5,   5,   5,   5,    5,   4.5,  5,   5,   5,   5,   5,    5),
    prob =  c(0.5, 0.5, 0.5, 0.5, 0.5,  0.5, 0.5,  1.2, 0.6, 0.5, 0.5, 0.5,  0.5),
    assoc = c(0.1, 0.1, 0.1, 0.1, 0.1,  0.1, 0.1,  0.1, -0.41, 0.1, 0.1, 0.1, 0.1),
    p_out = c(NA,  NA,  NaN, NaN, NaN,  NaN, NaN,  NaN, NaN, NaN, NA,  0,    NA),
    q_out = c(NA,  NA,  NaN, NaN, NaN,  NaN, NaN,  NaN, NaN, NaN, NaN, NaN,  NaN))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    got <- with_warnings(pbibinom(case$v, case$x, case$size, case$prob, case$assoc))
    want <- if (is.na(case$p_out) && !is.nan(case$p_out)) pbinom(case$v, 5, 0.5) * NA else case$p_out
    if (k %in% c(11, 13)) want <- pbibinom(case$v, 1, 5, 0.5, 0.1)
    expect_identical(got$value, want, info = k)
    qgot <- with_warnings(qbibinom(case$v, case$x, case$size, case$prob, case$assoc))
    expect_identical(qgot$value, case$q_out, info = k)
    # a warning exactly where a valid-looking value became NaN
    expect_identical(qgot$warnings, if (k >= 4 && k != 10) "NaNs produced" else character(), info = k)
  }
  expect_identical(with_warnings(pbibinom(1:3, 1, 5, c(0.5, 2, 3), 0.1))$warnings, "NaNs produced")
  expect_identical(qbibinom(-0.5, 1, 5, 0.5, 0.1, log.p = TRUE), qbibinom(exp(-0.5), 1, 5, 0.5, 0.1))
  expect_identical(pbibinom(numeric(0), 1, 5, 0.5, 0.1), numeric(0))
  expect_error(pbibinom(1, 1, 5, 0.5, 0.1, lower.tail = NA), "invalid 'lower.tail' argument")
})

test_that("a row that is one binomial near a point mass keeps its far tails, and ties fall as in qbinom", {
  # x = 0 and x = size are Bin(size, beta) and Bin(size, alpha); with the
  # success probability within 1e-12 of 1 the tail is summed in its exact
  # complement (1 - beta = assoc / (1 + assoc) at prob = 1)
  log_binomial_sum <- function(k, n, q) {
    l <- lchoose(n, k) + (n - k) * log(q) + k * log1p(-q)
    max(l) + log(sum(exp(l - max(l))))
  }
  for (assoc in c(1e-12, 1e-15)) {
    want <- log_binomial_sum(0:9, 50, assoc / (1 + assoc))
    expect_equal(pbibinom(9, 0, 50, 1, assoc, log.p = TRUE), want, tolerance = 1e-14)
    expect_equal(pbibinom(40, 0, 50, 1, assoc, log.p = TRUE), log_binomial_sum(0:40, 50, assoc / (1 + assoc)),
                 tolerance = 1e-14)
    expect_equal(pbibinom(9, 0, 50, 1, assoc, lower.tail = FALSE), -expm1(want), tolerance = 1e-15)
    expect_equal(pbibinom(39, 50, 50, 1 - assoc, 1 / assoc, log.p = TRUE),
                 log_binomial_sum(0:39, 50, (1 - (1 - assoc)) / (1 + 1 / assoc)), tolerance = 1e-12)
  }
  expect_identical(qbibinom(c(0.2, 0.9), 0, 50, 1, 1e-12), 50 - qbinom(c(0.8, 0.1), 50, 1e-12 / (1 + 1e-12)))
  # a tie: without association P(Y <= 166) of Bin(333, 0.5) is one half
  for (x in c(0, 1, 200, 333)) {
    expect_identical(qbibinom(0.5, x, 333, 0.5, 0), qbinom(0.5, 333, 0.5))
    expect_identical(qbibinom(0.5, x, 333, 0.5, 0, lower.tail = FALSE), qbinom(0.5, 333, 0.5, lower.tail = FALSE))
  }
})
