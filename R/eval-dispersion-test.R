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
#' Constant data, counts of size 1 (whose variance their mean fixes) and
#' fewer than three counts are an error.
#'
#' The lag-one autocorrelation is the pooled-pairs form \eqn{\hat\rho =
#' \sum u_t v_t / \sqrt{\sum u_t^2 \sum v_t^2}}{rho = sum(u v) / sqrt(sum(u^2)
#' sum(v^2))} over the pairs of consecutive observed counts, with \eqn{u_t}
#' and \eqn{v_t} the first and the second count less its binomial mean
#' \eqn{n \hat p}{n p}: not [stats::acf()], which centres on each series'
#' own mean and divides by its whole variance.
#'
#' The normal law of z is reached slowly, so at small \eqn{T} the
#' asymptotic test's level is off: over 1000 series of \eqn{T = 100} a
#' nominal 5% one-sided ("greater") test rejected 4.4% (size 17, prob 0.6,
#' assoc 1) and 6.4% (size 10, prob 0.3, assoc 0.3) of the time, and the
#' bootstrap test 4.6% and 4.7% (`Rscript bench/dispersion_level.R`).
#' With `method = "bootstrap"` the p-value comes
#' instead from `B` series drawn from the binomial AR(1) model fitted to the
#' data (by [bibinom_fit()]), each with the data's sizes and missing values,
#' as \eqn{(1 + \#\{z_b \ge z\}) / (1 + B)}{(1 + #(z_b >= z)) / (1 + B)}
#' (the other tail for "less", absolute values for "two.sided").
#'
#' @param x A count series, or a panel as for [bibinom_fit()].
#' @param size The number of trials: one, or one per series.
#' @param alternative `"two.sided"`, `"greater"` (overdispersion) or
#'   `"less"`.
#' @param method `"asymptotic"` (the normal law of z) or `"bootstrap"`.
#' @param B The number of bootstrap series.
#' @param seed For the bootstrap: `NULL`, or an integer for [set.seed()]
#'   (the random-number state is restored afterwards).
#' @return An object of class `"htest"` with `statistic` (z), `p.value`,
#'   `estimate` (the index and the lag-one autocorrelation), `null.value`,
#'   `alternative`, `method` and `data.name`.
#' @references
#' Weiss, C. H. and Kim, H.-Y. (2014). Diagnosing and modeling extra-binomial
#' variation for time-dependent counts. *Applied Stochastic Models in
#' Business and Industry* 30(5), 588--608.
#' @examples
#' set.seed(1)
#' x <- rbibinom_series(300, 17, 0.6, 1)
#' dispersion_test(x, 17)
#' dispersion_test(x, 17, alternative = "greater", method = "bootstrap", B = 199, seed = 1)
#' @export
dispersion_test <- function(x, size, alternative = c("two.sided", "greater", "less"),
                            method = c("asymptotic", "bootstrap"), B = 999L, seed = NULL) {
  data_name <- deparse1(substitute(x))
  alternative <- match.arg(alternative)
  method <- match.arg(method)
  data <- fit_data(x, size, across_gaps = FALSE)
  observed <- index_statistic(data, error = TRUE)
  z <- observed$z
  if (method == "asymptotic") {
    p_value <- switch(alternative, two.sided = 2 * stats::pnorm(-abs(z)),
                      greater = stats::pnorm(z, lower.tail = FALSE), less = stats::pnorm(z))
    label <- "Binomial index of dispersion test (binomial AR(1) null)"
  } else {
    B <- check_count(B, "B", 1L)
    if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed)))
      stop("'seed' must be NULL or one number", call. = FALSE)
    null_z <- bootstrap_index(data, B, seed)
    beyond <- switch(alternative, two.sided = abs(null_z) >= abs(z), greater = null_z >= z, less = null_z <= z)
    # (1 + exceedances) / (1 + B): the p-value of a test with exact level
    p_value <- (1 + sum(beyond, na.rm = TRUE)) / (1 + sum(!is.na(null_z)))
    label <- sprintf("Binomial index of dispersion test (binomial AR(1) null, parametric bootstrap, B = %d)", B)
  }
  structure(list(statistic = c(z = z), p.value = p_value,
                 estimate = c(`dispersion index` = observed$index, `lag-one autocorrelation` = observed$rho),
                 null.value = c(`dispersion index` = 1), alternative = alternative,
                 method = label, data.name = data_name),
            class = "htest")
}

# The index, the pooled lag-one correlation and z of the data's counts
# (NULL, or an error with `error`, where the test does not apply).
index_statistic <- function(data, error = FALSE) {
  fail <- function(message) if (error) stop(message, call. = FALSE) else NULL
  counts <- unlist(lapply(data$series, as.vector), use.names = FALSE)
  sizes <- rep(data$series_size, lengths(data$series))
  ok <- !is.na(counts)
  counts <- counts[ok]
  sizes <- sizes[ok]
  if (length(counts) < 3L) return(fail("the test needs at least three observed counts"))
  p <- sum(counts) / sum(sizes)
  if (p <= 0 || p >= 1 || length(unique(counts)) == 1L)
    return(fail("the counts are constant: there is no dispersion to test"))
  # a 0/1 count's variance is fixed by its mean: the index is T / (T - 1)
  if (all(sizes == 1))
    return(fail(paste("the counts are of size 1 (0 or 1): their variance is fixed by their mean,",
                      "so there is no dispersion to test")))
  total <- length(counts)
  index <- sum((counts - sizes * p)^2) / (total - 1) / (sum(sizes * p * (1 - p)) / total)
  u <- data$from - data$size * p
  v <- data$to - data$size * p
  rho <- if (length(u) > 1L) sum(u * v) / sqrt(sum(u^2) * sum(v^2)) else NA_real_
  if (!is.finite(rho)) rho <- 0
  rho <- clamp(rho, -0.99, 0.99)
  n <- mean(sizes)
  sigma <- sqrt(2 * (1 - 1 / n) * (1 + rho^2) / (1 - rho^2))
  list(index = index, rho = rho, z = sqrt(total) * (index - 1) / sigma)
}

# z of B series drawn from the plain model fitted to the data, each with
# the data's sizes and missing values.
bootstrap_index <- function(data, B, seed) {
  fit <- suppressWarnings(bibinom_fit(data$series, data$series_size))
  draws <- stats::simulate(fit, nsim = B, seed = seed)
  if (length(data$series) == 1L) draws <- list(draws)
  progress <- progress_reporter("dispersion_test")
  vapply(seq_len(B), function(b) {
    progress(sprintf("%d of %d bootstrap series", b - 1L, B))
    series <- lapply(seq_along(data$series), function(k) {
      s <- draws[[k]][[b]]
      s[is.na(as.vector(data$series[[k]]))] <- NA
      s
    })
    statistic <- index_statistic(fit_data(series, data$series_size, across_gaps = FALSE))
    if (is.null(statistic)) NA_real_ else statistic$z
  }, 0)
}
