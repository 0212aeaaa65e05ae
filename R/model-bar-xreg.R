# The plain model with covariates on logit(prob), and log(1 + assoc). Each
# step has its own thinning probabilities, so a gap is spanned through the
# law of each missing step with that step's covariates. The optimiser works
# on the covariates centred and scaled over the data, so that a fit does not
# depend on their units; the coefficients are reported on the covariates'
# own scale.

bibinom_model_bar_xreg <- function() {
  new_bibinom_model("bar", "Binomial AR(1) with covariates", bar_xreg_parts, homogeneous = FALSE)
}

bar_xreg_parts <- function(data) {
  # centre and scale of each covariate over the data's steps
  rows <- nrow(data$xreg)
  centre <- if (rows) colMeans(data$xreg) else numeric(ncol(data$xreg))
  scale <- if (rows > 1L) apply(data$xreg, 2L, stats::sd) else rep(1, ncol(data$xreg))
  scale[!is.finite(scale) | scale == 0] <- 1
  design_of <- function(xreg) cbind(`(Intercept)` = rep(1, nrow(xreg)), sweep(sweep(xreg, 2L, centre), 2L, scale, "/"))
  X <- design_of(data$xreg)
  k <- ncol(X)
  names <- c("(Intercept)", colnames(data$xreg), "assoc")
  # coefficients on the covariates' scale from those on the scaled design
  to_coef <- rbind(c(1, -centre / scale), cbind(0, diag(1 / scale, k - 1L)))
  # (its inverse in closed form: solve() calls covariates of scale 1e150
  # singular)
  to_theta <- rbind(c(1, centre), cbind(0, diag(scale, k - 1L)))
  probs <- function(theta, covariates) stats::plogis(drop(covariates %*% theta[seq_len(k)]))
  list(
    coef_names = names, key = "bar + xreg",
    covariates = function(from, size, xreg) design_of(xreg),
    start = function() {
      m <- moment_estimates(data)
      glm_start <- tryCatch(suppressWarnings(stats::glm.fit(
        X, data$to / pmax(data$size, 1), weights = data$size, family = stats::binomial())$coefficients),
        error = function(e) NULL)
      if (is.null(glm_start) || !all(is.finite(glm_start))) glm_start <- c(stats::qlogis(m$p), numeric(k - 1L))
      rho <- clamp(m$rho, 0, 0.95)
      c(glm_start, -log1p(-rho))
    },
    theta_of = function(coef, what = "start") {
      if (length(coef) != k + 1L || !all(is.finite(coef)) || coef[[k + 1L]] <= -1)
        stop(sprintf("'%s' must be %d finite values (%s), with assoc > -1", what, k + 1L,
                     paste(names, collapse = ", ")), call. = FALSE)
      c(drop(to_theta %*% coef[seq_len(k)]), log1p(coef[[k + 1L]]))
    },
    coef = function(theta) stats::setNames(c(drop(to_coef %*% theta[seq_len(k)]), expm1(theta[[k + 1L]])), names),
    jacobian = function(theta) {
      j <- diag(c(rep(1, k), exp(theta[[k + 1L]])), k + 1L)
      j[seq_len(k), seq_len(k)] <- to_coef
      j
    },
    # probabilities of 0 or 1 at some step: the covariates separate the
    # counts, and the estimates run off to infinity
    separated = function(theta) {
      p <- probs(theta, X)
      any(p < 1e-10 | p > 1 - 1e-10)
    },
    thinning = function(theta, covariates, lag) {
      p <- probs(theta, covariates)
      s <- exp(theta[[k + 1L]])
      slope <- p * (1 - p) / s
      list(alpha = 1 - (1 - p) / s, beta = p / s,
           d_alpha = cbind(covariates * slope, (1 - p) / s), d_beta = cbind(covariates * slope, -p / s))
    },
    # alpha >= 0 and beta <= 1 at every step of the data
    feasible = function(theta, covariates) {
      p <- probs(theta, covariates)
      exp(theta[[k + 1L]]) > max(1 - min(p), max(p))
    },
    first_prob = function(theta, covariates) {
      p <- probs(theta, covariates)
      list(prob = p, d_prob = cbind(covariates * (p * (1 - p)), 0))
    },
    edges = list(coef = function(theta) {
      p <- probs(theta, X)
      bound <- max(1 - min(p), max(p))
      stats::setNames(c(rep(FALSE, k), exp(theta[[k + 1L]]) - bound < 1e-6), names)
    }),
    coef_range = function(name) if (name == "assoc") c(-1, Inf) else c(-Inf, Inf),
    # the plain model is this one with no covariates, and so is one with
    # fewer of them
    nests = function(small) {
      if (same_model(small, bibinom_model_bar()) ||
          (same_model(small, bibinom_model_bar_xreg()) && all(small$coef_names %in% names)))
        list()
    },
    tested = names[-1L])
}
