# R/pmf.R: densities, with dbinom's handling of missing and invalid values,
# one routine call per parameter set and whole rows on their positive window.

test_that("dbibinom is the conditional distribution of the model", {
  grid <- expand.grid(y = 0:12, x = 0:12)
  expect_equal(dbibinom(grid$y, grid$x, 12, 0.3, 0.5), reference_density(12, grid$x, grid$y, 0.3, 0.5),
               tolerance = 1e-13)
  expect_identical(dbibinom(grid$y, grid$x, 12, 0.3, 0.5), routine(12L, grid$x, grid$y, 0.3, 0.5))
  expect_equal(dbibinom(grid$y, grid$x, 12, 0.3, 0.5, log = TRUE), log(dbibinom(grid$y, grid$x, 12, 0.3, 0.5)))
})

test_that("the documented facts of the model hold", {
  size <- 15; prob <- 0.35; assoc <- 0.8
  P <- outer(0:size, 0:size, function(x, y) dbibinom(y, x, size, prob, assoc))  # P[x + 1, y + 1]
  marginal <- dbinom(0:size, size, prob)
  # a binomial first count gives a binomial second count
  expect_equal(drop(marginal %*% P), marginal, tolerance = 1e-13)
  # the lag-one correlation is assoc / (1 + assoc)
  joint <- marginal * P
  k <- 0:size
  covariance <- sum(outer(k, k) * joint) - (size * prob)^2
  expect_equal(covariance / (size * prob * (1 - prob)), assoc / (1 + assoc), tolerance = 1e-12)
})

test_that("log = TRUE stays finite far below the range of doubles", {
  # ln P is about -2300 here: the probability itself underflows to 0
  x <- 10; y <- 990; size <- 1000
  expect_identical(dbibinom(y, x, size, 0.01, 0.01), 0)
  logged <- dbibinom(y, x, size, 0.01, 0.01, log = TRUE)
  expect_true(is.finite(logged) && logged < -700)
  # against the log-sum-exp of the convolution's terms, written out here
  j <- 0:10
  terms <- dbinom(j, 10, 0.02 / 1.01, log = TRUE) + dbinom(990 - j, 990, 0.01 / 1.01, log = TRUE)
  expect_equal(logged, max(terms) + log(sum(exp(terms - max(terms)))), tolerance = 1e-12)
  # where a value is representable, log scale and plain scale agree
  expect_equal(dbibinom(200, 10, 1000, 0.01, 0.01, log = TRUE), log(dbibinom(200, 10, 1000, 0.01, 0.01)))
  # impossible values stay -Inf
  expect_identical(dbibinom(1, 3, 10, 0.5, -0.5, log = TRUE), -Inf)
})

test_that("edges of the support and point masses are exact on the log scale", {
  size <- 3000
  slow <- function(x, y, prob, assoc)
    marlinstat:::log_pmf_terms(x, y, size, marlinstat:::new_law(prob, assoc))
  cases <- data.frame(x = c(0, size, 1500, 1500, 10, 2990, 1500, 1500, 1500, 1500),
                      y = c(2000, 5, 0, size, 1, 2999, 1400, 1600, 1490, 1510),
                      prob = c(0.1, 0.1, 0.7, 0.1, 0.4, 0.4, 0, 1, 0.3, 0.7),
                      assoc = c(0.2, 0.2, 0.2, 0.2, 0.3, 0.3, 0.5, 0.5, -0.3, -0.3))
  for (k in seq_len(nrow(cases))) {
    with(cases[k, ], {
      got <- dbibinom(y, x, size, prob, assoc, log = TRUE)
      expect_true(is.finite(got) && got < -700, info = k)
      expect_equal(got, slow(x, y, prob, assoc), tolerance = 1e-13, info = k)
    })
  }
  # outside the support of J + K: exact zeros, without a routine call
  expect_identical(dbibinom(c(3e5, 11), c(3e5, 10), 1e6, 0, 0, log = TRUE), c(-Inf, -Inf))
  expect_identical(dbibinom(1499, 1500, size, 1, 0.5, log = TRUE), -Inf)   # J = x, K = size - x
  expect_identical(dbibinom(1501, 1500, size, 0.3, -0.3, log = TRUE), -Inf)  # J = 0
  expect_identical(dbibinom(1499, 1500, size, 0.7, -0.3), 0)                 # K = size - x
})

