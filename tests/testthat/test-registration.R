test_that("the library offers one registered routine with five arguments", {
  routines <- getDLLRegisteredRoutines("marlinstat")
  expect_identical(names(routines$.Call), "_marlinstat_dbibinom_g")
  expect_identical(routines$.Call[[1]]$numParameters, 5L)
  expect_length(routines$.C, 0)
  expect_length(routines$.External, 0)
})

test_that("the routine is reached by its object and by its registered name", {
  expect_equal(routine(2L, 1L, 1L, 0.5, 0), 0.5)
  expect_equal(.Call("_marlinstat_dbibinom_g", 2L, 1L, 1L, 0.5, 0, PACKAGE = "marlinstat"), 0.5)
})

test_that("R refuses other argument counts and unregistered symbols", {
  expect_error(routine(2L, 1L, 1L, 0.5), "Incorrect number of arguments \\(4\\), expecting 5")
  expect_error(routine(2L, 1L, 1L, 0.5, 0, 0), "Incorrect number of arguments \\(6\\), expecting 5")
  for (symbol in c("dbibinom_g", "R_init_marlinstat"))
    expect_error(.Call(symbol, 2L, 1L, 1L, 0.5, 0, PACKAGE = "marlinstat"), "not available")
})
