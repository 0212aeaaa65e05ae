#' marlinstat: bivariate binomial transition probabilities
#'
#' The package gives the transition distribution of a bivariate binomial
#' model for pairs of counts out of `size` paired trials: the probability
#' that the second count is `y` given that the first is `x`, for a success
#' probability `prob` and an association parameter `assoc`. Given the first
#' count, the second is the sum of two independent binomials; a binomial first
#' count gives a binomial second count, and the two are correlated with
#' correlation `assoc / (1 + assoc)`.
#'
#' * [dbibinom()] and [rbibinom()] are the density and the generator, with
#'   the conventions of [stats::dbinom()] and [stats::rbinom()]; use them to
#'   simulate series and to fit the model by maximum likelihood.
#' * [dbibinom_g()] is the raw compiled routine, which converts its arguments
#'   and validates nothing.
#'
#' The compiled core evaluates the finite sum exactly as written wherever
#' that stays within the range of doubles, and otherwise as a convolution of
#' two binomial probabilities in extended precision, so values are accurate
#' to a few units in the last place for any number of trials. Only the
#' entries the pairs need are computed, so a call costs about as much as the
#' pairs' terms, and long calls can be interrupted.
#'
#' @useDynLib marlinstat, .registration = TRUE
#' @importFrom Rcpp sourceCpp
#' @importFrom stats coef vcov nobs logLik confint fitted residuals predict simulate anova
"_PACKAGE"
