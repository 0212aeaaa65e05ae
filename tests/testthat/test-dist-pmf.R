# R/dist-pmf.R: densities, with dbinom's handling of missing and invalid values,
# one routine call per parameter set and whole rows on their positive window.

# The density against the convolution of J ~ Bin(x, a) and K ~ Bin(size - x, b),
# a = (prob + assoc) / (1 + assoc), b = prob / (1 + assoc), written out here
# for the counts y of one first count x: its log by log-sum-exp of the
# terms, so that values below the range of doubles are checked too. Each
# binomial is taken in its success or failure probability, whichever is
# smaller, so that neither rounds to 0 or 1 (as 1 - prob + assoc does a few
# units in the last place from 0).
convolution_log_density <- function(size, x, y, prob, assoc) {
  a <- c((prob + assoc) / (1 + assoc), (1 - prob) / (1 + assoc))
  b <- c(prob / (1 + assoc), (1 - prob + assoc) / (1 + assoc))
  part <- function(k, n, p)
    if (p[1] <= p[2]) dbinom(k, n, p[1], log = TRUE) else dbinom(n - k, n, p[2], log = TRUE)
  j <- rep(0:x, length(y))
  k <- rep(y, each = x + 1) - j
  inside <- k >= 0 & k <= size - x
  l <- matrix(-Inf, x + 1, length(y))
  l[inside] <- part(0:x, x, a)[j[inside] + 1] + part(k[inside], size - x, b)
  top <- apply(l, 2, max)
  ifelse(top == -Inf, -Inf, top + log(colSums(exp(l - rep(top, each = x + 1)))))
}

# Every pair of a small law, or second counts from the mode far into both
# tails for a few first counts of a larger one.
every_pair <- function(size, prob, assoc, x = 0:size) {
  g <- expand.grid(y = 0:size, x = x)
  data.frame(size = size, x = g$x, y = g$y, prob = prob, assoc = assoc)
}
around_mode <- function(size, prob, assoc, xs) {
  a <- (prob + assoc) / (1 + assoc)
  b <- prob / (1 + assoc)
  do.call(rbind, lapply(xs, function(x) {
    sd <- sqrt(x * a * (1 - a) + (size - x) * b * (1 - b))
    y <- unique(pmin(pmax(round(x * a + (size - x) * b + sd * c(-30, -6, -2, 0, 1, 3, 8, 30)), 0), size))
    data.frame(size = size, x = x, y = y, prob = prob, assoc = assoc)
  }))
}

