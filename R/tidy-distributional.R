# Predictive laws as distributions of the distributional package: each
# element keeps the window of counts where its law is positive, so that
# density, distribution function, quantiles and moments are exact sums over
# it. The methods are registered when distributional is loaded (see the
# S3method() lines of NAMESPACE); nothing here runs without it.

#' Predictive laws as distribution vectors
#'
#' Distribution vectors of the `distributional` package (`new_dist()`) for
#' the package's laws of bounded counts, with exact `density()`,
#' `log_density()`, `cdf()`, `quantile()` (as [stats::qbinom()] takes `p`:
#' the smallest count whose distribution function reaches it), `generate()`,
#' `mean()`, `variance()` and `support()`; `hilo()` and `hdr()` build on
#' them. `forecast()` of a [BAR()] model returns them.
#'
#' * `dist_bibinom()`: the `h`-step law of the binomial AR(1) model from
#'   the count `x` (the same law as [dbibinom()] with `assoc` \eqn{\rho^h /
#'   (1 - \rho^h)}, \eqn{\rho = a / (1 + a)}), at any size, formatted as
#'   `BAR(size, prob, assoc)[h = h | x]`.
#' * `dist_bibinom_law()`: any law over `0..size`, given by its
#'   probabilities over a window of counts from `start` (the rows of
#'   [predict()][predict.bibinom_fit()]'s `distribution`, say).
#'
#' @param x The count forecast from.
#' @param size The number of trials.
#' @param prob,assoc The plain model's coefficients.
#' @param h The number of steps ahead.
#' @return A distribution vector (class `"distribution"`), one element per
#'   value of the (recycled) arguments.
#' @examples
#' if (requireNamespace("distributional", quietly = TRUE)) {
#'   d <- dist_bibinom(5, 16, 0.31, 0.6, h = 1:3)
#'   print(d)
#'   print(mean(d))
#'   print(distributional::cdf(d, 4))
#'   print(distributional::hilo(d, 90))
#'   # the same law as dbibinom's
#'   rho <- 0.6 / 1.6
#'   all.equal(density(d[2], 0:16)[[1]], dbibinom(0:16, 5, 16, 0.31, rho^2 / (1 - rho^2)))
#' }
#' @name dist_bibinom
#' @export
dist_bibinom <- function(x, size, prob, assoc, h = 1) {
  need_tidy_packages("distributional")
  args <- list(x = x, size = size, prob = prob, assoc = assoc, h = h)
  for (name in names(args)) {
    v <- args[[name]]
    if (!is.numeric(v) || !length(v) || anyNA(v)) stop(sprintf("'%s' must be numbers", name), call. = FALSE)
  }
  n <- max(lengths(args))
  args <- lapply(args, rep_len, n)
  if (!all(valid_params(args$size, args$prob, args$assoc)) || any(too_large(args$size)))
    stop("'size', 'prob' and 'assoc' must be inside the model's space", call. = FALSE)
  if (any(args$x < 0 | args$x > args$size | args$x != round(args$x)))
    stop("'x' must be whole numbers from 0 to size", call. = FALSE)
  if (any(args$h < 1 | args$h != round(args$h))) stop("'h' must be whole numbers, 1 or more", call. = FALSE)
  law <- bibinom_model_bar()$law
  windows <- lapply(seq_len(n), function(i) {
    coef <- c(prob = args$prob[i], assoc = args$assoc[i])
    step <- step_at(bar_parts(NULL)$horizon_steps(coef, args$h[i]), 1L)
    law$window(args$x[i], args$size[i], step)
  })
  labels <- sprintf("BAR(%s, %s, %s)", format_number(args$size), format_number(args$prob),
                    format_number(args$assoc))
  new_law_dist(windows, args$size, labels, args$h, args$x)
}

#' @rdname dist_bibinom
#' @param probs The probabilities of the counts `start`, `start + 1`, ...:
#'   a numeric vector, or a list of them (one law each).
#' @param start The count of each law's first probability.
#' @param label How the laws print.
#' @export
dist_bibinom_law <- function(probs, size, start = 0, label = "law") {
  need_tidy_packages("distributional")
  if (!is.list(probs)) probs <- list(probs)
  n <- length(probs)
  if (!n) stop("'probs' must hold at least one law", call. = FALSE)
  size <- rep_len(size, n)
  start <- rep_len(start, n)
  if (!is.numeric(size) || anyNA(size) || any(size < 0 | size != round(size)))
    stop("'size' must be whole numbers", call. = FALSE)
  if (!is.numeric(start) || anyNA(start) || any(start < 0 | start != round(start)))
    stop("'start' must be whole numbers from 0", call. = FALSE)
  for (i in seq_len(n)) {
    p <- probs[[i]]
    if (!is.numeric(p) || !length(p) || anyNA(p) || any(p < 0) || start[i] + length(p) - 1 > size[i])
      stop("each law in 'probs' must be probabilities within 0..size", call. = FALSE)
    if (abs(sum(p) - 1) > 1e-6) stop("each law in 'probs' must sum to 1", call. = FALSE)
  }
  windows <- lapply(seq_len(n), function(i) list(start = start[i], values = as.numeric(probs[[i]])))
  new_law_dist(windows, size, rep_len(as.character(label), n), NA_real_, NA_real_)
}

