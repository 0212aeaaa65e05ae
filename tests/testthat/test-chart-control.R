# Control charts: run lengths against a dense chain written here from the
# definitions and against simulation, the binomial CUSUM for assoc = 0,
# designs, monitor() and bad input.

# The transition matrix of the plain model from its thinning definition.
bar_matrix <- function(size, prob, assoc) {
  transition_matrix(size, rep((prob + assoc) / (1 + assoc), size + 1), rep(prob / (1 + assoc), size + 1))
}

# A chart's chain written from its definition, dense: states are (previous
# count, statistic) for every statistic reachable from `s0`; `advance(s, y)`
# gives the next statistic (NULL on a signal) and the weight of going on.
dense_chain <- function(size, s0, advance) {
  key <- function(s) paste(round(s, 9), collapse = ",")
  values <- list(s0)
  keys <- key(s0)
  i <- 1
  while (i <= length(values)) {
    for (y in 0:size) {
      a <- advance(values[[i]], y)
      if (!is.null(a$s) && !key(a$s) %in% keys) {
        values[[length(values) + 1]] <- a$s
        keys <- c(keys, key(a$s))
      }
    }
    i <- i + 1
  }
  index <- function(x, j) (j - 1) * (size + 1) + x + 1
  function(P) {
    Q <- matrix(0, length(values) * (size + 1), length(values) * (size + 1))
    for (j in seq_along(values)) for (y in 0:size) {
      a <- advance(values[[j]], y)
      if (is.null(a$s)) next
      to <- index(y, match(key(a$s), keys))
      Q[index(0:size, j), to] <- Q[index(0:size, j), to] + P[, y + 1] * a$w
    }
    list(Q = Q, start = function(law) { v <- numeric(nrow(Q)); v[index(0:size, 1)] <- law; v })
  }
}

# ARL, sd, steady-state ARL and the first run-length probabilities of the
# dense chain with in-control matrix P0 and evaluated matrix P1.
dense_run_length <- function(chain, P0, P1 = P0, law1, horizon = 5) {
  c0 <- chain(P0)
  c1 <- chain(P1)
  I <- diag(nrow(c1$Q))
  N <- solve(I - c1$Q, rep(1, nrow(I)))
  M2 <- solve(I - c1$Q, 2 * N - 1)
  a <- c1$start(law1)
  e <- eigen(t(c0$Q))
  q <- Re(e$vectors[, which.max(Re(e$values))])
  q <- q / sum(q)
  survival <- numeric(0)
  v <- a
  while (length(survival) < horizon || 1 - survival[length(survival)] < 0.9) {
    v <- drop(v %*% c1$Q)
    survival <- c(survival, sum(v))
  }
  quantile <- function(p) which(1 - survival >= p - 1e-12)[1]
  list(arl = sum(a * N), sd = sqrt(sum(a * M2) - sum(a * N)^2), ssarl = sum(q * N),
       probabilities = -diff(c(1, survival[seq_len(horizon)])), quantiles = c(quantile(0.1), quantile(0.5), quantile(0.9)))
}

upper_cusum <- function(k, h, gamma = 0) function(s, y) {
  s <- max(0, s + y - k)
  if (s > h + 1e-9) NULL else list(s = s, w = if (abs(s - h) < 1e-9) 1 - gamma else 1)
}
lower_cusum <- function(k, h) function(s, y) {
  s <- max(0, s + k - y)
  if (s > h + 1e-9) NULL else list(s = s, w = 1)
}
two_sided_cusum <- function(k, h) function(s, y) {
  s <- c(max(0, s[1] + y - k[1]), max(0, s[2] + k[2] - y))
  if (any(s > h + 1e-9)) NULL else list(s = s, w = 1)
}
shewhart <- function(l, u) function(s, y) if (y < l || y > u) NULL else list(s = 0, w = 1)
# Brook and Evans: the statistic is the midpoint of its interval
ewma <- function(lambda, l, u, states, size) {
  a <- max(l, 0)
  w <- (min(u, size) - a) / states
  function(j, y) {
    z <- lambda * y + (1 - lambda) * (a + (j - 0.5) * w)
    if (z < l || z > u) NULL else list(s = min(max(floor((z - a) / w) + 1, 1), states), w = 1)
  }
}

