# The beta-binomial AR(1) model with covariates on logit(prob): the plain
# covariate model's scale (the logit coefficients and log(1 + assoc)) and
# logit(dispersion), with beta-binomial steps. A gap is spanned through the
# law of each missing step with that step's covariates.

bibinom_model_betabinomial_xreg <- function() {
  new_bibinom_model("betabinomial", "Beta-binomial AR(1) with covariates", betabinomial_xreg_parts,
                    law = betabinomial_step_law(), homogeneous = FALSE)
}

betabinomial_xreg_parts <- function(data) {
  plain <- bar_xreg_parts(data)
  k <- length(plain$coef_names)
  names <- c(plain$coef_names, "dispersion")
  first <- seq_len(k)
  # kept below 1, where both shapes would vanish
  phi_of <- function(theta) min(stats::plogis(theta[[k + 1L]]), 1 - 1e-9)
  list(
    coef_names = names, key = "betabinomial + xreg",
    covariates = plain$covariates,
    start = function() c(plain$start(), stats::qlogis(0.05)),
    theta_of = function(coef, what = "start") {
      if (length(coef) != k + 1L || !is.finite(coef[[k + 1L]]) || coef[[k + 1L]] < 0 || coef[[k + 1L]] >= 1)
        stop(sprintf("'%s' must be %d values (%s), with dispersion in [0, 1)", what, k + 1L,
                     paste(names, collapse = ", ")), call. = FALSE)
      c(plain$theta_of(coef[first]), if (coef[[k + 1L]] == 0) far_edge_logit else stats::qlogis(max(coef[[k + 1L]], 1e-10)))
    },
    # on its edge the dispersion is reported as the 0 it stands for
    coef = function(theta) c(plain$coef(theta[first]),
                             dispersion = if (dispersion_edge(theta[[k + 1L]])) 0 else phi_of(theta)),
    jacobian = function(theta) {
      j <- matrix(0, k + 1L, k + 1L)
      j[first, first] <- plain$jacobian(theta[first])
      j[k + 1L, k + 1L] <- phi_of(theta) * (1 - phi_of(theta))
      j
    },
    thinning = function(theta, covariates, lag) {
      steps <- plain$thinning(theta[first], covariates, lag)
      n <- length(steps$alpha)
      phi <- phi_of(theta)
      steps$d_alpha <- cbind(steps$d_alpha, 0)
      steps$d_beta <- cbind(steps$d_beta, 0)
      steps$dispersion <- rep.int(phi, n)
      steps$d_dispersion <- cbind(matrix(0, n, k), rep.int(phi * (1 - phi), n))
      steps
    },
    feasible = function(theta, covariates) plain$feasible(theta[first], covariates),
    # against the plain covariate model its dispersion = 0 is on the edge,
    # where the fit looks first
    edges = list(at = function(theta) c(logical(k), dispersion_edge(theta[[k + 1L]])),
                 coef = function(theta) {
                   c(plain$edges$coef(theta[first]), dispersion = dispersion_edge(theta[[k + 1L]]))
                 },
                 first = k + 1L,
                 null = list(dispersion = list(model = bibinom_model_bar_xreg(),
                                               note = "the binomial AR(1) model with covariates fits as well",
                                               coordinate = k + 1L))),
    coef_range = function(name) if (name == "dispersion") c(0, 1) else plain$coef_range(name),
    tested = plain$tested)
}