density_cases <- function() {
  small <- expand.grid(size = c(1, 7, 40), prob = c(0.05, 0.3, 0.5, 0.9), assoc = c(0, 0.2, 1.5))
  small <- small[small$assoc >= pmax(-small$prob, small$prob - 1), ]
  # size 0, prob 0 and 1, assoc on its bound (0.8 - 1 as rounding gives it)
  # and one unit in the last place inside it (0.7, -0.3)
  small <- rbind(small, data.frame(
    size = c(0, 12, 12, 15, 7, 7, 60, 60, 60, 60, 60, 5),
    prob = c(0.3, 0.4, 0.3, 0.35, 0, 1, 0.3, 0.7, 0.5, 1, 0, 0.8),
    assoc = c(0.5, -0.3, 0.5, 0.8, 0.5, 2, 0.5, -0.3, -0.5, 0, 2, 0.8 - 1)))
  rbind(
    do.call(rbind, Map(every_pair, small$size, small$prob, small$assoc)),
    every_pair(20, 0.35, 0, c(0, 7, 20)), every_pair(20, 0, 0, c(0, 7, 20)),
    # a thinning probability within 1e-11 of 0 or 1 without being on it
    every_pair(60, 0.7, -0.3 + 1e-15, c(0, 5, 30, 60)), every_pair(60, 0.7, -0.3 + 1e-13, c(5, 55)),
    every_pair(60, 0.7, -0.3 + 1e-11, c(5, 55)), every_pair(50, 1, 1e-15, c(0, 20, 50)),
    every_pair(50, 0.3, 1e15, c(0, 20, 50)), every_pair(50, 1e-14, 0.5, c(0, 20, 50)),
    around_mode(2000, 0.3, 0.5, c(0, 600, 2000)),
    around_mode(20000, 0.3, 0.5, 6000), around_mode(20000, 0.02, 0.01, 400),
    around_mode(20000, 0.6, -0.35, 12000), around_mode(20000, 0.5, 20, 10000),
    around_mode(1e4, 0.9, -0.05, c(8900, 9100)), around_mode(1e5, 0.01, 0.002, c(1000, 0, 1e5)),
    around_mode(1e6, 0.3, 0.5, 3e5),
    # the edges of the support and point masses far below the range of
    # doubles; then counts outside the support of J + K
    data.frame(
      size = c(3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 1000, 1000,
               1e6, 1e6, 3000, 3000, 3000, 10),
      x = c(0, 3000, 1500, 1500, 10, 2990, 1500, 1500, 1500, 1500, 10, 10, 3e5, 10, 1500, 1500, 1500, 3),
      y = c(2000, 5, 0, 3000, 1, 2999, 1400, 1600, 1490, 1510, 990, 200, 3e5, 11, 1499, 1501, 1499, 1),
      prob = c(0.1, 0.1, 0.7, 0.1, 0.4, 0.4, 0, 1, 0.3, 0.7, 0.01, 0.01, 0, 0, 1, 0.3, 0.7, 0.5),
      assoc = c(0.2, 0.2, 0.2, 0.2, 0.3, 0.3, 0.5, 0.5, -0.3, -0.3, 0.01, 0.01, 0, 0, 0.5, -0.3, -0.3, -0.5)))
}

# The worst case of a check, for its message.
worst <- function(cases, error) toString(cases[which.max(error), c("size", "x", "y", "prob", "assoc")])

