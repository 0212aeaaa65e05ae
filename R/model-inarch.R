# The binomial INARCH(1) model (Weiss and Pollett 2014; Ristic, Weiss and
# Janjic 2016), on the logits of a and a + b: both thinning probabilities
# are a + b x_{t-1} / n.

#' @rdname bibinom_models
#' @export
bibinom_model_inarch <- function(...) {
  new_bibinom_model("inarch", "Binomial INARCH(1)", inarch_parts, with_xreg = bibinom_model_inarch_xreg)
}

inarch_parts <- function(data) {
  names <- c("a", "b")
  list(
    coef_names = names,
    start = function() {
      # least squares of the proportion on the previous one
      u <- previous_proportion(data$from, data$size)[, 1L]
      v <- previous_proportion(data$to, data$size)[, 1L]
      slope <- if (stats::var(u) > 0) stats::cov(u, v) / stats::var(u) else 0
      if (!is.finite(slope)) slope <- 0
      a <- clamp(mean(v) - slope * mean(u), 0.01, 0.99)
      stats::qlogis(c(a, clamp(a + slope, 0.01, 0.99)))
    },
    theta_of = function(coef, what = "start") {
      if (length(coef) != 2L || !all(is.finite(coef)) || coef[1L] <= 0 || coef[1L] >= 1 ||
          sum(coef) <= 0 || sum(coef) >= 1)
        stop(sprintf("'%s' must be c(a, b) with 0 < a < 1 and 0 < a + b < 1", what), call. = FALSE)
      stats::qlogis(c(coef[1L], sum(coef)))
    },
    coef = function(theta) {
      a <- stats::plogis(theta[1L])
      stats::setNames(c(a, stats::plogis(theta[2L]) - a), names)
    },
    jacobian = function(theta) {
      a <- stats::plogis(theta[1L])
      s <- stats::plogis(theta[2L])
      rbind(c(a * (1 - a), 0), c(-a * (1 - a), s * (1 - s)))
    },
    thinning = function(theta, covariates, lag) {
      u <- covariates[, 1L]
      a <- stats::plogis(theta[1L])
      s <- stats::plogis(theta[2L])
      p <- a * (1 - u) + s * u
      d <- cbind(a * (1 - a) * (1 - u), s * (1 - s) * u)
      list(alpha = p, beta = p, d_alpha = d, d_beta = d)
    },
    edges = list(logit = TRUE, coef = function(theta) {
      at <- abs(theta) > limit("edge_logit")
      c(a = at[1L] || at[2L], b = at[2L])
    }),
    coef_range = function(name) if (name == "a") c(0, 1) else c(-1, 1),
    profile_range = function(name, value) {
      if (name == "a") c(-value, 1 - value) else c(max(0, -value), min(1, 1 - value))
    },
    # both thinning probabilities are a + b u: the engine has the exact
    # Hessian in (a, b) and fits by Newton steps
    linear_thinning = TRUE,
    tested = "b")
}
