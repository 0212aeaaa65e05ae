# The beta-binomial AR(1) model (Weiss and Kim 2014): the plain model's
# logits and logit(phi), with beta-binomial steps.

#' @rdname bibinom_models
#' @export
bibinom_model_betabinomial <- function(...) {
  new_bibinom_model("betabinomial", "Beta-binomial AR(1)", betabinomial_parts, law = betabinomial_step_law(),
                    with_xreg = bibinom_model_betabinomial_xreg)
}

betabinomial_parts <- function(data) {
  plain <- bar_parts(data)
  names <- c("prob", "assoc", "dispersion")
  # kept below 1, where both shapes would vanish
  phi_of <- function(theta) min(stats::plogis(theta[3L]), 1 - 1e-9)
  list(
    coef_names = names,
    covariates = plain$covariates,
    start = function() c(plain$start(), stats::qlogis(0.05)),
    # the likelihood can have several modes: a large dispersion as a
    # further start, and space-filling starts
    starts = function() rbind(c(plain$start(), stats::qlogis(0.3))),
    theta_of = function(coef, what = "start") {
      if (length(coef) != 3L || !is.finite(coef[3L]) || coef[3L] < 0 || coef[3L] >= 1)
        stop(sprintf("'%s' must be c(prob, assoc, dispersion) with dispersion in [0, 1)", what), call. = FALSE)
      c(plain$theta_of(coef[1:2], what), if (coef[[3L]] == 0) far_edge_logit else stats::qlogis(max(coef[[3L]], 1e-10)))
    },
    # on its edge the dispersion is reported as the 0 it stands for
    coef = function(theta) c(plain$coef(theta[1:2]), dispersion = if (dispersion_edge(theta[3L])) 0 else phi_of(theta)),
    jacobian = function(theta) {
      j <- matrix(0, 3L, 3L)
      j[1:2, 1:2] <- plain$jacobian(theta[1:2])
      j[3L, 3L] <- phi_of(theta) * (1 - phi_of(theta))
      j
    },
    thinning = function(theta, covariates, lag) {
      steps <- plain$thinning(theta[1:2], covariates, lag)
      n <- length(lag)
      phi <- phi_of(theta)
      steps$d_alpha <- cbind(steps$d_alpha, 0)
      steps$d_beta <- cbind(steps$d_beta, 0)
      steps$dispersion <- rep.int(phi, n)
      steps$d_dispersion <- cbind(0, 0, rep.int(phi * (1 - phi), n))
      steps
    },
    # against the plain model its dispersion = 0 is on the edge of the
    # space, where the fit looks first
    edges = list(logit = TRUE,
                 at = function(theta) c(abs(theta[1:2]) > limit("edge_logit"), dispersion_edge(theta[3L])),
                 coef = function(theta) c(plain$edges$coef(theta[1:2]), dispersion = dispersion_edge(theta[3L])),
                 first = 3L,
                 null = list(dispersion = list(model = bibinom_model_bar(),
                                               note = "the plain binomial AR(1) model fits as well",
                                               coordinate = 3L))),
    coef_range = function(name) switch(name, prob = c(0, 1), assoc = c(-0.5, Inf), dispersion = c(0, 1)),
    tested = "assoc")
}

# The dispersion is on its edge where the law is the plain one: a logit(phi)
# of -12 is still a variance 1.4 times the binomial's at 6e4 trials.
dispersion_edge <- function(theta) theta < stats::qlogis(limit("tiny_dispersion"))