test_that("densities over a table of cases are the convolution of two binomials, rows sum to one, and the model's facts hold", {
  cases <- density_cases()
  cases$want <- cases$routine <- cases$dbibinom <- cases$logged <- NA_real_
  for (rows in split(seq_len(nrow(cases)), interaction(cases$size, cases$prob, cases$assoc, drop = TRUE))) {
    c1 <- cases[rows[1], ]
    x <- cases$x[rows]
    y <- cases$y[rows]
    for (first in split(rows, x)) {
      cases$want[first] <- convolution_log_density(c1$size, cases$x[first[1]], cases$y[first], c1$prob, c1$assoc)
    }
    cases$routine[rows] <- routine(as.integer(c1$size), as.integer(x), as.integer(y), c1$prob, c1$assoc)
    cases$dbibinom[rows] <- dbibinom(y, x, c1$size, c1$prob, c1$assoc)
    cases$logged[rows] <- dbibinom(y, x, c1$size, c1$prob, c1$assoc, log = TRUE)
  }
  expect_identical(cases$dbibinom, cases$routine)
  # dbinom is accurate to a few 1e-13 up to 1e5 trials, a few 1e-12 at 1e6
  normal <- cases$want >= log(1e-300)
  tolerance <- ifelse(cases$size <= 40, 1e-13, ifelse(cases$size <= 1e5, 1e-12, 1e-11))
  error <- ifelse(normal, abs(cases$routine / exp(cases$want) - 1) / tolerance, 0)
  expect_lte(max(error), 1, label = worst(cases, error))
  expect_lt(max(abs(cases$routine - exp(cases$want))[!normal]), 1e-300)
  impossible <- cases$want == -Inf
  expect_identical(cases$routine[impossible], numeric(sum(impossible)))
  expect_identical(cases$logged[impossible], rep(-Inf, sum(impossible)))
  # on the log scale too, below the doubles' range and with a thinning
  # probability near 0 or 1
  checked <- !impossible
  error <- ifelse(checked, abs(cases$logged - cases$want) / pmax(1, abs(cases$want)) / 1e-13, 0)
  expect_lte(max(error), 1, label = worst(cases, error))
  # without association the second count is binomial whatever the first
  free <- cases$assoc == 0
  expect_equal(cases$routine[free], dbinom(cases$y[free], cases$size[free], cases$prob[free]), tolerance = 1e-13)
  point <- free & cases$prob %in% c(0, 1)
  expect_identical(cases$routine[point], as.numeric(cases$y == cases$size * cases$prob)[point])

  # each first count gives a distribution over the second
  firsts <- unique(cases[cases$size > 60 & cases$size <= 20000, c("size", "x", "prob", "assoc")])
  sums <- vapply(seq_len(nrow(firsts)), function(k) with(firsts[k, ], {
    p <- routine(as.integer(size), rep(as.integer(x), size + 1), 0:size, prob, assoc)
    if (all(is.finite(p) & p >= 0)) sum(p) else NA
  }), 0)
  expect_lte(max(abs(sums - 1)), 1e-12, label = toString(firsts[which.max(abs(sums - 1)), ]))
  # for the small laws, every first count; a binomial first count gives a
  # binomial second count, correlated by assoc / (1 + assoc)
  laws <- unique(cases[cases$size <= 60, c("size", "prob", "assoc")])
  facts <- do.call(rbind, lapply(seq_len(nrow(laws)), function(k) with(laws[k, ], {
    n <- size + 1
    P <- matrix(routine(as.integer(size), rep(0:size, each = n), rep(0:size, n), prob, assoc), n, byrow = TRUE)
    marginal <- dbinom(0:size, size, prob)
    centred <- 0:size - size * prob
    correlation <- if (size > 0 && prob > 0 && prob < 1)
      sum(outer(centred, centred) * marginal * P) / (size * prob * (1 - prob)) else assoc / (1 + assoc)
    data.frame(negative = any(P < 0), sums = max(abs(rowSums(P) - 1)),
               stationary = sum(abs(drop(marginal %*% P) - marginal)),
               correlation = abs(correlation - assoc / (1 + assoc)))
  })))
  expect_false(any(facts$negative))
  expect_lte(max(facts$sums), 1e-13, label = toString(laws[which.max(facts$sums), ]))
  expect_lte(max(facts$stationary), 1e-13, label = toString(laws[which.max(facts$stationary), ]))
  expect_lte(max(facts$correlation), 1e-12, label = toString(laws[which.max(facts$correlation), ]))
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

# One first count's row from one pass, against the same counts one at a
# time (the general path) and, at a few counts, the convolution written out
# above; first counts at both ends, associations at and next to their
# bounds (point masses keep the general path), prob near 0 and 1.
row_cases <- data.frame(
  x =     c(3e4, 0,   1e5, 5e4,  5e4,         3e5, 3e5,  3e5,      3e5,  3e5,         2e3, 3e6),
  size =  c(1e5, 1e5, 1e5, 1e5,  1e5,         1e6, 1e6,  1e6,      1e6,  1e6,         1e7, 1e7),
  prob =  c(0.3, 0.3, 0.3, 0.4,  0.4,         0.3, 1e-5, 1 - 1e-5, 0.5,  0.6,         0.3, 0.3),
  assoc = c(0.5, 0.9, 0.9, -0.4, -0.4 + 1e-3, 0.5, 0.5,  0.5,      -0.4, 0.6 - 1,     0.5, 0.5))

# Counts across a row: evenly spread, and either side of where its values
# turn positive and where they reach the normal range.
row_picks <- function(row) {
  size <- length(row) - 1
  edges <- c(range(which(row > 0)), range(which(row >= .Machine$double.xmin))) - 1
  picks <- c(round(seq(0, size, length.out = 41)), outer(edges, -1:1, `+`), which.max(row) - 1)
  sort(unique(picks[picks >= 0 & picks <= size]))
}

test_that("whole rows from one pass equal the single values, and the convolution of two binomials", {
  for (k in seq_len(nrow(row_cases))) {
    case <- row_cases[k, ]
    info <- toString(case)
    y <- 0:case$size
    row <- dbibinom(y, case$x, case$size, case$prob, case$assoc)
    logged <- dbibinom(y, case$x, case$size, case$prob, case$assoc, log = TRUE)
    picks <- row_picks(row)
    single <- vapply(picks, function(v) dbibinom(v, case$x, case$size, case$prob, case$assoc), 0)
    single_log <- vapply(picks, function(v) dbibinom(v, case$x, case$size, case$prob, case$assoc, log = TRUE), 0)
    expect_identical(row[picks + 1] == 0, single == 0, info = info)
    positive <- single > 0
    # up to 1e5 trials the routine's own row, beyond it the recurrence's
    if (case$size <= 1e5)
      expect_identical(row, routine(as.integer(case$size), rep(as.integer(case$x), case$size + 1), y, case$prob, case$assoc))
    expect_lte(max(abs(row[picks + 1][positive] / single[positive] - 1)), 5e-14, label = info)
    expect_lte(abs(sum(row) - 1), 1e-12, label = info)
    # every log finite on the support, below the doubles' range too
    support <- is.finite(single_log)
    expect_identical(is.finite(logged[picks + 1]), support, info = info)
    expect_true(all(is.finite(logged)) || !all(support), info = info)
    # logs below the doubles' range are within 1e-13, or within the
    # rounding of the tilted law's large terms (~1e-16 size), whichever is
    # larger: 1e-9 at 1e7 trials, in the single values as in the row's anchors
    tolerance <- function(l) pmax(1e-13 * pmax(1, abs(l)), 5e-16 * case$size)
    error <- abs(logged[picks + 1] - single_log) / tolerance(single_log)
    expect_lte(max(error[support]), 1, label = info)
    # a few counts from the mode into both far tails, written out
    far <- unique(c(picks[support][round(seq(1, sum(support), length.out = if (case$x > 1e6) 3 else 8))],
                    which.max(row) - 1))
    want <- vapply(far, function(v) convolution_log_density(case$size, case$x, v, case$prob, case$assoc), 0)
    normal <- want > log(1e-300)
    expect_lte(max(abs(row[far + 1][normal] / exp(want[normal]) - 1)), if (case$size > 1e5) 1e-11 else 1e-12, label = info)
    expect_lte(max(abs(logged[far + 1] - want) / tolerance(want)), 1, label = info)
  }
})

test_that("a row reads every form of counts as the general path does", {
  size <- 2e4
  x <- 6000
  general <- function(expr) {
    old <- options(marlinstat.limits = list(windowed_row_length = Inf))
    on.exit(options(old))
    with_warnings(expr)
  }
  y <- 0:size
  forms <- list(integer = y, double = as.double(y), reversed = rev(y), shuffled = sample(y),
                beyond = c(-2, y, size + 3), missing = c(NA, y, NaN), named = stats::setNames(y, paste0("y", y)),
                non_integer = c(y, 2.5, 3 + 1e-9), stretch = 5000:9000, matrix = matrix(c(y, 0L), 2))
  for (form in names(forms)) {
    for (log in c(FALSE, TRUE)) {
      got <- with_warnings(dbibinom(forms[[form]], x, size, 0.3, 0.5, log = log))
      want <- general(dbibinom(forms[[form]], x, size, 0.3, 0.5, log = log))
      expect_identical(got$warnings, want$warnings, info = form)
      expect_identical(attributes(got$value), attributes(want$value), info = form)
      # plain values are the routine's own at this size; logs below the
      # doubles' range come from the recurrence on the log scale
      if (log) expect_equal(got$value, want$value, tolerance = 1e-13, info = form)
      else expect_identical(got$value, want$value, info = form)
    }
  }
  # the first count as one value or repeated, as an integer or a double
  row <- dbibinom(y, x, size, 0.3, 0.5)
  expect_identical(dbibinom(y, rep(x, size + 1), size, 0.3, 0.5), row)
  expect_identical(dbibinom(y, as.integer(x), size, 0.3, 0.5), row)
})
