# R/settings-limits.R: the cut-overs, and moving one with options(marlinstat.limits).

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
