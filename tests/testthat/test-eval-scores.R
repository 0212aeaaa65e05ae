# The proper scores against hand computations, scoringRules, and the fit's
# own laws; their layout and their refusals.

test_that("each score of a count equals its formula, summed by hand", {
  cases <- list(
    list(p = dbinom(0:10, 10, 0.3), y = 4),
    list(p = plain_row(2, 6, 0.4, 0.7), y = 0),
    list(p = plain_row(9, 9, 0.8, 2), y = 9),
    list(p = c(0.5, 0, 0.5), y = 1),        # an impossible count: logs Inf
    list(p = 1, y = 0),                     # size 0: no variance, no dss
    list(p = c(0, 1, 0), y = 2))
  for (case in cases) {
    expected <- hand_scores(case$p, case$y)
    expect_equal(scores(case$y, case$p, individual = TRUE)[1, ], expected, tolerance = 1e-12,
                 info = paste(case$p, collapse = " "))
    # the same law given by its cdf
    expect_equal(scores(case$y, cdf = cumsum(case$p), individual = TRUE)[1, ], expected, tolerance = 1e-12)
  }
})

test_that("the scores of binomial laws (assoc = 0) are scoringRules' binomial scores", {
  skip_if_not_installed("scoringRules")
  y <- c(0, 3, 7, 12, 5)
  prob <- c(0.1, 0.3, 0.5, 0.9, 0.45)
  laws <- t(sapply(seq_along(y), function(i) dbibinom(0:12, 6, 12, prob[i], 0)))
  s <- scores(y, laws, individual = TRUE)
  expect_equal(s[, "logs"], scoringRules::logs_binom(y, 12, prob), tolerance = 1e-12)
  expect_equal(s[, "rps"], scoringRules::crps_binom(y, 12, prob), tolerance = 1e-12)
})

test_that("a fit with assoc 0 scores its transitions as scoringRules' binomial laws", {
  skip_if_not_installed("scoringRules")
  set.seed(32)
  x <- rbibinom_series(80, 1000, 0.3, 0.5)
  fit <- bibinom_fit(x, 1000, fixed = c(assoc = 0))
  p <- coef(fit)[["prob"]]
  s <- scores(fit, individual = TRUE)[-1L, ]
  expect_equal(unname(s[, "logs"]), scoringRules::logs_binom(x[-1], 1000, p), tolerance = 1e-12)
  expect_equal(unname(s[, "rps"]), scoringRules::crps_binom(x[-1], 1000, p), tolerance = 1e-12)
  expect_equal(unname(s[, "ses"]), (x[-1] - 1000 * p)^2, tolerance = 1e-12)
})

test_that("a fit's scores are those of its laws, across gaps too, for every model", {
  set.seed(31)
  x <- rbibinom_series(60, 7, 0.4, 0.8)
  x[c(20, 21)] <- NA
  # beta-binomial probabilities of 0..m with mean q and intra-class correlation phi
  dbetabinom <- function(m, q, phi) {
    if (phi == 0) return(dbinom(0:m, m, q))
    c <- (1 - phi) / phi
    j <- 0:m
    exp(lchoose(m, j) + lbeta(j + q * c, m - j + (1 - q) * c) - lbeta(q * c, (1 - q) * c))
  }
  # each model's one-step transition matrix over 0..7 from its coefficients
  one_step <- function(model, cf) {
    u <- (0:7) / 7
    thinning <- switch(model,
      bar = list(a = rep((cf[["prob"]] + cf[["assoc"]]) / (1 + cf[["assoc"]]), 8),
                 b = rep(cf[["prob"]] / (1 + cf[["assoc"]]), 8)),
      density = list(a = plogis(cf[["alpha0"]] + cf[["alpha1"]] * u), b = plogis(cf[["beta0"]] + cf[["beta1"]] * u)),
      inarch = list(a = cf[["a"]] + cf[["b"]] * u, b = cf[["a"]] + cf[["b"]] * u),
      betabinomial = list(a = rep((cf[["prob"]] + cf[["assoc"]]) / (1 + cf[["assoc"]]), 8),
                          b = rep(cf[["prob"]] / (1 + cf[["assoc"]]), 8)))
    if (model != "betabinomial") return(transition_matrix(7, thinning$a, thinning$b))
    t(vapply(0:7, function(from) {
      j <- dbetabinom(from, thinning$a[1], cf[["dispersion"]])
      k <- dbetabinom(7 - from, thinning$b[1], cf[["dispersion"]])
      vapply(0:7, function(y) sum(j * c(k, 0)[ifelse(y - 0:from >= 0 & y - 0:from <= 7 - from, y - 0:from + 1, 9 - from)]), 0)
    }, numeric(8)))
  }
  for (model in c("bar", "density", "inarch", "betabinomial")) {
    fit <- bibinom_fit(x, 7, model = model)
    P <- one_step(model, coef(fit))
    d <- fit$data
    laws <- t(vapply(seq_along(d$to), function(i) {
      power <- Reduce(`%*%`, rep(list(P), d$lag[i]))
      power[d$from[i] + 1, ]
    }, numeric(8)))
    expected <- t(sapply(seq_along(d$to), function(i) hand_scores(laws[i, ], d$to[i])))
    expect_equal(unname(scores(fit, individual = TRUE)[d$where[, "time"], ]), unname(expected),
                 tolerance = 1e-9, info = model)
    expect_equal(scores(fit), colMeans(expected), tolerance = 1e-9, info = model)
  }
})

