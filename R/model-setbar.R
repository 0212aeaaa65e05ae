# The self-exciting threshold binomial AR(1) model (Moeller, Silva, Weiss,
# Scotto and Pereira 2016): the plain model's (prob, assoc) in two regimes
# chosen by the previous count against a threshold R, each regime on the
# logits of its own alpha and beta. Without a threshold the fit profiles the
# likelihood over the candidate values of R.

#' The self-exciting threshold binomial AR(1) model
#'
#' Two regimes of the binomial AR(1) model chosen by the previous count: with
#' threshold \eqn{R},
#' \deqn{X_t \mid X_{t-1} = x \sim \mathrm{BAR}(p_1, a_1) \textrm{ if } x \le R,
#'   \quad \mathrm{BAR}(p_2, a_2) \textrm{ if } x > R,}{X[t] | X[t-1] = x ~
#'   BAR(p1, a1) if x <= R, BAR(p2, a2) if x > R,}
#' that is, \eqn{X_t = J + K}{X[t] = J + K} with \eqn{J \sim Bin(x,
#' \alpha_i)}{J ~ Bin(x, alpha_i)}, \eqn{K \sim Bin(n - x, \beta_i)}{K ~
#' Bin(n - x, beta_i)}, \eqn{\alpha_i = (p_i + a_i) / (1 + a_i)}{alpha_i =
#' (p_i + a_i) / (1 + a_i)} and \eqn{\beta_i = p_i / (1 + a_i)}{beta_i = p_i /
#' (1 + a_i)} in regime \eqn{i}: the transition law [dbibinom()] with `prob`
#' \eqn{p_i} and `assoc` \eqn{a_i}. Coefficients `prob1`, `assoc1`, `prob2`,
#' `assoc2`, each pair in the plain model's space (\eqn{0 \le p_i \le 1}{0 <=
#' p_i <= 1}, \eqn{a_i \ge \max(-p_i, p_i - 1)}{a_i >= max(-p_i, p_i - 1)});
#' the optimiser works on the logits of the four thinning probabilities.
#'
#' The threshold: with `threshold = NULL` (the default) [bibinom_fit()]
#' fits the model at every candidate integer \eqn{R} (the observed counts
#' with at least 10% of the transitions, and at least two, in each regime; thresholds between
#' two observed counts split the data the same way) and keeps the one of
#' highest likelihood (a series with no such candidate is an error). The fit then has `threshold`, the chosen value, and
#' `profile`, a data frame of the candidates with their log-likelihoods
#' (drawn by `plot(fit, which = 6)`); `logLik()` counts \eqn{R} among its
#' degrees of freedom. Standard errors and confidence intervals are
#' conditional on the chosen \eqn{R}. A given `threshold` is kept fixed (and
#' not counted); each regime must hold some transitions of the data.
#'
#' The model is a Markov chain on \eqn{0, \dots, n}: forecasts push the law
#' through its transition matrix, and so does the likelihood across a gap
#' (the transition over \eqn{k} missing steps is the \eqn{(k + 1)}-step law;
#' with `gaps = "restart"` a gap starts a new stretch instead).
#' It is not stationary with a binomial marginal, so its likelihood
#' conditions on the first count. Against the plain model (the case
#' \eqn{p_1 = p_2, a_1 = a_2}) the threshold is not identified under the
#' null, so the likelihood-ratio statistic has no chi-square law (Davies'
#' problem): compare by AIC, or by a parametric bootstrap of the statistic
#' (simulate from the plain fit, refit both models).
#'
#' @param threshold The threshold \eqn{R}, a whole number, or `NULL` to
#'   choose it by profile likelihood.
#' @param ... Not used.
#' @return An object of class `"bibinom_model"`.
#' @references
#' Möller, T. A., Silva, M. E., Weiss, C. H., Scotto, M. G. and Pereira, I.
#' (2016). Self-exciting threshold binomial autoregressive processes. *AStA
#' Advances in Statistical Analysis* 100(4), 369--400.
#' @seealso [bibinom_models], [bibinom_fit()]
#' @examples
#' set.seed(1)
#' x <- rbibinom_model(300, 10, c(prob1 = 0.2, assoc1 = 1, prob2 = 0.6, assoc2 = 0.2),
#'                     "setbar", threshold = 3)
#' fit <- bibinom_fit(x, 10, model = "setbar")
#' fit$threshold
#' coef(fit)
#' head(fit$profile)
#' # the threshold fixed
#' coef(bibinom_fit(x, 10, model = "setbar", threshold = 3))
#' @export
bibinom_model_setbar <- function(threshold = NULL, ...) {
  label <- "Self-exciting threshold binomial AR(1)"
  if (is.null(threshold)) {
    return(new_bibinom_model("setbar", label, function(data) stop("no threshold"),
                             profile = list(name = "threshold", candidates = setbar_candidates,
                                            fix = function(value) bibinom_model_setbar(value))))
  }
  if (!is.numeric(threshold) || length(threshold) != 1L || !is.finite(threshold) || threshold != round(threshold) ||
      threshold < 0)
    stop("'threshold' must be one whole number, 0 or more", call. = FALSE)
  new_bibinom_model("setbar", label, function(data) setbar_parts(data, threshold),
                    settings = list(threshold = threshold))
}

