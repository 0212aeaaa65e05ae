#' Test for extra-binomial variation in a bounded count series
#'
#' The binomial index of dispersion \eqn{I = n S^2 / (m (n - m))}{I = n S^2 /
#' (m (n - m))}, with \eqn{m} the mean and \eqn{S^2} the variance (divisor
#' \eqn{T - 1}) of the \eqn{T} observed counts out of \eqn{n}, is 1 for a
#' binomial marginal. Under the binomial AR(1) model \eqn{\sqrt{T} (I - 1)}{sqrt(T) (I - 1)}
#' is asymptotically normal with mean 0 and variance \eqn{2 (1 - 1/n) (1 +
#' \rho^2) / (1 - \rho^2)}{2 (1 - 1/n) (1 + rho^2) / (1 - rho^2)} (Weiss and
#' Kim 2014), with \eqn{\rho}{rho} estimated by the lag-one autocorrelation.
#' The test's statistic is the standardised \eqn{z = \sqrt{T} (I - 1) /
#' \sigma}{z = sqrt(T) (I - 1) / sigma}.
#'
#' Panels (a list of series, or the columns of a matrix) and missing values
#' use pooled moments: the proportion is the pooled one over every observed
#' count, \eqn{S^2 / (m (n - m) / n)}{S^2 / (m (n - m) / n)} becomes the sum of
#' squared deviations from each count's binomial mean over the sum of the
#' binomial variances (the same for one size), and the lag-one
#' autocorrelation is pooled over the pairs of consecutive observed counts.
#' Constant data and fewer than three counts are an error.
#'
#' @param x A count series, or a panel as for [bibinom_fit()].
#' @param size The number of trials: one, or one per series.
#' @param alternative `"two.sided"`, `"greater"` (overdispersion) or
#'   `"less"`.
#' @return An object of class `"htest"` with `statistic` (z), `p.value`,
#'   `estimate` (the index and the lag-one autocorrelation), `null.value`,
#'   `alternative`, `method` and `data.name`.
#' @references
#' Weiss, C. H. and Kim, H.-Y. (2014). Diagnosing and modeling extra-binomial
#' variation for time-dependent counts. *Applied Stochastic Models in
#' Business and Industry* 30(5), 588--608.
#' @examples
#' set.seed(1)
#' dispersion_test(rbibinom_series(300, 17, 0.6, 1), 17)
#' @export
dispersion_test <- function(x, size, alternative = c("two.sided", "greater", "less")) {
  data_name <- deparse1(substitute(x))
  alternative <- match.arg(alternative)
  data <- fit_data(x, size, across_gaps = FALSE)
  counts <- unlist(lapply(data$series, as.vector), use.names = FALSE)
  sizes <- rep(data$series_size, lengths(data$series))
  ok <- !is.na(counts)
  counts <- counts[ok]
  sizes <- sizes[ok]
  if (length(counts) < 3L) stop("the test needs at least three observed counts")
  p <- sum(counts) / sum(sizes)
  if (p <= 0 || p >= 1 || length(unique(counts)) == 1L) stop("the counts are constant: there is no dispersion to test")
  total <- length(counts)
  index <- sum((counts - sizes * p)^2) / (total - 1) / (sum(sizes * p * (1 - p)) / total)
  u <- data$from - data$size * p
  v <- data$to - data$size * p
  rho <- if (length(u) > 1L) sum(u * v) / sqrt(sum(u^2) * sum(v^2)) else NA_real_
  if (!is.finite(rho)) rho <- 0
  rho <- clamp(rho, -0.99, 0.99)
  n <- mean(sizes)
  sigma <- sqrt(2 * (1 - 1 / n) * (1 + rho^2) / (1 - rho^2))
  z <- sqrt(total) * (index - 1) / sigma
  p_value <- switch(alternative, two.sided = 2 * stats::pnorm(-abs(z)),
                    greater = stats::pnorm(z, lower.tail = FALSE), less = stats::pnorm(z))
  structure(list(statistic = c(z = z), p.value = p_value,
                 estimate = c(`dispersion index` = index, `lag-one autocorrelation` = rho),
                 null.value = c(`dispersion index` = 1), alternative = alternative,
                 method = "Binomial index of dispersion test (binomial AR(1) null)", data.name = data_name),
            class = "htest")
}