test_that("run lengths equal the dense chain written from each chart's definition", {
  size <- 12
  P0 <- bar_matrix(size, 0.3, 0.6)
  P1 <- bar_matrix(size, 0.4, 1)
  process <- list(size = size, prob = 0.3, assoc = 0.6)
  lambda_start <- 12 * 0.3
  cases <- list(
    list(chart = control_chart(process, "cusum", k = 4.5, h = 6), s0 = 0, advance = upper_cusum(4.5, 6)),
    list(chart = control_chart(process, "cusum", k = 13 / 3, h = 5, head = 2), s0 = 2, advance = upper_cusum(13 / 3, 5)),
    list(chart = control_chart(process, "cusum", k = 2.5, h = 4, side = "lower"), s0 = 0, advance = lower_cusum(2.5, 4)),
    list(chart = control_chart(process, "cusum", k = c(4.5, 2.5), h = c(5, 4), side = "two.sided"), s0 = c(0, 0),
         advance = two_sided_cusum(c(4.5, 2.5), c(5, 4))),
    list(chart = control_chart(process, "cusum", k = 4.5, h = 6, gamma = 0.4), s0 = 0, advance = upper_cusum(4.5, 6, 0.4)),
    list(chart = control_chart(process, "shewhart", limits = c(1, 7)), s0 = 0, advance = shewhart(1, 7)),
    list(chart = control_chart(process, "ewma", lambda = 0.3, limits = c(2, 5.5), states = 40), s0 = NA,
         advance = ewma(0.3, 2, 5.5, 40, size)))
  for (case in cases) {
    chart <- case$chart
    s0 <- if (chart$type == "ewma") min(max(floor((lambda_start - 2) / (3.5 / 40)) + 1, 1), 40) else case$s0
    chain <- dense_chain(size, s0, case$advance)
    info <- paste(chart$type, chart$side, format(chart$k), format(chart$gamma))
    got <- run_length(chart, shift = c(prob = 0.4, assoc = 1), horizon = 5)
    for (i in 1:2) {
      want <- dense_run_length(chain, P0, if (i == 1) P0 else P1, dbinom(0:size, size, c(0.3, 0.4)[i]))
      expect_equal(got$arl[i], want$arl, tolerance = 1e-9, info = info)
      expect_equal(got$sd[i], want$sd, tolerance = 1e-8, info = info)
      expect_equal(got$ssarl[i], want$ssarl, tolerance = 1e-8, info = info)
      expect_equal(unname(attr(got, "probabilities")[i, ]), want$probabilities, tolerance = 1e-12, info = info)
      expect_equal(unlist(got[i, c("q10", "q50", "q90")], use.names = FALSE), want$quantiles, info = info)
    }
  }
})

test_that("counts left out of the chain at a larger size change no digit that matters", {
  # at size 60 and prob 0.1 most counts have stationary probability far
  # below 1e-15; the dense chain keeps them all
  size <- 60
  chart <- control_chart(list(size = size, prob = 0.1, assoc = 0.4), "cusum", k = 8.5, h = 5)
  want <- dense_run_length(dense_chain(size, 0, upper_cusum(8.5, 5)), bar_matrix(size, 0.1, 0.4),
                           law1 = dbinom(0:size, size, 0.1))
  expect_equal(run_length(chart)$arl, want$arl, tolerance = 1e-10)
})

test_that("a model other than the plain one starts from the stationary law of its own matrix", {
  size <- 10
  chart <- control_chart(list(size = size, model = "inarch", a = 0.15, b = 0.5), "cusum", k = 3.5, h = 4)
  u <- (0:size) / size
  P <- transition_matrix(size, 0.15 + 0.5 * u, 0.15 + 0.5 * u)
  e <- eigen(t(P))
  law <- Re(e$vectors[, which.max(Re(e$values))])
  want <- dense_run_length(dense_chain(size, 0, upper_cusum(3.5, 4)), P, law1 = law / sum(law))
  got <- run_length(chart)
  expect_equal(got$arl, want$arl, tolerance = 1e-9)
  expect_equal(got$ssarl, want$ssarl, tolerance = 1e-8)
})

# Run lengths simulated from the model's thinning definition, 10^4 charts
# at once; `step(statistic, x)` returns the new statistic and the signals.
simulated_run_lengths <- function(runs, size, prob, assoc, start, step) {
  alpha <- (prob + assoc) / (1 + assoc)
  beta <- prob / (1 + assoc)
  x <- rbinom(runs, size, prob)
  s <- rep(start, runs)
  rl <- rep(NA_real_, runs)
  active <- seq_len(runs)
  t <- 0
  while (length(active)) {
    t <- t + 1
    x[active] <- rbinom(length(active), x[active], alpha) + rbinom(length(active), size - x[active], beta)
    moved <- step(s[active], x[active])
    s[active] <- moved$s
    rl[active[moved$signal]] <- t
    active <- active[!moved$signal]
  }
  rl
}

