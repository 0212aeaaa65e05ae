# Runs the test suite against the installed package and ends with a
# "N passed, N failed" line; exits non-zero on any failure or error.
results <- as.data.frame(testthat::test_dir(
  "tests/testthat", package = "marlinstat", load_package = "installed",
  reporter = "summary", stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, sum(results$skipped)))
if (failed > 0) quit(status = 1)
