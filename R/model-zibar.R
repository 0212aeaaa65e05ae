# The zero- and size-inflated binomial AR(1) model: the plain model's step
# inflated at 0 and size (inflated_law()), on the plain model's logits and
# two coordinates whose squares make the weights, so that a weight of 0 is
# a point the optimiser reaches.

#' The zero- and size-inflated binomial AR(1) model
#'
#' The binomial AR(1) model with extra mass at the ends of the range: given
#' \eqn{X_{t-1} = x}, the count is 0 with probability \eqn{w_0}{w0}, the size
#' \eqn{n} with probability \eqn{w_n}{wn}, and else a step of the plain model,
#' \deqn{P(X_t = y \mid X_{t-1} = x) = w_0 1\{y = 0\} + w_n 1\{y = n\} + (1 -
#'   w_0 - w_n) P_1(y \mid x),}{P(X[t] = y | X[t-1] = x) = w0 1{y = 0} + wn
#'   1{y = n} + (1 - w0 - wn) P1(y | x),}
#' where \eqn{P_1} is the plain model's law ([dbibinom()] with `prob` and
#' `assoc`). Coefficients `prob`, `assoc` (the plain model's space), `zero`
#' (\eqn{w_0}{w0}) and `full` (\eqn{w_n}{wn}), with \eqn{w_0, w_n \ge 0}{w0, wn
#' >= 0} and \eqn{w_0 + w_n < 1}{w0 + wn < 1}. The optimiser works on the
#' plain model's logits and on \eqn{s_0, s_n}{s0, sn} with \eqn{w_0 = s_0^2 /
#' (1 + s_0^2 + s_n^2)}{w0 = s0^2 / (1 + s0^2 + sn^2)} (and \eqn{w_n}{wn}
#' alike), so that a weight of 0 is a point it can reach (a weight below
#' about 6e-6 is flagged as on the boundary).
#'
#' `zero = full = 0` is the plain model, on the edge of the space: in
#' `anova(plain_fit, zibar_fit)` the likelihood-ratio statistic's null law is
#' the chi-bar-square mixture \eqn{\frac14 \chi^2_0 + \frac12 \chi^2_1 +
#' \frac14 \chi^2_2}{1/4 chi2(0) + 1/2 chi2(1) + 1/4 chi2(2)} (exact where the
#' two weights' estimates are uncorrelated). The model is a Markov chain on
#' \eqn{0, \dots, n} without a binomial marginal: its likelihood conditions on
#' the first count, gaps are bridged by pushing the one-step law through the
#' missing steps, and forecasts push the law step by step.
#'
#' @param ... Not used.
#' @return An object of class `"bibinom_model"`.
#' @seealso [bibinom_models], [bibinom_fit()]
#' @examples
#' set.seed(3)
#' x <- rbibinom_model(300, 10, c(prob = 0.3, assoc = 1, zero = 0.05, full = 0.02), "zibar")
#' fit <- bibinom_fit(x, 10, model = "zibar")
#' coef(fit)
#' anova(bibinom_fit(x, 10), fit)
#' @export
bibinom_model_zibar <- function(...) {
  new_bibinom_model("zibar", "Zero- and size-inflated binomial AR(1)", zibar_parts,
                    law = inflated_law(binomial_step_law()))
}

# The weights (zero, full) of the coordinates s, and their Jacobian.
zibar_weights <- function(s) {
  d <- 1 + sum(s^2)
  list(w = s^2 / d, d = rbind(c(1 + s[2L]^2, -s[2L]^2) * 2 * s[1L], c(-s[1L]^2, 1 + s[1L]^2) * 2 * s[2L]) / d^2)
}

