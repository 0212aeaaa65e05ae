# R/fit-laws.R: every consumer of a fit reads one law at each transition.
# The conformance test runs over every model the package knows (each with
# covariates where it takes them), on a series with gaps: at each
# transition the likelihood's probability, the PIT's mass at the count, the
# log score, the fitted mean and the one-step forecast from the previous
# count are the same law, and draws from a state follow it.

conformance_size <- 6
conformance_series <- function() {
  set.seed(2024)
  x <- rbibinom_series(90, conformance_size, 0.35, 0.6)
  x[c(30, 31, 62)] <- NA
  x
}
conformance_xreg <- cbind(z = sin(seq_len(90) / 7))

# Every model the package knows, each with covariates where it takes them,
# and the settings that make other variants (a higher order).
conformance_cases <- function() {
  cases <- list()
  for (name in marlinstat:::known_models()) {
    blueprint <- marlinstat:::resolve_model(name)
    cases[[name]] <- list(model = name)
    if (!is.null(blueprint$with_xreg)) cases[[paste(name, "xreg")]] <- list(model = name, xreg = conformance_xreg)
  }
  cases[["bar order 2"]] <- list(model = "bar", order = 2)
  cases
}

# The fit of every case, once for the file (the laws must agree wherever the
# optimiser stopped, so its warnings are not the point here).
conformance_store <- new.env()
conformance_fits <- function() {
  if (is.null(conformance_store$fits)) {
    x <- conformance_series()
    conformance_store$fits <- lapply(conformance_cases(), function(case)
      suppressWarnings(do.call(bibinom_fit, c(list(x, conformance_size), case))))
  }
  conformance_store$fits
}

# The chi-square statistic's p-value of counts against probabilities, cells
# of small expectation pooled.
pooled_chisq_p <- function(counts, p) {
  expected <- p * sum(counts)
  small <- expected < 5
  counts <- c(counts[!small], sum(counts[small]))
  expected <- c(expected[!small], sum(expected[small]))
  keep <- expected > 0
  stat <- sum((counts[keep] - expected[keep])^2 / expected[keep])
  pchisq(stat, sum(keep) - 1L, lower.tail = FALSE)
}

test_that("every model's consumers read the law the likelihood uses, transition by transition", {
  n <- conformance_size
  cases <- conformance_cases()
  for (label in names(cases)) {
    case <- cases[[label]]
    fit <- conformance_fits()[[label]]
    laws <- marlinstat:::transition_laws(fit)
    d <- fit$data
    on <- which(laws$included)
    rows <- marlinstat:::over_transition_laws(fit, function(y, rows) rows, n + 1L, laws = laws)[on, , drop = FALSE]
    expect_equal(rowSums(rows), rep(1, length(on)), tolerance = 1e-12, info = label)
    observed <- rows[cbind(seq_along(on), d$to[on] + 1L)]
    # the likelihood's own terms, and their sum the log-likelihood
    log_p <- marlinstat:::laws_log_likelihood(fit)
    expect_equal(log(observed), log_p[on], tolerance = 1e-10, info = label)
    expect_equal(sum(log_p), fit$loglik, tolerance = 1e-10, info = label)
    # the PIT's mass at the count, the log score, the mean and the variance
    bounds <- marlinstat:::laws_pit(laws)
    expect_equal(bounds$upto[on] - bounds$below[on], observed, tolerance = 1e-10, info = label)
    logs <- scores(fit, "logs", individual = TRUE)
    expect_equal(as.vector(logs)[d$where[on, "time"]], -log(observed), tolerance = 1e-10, info = label)
    expect_equal(scores(fit, "logs")[["logs"]] * length(on), -fit$loglik, tolerance = 1e-10, info = label)
    means <- drop(rows %*% (0:n))
    expect_equal(as.vector(fitted(fit))[d$where[on, "time"]], means, tolerance = 1e-10, info = label)
    variances <- drop(rows %*% (0:n)^2) - means^2
    expect_equal(as.vector(residuals(fit))[d$where[on, "time"]], (d$to[on] - means) / sqrt(variances),
                 tolerance = 1e-8, info = label)
  }
})

# The fit at its estimate over the series with one more count: its data and
# its model bound to them, the coefficients as they were.
with_next_count <- function(fit, x, y, xreg, next_row) {
  xreg <- if (!is.null(xreg)) rbind(xreg, next_row)
  longer <- fit
  longer$data <- marlinstat:::fit_data(c(x, y), conformance_size, xreg, across_gaps = TRUE)
  longer$model <- marlinstat:::bind_model(marlinstat:::resolve_model(fit$model, xreg), longer$data)
  # (a model's scale may depend on its data: the coefficients stay)
  longer$optim$par <- longer$model$theta_of(coef(fit))
  longer
}

test_that("every model's one-step forecast from the last count is the law of the next transition", {
  x <- conformance_series()
  n <- conformance_size
  cases <- conformance_cases()
  for (label in names(cases)) {
    case <- cases[[label]]
    fit <- conformance_fits()[[label]]
    next_row <- if (!is.null(case$xreg)) cbind(z = 0.4)
    forecast <- predict(fit, n.ahead = 1, newxreg = next_row)$distribution
    # the law the likelihood gives the next transition, whatever its count
    longer <- with_next_count(fit, x, 2, case$xreg, next_row)
    laws <- marlinstat:::transition_laws(longer)
    row <- marlinstat:::laws_rows(laws, length(laws$to), n)
    expect_equal(as.vector(forecast[1L, ]), as.vector(row), tolerance = 1e-10, info = label)
  }
})

test_that("every model's draws from a state follow its law there", {
  n <- conformance_size
  fits <- conformance_fits()
  for (label in names(fits)) {
    fit <- fits[[label]]
    laws <- marlinstat:::transition_laws(fit)
    i <- max(which(laws$included & fit$data$lag == 1))
    row <- marlinstat:::laws_rows(laws, i, n)
    set.seed(99)
    draws <- vapply(1:4000, function(r) laws$law$draw(laws$from[i], n, laws$steps, i), 0)
    expect_gt(pooled_chisq_p(tabulate(draws + 1L, n + 1L), as.vector(row)), 1e-4, label = label)
  }
})

test_that("in-sample scores bridge gaps and mix lags as the likelihood does", {
  # the issue's fixture: density and INARCH across gaps, BAR(2) without
  set.seed(7)
  x <- rbibinom_series(300, 10, .3, .5)
  gappy <- replace(x, c(50, 51, 52, 120), NA)
  for (fit in list(bibinom_fit(gappy, 10, model = "density"), bibinom_fit(gappy, 10, model = "inarch"),
                   bibinom_fit(x, 10, order = 2))) {
    logs <- scores(fit, "logs", individual = TRUE)
    expect_equal(sum(logs, na.rm = TRUE), -fit$loglik, tolerance = 1e-10)
  }
})
