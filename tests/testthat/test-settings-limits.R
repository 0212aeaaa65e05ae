# R/settings-limits.R: the cut-overs, their control object and its checks,
# and how the settings travel with a fit and a rolling evaluation.

test_that("options(marlinstat.limits) moves a cut-over while it is set, and only that one", {
  limit <- marlinstat:::limit
  defaults <- marlinstat:::limits
  kind <- function() marlinstat:::transition_row(6e4, 2e5, 0.3, 0.5)$kind
  tails <- function() {
    q <- round(6e4 * 0.8 / 1.5 + 1.4e5 * 0.2 + 200 * c(-20, -3, 0, 1, 4, 20))
    c(pbibinom(q, 6e4, 2e5, 0.3, 0.5), pbibinom(q, 6e4, 2e5, 0.3, 0.5, lower.tail = FALSE, log.p = TRUE))
  }
  expect_identical(limit("large_row_size"), defaults$large_row_size)
  expect_identical(kind(), "summed")
  summed <- tails()
  old <- options(marlinstat.limits = list(large_row_size = 1e5))
  moved <- tryCatch(list(size = limit("large_row_size"), other = limit("recurrence_size"), kind = kind(),
                         tails = tails()),
                    finally = options(old))
  expect_identical(moved$size, 1e5)
  expect_identical(moved$other, defaults$recurrence_size)
  expect_identical(moved$kind, "large")
  expect_equal(moved$tails, summed, tolerance = 2e-12)
  # restored
  expect_identical(getOption("marlinstat.limits"), old$marlinstat.limits)
  expect_identical(kind(), "summed")
  expect_identical(tails(), summed)
})

test_that("bibinom_control() holds every cut-over, changed only where given", {
  defaults <- bibinom_control()
  expect_s3_class(defaults, "bibinom_control")
  expect_identical(unclass(defaults), lapply(marlinstat:::limits, as.double))
  changed <- bibinom_control(multistart_points = 4L, large_row_size = Inf)
  expect_identical(changed$multistart_points, 4)
  expect_identical(changed$large_row_size, Inf)
  expect_identical(unclass(changed)[-match(c("multistart_points", "large_row_size"), names(changed))],
                   unclass(defaults)[-match(c("multistart_points", "large_row_size"), names(defaults))])
  # a control starts from the settings in force
  old <- options(marlinstat.limits = list(band_sds = 5))
  on.exit(options(old))
  expect_identical(bibinom_control(multistart_points = 4)$band_sds, 5)
  expect_output(print(changed), "multistart_points = 4 \\(default 12\\)")
})

test_that("bad settings are clear errors, however they are given", {
  whole <- "'multistart_points' must be a whole number of at least 1"
  cases <- list(
    list(list(multistart_points = 0), whole),
    list(list(multistart_points = 2.5), whole),
    list(list(multistart_points = NA), whole),
    list(list(multistart_points = "4"), whole),
    list(list(multistart_points = c(2, 3)), whole),
    list(list(multistart_points = Inf), whole),
    list(list(large_row_size = -1), "'large_row_size' must be a whole number of at least 0, or Inf"),
    list(list(chain_tail = 1), "'chain_tail' must be a probability strictly between 0 and 1"),
    list(list(band_sds = Inf), "'band_sds' must be a finite number above 0"),
    list(list(log_floor = 5), "'log_floor' must be a finite number below 0"),
    list(list(edge_logit = 0.5), "'edge_logit' must be a finite number of at least 1"),
    list(list(ingarch_states = NaN), "'ingarch_states' must be a number of at least 0, or Inf"),
    list(list(nonsense = 1), "'nonsense' is not a setting"),
    list(list(4), "by name"))
  x <- c(3, 4, 4, 5, 3, 2, 3, 4)
  for (case in cases) {
    expect_error(do.call(bibinom_control, case[[1]]), case[[2]], fixed = TRUE)
    expect_error(bibinom_fit(x, 6, settings = case[[1]]), case[[2]], fixed = TRUE)
    old <- options(marlinstat.limits = case[[1]])
    from_option <- tryCatch(marlinstat:::limit("band_sds"), error = conditionMessage, finally = options(old))
    expect_match(from_option, "^options\\(marlinstat.limits\\): ")
    expect_match(from_option, case[[2]], fixed = TRUE)
  }
  # a control edited by hand is checked where it is used
  edited <- bibinom_control()
  edited$chain_floor <- -1
  expect_error(bibinom_fit(x, 6, settings = edited), "'chain_floor' must be a probability", fixed = TRUE)
  expect_error(bibinom_fit(x, 6, settings = 4), "result of bibinom_control()", fixed = TRUE)
})

