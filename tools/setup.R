# Installs what the build and the tests need into the project-local library
# (the first entry of .libPaths(), which the Makefile sets), from the
# machine's default repository setting. Rcpp always comes from that library,
# so every build compiles against the same current release; other packages
# are installed only when they are found nowhere on the library path.
own <- "Rcpp"
# `Rscript tools/setup.R suggests` adds the suggested packages, which the
# tests and R CMD check need: --as-cran looks up any that is missing on
# CRAN's database, which this machine's mirror does not serve, and the tests
# that compare with peers use them (Rmpfr comes through apt). Other
# arguments are more packages to install (bench).
args <- commandArgs(trailingOnly = TRUE)
suggested <- c("future", "future.apply", "progressr", "generics", "scoringRules", "surveillance",
               "distributional", "tsibble", "fabletools")
wanted <- c("testthat", "knitr", "markdown", if ("suggests" %in% args) suggested, setdiff(args, "suggests"))
lib <- .libPaths()[1]
have <- function(pkg, lib.loc = NULL) nzchar(system.file(package = pkg, lib.loc = lib.loc))
missing <- c(own[!vapply(own, have, logical(1), lib.loc = lib)],
             wanted[!vapply(wanted, have, logical(1))])
if (length(missing)) {
  repos <- getOption("repos")
  if (is.null(repos) || any(repos == "@CRAN@"))
    stop("no default CRAN repository is set; set options(repos = ...) in Rprofile.site")
  message("installing into ", lib, ": ", paste(missing, collapse = ", "))
  install.packages(missing, lib = lib, quiet = TRUE, Ncpus = min(4L, parallel::detectCores()))
  still <- missing[!vapply(missing, have, logical(1), lib.loc = c(lib, .libPaths()))]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
}