test_that("ARLs agree with 10^4 simulated run lengths within three standard errors", {
  set.seed(2501)
  size <- 20
  process <- list(size = size, prob = 0.2, assoc = 0.5)
  cusum <- control_chart(process, "cusum", k = 5, h = 4)
  ewma <- control_chart(process, "ewma", lambda = 0.25, limits = c(-Inf, 6))
  shewhart <- control_chart(process, "shewhart", limits = c(0, 8))
  cases <- list(
    list(chart = cusum, start = 0, step = function(s, x) { s <- pmax(0, s + x - 5); list(s = s, signal = s > 4) }),
    list(chart = ewma, start = 4, step = function(s, x) { s <- 0.25 * x + 0.75 * s; list(s = s, signal = s > 6) }),
    list(chart = shewhart, start = 0, step = function(s, x) list(s = s, signal = x > 8)))
  for (case in cases) {
    for (law in list(c(prob = 0.2, assoc = 0.5), c(prob = 0.25, assoc = 1))) {
      rl <- simulated_run_lengths(1e4, size, law[["prob"]], law[["assoc"]], case$start, case$step)
      exact <- run_length(case$chart, shift = law)[2, ]
      info <- paste(case$chart$type, law[["prob"]], law[["assoc"]])
      expect_lt(abs(mean(rl) - exact$arl), 3 * sd(rl) / 100)
      expect_lt(abs(sd(rl) - exact$sd) / exact$sd, 0.05)
      expect_lt(abs(median(rl) - exact$q50), 0.1 * exact$q50 + 1)
    }
  }
})

test_that("with assoc = 0 the CUSUM is the binomial CUSUM", {
  size <- 20
  # the binomial CUSUM by hand: the statistic alone is a Markov chain
  hand_arl <- function(k, h, p) {
    s <- seq(0, h, by = 0.5)
    R <- matrix(0, length(s), length(s))
    for (i in seq_along(s)) for (y in 0:size) {
      nxt <- max(0, s[i] + y - k)
      j <- match(round(nxt, 9), round(s, 9))
      if (!is.na(j)) R[i, j] <- R[i, j] + dbinom(y, size, p)
    }
    solve(diag(length(s)) - R, rep(1, length(s)))[1]
  }
  for (case in list(c(k = 5, h = 6, p = 0.2), c(k = 4.5, h = 6.5, p = 0.2), c(k = 5.5, h = 3, p = 0.25))) {
    chart <- control_chart(list(size = size, prob = 0.2, assoc = 0), "cusum", k = case[["k"]], h = case[["h"]])
    got <- run_length(chart, shift = c(prob = case[["p"]]))$arl[2]
    expect_equal(got, hand_arl(case[["k"]], case[["h"]], case[["p"]]), tolerance = 1e-10)
    # surveillance signals when C >= h: its h is ours plus one grid step
    if (requireNamespace("surveillance", quietly = TRUE)) {
      theirs <- surveillance::arlCusum(h = case[["h"]] + 0.5, k = case[["k"]], theta = case[["p"]],
                                       distr = "binomial", W = size + 1, n = size, digits = 1)$ARL
      expect_equal(got, theirs, tolerance = 1e-8)
    }
  }
  skip_if_not_installed("surveillance")
  succeed()
})

