# Where the literal evaluation stays within the range of doubles, and
# everywhere outside the model's range, the kernel gives the same bits.
test_that("results are bit-identical to the literal evaluation where it holds", {
  literal <- literal_oracle()
  set.seed(20261220)
  pick <- function(x) x[sample.int(length(x), 1)]
  for (k in 1:250) {
    ntrials <- pick(c(0:12, 20L, 60L, 200L, 700L, 1029L, 1100L, 2500L))
    prob <- pick(c(runif(3), 0, 1, 0.5, -0.2, 1.4, NaN, Inf, -Inf, 1e-300))
    low <- max(-prob, prob - 1)
    assoc <- if (is.finite(low)) pick(c(low, low + rexp(3), low - 0.05, 0, 3, 1e5, NaN)) else pick(c(0.5, NaN))
    m <- sample(1:30, 1)
    counts <- c(-2:(ntrials + 2), NA, .Machine$integer.max)
    y1 <- sample(counts, m, replace = TRUE)
    y2 <- sample(counts, m, replace = TRUE)
    got <- routine(as.integer(ntrials), y1, y2, prob, assoc)
    oracle <- literal(as.integer(ntrials), as.integer(y1), as.integer(y2), prob, assoc)
    same <- if (in_model_range(prob, assoc)) oracle$in_range else rep(TRUE, m)
    expect_identical(got[same], oracle$value[same],
                     info = sprintf("ntrials %d, prob %g, assoc %g", ntrials, prob, assoc))
    expect_true(all(is.finite(got[!same])))
  }
})

test_that("series data near the mode keep their bits up to a thousand trials", {
  literal <- literal_oracle()
  for (ntrials in c(20L, 300L, 1000L)) {
    set.seed(ntrials)
    y1 <- rbinom(200, ntrials, 0.3)
    y2 <- rbinom(200, y1, 0.8 / 1.5) + rbinom(200, ntrials - y1, 0.3 / 1.5)
    oracle <- literal(ntrials, y1, y2, 0.3, 0.5)
    expect_true(all(oracle$in_range))
    expect_identical(routine(ntrials, y1, y2, 0.3, 0.5), oracle$value)
  }
})

test_that("many pairs at few trials, and scale factors out of range, keep their bits", {
  literal <- literal_oracle()
  set.seed(77)
  # more pairs than possible pairs: each distinct pair is evaluated once
  for (case in list(c(0, 0.3, 0.5), c(6, 0.3, 0.5), c(20, 0.1, 1.5), c(12, 1.4, 0.2), c(9, NaN, 0.5),
                    c(15, 0.5, -0.5), c(10, 0, 0))) {
    ntrials <- as.integer(case[1])
    y1 <- sample(c(-1:(ntrials + 1), NA), 2000, replace = TRUE)
    y2 <- sample(c(-1:(ntrials + 1), NA), 1990, replace = TRUE)  # ten past the end
    got <- with_warnings(routine(ntrials, y1, y2, case[2], case[3]))
    oracle <- literal(ntrials, y1, y2, case[2], case[3])
    expect_length(got$warnings, 10)
    same <- if (in_model_range(case[2], case[3])) oracle$in_range else TRUE
    expect_identical(got$value[same], oracle$value[same], info = toString(case))
    expect_true(all(is.finite(got$value[!same])))
  }
  # (1 + assoc)^-ntrials below the doubles' range: no literal value is kept,
  # and equal pairs share one robust value
  y1 <- rep(c(400L, 10L), each = 50)
  y2 <- rep(c(420L, 3L), each = 50)
  got <- routine(700L, y1, y2, 0.6, 3)
  expect_false(any(literal(700L, y1, y2, 0.6, 3)$in_range))
  expect_identical(got, rep(routine(700L, c(400L, 10L), c(420L, 3L), 0.6, 3), each = 50))
})

test_that("every binomial coefficient a row uses keeps its bits", {
  # pairs (c1, c1), (c1, ntrials - c1) and (c1, ntrials / 2) use every entry
  # of the rows c1 and ntrials - c1, on both sides of 30 and of the middle
  literal <- literal_oracle()
  for (ntrials in c(0:70, 100L, 301L, 1000L)) {
    y1 <- rep(0:ntrials, 3)
    y2 <- c(0:ntrials, ntrials - 0:ntrials, rep(ntrials %/% 2L, ntrials + 1))
    oracle <- literal(ntrials, y1, y2, 0.5, 0)
    expect_true(all(oracle$in_range))
    expect_identical(routine(ntrials, y1, y2, 0.5, 0), oracle$value, info = ntrials)
  }
})