test_that("settings are refused where they are set, and the exactness tolerances are read-only", {
  fact <- "'max_size' is a fact of the compiled routine"
  cases <- list(
    list(list(max_size = NA), fact), list(list(max_size = -1), fact), list(list(max_size = 2^40), fact),
    list(list(edge_logit = NA), "'edge_logit' must be a finite number of at least 1"),
    list(list(multistart_points = -1), "'multistart_points' must be a whole number of at least 1"),
    list(list(max_arl = 0), "'max_arl' must be a number above 0"),
    list(list(max_arl = 10), "'max_arl' is a tolerance the results' exactness rests on (1e+12): it is read-only"),
    list(list(tiny_dispersion = 0.5), "'tiny_dispersion' is a tolerance the results' exactness rests on"),
    list(list(chain_tail = 0.1), "'chain_tail' is a tolerance the results' exactness rests on"))
  for (case in cases) {
    expect_error(do.call(bibinom_control, case[[1]]), case[[2]], fixed = TRUE)
    old <- options(marlinstat.limits = case[[1]])
    from_option <- tryCatch(bibinom_control(), error = conditionMessage, finally = options(old))
    expect_match(from_option, case[[2]], fixed = TRUE)
  }
  # at their own values they pass, so a whole control checks again
  expect_identical(bibinom_control(max_arl = 1e12)$max_arl, 1e12)
  edited <- bibinom_control()
  edited$negligible_log <- 30
  expect_error(bibinom_fit(c(1, 2, 1, 3), 5, settings = edited), "'negligible_log' is a tolerance", fixed = TRUE)
})

test_that("the largest size is a fact of the compiled routine, not a setting", {
  fact <- "'max_size' is a fact of the compiled routine (1073741822), not a setting"
  expect_identical(marlinstat:::limit("max_size"), 2^30 - 2)
  expect_false("max_size" %in% names(bibinom_control()))
  expect_error(bibinom_control(max_size = 10), fact, fixed = TRUE)
  old <- options(marlinstat.limits = list(max_size = 10))
  expect_error(dbibinom(1, 2, 5, 0.3, 0.5), fact, fixed = TRUE)
  options(old)
  edited <- bibinom_control()
  edited$max_size <- 2^31
  expect_error(bibinom_fit(c(1, 2, 1, 3), 5, settings = edited), fact, fixed = TRUE)
  # the size past it is refused whatever the settings
  expect_error(rbibinom_series(5, 2^30 - 1, 0.3, 0.5), "from 0 to 1073741822")
})

test_that("a fit keeps the settings in force, and its forecasts compute under them", {
  set.seed(302)
  x <- rbibinom_model(60, 4, c(a = 0.1, b = 0.4, c = 0.3), "ingarch")
  # an exact INGARCH forecast holds up to 5^k (count, probability) states
  # at step k of size 4: 25 at the second, 125 at the third
  plain <- bibinom_fit(x, 4, model = "ingarch")
  expect_identical(plain$settings, bibinom_control())
  expect_identical(dim(predict(plain, 3)$distribution), c(3L, 5L))
  old <- options(marlinstat.limits = list(ingarch_states = 30))
  capped <- bibinom_fit(x, 4, model = "ingarch")
  options(old)
  given <- bibinom_fit(x, 4, model = "ingarch", settings = list(ingarch_states = 30))
  for (fit in list(capped, given)) {
    expect_identical(fit$settings, bibinom_control(ingarch_states = 30))
    expect_identical(coef(fit), coef(plain))
    expect_identical(predict(fit, 2)$distribution, predict(plain, 2)$distribution)
    expect_error(predict(fit, 3), class = "marlinstat_forecast_cost")
  }
  # a setting moved when the fit is used moves the fit's own
  old <- options(marlinstat.limits = list(ingarch_states = 200))
  expect_identical(predict(capped, 3)$distribution, predict(plain, 3)$distribution)
  options(old)
  # the fit itself: 8 space-filling starts fewer around the start, and 4
  # times as many fewer over the states
  set.seed(2)
  y <- rbibinom_series(100, 10, 0.3, 0.5)
  starts <- function(...) bibinom_fit(y, 10, model = "density", ...)$starts[["tried"]]
  expect_identical(starts() - starts(settings = list(multistart_points = 4)), 40L)
})

test_that("a rolling evaluation gives the same results sequentially and on two workers, with any settings", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  set.seed(61)
  x <- rbibinom_model(40, 10, c(a = 0.1, b = 0.4, c = 0.3), "ingarch")
  models <- list(ingarch = list(model = "ingarch"), density = list(model = "density"))
  # at size 10 a two-step INGARCH forecast needs up to 121 states: with at
  # most 50, every origin but the last (which forecasts one step) fails
  run <- function(...) suppressWarnings(rolling_forecasts(x, 10, models, origin = 36, h = 1:2, ...))
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  defaults <- run()
  old <- options(marlinstat.limits = list(ingarch_states = 50, multistart_points = 3))
  on.exit(options(old), add = TRUE)
  sequential <- run()
  expect_identical(sequential$failures$origin, 36:38)
  expect_identical(sequential$settings, bibinom_control())
  expect_identical(nrow(defaults$failures), 0L)
  future::plan(future::multisession, workers = 2)
  expect_identical(run(), sequential)
  options(old)
  # the same settings given as an argument
  argument <- run(settings = list(ingarch_states = 50, multistart_points = 3))
  expect_identical(argument[names(argument) != "call"], sequential[names(sequential) != "call"])
})
