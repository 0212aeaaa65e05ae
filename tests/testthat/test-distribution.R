# Log densities in the far tails, the distribution and quantile functions,
# and the conventions they share with stats::pbinom and stats::qbinom.

test_that("log densities far below the doubles' range match a 256-bit evaluation", {
  skip_if_not_installed("Rmpfr")
  cases <- list(c(3000, 0.3, 0.5), c(1e4, 0.05, 0.05), c(1e4, 0.6, -0.3), c(1e6, 0.05, 0.05))
  for (case in cases) {
    size <- case[1]
    x <- round(size * c(0.01, 0.3, 0.5, 0.9, 0.5))
    y <- round(size * c(0.5, 0.02, 0.9, 0.1, 0)) + c(0, 0, 0, 0, 1)
    if (size > 1e5) {
      x <- x[1:2]
      y <- y[1:2]
    }
    got <- dbibinom(y, x, size, case[2], case[3], log = TRUE)
    exact <- exact_density(size, x, y, case[2], case[3], log = TRUE)
    expect_gte(sum(exact < -710), 2)
    expect_lt(max(abs(got / exact - 1)), 1e-12)
    expect_lt(max(abs(got - exact)), 1e-8)
  }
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

test_that("sizes the routine cannot take are NA with one warning, in all four functions", {
  largest <- 2^30 - 2
  limit <- "sizes above 1073741822, the largest supported, give NA"
  calls <- list(
    function(s) dbibinom(0, 0, s, 0.3, 0.5),
    function(s) dbibinom(0, 0, s, c(0.3, 0.3), 0.5),
    function(s) pbibinom(0, 0, s, 0.3, 0.5),
    function(s) qbibinom(0.5, 0, s, 0.3, 0.5),
    function(s) { set.seed(1); rbibinom(2, 0, s, 0.3, 0.5) })
  for (call in calls) {
    for (big in c(largest + 1, 2^31, 1e15)) {
      got <- with_warnings(call(c(5, big)))
      expect_identical(got$warnings, limit)
      expect_true(is.na(got$value[2]) && !is.nan(got$value[2]))
      # the valid element keeps its value
      expect_identical(got$value[1], call(5)[1])
    }
  }
  expect_true(is.finite(dbibinom(3e8, 3e8, largest, 0.3, 0.5, log = TRUE)))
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

test_that("help pages render without markdown left over", {
  db <- tools::Rd_db("marlinstat")
  for (page in names(db)) {
    text <- paste(utils::capture.output(tools::Rd2txt(db[[page]], options = list(underline_titles = FALSE))),
                  collapse = "\n")
    expect_false(grepl("`", text, fixed = TRUE), info = page)
    expect_false(grepl("\\[[a-z]+::[a-z._]+\\(\\)\\]", text), info = page)
  }
  expect_silent(utils::citation("marlinstat"))
})
