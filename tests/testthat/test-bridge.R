# src/bridge.cpp: the registered routine, the conversion of its arguments
# (last to first), its warnings and their escapes, and interrupts.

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

test_that("malformed arguments give Rcpp's conversion errors", {
  cases <- list(
    list(args = list(1:2, 1L, 1L, 0.5, 0.5), message = "Expecting a single value: [extent=2]."),
    list(args = list(integer(0), 1L, 1L, 0.5, 0.5), message = "Expecting a single value: [extent=0]."),
    list(args = list(5L, 1L, 1L, c(0.1, 0.2, 0.3), 0.5), message = "Expecting a single value: [extent=3]."),
    list(args = list(5L, 1L, "a", 0.5, 0.5),
         message = "Not compatible with requested type: [type=character; target=integer]."),
    list(args = list(5L, list(1), 1L, 0.5, 0.5),
         message = "Not compatible with requested type: [type=list; target=integer]."),
    list(args = list(5L, 1L, 1L, 0.5, "x"),
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(args = list("5", 1L, 1L, 0.5, 0.5),
         message = "Not compatible with requested type: [type=character; target=integer]."),
    list(args = list(5L, 1L, NULL, 0.5, 0.5),
         message = "Not compatible with requested type: [type=NULL; target=integer].")
  )
  for (case in cases) {
    cond <- condition_of(do.call(routine, case$args))
    expect_s3_class(cond, "error")
    expect_identical(class(cond), c("Rcpp::not_compatible", "C++Error", "error", "condition"))
    expect_identical(conditionMessage(cond), case$message)
  }
})

test_that("arguments are converted last to first", {
  # Every argument malformed: the error names assoc; then prob; then y2; ...
  bad <- list(1:2, list(), "y2", 1:3, 1:4)
  expected <- c("[extent=2]", "[type=list; target=integer]",
                "[type=character; target=integer]", "[extent=3]", "[extent=4]")
  args <- bad
  for (k in 5:1) {
    expect_match(conditionMessage(condition_of(do.call(routine, args))), expected[k], fixed = TRUE)
    args[[k]] <- list(5L, 1L, 1L, 0.5, 0.5)[[k]]
  }
})

test_that("R's coercions apply to the arguments", {
  expect_identical(routine(3L, 1L, 0L, 0L, 0), routine(3L, 1L, 0L, 0, 0))
  expect_identical(routine(3L, 1L, 3L, TRUE, 0), 1)
  # doubles are truncated toward zero, attributes are ignored
  expect_identical(routine(5.9, c(a = 2.9), matrix(1.2), 0.3, 0.5), routine(5L, 2L, 1L, 0.3, 0.5))
  expect_identical(routine(5L, as.raw(2), 1+0i, 0.3, 0.5), routine(5L, 2L, 1L, 0.3, 0.5))
  expect_identical(routine(5L, factor("b", levels = c("a", "b")), 1L, 0.3, 0.5),
                   routine(5L, 2L, 1L, 0.3, 0.5))
})

test_that("an empty y1 returns numeric(0) whatever else holds", {
  expect_identical(routine(5L, integer(0), 1:3, 0.5, 0.5), numeric(0))
  expect_identical(routine(-5L, integer(0), integer(0), NaN, Inf), numeric(0))
  expect_identical(routine(NA_integer_, logical(0), TRUE, 0.5, 0.5), numeric(0))
})

test_that("a missing ntrials reaches the kernel as the smallest int", {
  cond <- condition_of(routine(NA, 1L, 1L, 0.5, 0.5))
  expect_identical(class(cond)[1], "std::length_error")
  expect_identical(routine(NA, integer(0), 1L, 0.5, 0.5), numeric(0))
})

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
