test_that("an interrupt stops a long call within a second, and R goes on", {
  skip_on_os("windows")
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  path <- function(name) file.path(dir, name)
  # outside the model's range every pair is summed term by term: 6e9 terms
  writeLines(c(
    "library(marlinstat)",
    "routine <- function(...) .Call(marlinstat:::`_marlinstat_dbibinom_g`, ...)",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(path("pid"))),
    "started <- as.numeric(Sys.time())",
    "outcome <- tryCatch(routine(200000L, rep(100000L, 60000L), 50000:109999, 1.5, 0.5),",
    "                    interrupt = function(e) 'interrupted')",
    "caught <- as.numeric(Sys.time())",
    "after <- routine(5L, 2L, 1L, 0.3, 0.5)",
    sprintf("saveRDS(list(outcome = outcome, caught = caught, after = after), %s)",
            deparse(path("out.rds")))), path("child.R"))
  rscript <- file.path(R.home("bin"), "Rscript")
  # started in the background, as R does it: R installs its own interrupt
  # handler even where the shell would have the child ignore SIGINT
  system(sprintf("%s %s > %s 2>&1 &", shQuote(rscript), shQuote(path("child.R")), shQuote(path("log"))))
  wait_for <- function(file, seconds) {
    deadline <- Sys.time() + seconds
    while (!file.exists(file) && Sys.time() < deadline) Sys.sleep(0.05)
    file.exists(file)
  }
  expect_true(wait_for(path("pid"), 60))
  Sys.sleep(1.5)  # well into the call
  pid <- as.integer(readLines(path("pid")))
  sent <- as.numeric(Sys.time())
  tools::pskill(pid, tools::SIGINT)
  expect_true(wait_for(path("out.rds"), 60), info = paste(readLines(path("log")), collapse = "\n"))
  result <- readRDS(path("out.rds"))
  expect_identical(result$outcome, "interrupted")
  expect_lt(result$caught - sent, 1)
  expect_identical(result$after, routine(5L, 2L, 1L, 0.3, 0.5))
})
