#' marlinstat: bivariate binomial transition probabilities
#'
#' The package evaluates P(second count = y2 | first count = y1) for pairs of
#' counts out of `ntrials` paired trials in a bivariate binomial model with a
#' success probability `prob` and an association parameter `assoc`.
#'
#' @keywords internal
#' @useDynLib marlinstat, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