zibar_parts <- function(data) {
  plain <- bar_parts(data)
  names <- c("prob", "assoc", "zero", "full")
  # a weight this close to 0 is on its edge (as a logit beyond the edge)
  tiny <- stats::plogis(-limit("edge_logit"))
  weights_of <- function(theta) zibar_weights(theta[3:4])
  coordinates <- function(w) sqrt(w / (1 - sum(w)))
  # the share of zeros and of full counts beyond the plain model's
  excess <- function() {
    p <- moment_estimates(data)$p
    c(mean(data$to == 0) - mean(stats::dbinom(0, data$size, p)),
      mean(data$to == data$size) - mean(stats::dbinom(data$size, data$size, p)))
  }
  list(
    coef_names = names,
    covariates = plain$covariates,
    start = function() c(plain$start(), coordinates(pmin(pmax(excess(), 0.01), 0.4))),
    starts = function() rbind(c(plain$start(), coordinates(c(0.1, 0.1))), c(plain$start(), coordinates(c(0.002, 0.002)))),
    start_spread = c(3, 3, 0.5, 0.5),
    theta_of = function(coef, what = "start") {
      w <- coef[3:4]
      if (length(coef) != 4L || !all(is.finite(w)) || any(w < 0) || sum(w) >= 1)
        stop(sprintf("'%s' must be c(prob, assoc, zero, full), the weights zero and full at least 0 with a sum below 1",
                     what), call. = FALSE)
      c(plain$theta_of(coef[1:2], what), coordinates(unname(w)))
    },
    coef = function(theta) c(plain$coef(theta[1:2]), stats::setNames(weights_of(theta)$w, names[3:4])),
    jacobian = function(theta) {
      j <- matrix(0, 4L, 4L)
      j[1:2, 1:2] <- plain$jacobian(theta[1:2])
      j[3:4, 3:4] <- weights_of(theta)$d
      j
    },
    # one step each: across a gap the engine pushes the law through the
    # missing steps
    thinning = function(theta, covariates, lag) {
      n <- length(lag)
      steps <- plain$thinning(theta[1:2], covariates, rep.int(1L, n))
      w <- weights_of(theta)
      steps$d_alpha <- cbind(steps$d_alpha, matrix(0, n, 2L))
      steps$d_beta <- cbind(steps$d_beta, matrix(0, n, 2L))
      steps$zero <- rep.int(w$w[1L], n)
      steps$full <- rep.int(w$w[2L], n)
      steps$d_zero <- matrix(c(0, 0, w$d[1L, ]), n, 4L, byrow = TRUE)
      steps$d_full <- matrix(c(0, 0, w$d[2L, ]), n, 4L, byrow = TRUE)
      steps
    },
    # simulations draw from the law of the coefficients; the first count
    # from the stationary mean proportion, (w_n + k beta) / (1 - k (alpha -
    # beta)) with k = 1 - w_0 - w_n
    coef_steps = function(coef, xreg = NULL) {
      m <- thinning_probabilities(coef[["prob"]], coef[["assoc"]])
      keep <- 1 - coef[["zero"]] - coef[["full"]]
      list(alpha = m$a, beta = m$b, zero = coef[["zero"]], full = coef[["full"]],
           prob = (coef[["full"]] + keep * m$b) / (1 - keep * (m$a - m$b)), by = "constant")
    },
    coef_range = function(name) switch(name, prob = c(0, 1), assoc = c(-0.5, Inf), c(0, 1)),
    # the plain model is the corner zero = full = 0
    edges = list(logit = TRUE,
                 at = function(theta) c(abs(theta[1:2]) > limit("edge_logit"), weights_of(theta)$w < tiny),
                 coef = function(theta)
                   c(plain$edges$coef(theta[1:2]), stats::setNames(weights_of(theta)$w < tiny, names[3:4])),
                 null = list(zero = list(model = bibinom_model_bar(), note = "no inflation at 0"),
                             full = list(model = bibinom_model_bar(), note = "no inflation at the size"))),
    nests = function(small) {
      if (same_model(small, bibinom_model_bar()) && identical(small$coef_names, c("prob", "assoc")))
        list(edge = names[3:4])
    },
    tested = "assoc")
}