test_that("a design attains the target and the next tighter chart falls below it", {
  process <- list(size = 15, prob = 0.3, assoc = 0.8)
  designs <- list(
    design_chart(process, "cusum", arl0 = 200, shift = c(prob = 0.4)),
    design_chart(process, "cusum", arl0 = 200, shift = c(prob = 0.2)),
    design_chart(process, "cusum", arl0 = 200, k = c(6, 3), side = "two.sided"),
    design_chart(process, "shewhart", arl0 = 200),
    design_chart(process, "shewhart", arl0 = 100, side = "two.sided"),
    design_chart(process, "ewma", arl0 = 200, lambda = 0.2, side = "upper"))
  for (d in designs) {
    info <- paste(d$type, d$side)
    expect_gte(d$design$attained, d$design$arl0)
    expect_equal(run_length(d)$arl, d$design$attained, tolerance = 1e-10, info = info)
    expect_lt(d$design$below, d$design$arl0)
    tighter <- switch(d$type,
      cusum = control_chart(process, "cusum", k = d$k, h = d$h - 1 / d$denominator, side = d$side,
                            denominator = d$denominator),
      shewhart = NULL,
      ewma = control_chart(process, "ewma", lambda = 0.2, limits = d$limits - c(0, 1e-3), start = d$start))
    if (!is.null(tighter)) expect_lt(run_length(tighter)$arl, d$design$arl0)
  }
  # a decrease in prob calls for the lower chart; the likelihood-ratio k
  expect_identical(designs[[2]]$side, "lower")
  k <- 15 * log(0.7 / 0.6) / log(0.4 * 0.7 / (0.3 * 0.6))
  expect_equal(designs[[1]]$k, round(4 * k) / 4)
})

test_that("a randomised design hits the target exactly and its chain says so", {
  process <- list(size = 12, prob = 0.3, assoc = 0.6)
  cusum <- design_chart(process, "cusum", arl0 = 300, k = 4.5, randomise = TRUE)
  shew <- design_chart(process, "shewhart", arl0 = 300, randomise = TRUE)
  for (d in list(cusum, shew)) {
    expect_equal(d$design$attained, 300, tolerance = 1e-8)
    expect_equal(run_length(d)$arl, 300, tolerance = 1e-8)
  }
  want <- dense_run_length(dense_chain(12, 0, upper_cusum(4.5, cusum$h, cusum$gamma)), bar_matrix(12, 0.3, 0.6),
                           law1 = dbinom(0:12, 12, 0.3))
  expect_equal(want$arl, 300, tolerance = 1e-8)
})

test_that("monitor() follows each statistic's recursion, signals and restarts", {
  process <- list(size = 10, prob = 0.3, assoc = 0.5)
  x <- c(3, 5, 6, 7, NA, 2, 8, 9, 1, 0, 0, 0)
  cusum <- monitor(control_chart(process, "cusum", k = 4, h = 5), x)
  # the value that signals is shown, then the statistic restarts from 0
  expect_equal(as.numeric(cusum$statistic), c(0, 1, 3, 6, NA, 0, 4, 9, 0, 0, 0, 0))
  expect_identical(cusum$alarms, c(4L, 8L))
  kept <- monitor(control_chart(process, "cusum", k = 4, h = 5), x, reset = FALSE)
  expect_equal(as.numeric(kept$statistic), c(0, 1, 3, 6, NA, 4, 8, 13, 10, 6, 2, 0))
  two <- monitor(control_chart(process, "cusum", k = c(4, 2), h = 3, side = "two.sided"), c(1, 0, 0, 5))
  expect_equal(unname(two$statistic), cbind(c(0, 0, 0, 1), c(1, 3, 5, 0)))
  expect_identical(two$alarms, 3L)
  series <- ts(c(3, 3, 9, 9), start = c(2020, 1), frequency = 4)
  z <- monitor(control_chart(process, "ewma", lambda = 0.5, limits = c(-Inf, 6)), series)
  expect_equal(as.numeric(z$statistic), c(3, 3, 6, 7.5))
  expect_identical(stats::tsp(z$statistic), stats::tsp(series))
  expect_identical(z$alarms, 4L)
  s <- monitor(control_chart(process, "shewhart", limits = c(1, 7)), c(0, 4, 8))
  expect_identical(s$alarms, c(1L, 3L))
  expect_output(print(cusum), "2 signals, at samples 4, 8")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (m in list(cusum, two, z, s)) expect_identical(plot(m), m)
})

