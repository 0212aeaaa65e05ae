# R/dist-quantile.R: the one discrete quantile search.

# The smallest count in low..high whose tail reaches p, by looking at every
# count in turn.
direct_quantile <- function(p, lower, cumulative, low) {
  above <- 1 - cumulative
  vapply(p, function(q) {
    hit <- if (lower) which(cumulative >= q) else which(above <= q)
    low + hit[1] - 1
  }, 0)
}

test_that("discrete_quantile finds what a direct search over the cumulative vector finds", {
  search <- marlinstat:::discrete_quantile
  laws <- list(list(pmf = dbinom(0:10, 10, 0.25), low = 0), list(pmf = dbinom(0:30, 30, 0.7), low = 5),
               list(pmf = c(0.5, 0, 0, 0.5), low = 2), list(pmf = 1, low = 4))
  p <- c(1e-12, 0.01, 0.2, 0.5, 0.8, 0.99, 1 - 1e-9)
  for (law in laws) {
    cumulative <- pmin(cumsum(law$pmf), 1)
    high <- law$low + length(law$pmf) - 1
    counts <- law$low:high
    for (lower in c(TRUE, FALSE)) {
      tail <- if (lower) cumulative else 1 - cumulative
      # p at the tails' own values gives their count, as qbinom() does
      targets <- c(p, tail[tail > 0 & tail < 1])
      want <- direct_quantile(targets, lower, cumulative, law$low)
      lookup <- function(ys) tail[ys - law$low + 1]
      log_lookup <- function(ys) log(tail[ys - law$low + 1])
      info <- paste(length(law$pmf), law$low, lower)
      expect_identical(search(targets, lower, FALSE, law$low, high, lookup), want, info = info)
      expect_identical(search(log(targets), lower, TRUE, law$low, high, log_lookup), want, info = info)
      # from a guess anywhere in the support or beyond it, on either side
      starts <- c(law$low - 3, law$low, (law$low + high) %/% 2, high, high + 7)
      guessed <- vapply(starts, function(start) {
        guesses <- rep(start, length(targets))
        c(search(targets, lower, FALSE, law$low, high, lookup, guesses),
          search(log(targets), lower, TRUE, law$low, high, log_lookup, guesses))
      }, numeric(2 * length(targets)))
      expect_identical(guessed, matrix(want, 2 * length(targets), length(starts)), info = info)
      # p = 0 and 1 are the ends of the support, with or without a guess
      ends <- if (lower) c(law$low, high) else c(high, law$low)
      for (guesses in list(NULL, c(high, law$low))) {
        expect_identical(search(c(0, 1), lower, FALSE, law$low, high, lookup, guesses), ends, info = info)
        expect_identical(search(c(-Inf, 0), lower, TRUE, law$low, high, log_lookup, guesses), ends, info = info)
      }
    }
  }
})

test_that("a guess far above the answer still brackets and bisects to it", {
  # the 0.5-quantile of Bin(10, 0.25) is 2; from 9 the bracket's lower end
  # steps below the support
  cumulative <- pbinom(0:10, 10, 0.25)
  lookup <- function(ys) cumulative[ys + 1]
  search <- marlinstat:::discrete_quantile
  expect_identical(search(0.5, TRUE, FALSE, 0, 10, lookup, 9), 2)
  expect_identical(search(c(0.1, 0.3, 0.5), TRUE, FALSE, 0, 10, lookup, c(9, 10, 9)), qbinom(c(0.1, 0.3, 0.5), 10, 0.25))
  expect_identical(search(log(0.5), TRUE, TRUE, 0, 10, function(ys) log(cumulative[ys + 1]), 9), 2)
  upper <- function(ys) 1 - cumulative[ys + 1]
  expect_identical(search(0.5, FALSE, FALSE, 0, 10, upper, 9), qbinom(0.5, 10, 0.25, lower.tail = FALSE))
  # and far below it
  expect_identical(search(0.999, TRUE, FALSE, 0, 10, lookup, 0), qbinom(0.999, 10, 0.25))
})
