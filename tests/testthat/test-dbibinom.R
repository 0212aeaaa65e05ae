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

test_that("arguments recycle like dbinom's, and empty ones give numeric(0)", {
  expect_identical(dbibinom(2, 1:3, 5, c(0.2, 0.4, 0.6), 0.1),
                   c(dbibinom(2, 1, 5, 0.2, 0.1), dbibinom(2, 2, 5, 0.4, 0.1), dbibinom(2, 3, 5, 0.6, 0.1)))
  expect_identical(dbibinom(0:4, 2, c(4, 6), 0.5, c(0, 1, 2, 3, 4)),
                   mapply(dbibinom, 0:4, 2, c(4, 6, 4, 6, 4), 0.5, 0:4))
  expect_identical(dbibinom(1, numeric(0), 5, 0.5, 0.1), numeric(0))
  expect_identical(dbibinom(1, 1, 5, 0.5, numeric(0)), numeric(0))
  expect_identical(dbibinom(2, 1, 5, 0.5, 0.1, log = c(TRUE, FALSE)), log(dbibinom(2, 1, 5, 0.5, 0.1)))
  expect_error(dbibinom(2, "1", 5, 0.5, 0.1), "Non-numeric argument")
  for (f in list(function(v) dbibinom(1, v, 5, 0.5, 0.1), function(v) pbibinom(v, 1, 5, 0.5, 0.1),
                 function(v) qbibinom(v, 1, 5, 0.5, 0.1), function(v) rbibinom(2, v, 5, 0.5, 0.1)))
    expect_error(f(NULL), "Non-numeric argument to mathematical function")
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

test_that("attributes come from the first argument of the longest length, as in dbinom", {
  x <- c(a = 1, b = 2, c = 3)
  expect_identical(names(dbibinom(1, x, 5, 0.5, 0.1)), c("a", "b", "c"))
  expect_identical(names(dbibinom(x, 1, 5, 0.5, 0.1)), c("a", "b", "c"))
  expect_identical(names(dbibinom(x, c(u = 1), 5, 0.5, 0.1)), c("a", "b", "c"))
  m <- matrix(0:3, 2, dimnames = list(c("r1", "r2"), c("c1", "c2")))
  got <- dbibinom(1, m, 5, 0.5, 0.1)
  expect_identical(dim(got), c(2L, 2L))
  expect_identical(dimnames(got), dimnames(m))
  # the same rule as dbinom(1, c(a = 5, b = 6), 0.3)
  expect_identical(names(dbibinom(1, 1, c(a = 5, b = 6), 0.5, 0.1)), c("a", "b"))
  expect_identical(names(pbibinom(1, 1, 5, c(p = 0.5, q = 0.2), 0.1)), c("p", "q"))
  expect_identical(names(qbibinom(c(u = 0.5), 1, 5, 0.5, 0.1)), "u")
  expect_s3_class(dbibinom(1, stats::ts(0:3), 5, 0.5, 0.1), "ts")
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

test_that("rbibinom draws from dbibinom", {
  set.seed(42)
  draws <- rbibinom(20000, 4, size = 10, prob = 0.3, assoc = 0.5)
  expect_type(draws, "integer")
  observed <- tabulate(draws + 1, nbins = 11)
  expected <- dbibinom(0:10, 4, 10, 0.3, 0.5)
  keep <- expected * 20000 >= 5
  test <- suppressWarnings(chisq.test(c(observed[keep], sum(observed[!keep])),
                                      p = c(expected[keep], sum(expected[!keep]))))
  expect_gt(test$p.value, 0.001)
  # seeded draws repeat, and recycle their arguments
  set.seed(1); a <- rbibinom(5, 0:4, 10, 0.3, c(0.5, 0))
  set.seed(1); b <- rbibinom(5, 0:4, 10, 0.3, c(0.5, 0))
  expect_identical(a, b)
  expect_identical(rbibinom(0, 1, 5, 0.5, 0.1), integer(0))
  expect_error(rbibinom(integer(0), 1, 5, 0.5, 0.1), "invalid arguments")
  expect_length(rbibinom(1:4, 1, 5, 0.5, 0.1), 4)
})

test_that("rbibinom gives NA with one warning for invalid parameters", {
  got <- with_warnings(rbibinom(4, c(1, 1, 7, 1.5), 5, c(0.5, 2, 0.5, 0.5), 0.1))
  expect_identical(is.na(got$value), c(FALSE, TRUE, TRUE, TRUE))
  expect_identical(got$warnings, "NAs produced")
  expect_identical(with_warnings(rbibinom(2, 1, 5, 0.5, -0.6))$warnings, "NAs produced")
  expect_identical(rbibinom(3, 0, 5, 0, 0), c(0L, 0L, 0L))
  expect_identical(rbibinom(3, 5, 5, 1, 0), c(5L, 5L, 5L))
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
