# The law distributions, exact_crps() and BAR() in model(), when the tidy
# forecasting packages are installed: a value or a clear error, never a
# raw R message or an unknown warning.
tidy_packages <- c("distributional", "tsibble", "fabletools")
if (all(vapply(tidy_packages, function(p) suppressWarnings(requireNamespace(p, quietly = TRUE)), TRUE))) {
  # (fabletools reports a failed fit as a warning that names its error)
  tidy_warnings <- c("error encountered", "did not converge", "not a maximum", "gaps restart", "numerically 0 or 1")
  raw_messages <- c("subscript out of bounds", "missing value where", "non-numeric argument", "argument of length 0")
  check_tidy <- function(label, expr) {
    seen <- character()
    outcome <- withCallingHandlers(tryCatch(expr, error = function(e) e), warning = function(w) {
      seen <<- c(seen, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    said <- c(if (inherits(outcome, "error")) conditionMessage(outcome), seen)
    if (inherits(outcome, "error") && !nzchar(conditionMessage(outcome)))
      problems <<- c(problems, sprintf("%s: empty error", label))
    raw <- said[Reduce(`|`, lapply(raw_messages, grepl, x = said, fixed = TRUE), logical(length(said)))]
    if (length(raw)) problems <<- c(problems, sprintf("%s: raw message %s", label, raw[1L]))
    unknown <- seen[!Reduce(`|`, lapply(tidy_warnings, grepl, x = seen), logical(length(seen)))]
    if (length(unknown)) problems <<- c(problems, sprintf("%s: warning %s", label, unknown[1L]))
    outcome
  }
  tidy_pick <- function(pool) pool[[sample.int(length(pool), 1L)]]
  numbers <- list(5, 0, 16, -1, 2.5, NA, "5", NULL, c(1, 2), Inf, 1e12)
  for (k in seq_len(max(5L, calls %/% 500L))) {
    d <- check_tidy("dist_bibinom", dist_bibinom(tidy_pick(numbers), tidy_pick(list(16, 16, 0, -3, NA, 2^31, "16")),
                                                 tidy_pick(list(0.3, 0, 1, 2, NA)), tidy_pick(list(0.5, 0, -0.2, -2, NA)),
                                                 tidy_pick(list(1, 3, 0, NA, 1:2))))
    if (inherits(d, "distribution")) {
      check_tidy("law methods", list(stats::quantile(d, tidy_pick(list(0.5, 0, 1, NA, 2, -1))),
                                     distributional::cdf(d, tidy_pick(list(3, -1, NA, 100))),
                                     stats::density(d, tidy_pick(list(3, 2.5, NA, -1))), mean(d),
                                     distributional::variance(d), distributional::hilo(d, tidy_pick(list(90, 0, 100))),
                                     format(d), distributional::generate(d, tidy_pick(list(1, 0, 5)))))
      check_tidy("exact_crps", exact_crps(d, tidy_pick(list(3, NA, -1, 100, rep(2, length(d)), "a"))))
    }
    check_tidy("dist_bibinom_law", dist_bibinom_law(tidy_pick(list(c(0.5, 0.5), list(1), c(0.2, 0.2), -1, "a", list())),
                                                    tidy_pick(list(1, 4, NA, -1)), tidy_pick(list(0, 3, NA, 1.5))))
    n <- tidy_pick(list(1, 3, 30))
    counts <- rbibinom_series(n, 8, 0.3, 0.5)
    if (runif(1) < 0.3) counts[sample(n, 1)] <- tidy_pick(list(NA, 9, -1, 2.5))
    data <- tsibble::tsibble(day = seq_len(n), count = counts, trials = tidy_pick(list(8, 8, 9, NA)), index = "day")
    definition <- tidy_pick(list(quote(BAR(count, size = 8)), quote(BAR(count, size = trials)),
                                 quote(BAR(count, size = missing_column)), quote(BAR(count)),
                                 quote(BAR(count ~ trend(), size = 8)), quote(BAR(count ~ order(2), size = 8)),
                                 quote(BAR(count, size = 8, model = "nothing")), quote(BAR(count, size = -1))))
    fits <- check_tidy("BAR model", eval(bquote(fabletools::model(data, m = .(definition)))))
    if (inherits(fits, "mdl_df")) {
      check_tidy("BAR forecast", fabletools::forecast(fits, h = tidy_pick(list(1, 3, 0))))
      check_tidy("BAR verbs", list(generics::tidy(fits), generics::glance(fits), generics::augment(fits)))
      check_tidy("BAR generate", generics::generate(fits, h = 2, times = tidy_pick(list(1, 2))))
      check_tidy("BAR refit", generics::refit(fits, data, reestimate = tidy_pick(list(TRUE, FALSE))))
      check_tidy("BAR interpolate", generics::interpolate(fits, data))
    }
  }
}