test_that("monitor()'s CUSUM is the recursion by hand on each side and signals where the run-length law says", {
  # C = max(0, C + x - k) upper, max(0, C + k - x) lower, from the head
  # start again after a signal
  hand_cusum <- function(x, k, h, head, lower) {
    C <- head
    path <- matrix(NA_real_, length(x), length(k))
    alarms <- integer(0)
    for (t in seq_along(x)) {
      C <- pmax(0, C + ifelse(lower, k - x[t], x[t] - k))
      path[t, ] <- C
      if (any(C > h)) { alarms <- c(alarms, t); C <- head }
    }
    list(path = path, alarms = alarms)
  }
  # P(first signal at t) over every series of `n` counts, each with its
  # probability under the stationary plain model
  first_signal_law <- function(chart, n, P, law) {
    series <- as.matrix(expand.grid(rep(list(0:(nrow(P) - 1)), n)))
    p <- law[series[, 1] + 1]
    for (t in seq_len(n - 1)) p <- p * P[cbind(series[, t] + 1, series[, t + 1] + 1)]
    first <- apply(series, 1, function(x) c(monitor(chart, x)$alarms, Inf)[1])
    vapply(seq_len(n), function(t) sum(p[first == t]), numeric(1))
  }
  set.seed(2504)
  x <- c(rbibinom_series(40, 10, 0.3, 0.5), rbibinom_series(40, 10, 0.5, 0.5), rbibinom_series(40, 10, 0.1, 0.5))
  small <- list(size = 3, prob = 0.4, assoc = 0.5)
  cases <- list(
    list(side = "upper", k = 4.5, h = 5, head = 1.5, lower = FALSE, small = list(k = 1.5, h = 1, head = 0.5)),
    list(side = "lower", k = 2.5, h = 4.5, head = 1, lower = TRUE, small = list(k = 1.5, h = 1, head = 0.5)),
    list(side = "two.sided", k = c(4.5, 2.5), h = c(5, 4.5), head = c(1.5, 1), lower = c(FALSE, TRUE),
         small = list(k = c(1.5, 1), h = c(1, 1.5), head = c(0.5, 0))))
  for (case in cases) {
    chart <- control_chart(list(size = 10, prob = 0.3, assoc = 0.5), "cusum", k = case$k, h = case$h,
                           head = case$head, side = case$side)
    run <- monitor(chart, x)
    want <- hand_cusum(x, case$k, case$h, case$head, case$lower)
    expect_equal(unname(as.matrix(run$statistic)), want$path, info = case$side)
    expect_identical(run$alarms, want$alarms, info = case$side)
    expect_gt(length(want$alarms), 1)
    chart <- do.call(control_chart, c(list(small, "cusum", side = case$side), case$small))
    got <- attr(run_length(chart, horizon = 4), "probabilities")[1, ]
    want <- first_signal_law(chart, 4, bar_matrix(3, 0.4, 0.5), dbinom(0:3, 3, 0.4))
    expect_equal(unname(got), want, tolerance = 1e-12, info = case$side)
    expect_gt(min(want), 0)
  }
})

test_that("charts come from a fit or a model's coefficients and print", {
  set.seed(2502)
  fit <- bibinom_fit(rbibinom_series(300, 10, 0.3, 0.5), 10)
  chart <- control_chart(fit, "cusum", k = 4, h = 5)
  expect_equal(chart$coefficients, coef(fit), tolerance = 1e-8)
  by_list <- control_chart(c(list(size = 10), as.list(coef(fit))), "cusum", k = 4, h = 5)
  expect_equal(run_length(chart)$arl, run_length(by_list)$arl, tolerance = 1e-8)
  expect_output(print(chart), "upper CUSUM chart for counts out of 10")
  expect_output(print(run_length(chart)), "Run lengths")
  expect_output(print(design_chart(fit, "cusum", arl0 = 100, k = 4)), "attained")
})

