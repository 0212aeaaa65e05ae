#' Raw bivariate binomial probabilities
#'
#' The raw interface to the compiled routine: the arguments go to the routine
#' as they are, with no validation and no recycling. For each pair
#' `(y1[i], y2[i])` it returns
#' \deqn{(1 + a)^{-n} \sum_{j} {y_1 \choose j} {n - y_1 \choose y_2 - j}
#'   (p + a)^j (1 - p)^{y_1 - j} p^{y_2 - j} (1 - p + a)^{n - y_1 - y_2 + j}}{
#'   (1 + a)^-n sum_j choose(y1, j) choose(n - y1, y2 - j) (p + a)^j
#'   (1 - p)^(y1 - j) p^(y2 - j) (1 - p + a)^(n - y1 - y2 + j)}
#' with \eqn{n} = `ntrials`, \eqn{p} = `prob`, \eqn{a} = `assoc` and the sum
#' over \eqn{\max(0, y_1 + y_2 - n) \le j \le \min(y_1, y_2)}{max(0, y1 + y2 - n) <= j <= min(y1, y2)}.
#'
#' `ntrials` is converted to a single integer, `y1` and `y2` to integer
#' vectors (doubles are truncated), `prob` and `assoc` to single doubles.
#' Conversion errors are R errors whose first class is the C++ exception's,
#' for instance `Rcpp::not_compatible`; a number of trials below -1 or too
#' large gives an error of class `std::length_error` that says which numbers
#' of trials the routine takes, and a missing one an error saying so. When `y2` is shorter
#' than `y1`, each missing second count gives a warning and a probability of
#' 0 times the scaling factor.
#'
#' Most users want [dbibinom()], which validates and recycles its arguments
#' like [stats::dbinom()].
#'
#' @param ntrials Number of paired trials, a single integer.
#' @param y1,y2 Integer vectors of first and second counts.
#' @param prob,assoc Single doubles: the success probability and the
#'   association parameter.
#' @return A double vector of the length of `y1`.
#' @seealso [dbibinom()]
#' @examples
#' dbibinom_g(5L, rep(2L, 6), 0:5, 0.3, 0.5)
#' sum(dbibinom_g(5L, rep(2L, 6), 0:5, 0.3, 0.5))
#' @export
dbibinom_g <- function(ntrials, y1, y2, prob, assoc) {
  # (the routine would take a missing count of trials as the most negative integer)
  if ((is.numeric(ntrials) || is.logical(ntrials)) && length(ntrials) >= 1L && is.na(ntrials[1L]))
    stop("'ntrials' must be a whole number of trials, not NA", call. = FALSE)
  tryCatch(.Call(`_marlinstat_dbibinom_g`, ntrials, y1, y2, prob, assoc), `std::length_error` = function(e) {
    # the routine's tables hold 0..ntrials (and their square): say which
    # numbers of trials it can take, keeping the condition's classes
    e$message <- sprintf("'ntrials' = %s is outside the routine's tables: it takes -1 to 2^30 - 2 trials",
                         format(ntrials[1L], digits = 15))
    stop(e)
  })
}
