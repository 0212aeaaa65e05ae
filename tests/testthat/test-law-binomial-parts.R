# R/law-binomial-parts.R: each group's path to log P(y | x) and its
# derivatives in alpha and beta, against the formula.

# P(y | x) and its derivatives in alpha and beta from the formula, one
# transition at a time: sum_j Bin(j; x, alpha) Bin(y - j; n - x, beta).
formula_parts <- function(x, y, n, alpha, beta) {
  one <- function(x, y, n, a, b) {
    j <- max(0, x + y - n):min(x, y)
    term <- dbinom(j, x, a) * dbinom(y - j, n - x, b)
    p <- sum(term)
    c(log(p), sum(term * (j / a - (x - j) / (1 - a))) / p,
      sum(term * ((y - j) / b - (n - x - y + j) / (1 - b))) / p)
  }
  out <- mapply(one, x, y, n, alpha, beta)
  list(log_p = out[1, ], d_alpha = out[2, ], d_beta = out[3, ])
}

test_that("each group's path gives the transition probabilities and their derivatives of the formula", {
  set.seed(11)
  cases <- list(
    # steps of their own, at small and large sizes and far in the tails
    own_small = list(n = 20, steps = 30, groups = 30),
    own_large = list(n = 1000, steps = 12, groups = 12),
    # groups of many steps, which go through the routine
    shared = list(n = 300, steps = 60, groups = 2),
    size_one = list(n = 1, steps = 8, groups = 8))
  for (name in names(cases)) {
    case <- cases[[name]]
    n <- rep(case$n, case$steps)
    x <- as.integer(sample(0:case$n, case$steps, TRUE))
    y <- as.integer(sample(0:case$n, case$steps, TRUE))
    group <- rep_len(seq_len(case$groups), case$steps)
    alpha <- runif(case$groups, 0.05, 0.95)[group]
    beta <- runif(case$groups, 0.05, 0.95)[group]
    expected <- formula_parts(x, y, n, alpha, beta)
    # the formula's terms underflow far in the tails: those are compared
    # on the log scale only where the formula has them
    known <- is.finite(expected$log_p) & expected$log_p > -700
    for (path in c("auto", "routine", "convolution")) {
      plan <- marlinstat:::binomial_plan(x, y, n, group, path)
      got <- marlinstat:::planned_parts(x, y, n, alpha, beta, plan)
      for (part in names(expected))
        expect_equal(got[[part]][known], expected[[part]][known], tolerance = 1e-10, info = paste(name, path, part))
      expect_true(all(is.finite(got$log_p)), info = paste(name, path))
    }
  }
})

test_that("steps at an edge of the thinning probabilities keep the formula's values", {
  x <- c(0L, 3L, 5L, 2L, 5L, 1L)
  y <- c(0L, 4L, 5L, 1L, 3L, 1L)
  n <- rep(5, 6)
  plan <- marlinstat:::binomial_plan(x, y, n, rep(1L, 6), "convolution")
  for (ab in list(c(1, 0.3), c(0, 0.3), c(0.4, 1), c(0.4, 0), c(1, 0))) {
    got <- marlinstat:::planned_parts(x, y, n, rep(ab[1], 6), rep(ab[2], 6), plan)
    expect_equal(got$log_p, formula_parts(x, y, n, rep(ab[1], 6), rep(ab[2], 6))$log_p, tolerance = 1e-12,
                 info = toString(ab))
  }
})

test_that("steps far below the doubles' range keep the formula's log values and derivatives", {
  # the formula on the log scale: log-sum-exp of the terms
  formula_log_parts <- function(x, y, n, alpha, beta) {
    one <- function(x, y, n, a, b) {
      j <- max(0, x + y - n):min(x, y)
      l <- dbinom(j, x, a, log = TRUE) + dbinom(y - j, n - x, b, log = TRUE)
      w <- exp(l - max(l))
      c(max(l) + log(sum(w)), sum(w * (j / a - (x - j) / (1 - a))) / sum(w),
        sum(w * ((y - j) / b - (n - x - y + j) / (1 - b))) / sum(w))
    }
    out <- mapply(one, x, y, n, alpha, beta)
    list(log_p = out[1, ], d_alpha = out[2, ], d_beta = out[3, ])
  }
  set.seed(12)
  # a group of a few steps (one routine call) and one of many (two calls),
  # every step or a few of them far in the tails
  for (steps in c(6, 60)) for (far_share in c(1, 0.1)) {
    n <- rep(1000, steps)
    x <- as.integer(sample(5:40, steps, TRUE))
    far <- seq_len(steps) <= ceiling(far_share * steps)
    y <- as.integer(ifelse(far, sample(900:990, steps, TRUE), sample(20:60, steps, TRUE)))
    alpha <- rep(0.3, steps)
    beta <- rep(0.04, steps)
    plan <- marlinstat:::binomial_plan(x, y, n, rep(1L, steps), "routine")
    got <- marlinstat:::planned_parts(x, y, n, alpha, beta, plan)
    expected <- formula_log_parts(x, y, n, alpha, beta)
    expect_true(all(expected$log_p[far] < log(1e-280)))
    for (part in names(expected))
      expect_equal(got[[part]], expected[[part]], tolerance = 1e-10, info = paste(steps, far_share, part))
  }
})
