test_that("a y2 shorter than y1 warns once per missing index and reads nothing past its end", {
  got <- with_warnings(routine(5L, c(1L, 2L, 3L), 1L, 0.3, 0.5))
  expect_identical(got$warnings, c("subscript out of bounds (index 1 >= vector size 1)",
                                   "subscript out of bounds (index 2 >= vector size 1)"))
  expect_identical(got$value, c(routine(5L, 1L, 1L, 0.3, 0.5), 0, 0))
  got <- with_warnings(routine(5L, 1:2, integer(0), 0.3, -1))
  expect_identical(got$warnings, c("subscript out of bounds (index 0 >= vector size 0)",
                                   "subscript out of bounds (index 1 >= vector size 0)"))
  expect_identical(got$value, c(NaN, NaN))
})

test_that("a warning turned into an error ends the call as an R error", {
  old <- options(warn = 2)
  on.exit(options(old))
  cond <- tryCatch(routine(5L, 1:3, 1L, 0.3, 0.5), error = function(e) e)
  expect_s3_class(cond, "error")
  expect_match(conditionMessage(cond), "subscript out of bounds (index 1 >= vector size 1)", fixed = TRUE)
  options(old)
  # a calling handler that leaves the call
  escaped <- withRestarts(
    withCallingHandlers(routine(5L, 1:3, 1L, 0.3, 0.5),
                        warning = function(w) invokeRestart("leave", conditionMessage(w))),
    leave = function(message) message)
  expect_identical(escaped, "subscript out of bounds (index 1 >= vector size 1)")
  # the routine keeps working afterwards
  expect_equal(routine(2L, 1L, 1L, 0.5, 0), 0.5)
})
