test_that("many tails of one large row from its window equal the tails one by one", {
  size <- 3e5
  x <- 1e5
  law <- marlinstat:::new_law(0.3, 0.5)
  mean_y <- x * law$a + (size - x) * law$b
  sd_y <- sqrt(x * law$a * law$qa + (size - x) * law$b * law$qb)
  q <- round(mean_y + sd_y * c(-45, -20, -6, -1, 0, 0.5, 2, 7, 20, 45))
  for (lower in c(TRUE, FALSE)) for (log in c(TRUE, FALSE)) {
    summed <- pbibinom(q, x, size, 0.3, 0.5, lower.tail = lower, log.p = log)
    old <- options(marlinstat.limits = list(large_row_size = 1e5, shared_tail_values = 5))
    shared <- pbibinom(q, x, size, 0.3, 0.5, lower.tail = lower, log.p = log)
    options(marlinstat.limits = list(large_row_size = 1e5, shared_tail_values = 1e9))
    single <- pbibinom(q, x, size, 0.3, 0.5, lower.tail = lower, log.p = log)
    options(old)
    expect_equal(shared, single, tolerance = 2e-12, info = paste(lower, log))
    expect_equal(shared, summed, tolerance = 2e-12, info = paste(lower, log))
  }
})