test_that("bad input is a clear error", {
  process <- list(size = 10, prob = 0.3, assoc = 0.5)
  set.seed(2503)
  t <- seq_len(60)
  xreg_fit <- bibinom_fit(rbibinom_series(60, 10, 0.3, 0.5), 10, xreg = cbind(trend = t / 60))
  ingarch_fit <- bibinom_fit(rbibinom_model(60, 10, c(a = 0.1, b = 0.3, c = 0.4), "ingarch"), 10, model = "ingarch")
  cases <- list(
    list(quote(control_chart(process, "cusum", k = 4, h = 0)), "'h' must be positive"),
    list(quote(control_chart(process, "cusum", k = 4, h = -1)), "'h' must be positive"),
    list(quote(control_chart(process, "cusum", k = 11, h = 3)), "'k' must be in \\[0, size\\]"),
    list(quote(control_chart(process, "cusum", k = -1, h = 3)), "'k' must be in \\[0, size\\]"),
    list(quote(control_chart(process, "cusum", k = pi, h = 3)), "no fraction"),
    list(quote(control_chart(process, "cusum", k = 4, h = 3, head = 4)), "'head' must be in \\[0, h\\]"),
    list(quote(control_chart(process, "cusum", h = 3)), "'k' must be a number"),
    list(quote(control_chart(process, "ewma", lambda = 0, limits = c(1, 5))), "'lambda' must be a number in \\(0, 1\\]"),
    list(quote(control_chart(process, "ewma", lambda = 1.5, limits = c(1, 5))), "'lambda'"),
    list(quote(control_chart(process, "ewma", lambda = 0.2, limits = c(5, 1))), "'limits' must be two increasing"),
    list(quote(control_chart(process, "shewhart", limits = c(1.5, 5))), "whole numbers"),
    list(quote(control_chart(list(size = 10, prob = 0.3), "cusum", k = 4, h = 3)), "parameters of model \"bar\""),
    list(quote(control_chart(list(size = 10, prob = 0.3, assoc = -0.9), "cusum", k = 4, h = 3)), "outside the space"),
    list(quote(control_chart(list(prob = 0.3, assoc = 0.5), "cusum", k = 4, h = 3)), "'size'"),
    list(quote(control_chart(1:3, "cusum")), "'object' must be"),
    list(quote(control_chart(xreg_fit, "cusum", k = 4, h = 3)), "one transition law.*its covariates"),
    list(quote(control_chart(ingarch_fit, "cusum", k = 4, h = 3)), "INGARCH.*more than the previous count$"),
    list(quote(design_chart(process, "cusum", arl0 = 0.5, k = 4)), "'arl0' must be a number of at least 1"),
    list(quote(design_chart(process, "cusum", arl0 = 100)), "give 'k' or the 'shift'"),
    list(quote(design_chart(process, "cusum", arl0 = 100, shift = c(assoc = 1))), "'assoc' alone needs 'k'"),
    list(quote(design_chart(process, "cusum", arl0 = 100, shift = c(prob = 0.2), side = "upper")), "side = \"lower\""),
    list(quote(run_length(process)), "'chart' must be a chart"),
    list(quote(run_length(control_chart(process, "cusum", k = 4, h = 3), shift = c(rate = 2))), "must name coefficients"),
    list(quote(run_length(control_chart(process, "cusum", k = 4, h = 3), probs = 2)), "'probs'"),
    list(quote(monitor(control_chart(process, "cusum", k = 4, h = 3), c(1, 11))), "whole counts in \\[0, 10\\]"),
    list(quote(monitor(control_chart(process, "cusum", k = 4, h = 3), "a")), "'x' must be"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("quantiles and far probabilities of charts whose first samples cannot signal are the chain's", {
  # with h several increments above 0 the run cannot end in its first
  # samples; the survival is checked by dense powers to its 99% quantile
  size <- 6
  P <- bar_matrix(size, 0.3, 1)
  law <- dbinom(0:size, size, 0.3)
  probs <- c(0.01, 0.1, 0.5, 0.9, 0.99)
  for (h in c(9, 13)) {
    chain <- dense_chain(size, 0, upper_cusum(2.5, h))(P)
    v <- chain$start(law)
    survival <- numeric(0)
    while (!length(survival) || survival[length(survival)] > 0.005) {
      v <- drop(v %*% chain$Q)
      survival <- c(survival, sum(v))
    }
    want <- vapply(probs, function(p) which(1 - survival >= p - 1e-12)[1], numeric(1))
    chart <- control_chart(list(size = size, prob = 0.3, assoc = 1), "cusum", k = 2.5, h = h)
    got <- run_length(chart, probs = probs, horizon = length(survival))
    expect_equal(unlist(got[1, paste0("q", 100 * probs)], use.names = FALSE), want, info = h)
    expect_equal(unname(attr(got, "probabilities")[1, ]), -diff(c(1, survival)), tolerance = 1e-9, info = h)
    expect_gt(got$q10, 3)
  }
})

test_that("quantiles of a chart with a far limit agree with simulated run lengths", {
  set.seed(2511)
  chart <- control_chart(list(size = 6, prob = 0.3, assoc = 1), "cusum", k = 2.5, h = 11)
  rl <- simulated_run_lengths(4000, 6, 0.3, 1, 0, function(s, x) { s <- pmax(0, s + x - 2.5); list(s = s, signal = s > 11) })
  got <- run_length(chart, probs = c(0.1, 0.5, 0.9))
  # the sample quantiles' standard errors are below 4% of each here
  expect_equal(unlist(got[1, c("q10", "q50", "q90")], use.names = FALSE), unname(quantile(rl, c(0.1, 0.5, 0.9))),
               tolerance = 0.1)
})