test_that("missing values, invalid parameters and odd counts follow dbinom", {
  cases <- data.frame(
    x =     c(NA,  1,   NaN, NA,  1,   1,    1,   1,    1,   1,   1,     1,   2.5, 1,   -1,  7,   1,   Inf),
    y =     c(1,   1,   1,   1,   1,   1,    1,   1,    1,   1,   1,     1,   1,   1.5, 1,   1,   9,   1),
    size =  c(5,   5,   5,   5,   5,   -1,   4.5, 2^31, Inf, 5,   5,     5,   5,   5,   5,   5,   5,   5),
    prob =  c(0.5, NaN, 0.5, NaN, 1.2, 0.5,  0.5, 0.5,  0.5, 0.5, 0.6,   0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5),
    assoc = c(0.1, 0.1, 0.1, 0.1, 0.1, 0.1,  0.1, 0.1,  0.1, -0.6, -0.41, Inf, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1),
    expected = c(NA, NaN, NaN, NA, NaN, NaN, NaN, NA, NaN, NaN, NaN, NaN, 0, 0, 0, 0, 0, 0),
    warning = c("", "", "", "", "NaNs produced", "NaNs produced", "NaNs produced",
                "sizes above 1073741822, the largest supported, give NA",
                "NaNs produced", "NaNs produced", "NaNs produced", "NaNs produced",
                "non-integer x = 2.500000", "non-integer y = 1.500000", "", "", "", ""),
    stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    got <- with_warnings(dbibinom(case$y, case$x, case$size, case$prob, case$assoc))
    expect_identical(got$value, case$expected, info = k)
    expect_identical(got$warnings, if (nzchar(case$warning)) case$warning else character(), info = k)
    logged <- suppressWarnings(dbibinom(case$y, case$x, case$size, case$prob, case$assoc, log = TRUE))
    expect_identical(logged, if (isTRUE(case$expected == 0)) -Inf else case$expected, info = k)
  }
  # one "NaNs produced" per call, however many invalid elements
  got <- with_warnings(dbibinom(1, 1, 5, c(-1, 0.5, 2, 3), 0.1))
  expect_identical(got$warnings, "NaNs produced")
  expect_identical(is.nan(got$value), c(TRUE, FALSE, TRUE, TRUE))
  # the smallest valid association is allowed
  expect_true(is.finite(dbibinom(1, 1, 5, 0.6, 0.6 - 1)) && is.finite(dbibinom(1, 1, 5, 0.3, -0.3)))
})

test_that("missing values and non-integer counts warn as dbinom does, with scalar or vector parameters", {
  for (size in list(5, c(5, 5))) {
    # a missing partner count or parameter gives NA without a warning
    expect_identical(with_warnings(dbibinom(c(2.5, 1), c(NA, 1), size, 0.3, 0.5))$warnings, character(0))
    expect_identical(with_warnings(dbibinom(c(NA, 1), c(2.5, 1), size, 0.3, 0.5))$warnings, character(0))
    expect_identical(with_warnings(dbibinom(c(2.5, 1), c(1, 1), size, 0.3, 0.5))$warnings, "non-integer y = 2.500000")
  }
  expect_identical(with_warnings(dbibinom(NA, 1, 5, 2, 0.5)), list(value = NA_real_, warnings = character(0)))
  expect_identical(with_warnings(dbibinom(c(NA, 1), 1, 5, 2, 0.5))$warnings, "NaNs produced")
})

test_that("integer counts give what double counts give, missing and out of range included", {
  x <- c(0L, 3L, NA, -1L, 6L, 5L, 2L, 40L)
  y <- c(1L, 2L, 1L, 2L, 1L, NA, 5L, 3L)
  for (case in list(c(5, 0.3, 0.5), c(5, 0, 0.2), c(5, 0.5, -0.5), c(2000, 0.5, -0.4), c(40, 0.01, 0.01))) {
    for (log in c(FALSE, TRUE)) {
      got <- dbibinom(y, x, case[1], case[2], case[3], log = log)
      expect_identical(got, dbibinom(as.double(y), as.double(x), case[1], case[2], case[3], log = log),
                       info = paste(toString(case), log))
    }
  }
  # -1 and 6 are outside 0..5, as is 40; NA stays NA
  expect_identical(is.na(dbibinom(y, x, 5, 0.3, 0.5)), is.na(x) | is.na(y))
  expect_identical(dbibinom(y, x, 5, 0.3, 0.5)[c(4, 5, 8)], c(0, 0, 0))
})

test_that("each distinct parameter set costs one routine call", {
  counter <- new.env()
  counter$calls <- 0
  count <- function() counter$calls <- counter$calls + 1
  suppressMessages(trace("call_routine", where = asNamespace("marlinstat"), print = FALSE,
                         tracer = bquote(.(count)())))
  on.exit(suppressMessages(untrace("call_routine", where = asNamespace("marlinstat"))))
  dbibinom(rep(10:0, 50), rep(0:10, 50), 10, 0.3, 0.5)
  expect_identical(counter$calls, 1)
  counter$calls <- 0
  # prob alternates, assoc changes every second element: four distinct sets
  dbibinom(3, rep(0:10, 50), 10, c(0.3, 0.4), c(0.5, 0.5, 0.6, 0.6))
  expect_identical(counter$calls, 4)
})

test_that("a whole row at a large size is the routine's row, computed only where it is positive", {
  for (case in list(c(3e4, 1e5, 0.3, 0.5), c(1e3, 1e5, 0.1, 1.5), c(5e4, 1e5, 0.5, -0.3))) {
    y <- 0:case[2]
    row <- dbibinom(y, case[1], case[2], case[3], case[4])
    expect_identical(row, routine(as.integer(case[2]), rep(as.integer(case[1]), length(y)), y, case[3], case[4]))
  }
})