# Laws over windows as a distribution vector.
new_law_dist <- function(windows, size, label, h, from) {
  distributional::new_dist(start = vapply(windows, function(w) as.numeric(w$start), 0),
                           values = lapply(windows, function(w) as.numeric(w$values)),
                           size = as.numeric(size), label = label, h = as.numeric(h), from = as.numeric(from),
                           class = "dist_bibinom_law")
}

need_tidy_packages <- function(packages) {
  missing <- packages[!vapply(packages, requireNamespace, TRUE, quietly = TRUE)]
  if (length(missing))
    stop(sprintf("this needs the package%s %s", if (length(missing) > 1L) "s" else "",
                 paste0("'", missing, "'", collapse = ", ")), call. = FALSE)
}

format_number <- function(v) trimws(formatC(v, digits = 2, format = "fg"))

# The probabilities at counts `at` (0 off the window and between counts).
law_at <- function(x, at) {
  out <- numeric(length(at))
  i <- at - x[["start"]] + 1
  inside <- !is.na(at) & at == round(at) & i >= 1 & i <= length(x[["values"]])
  out[inside] <- x[["values"]][i[inside]]
  out[is.na(at)] <- NA_real_
  out
}

#' @exportS3Method stats::density
density.dist_bibinom_law <- function(x, at, ...) law_at(x, at)

#' @exportS3Method distributional::log_density
log_density.dist_bibinom_law <- function(x, at, ...) log(law_at(x, at))

#' @exportS3Method distributional::cdf
cdf.dist_bibinom_law <- function(x, q, ...) {
  below <- pmin(cumsum(x[["values"]]), 1)
  k <- floor(q) - x[["start"]] + 1
  out <- numeric(length(q))
  inside <- !is.na(k) & k >= 1
  out[inside] <- below[pmin(k[inside], length(below))]
  out[!is.na(q) & q >= x[["size"]]] <- 1
  out[is.na(q)] <- NA_real_
  out
}

#' @exportS3Method stats::quantile
quantile.dist_bibinom_law <- function(x, p, ...) {
  out <- rep(NA_real_, length(p))
  ok <- !is.na(p) & p >= 0 & p <= 1
  # the smallest count whose distribution function reaches p, with the
  # fuzz of the package's quantiles (one search for many p)
  below <- cumsum(x[["values"]])
  target <- fuzz_probability(p[ok], TRUE, FALSE)
  out[ok] <- x[["start"]] + pmin(findInterval(target, below, left.open = TRUE), length(below) - 1)
  # the ends of the support, as qbinom() has them
  out[ok & p == 0] <- 0
  out[ok & p == 1] <- x[["size"]]
  out
}

#' @exportS3Method generics::generate
generate.dist_bibinom_law <- function(x, times, ...) {
  values <- x[["values"]]
  if (length(values) == 1L) return(rep(x[["start"]], times))
  x[["start"]] + sample.int(length(values), times, replace = TRUE, prob = values) - 1
}

#' @exportS3Method base::mean
mean.dist_bibinom_law <- function(x, ...) law_moments(law_matrix(x))$mean

#' @exportS3Method distributional::covariance
covariance.dist_bibinom_law <- function(x, ...) law_moments(law_matrix(x))$sd^2

#' @exportS3Method distributional::has_symmetry
has_symmetry.dist_bibinom_law <- function(x, ...) FALSE

# Every count 0..size can occur: both ends are in the support, however
# small their probabilities.
#' @exportS3Method distributional::support
support.dist_bibinom_law <- function(x, ...) {
  out <- NextMethod()
  vctrs::field(out, "closed") <- list(c(TRUE, TRUE))
  out
}

# The highest-density region of a law of counts: its most probable counts
# until they hold `size` percent, as runs of consecutive counts.
#' @exportS3Method distributional::hdr
hdr.dist_bibinom_law <- function(x, size = 95, ...) {
  values <- x[["values"]]
  by_density <- order(values, decreasing = TRUE)
  kept <- by_density[seq_len(which(cumsum(values[by_density]) >= size / 100 * (1 - 64 * .Machine$double.eps))[1L])]
  counts <- sort(x[["start"]] + kept - 1)
  run <- cumsum(c(1, diff(counts) > 1))
  distributional::new_hdr(lower = list(as.numeric(tapply(counts, run, min))),
                          upper = list(as.numeric(tapply(counts, run, max))), size = size)
}

#' @exportS3Method base::format
format.dist_bibinom_law <- function(x, ...) {
  if (is.na(x[["h"]])) return(x[["label"]])
  sprintf("%s[h = %.0f | %.0f]", x[["label"]], x[["h"]], x[["from"]])
}

# One element's law as the windowed forecast law moments are taken of.
law_matrix <- function(x) {
  structure(list(windows = list(list(start = x[["start"]], values = x[["values"]])), size = x[["size"]]),
            class = "bibinom_forecast_law")
}