# The thresholds worth trying: observed previous counts that leave at least
# 10% of the transitions, and two (one per coefficient), in each regime.
setbar_candidates <- function(data) {
  from <- data$from
  values <- sort(unique(from))
  below <- vapply(values, function(r) sum(from <= r), 0)
  above <- length(from) - below
  values[pmin(below, above) >= max(0.1 * length(from), 2)]
}

setbar_parts <- function(data, threshold) {
  names <- c("prob1", "assoc1", "prob2", "assoc2")
  lower <- data$from <= threshold
  if (length(data$from) && (all(lower) || !any(lower)))
    stop(sprintf("threshold %g is outside the data: every previous count is %s it", threshold,
                 if (all(lower)) "at or below" else "above"), call. = FALSE)
  # each regime's plain model, on its own transitions
  regime <- function(keep) {
    bar_parts(list(from = data$from[keep], to = data$to[keep], size = data$size[keep],
                   first = numeric(0), first_size = numeric(0)))
  }
  plain <- list(regime(lower), regime(!lower))
  pooled <- bar_parts(data)
  first <- 1:2
  second <- 3:4
  list(
    coef_names = names,
    threshold = threshold,
    covariates = function(from, size, xreg = NULL) cbind(upper = as.numeric(from > threshold)),
    start = function() c(plain[[1L]]$start(), plain[[2L]]$start()),
    theta_of = function(coef, what = "start") {
      if (length(coef) != 4L)
        stop(sprintf("'%s' must be c(prob1, assoc1, prob2, assoc2), each pair inside the plain model's space", what), call. = FALSE)
      c(plain[[1L]]$theta_of(coef[first]), plain[[2L]]$theta_of(coef[second]))
    },
    coef = function(theta) stats::setNames(c(pooled$coef(theta[first]), pooled$coef(theta[second])), names),
    jacobian = function(theta) {
      j <- matrix(0, 4L, 4L)
      j[first, first] <- pooled$jacobian(theta[first])
      j[second, second] <- pooled$jacobian(theta[second])
      j
    },
    thinning = function(theta, covariates, lag) {
      up <- covariates[, 1L]
      low <- 1 - up
      a <- stats::plogis(theta[c(1L, 3L)])
      b <- stats::plogis(theta[c(2L, 4L)])
      sa <- a * (1 - a)
      sb <- b * (1 - b)
      list(alpha = a[1L] * low + a[2L] * up, beta = b[1L] * low + b[2L] * up,
           d_alpha = cbind(sa[1L] * low, 0, sa[2L] * up, 0), d_beta = cbind(0, sb[1L] * low, 0, sb[2L] * up))
    },
    edges = list(logit = TRUE, coef = function(theta) {
      stats::setNames(c(pooled$edges$coef(theta[first]), pooled$edges$coef(theta[second])), names)
    }),
    coef_range = function(name) if (startsWith(name, "prob")) c(0, 1) else c(-0.5, Inf),
    # the plain model is this one with equal regimes, but the threshold is
    # then not identified: no likelihood-ratio test applies
    nests = function(small) if (same_model(small, bibinom_model_bar())) paste(
      "the threshold of \"setbar\" is not identified under the plain model, so the likelihood-ratio statistic",
      "has no chi-square law: compare by AIC, or bootstrap the statistic (simulate() from the plain fit and",
      "refit both)"),
    tested = c("assoc1", "assoc2"))
}