test_that("individual scores are laid out as residuals(): ts, names, panels, chosen scores", {
  set.seed(32)
  x <- ts(rbibinom_series(30, 5, 0.5, 0.5), start = c(2000, 3), frequency = 12)
  fit <- bibinom_fit(x, 5)
  s <- scores(fit, individual = TRUE)
  expect_true(is.ts(s))
  expect_identical(tsp(s), tsp(x))
  expect_identical(is.na(s[, "logs"]), is.na(residuals(fit)))
  named <- stats::setNames(as.vector(x), paste0("d", 1:30))
  expect_identical(rownames(scores(bibinom_fit(named, 5), individual = TRUE)), names(named))
  panel <- bibinom_fit(list(a = as.vector(x), b = rev(as.vector(x))), 5)
  s <- scores(panel, which = c("rps", "logs"), individual = TRUE)
  expect_named(s, c("a", "b"))
  expect_identical(colnames(s$b), c("rps", "logs"))
  expect_equal(scores(panel, "rps"), c(rps = mean(c(s$a[, "rps"], s$b[, "rps"]), na.rm = TRUE)))
})

test_that("observed NA gives NA scores; bad laws, counts and names are clear errors", {
  p <- rbind(dbinom(0:3, 3, 0.5), dbinom(0:3, 3, 0.2))
  expect_true(all(is.na(scores(c(NA, 1), p, individual = TRUE)[1, ])))
  expect_error(scores(c(1, 2), p[1, , drop = FALSE]), "one row per count")
  expect_error(scores(c(1, 2), p * 1.1), "sum to 1")
  expect_error(scores(c(1, 4), p), "from 0 to 3")
  expect_error(scores(c(1, 1.5), p), "from 0 to 3")
  expect_error(scores(c(1, 2), p, cdf = p), "one of")
  expect_error(scores(c(1, 2), cdf = p), "non-decreasing")
  expect_error(scores(c(1, 2), p, which = "crps"), "'which'")
  expect_error(scores("a", p[1, ]), "numeric")
})

test_that("h-step scores of a fit are those of the h-step laws from the count h steps before", {
  set.seed(33)
  x <- rbibinom_series(40, 5, 0.4, 1)
  x[17] <- NA
  plain <- bibinom_fit(x, 5)
  rho2 <- (coef(plain)[["assoc"]] / (1 + coef(plain)[["assoc"]]))^2
  density <- bibinom_fit(x, 5, model = "density")
  cf <- coef(density)
  u <- (0:5) / 5
  step <- transition_matrix(5, plogis(cf[["alpha0"]] + cf[["alpha1"]] * u), plogis(cf[["beta0"]] + cf[["beta1"]] * u))
  laws <- list(plain = function(from) plain_row(from, 5, coef(plain)[["prob"]], rho2 / (1 - rho2)),
               density = function(from) (step %*% step)[from + 1, ])
  for (name in names(laws)) {
    s <- scores(if (name == "plain") plain else density, individual = TRUE, h = 2)
    scored <- which(!is.na(x) & c(NA, NA, !is.na(x[1:38])))
    expected <- t(sapply(scored, function(t) hand_scores(laws[[name]](x[t - 2]), x[t])))
    expect_equal(unname(s[scored, ]), unname(expected), tolerance = 1e-10, info = name)
    expect_true(all(is.na(s[-scored, ])))
  }
  expect_error(scores(plain, h = 0), "'h'")
})
