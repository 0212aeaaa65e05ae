# The binomial INARCH(1) model with covariates: p_t = (1 - b) pi_t + b
# x_{t-1} / n with logit(pi_t) linear in the covariates, on the logit
# coefficients and b itself (every p_t in (0, 1) and b < 1 checked at each
# evaluation). A gap is spanned through the law of each missing step with
# that step's covariates.

bibinom_model_inarch_xreg <- function() {
  law <- binomial_step_law()
  # the step's probability from the time's pi and the current count
  law$draw <- function(current, size, table, i) {
    stats::rbinom(1L, size, (1 - table$b) * table$pi[i] + table$b * (if (size > 0) current / size else 0))
  }
  new_bibinom_model("inarch", "Binomial INARCH(1) with covariates", inarch_xreg_parts, law = law, homogeneous = FALSE)
}

inarch_xreg_parts <- function(data) {
  design_of <- function(xreg) cbind(`(Intercept)` = rep(1, nrow(xreg)), xreg)
  X <- design_of(data$xreg)
  k <- ncol(X)
  names <- c("(Intercept)", colnames(data$xreg), "b")
  gamma <- seq_len(k)
  probabilities <- function(theta, covariates) {
    pi <- stats::plogis(drop(covariates[, gamma, drop = FALSE] %*% theta[gamma]))
    b <- theta[[k + 1L]]
    list(pi = pi, b = b, u = covariates[, k + 1L], p = (1 - b) * pi + b * covariates[, k + 1L])
  }
  list(
    coef_names = names, key = "inarch + xreg",
    # the design and the previous proportion (0 where there is none, as
    # when a simulation checks the space)
    covariates = function(from, size, xreg) {
      u <- if (length(from)) previous_proportion(from, size)[, 1L] else rep(0, nrow(xreg))
      cbind(design_of(xreg), u = u)
    },
    start = function() {
      # a binomial glm of the proportions, and the INARCH start's slope
      glm_start <- tryCatch(suppressWarnings(stats::glm.fit(
        X, data$to / pmax(data$size, 1), weights = data$size, family = stats::binomial())$coefficients),
        error = function(e) NULL)
      if (is.null(glm_start) || !all(is.finite(glm_start)))
        glm_start <- c(stats::qlogis(moment_estimates(data)$p), numeric(k - 1L))
      ab <- stats::plogis(inarch_parts(data)$start())
      c(glm_start, clamp(ab[2L] - ab[1L], -0.5, 0.9))
    },
    theta_of = function(coef, what = "start") {
      if (length(coef) != k + 1L || !all(is.finite(coef)) || coef[[k + 1L]] >= 1)
        stop(sprintf("'%s' must be %d finite values (%s), with b < 1", what, k + 1L, paste(names, collapse = ", ")),
             call. = FALSE)
      as.numeric(coef)
    },
    coef = function(theta) stats::setNames(theta, names),
    jacobian = function(theta) diag(k + 1L),
    thinning = function(theta, covariates, lag) {
      s <- probabilities(theta, covariates)
      d <- cbind(covariates[, gamma, drop = FALSE] * ((1 - s$b) * s$pi * (1 - s$pi)), s$u - s$pi)
      # pi and b for draws, whose step also depends on the current count
      list(alpha = s$p, beta = s$p, d_alpha = d, d_beta = d, pi = s$pi, b = s$b)
    },
    feasible = function(theta, covariates) {
      s <- probabilities(theta, covariates)
      s$b < 1 && all(s$p > 0 & s$p < 1)
    },
    coef_range = function(name) if (name == "b") c(-Inf, 1) else c(-Inf, Inf),
    tested = names[-1L])
}
