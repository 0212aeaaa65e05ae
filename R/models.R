#' Models for bounded count series
#'
#' Every model that [bibinom_fit()] fits is the same transition law with
#' other thinning probabilities at each step: given \eqn{X_{t-1} = x},
#' \deqn{X_t = J + K, \quad J \sim Bin(x, \alpha_t), \quad K \sim Bin(n - x,
#'   \beta_t),}{X[t] = J + K, J ~ Bin(x, alpha[t]), K ~ Bin(n - x, beta[t]),}
#' with \eqn{J} and \eqn{K} independent: each of the \eqn{x} units in the state
#' stays there with probability \eqn{\alpha_t}{alpha[t]}, each of the others
#' enters it with probability \eqn{\beta_t}{beta[t]}. The step's law is
#' [dbibinom()] with `prob` \eqn{= \beta_t / (1 - \alpha_t + \beta_t)}{=
#' beta[t] / (1 - alpha[t] + beta[t])} and `assoc` \eqn{= (\alpha_t -
#' \beta_t) / (1 - \alpha_t + \beta_t)}{= (alpha[t] - beta[t]) / (1 -
#' alpha[t] + beta[t])}. The models differ in how the thinning probabilities
#' are formed (\eqn{u_{t-1} = x_{t-1} / n}{u[t-1] = x[t-1] / n} is the previous
#' proportion):
#'
#' * `"bar"`, the binomial AR(1) model of McKenzie (1985): constant
#'   \eqn{\alpha = (p + a) / (1 + a)}{alpha = (p + a) / (1 + a)} and
#'   \eqn{\beta = p / (1 + a)}{beta = p / (1 + a)}, coefficients `prob`
#'   (\eqn{p}) and `assoc` (\eqn{a}), with \eqn{0 \le p \le 1}{0 <= p <= 1} and
#'   \eqn{a \ge \max(-p, p - 1)}{a >= max(-p, p - 1)}. The series is
#'   stationary with marginal \eqn{Bin(n, p)} and autocorrelation
#'   \eqn{\rho^h}{rho^h}, \eqn{\rho = a / (1 + a)}{rho = a / (1 + a)}.
#' * `"bar"` with `xreg`: \eqn{logit(p_t) = \gamma_0 + z_t' \gamma}{logit(p[t])
#'   = gamma0 + z[t]' gamma}, where \eqn{z_t}{z[t]} is row \eqn{t} of `xreg`
#'   (the transition into time \eqn{t} uses row \eqn{t}), and a constant
#'   `assoc`; coefficients `(Intercept)`, the column names of `xreg`, and
#'   `assoc`. The space is \eqn{a > -1} with \eqn{a \ge \max(-p_t, p_t - 1)}{a
#'   >= max(-p[t], p[t] - 1)} at every step of the data: a negative
#'   association is bounded by the most extreme \eqn{p_t}{p[t]}. The optimiser
#'   works on \eqn{\log(1 + a)}{log(1 + a)} and never leaves that space.
#' * `"density"`, state-dependent thinning (Weiss and Pollett 2014):
#'   \eqn{logit(\alpha_t) = \alpha_0 + \alpha_1 u_{t-1}}{logit(alpha[t]) =
#'   alpha0 + alpha1 u[t-1]} and \eqn{logit(\beta_t) = \beta_0 + \beta_1
#'   u_{t-1}}{logit(beta[t]) = beta0 + beta1 u[t-1]}, coefficients `alpha0`,
#'   `alpha1`, `beta0`, `beta1`; `alpha1 = beta1 = 0` is the plain model.
#' * `"betabinomial"`, the beta-binomial AR(1) model (Weiss and Kim 2014):
#'   at each step the two thinning probabilities are drawn afresh and
#'   independently from beta laws with means \eqn{\alpha}{alpha} and
#'   \eqn{\beta}{beta} of the plain model and the same intra-class
#'   correlation \eqn{\phi}{phi}, so \eqn{J} and \eqn{K} are beta-binomial;
#'   coefficients `prob`, `assoc` and `dispersion` (\eqn{\phi}{phi} in
#'   \eqn{[0, 1)}). `dispersion = 0` is the plain model exactly, and an
#'   estimate of 0 is legitimate: the plain model fits as well. The marginal
#'   mean is still `size * prob`, with more variance than the binomial.
#' * `"inarch"`, the binomial INARCH(1) model (Weiss and Pollett 2014;
#'   Ristić, Weiss and Janjić 2016): \eqn{X_t \mid X_{t-1} \sim Bin(n, a + b
#'   u_{t-1})}{X[t] | X[t-1] ~ Bin(n, a + b u[t-1])}, that is \eqn{\alpha_t =
#'   \beta_t = a + b u_{t-1}}{alpha[t] = beta[t] = a + b u[t-1]}, coefficients
#'   `a` and `b` with \eqn{0 < a < 1} and \eqn{0 < a + b < 1} (a negative `b`
#'   is allowed).
#'
#' Each model is an object of class `"bibinom_model"` built from the data:
#' its coefficient names, an unconstrained scale with the Jacobian of the
#' map to the coefficients, the thinning probabilities of each step with
#' their derivatives, moment start values, and the law of one step from any
#' count (for simulation and forecasts). The fitting engine, its likelihood
#' and gradient, and every method of the fit are written once over it.
#'
#' Missing values: the plain model without `xreg` bridges a gap exactly.
#' Across \eqn{k} missing steps the transition is the \eqn{(k + 1)}-step law,
#' which is the same distribution with \eqn{\rho}{rho} replaced by
#' \eqn{\rho^{k+1}}{rho^(k+1)}, so the likelihood is that of the observed
#' counts. The other models cannot bridge a gap in closed form; for them a
#' missing value restarts the series (the transitions that touch it are left
#' out, and the next observed count starts a new stretch).
#'
#' @name bibinom_models
#' @references
#' McKenzie, E. (1985). Some simple models for discrete variate time series.
#' *Water Resources Bulletin* 21(4), 645--650.
#'
#' Weiss, C. H. and Pollett, P. K. (2014). Binomial autoregressive processes
#' with density-dependent thinning. *Journal of Time Series Analysis* 35(2),
#' 115--132.
#'
#' Ristić, M. M., Weiss, C. H. and Janjić, A. D. (2016). A binomial integer-valued
#' ARCH model. *The International Journal of Biostatistics* 12(2).
#' @seealso [bibinom_fit()], [rbibinom_model()]
NULL

model_names <- c("bar", "density", "inarch", "betabinomial")

# The model object for `name`, built for the transitions in `data`.
make_model <- function(name, data) {
  if (!is.character(name) || length(name) != 1L || is.na(name))
    stop("'model' must be one of ", paste0('"', model_names, '"', collapse = ", "), call. = FALSE)
  if (!name %in% model_names)
    stop(sprintf("unknown model \"%s\": use one of %s", name, paste0('"', model_names, '"', collapse = ", ")),
         call. = FALSE)
  if (!is.null(data$xreg) && name != "bar")
    stop(sprintf("model \"%s\" takes no 'xreg'; covariates go with model \"bar\"", name), call. = FALSE)
  model <- switch(name,
    bar = if (is.null(data$xreg)) bar_model(data) else bar_xreg_model(data),
    density = density_model(data),
    inarch = inarch_model(data),
    betabinomial = betabinomial_model(data))
  model$name <- name
  # what most models share: every step inside the space, and, on logit
  # scales, an edge where a logit runs off
  if (is.null(model$feasible)) model$feasible <- function(theta, covariates) TRUE
  if (is.null(model$theta_edge))
    model$theta_edge <- if (isTRUE(model$logit_scale)) function(theta) abs(theta) > edge_logit
                        else function(theta) rep(FALSE, length(theta))
  structure(model, class = "bibinom_model")
}

# prob and assoc of the step law from the two thinning probabilities, kept
# inside the space against rounding.
thinning_params <- function(alpha, beta) {
  d <- 1 - alpha + beta
  prob <- beta / d
  assoc <- (alpha - beta) / d
  list(prob = prob, assoc = snap_assoc(prob, assoc))
}

# The mean proportion and pooled lag-one autocorrelation of the data.
moment_estimates <- function(data) {
  p <- (sum(data$to) + sum(data$first) + 0.5) / (sum(data$size) + sum(data$first_size) + 1)
  u <- data$from - data$size * p
  v <- data$to - data$size * p
  rho <- sum(u * v) / sqrt(sum(u^2) * sum(v^2))
  if (!is.finite(rho)) rho <- 0
  # counts that never change: start towards the edge where the supremum is,
  # not on the saddle at rho = 0
  if (!is.null(degenerate_data(data))) rho <- 0.95
  list(p = p, rho = rho)
}

# The plain model's two thinning probabilities from the moments, moved
# inside (0, 1).
moment_thinning <- function(data) {
  m <- moment_estimates(data)
  c(alpha = clamp(m$p + m$rho * (1 - m$p), 0.01, 0.99), beta = clamp(m$p * (1 - m$rho), 0.01, 0.99))
}

# The previous proportion x_{t-1} / size of each step (0 for no trials).
previous_proportion <- function(from, size) cbind(u = ifelse(size > 0, from / pmax(size, 1), 0))

clamp <- function(v, lo, hi) min(max(v, lo), hi)

# Parameters whose estimate sits at the edge of the space on the logit
# scale (about 6e-6 from 0 or 1): the likelihood is then flat towards it.
edge_logit <- 12

# ---------------------------------------------------------------------------
# The plain binomial AR(1) model, on the logits of alpha and beta

bar_model <- function(data) {
  coef_of <- function(theta) {
    p <- thinning_params(stats::plogis(theta[1L]), stats::plogis(theta[2L]))
    c(prob = p$prob, assoc = p$assoc)
  }
  jacobian <- function(theta) {
    a <- stats::plogis(theta[1L])
    b <- stats::plogis(theta[2L])
    d <- 1 - a + b
    rbind(c(b, 1 - a) / d^2, c(1, -1) / d^2) %*% diag(c(a * (1 - a), b * (1 - b)))
  }
  list(
    label = "Binomial AR(1)", coef_names = c("prob", "assoc"), bridges_gaps = TRUE,
    covariates = function(from, size, xreg = NULL) matrix(numeric(0), length(from), 0L),
    start = function() unname(stats::qlogis(moment_thinning(data))),
    theta_of = function(coef) {
      if (!isTRUE(valid_params(1, coef[1L], coef[2L])))
        stop("'start' must be c(prob, assoc) inside the parameter space", call. = FALSE)
      a <- (coef[1L] + coef[2L]) / (1 + coef[2L])
      b <- coef[1L] / (1 + coef[2L])
      stats::qlogis(c(clamp(a, 1e-8, 1 - 1e-8), clamp(b, 1e-8, 1 - 1e-8)))
    },
    coef = coef_of, jacobian = jacobian,
    thinning = function(theta, covariates, lag) {
      a <- stats::plogis(theta[1L])
      b <- stats::plogis(theta[2L])
      n <- length(lag)
      out <- list(alpha = rep.int(a, n), beta = rep.int(b, n),
                  d_alpha = cbind(rep.int(a * (1 - a), n), 0), d_beta = cbind(0, rep.int(b * (1 - b), n)))
      far <- which(lag > 1)
      if (length(far)) {
        # h steps: rho^h in place of rho = alpha - beta, the same prob
        h <- lag[far]
        d <- 1 - a + b
        p <- b / d
        rho <- a - b
        d_p <- c(b * a * (1 - a), (1 - a) * b * (1 - b)) / d^2
        d_rho <- c(a * (1 - a), -b * (1 - b))
        r <- rho^h
        d_r <- outer(h * rho^(h - 1), d_rho)
        beta_h <- p * (1 - r)
        d_beta_h <- outer(1 - r, d_p) - p * d_r
        out$beta[far] <- beta_h
        out$alpha[far] <- beta_h + r
        out$d_beta[far, ] <- d_beta_h
        out$d_alpha[far, ] <- d_beta_h + d_r
      }
      out
    },
    first_prob = function(theta, covariates) {
      list(prob = coef_of(theta)[["prob"]], d_prob = jacobian(theta)[1L, ])
    },
    # alpha at 0 is assoc = -prob, at 1 prob = 1; beta at 0 is prob = 0,
    # at 1 assoc = prob - 1
    boundary = function(theta) {
      at <- abs(theta) > edge_logit
      # both at an edge: the chain never moves, rho = 1 or -1
      if (all(at)) return(c(prob = TRUE, assoc = TRUE))
      c(prob = (at[1L] && theta[1L] > 0) || (at[2L] && theta[2L] < 0),
        assoc = (at[1L] && theta[1L] < 0) || (at[2L] && theta[2L] > 0))
    },
    coef_range = function(name) if (name == "prob") c(0, 1) else c(-0.5, Inf),
    # the other coefficient's range with one fixed
    profile_range = function(name, value) {
      if (name == "prob") c(max(-value, value - 1), 1e6) else c(max(0, -value), min(1, 1 + value))
    },
    logit_scale = TRUE, tested = "assoc", stationary = TRUE)
}

# ---------------------------------------------------------------------------
# The plain model with covariates on logit(prob), and log(1 + assoc)

bar_xreg_model <- function(data) {
  design_of <- function(xreg) cbind(`(Intercept)` = rep(1, nrow(xreg)), xreg)
  X <- design_of(data$xreg)
  k <- ncol(X)
  names <- c("(Intercept)", colnames(data$xreg), "assoc")
  probs <- function(theta, covariates) stats::plogis(drop(covariates %*% theta[seq_len(k)]))
  list(
    label = "Binomial AR(1) with covariates", coef_names = names, bridges_gaps = FALSE,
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
    theta_of = function(coef) {
      if (length(coef) != k + 1L || !all(is.finite(coef)) || coef[[k + 1L]] <= -1)
        stop(sprintf("'start' must be %d finite values (%s), with assoc > -1", k + 1L,
                     paste(names, collapse = ", ")), call. = FALSE)
      c(coef[seq_len(k)], log1p(coef[[k + 1L]]))
    },
    coef = function(theta) stats::setNames(c(theta[seq_len(k)], expm1(theta[[k + 1L]])), names),
    jacobian = function(theta) diag(c(rep(1, k), exp(theta[[k + 1L]])), k + 1L),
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
    boundary = function(theta) {
      p <- probs(theta, X)
      bound <- max(1 - min(p), max(p))
      stats::setNames(c(rep(FALSE, k), exp(theta[[k + 1L]]) - bound < 1e-6), names)
    },
    coef_range = function(name) if (name == "assoc") c(-1, Inf) else c(-Inf, Inf),
    tested = names[-1L], stationary = TRUE)
}

# ---------------------------------------------------------------------------
# State-dependent thinning: logits linear in the previous proportion

density_model <- function(data) {
  names <- c("alpha0", "alpha1", "beta0", "beta1")
  list(
    label = "Binomial AR(1) with density-dependent thinning", coef_names = names, bridges_gaps = FALSE,
    covariates = function(from, size, xreg = NULL) previous_proportion(from, size),
    start = function() {
      logits <- unname(stats::qlogis(moment_thinning(data)))
      c(logits[1L], 0, logits[2L], 0)
    },
    theta_of = function(coef) {
      if (length(coef) != 4L || !all(is.finite(coef)))
        stop("'start' must be 4 finite values (alpha0, alpha1, beta0, beta1)", call. = FALSE)
      as.numeric(coef)
    },
    coef = function(theta) stats::setNames(theta, names),
    jacobian = function(theta) diag(4L),
    thinning = function(theta, covariates, lag) {
      u <- covariates[, 1L]
      a <- stats::plogis(theta[1L] + theta[2L] * u)
      b <- stats::plogis(theta[3L] + theta[4L] * u)
      sa <- a * (1 - a)
      sb <- b * (1 - b)
      list(alpha = a, beta = b, d_alpha = cbind(sa, sa * u, 0, 0), d_beta = cbind(0, 0, sb, sb * u))
    },
    first_prob = NULL,
    # a thinning probability at 0 or 1 for an empty or a full state
    boundary = function(theta) stats::setNames(density_edge(theta), names),
    theta_edge = density_edge,
    coef_range = function(name) c(-Inf, Inf),
    tested = c("alpha1", "beta1"), stationary = FALSE)
}

# For each coefficient of the state-dependent model: whether its logit line
# reaches an edge at an empty or a full state.
density_edge <- function(theta) {
  ends <- abs(c(theta[1L], theta[1L] + theta[2L], theta[3L], theta[3L] + theta[4L])) > edge_logit
  rep(c(ends[1L] || ends[2L], ends[3L] || ends[4L]), each = 2L)
}

# ---------------------------------------------------------------------------
# The beta-binomial AR(1) model: the plain model's logits and logit(phi)

betabinomial_model <- function(data) {
  plain <- bar_model(data)
  names <- c("prob", "assoc", "dispersion")
  # kept below 1, where both shapes would vanish
  phi_of <- function(theta) min(stats::plogis(theta[3L]), 1 - 1e-9)
  list(
    label = "Beta-binomial AR(1)", coef_names = names, bridges_gaps = FALSE,
    covariates = plain$covariates,
    start = function() c(plain$start(), stats::qlogis(0.05)),
    theta_of = function(coef) {
      if (length(coef) != 3L || !is.finite(coef[3L]) || coef[3L] < 0 || coef[3L] >= 1)
        stop("'start' must be c(prob, assoc, dispersion) with dispersion in [0, 1)", call. = FALSE)
      c(plain$theta_of(coef[1:2]), stats::qlogis(max(coef[[3L]], 1e-10)))
    },
    coef = function(theta) c(plain$coef(theta[1:2]), dispersion = phi_of(theta)),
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
    transition = function(x, y, n, steps)
      betabinom_transition(x, y, n, steps$alpha, steps$beta, steps$dispersion, gradient = TRUE),
    first_prob = NULL,
    boundary = function(theta) c(plain$boundary(theta[1:2]), dispersion = theta[3L] < -edge_logit),
    coef_range = function(name) switch(name, prob = c(0, 1), assoc = c(-0.5, Inf), dispersion = c(0, 1)),
    logit_scale = TRUE, tested = "assoc", stationary = FALSE)
}

# ---------------------------------------------------------------------------
# The binomial INARCH(1) model, on the logits of a and a + b

inarch_model <- function(data) {
  names <- c("a", "b")
  list(
    label = "Binomial INARCH(1)", coef_names = names, bridges_gaps = FALSE,
    covariates = function(from, size, xreg = NULL) previous_proportion(from, size),
    start = function() {
      # least squares of the proportion on the previous one
      u <- previous_proportion(data$from, data$size)[, 1L]
      v <- previous_proportion(data$to, data$size)[, 1L]
      slope <- if (stats::var(u) > 0) stats::cov(u, v) / stats::var(u) else 0
      if (!is.finite(slope)) slope <- 0
      a <- clamp(mean(v) - slope * mean(u), 0.01, 0.99)
      stats::qlogis(c(a, clamp(a + slope, 0.01, 0.99)))
    },
    theta_of = function(coef) {
      if (length(coef) != 2L || !all(is.finite(coef)) || coef[1L] <= 0 || coef[1L] >= 1 ||
          sum(coef) <= 0 || sum(coef) >= 1)
        stop("'start' must be c(a, b) with 0 < a < 1 and 0 < a + b < 1", call. = FALSE)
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
    first_prob = NULL,
    boundary = function(theta) {
      at <- abs(theta) > edge_logit
      c(a = at[1L] || at[2L], b = at[2L])
    },
    coef_range = function(name) if (name == "a") c(0, 1) else c(-1, 1),
    profile_range = function(name, value) {
      if (name == "a") c(-value, 1 - value) else c(max(0, -value), min(1, 1 - value))
    },
    logit_scale = TRUE, tested = "b", stationary = FALSE)
}

# ---------------------------------------------------------------------------
# Simulation

#' Simulate a series from any of the models
#'
#' Draws a series from one of the models of [bibinom_models] with given
#' coefficients: each count given the previous one is
#' \eqn{Bin(x, \alpha_t) + Bin(n - x, \beta_t)}{Bin(x, alpha[t]) + Bin(n - x,
#' beta[t])}. For `model = "bar"` without `xreg` this is
#' [rbibinom_series()], with the same random numbers.
#'
#' @param n The length of the series.
#' @param size The number of trials.
#' @param coef The model's coefficients, named as in [bibinom_models] (or in
#'   that order).
#' @param model One of `"bar"`, `"density"`, `"inarch"`.
#' @param xreg For `model = "bar"`: covariates, a numeric matrix or data
#'   frame with `n` rows.
#' @param x0 The first count; by default drawn from `Bin(size, p)`, with
#'   `p` the stationary mean proportion of the plain model, and for the
#'   other models the mean proportion after 100 steps from `size / 2`.
#' @return An integer vector of `n` counts.
#' @seealso [rbibinom_series()], [simulate.bibinom_fit()]
#' @examples
#' set.seed(1)
#' rbibinom_model(20, 10, c(alpha0 = 1, alpha1 = -2, beta0 = -1, beta1 = 1), "density")
#' rbibinom_model(20, 10, c(a = 0.2, b = 0.5), "inarch")
#' @export
rbibinom_model <- function(n, size, coef, model = "bar", xreg = NULL, x0 = NULL) {
  n <- suppressWarnings(as.integer(n))
  if (length(n) != 1L || is.na(n) || n < 0L) stop("'n' must be a non-negative whole number")
  if (!is.numeric(size) || length(size) != 1L || !isTRUE(valid_params(size, 0.5, 0)) || size > max_supported_size)
    stop("'size' must be a single whole number of trials")
  size <- round(size)
  if (!is.null(xreg)) xreg <- as_xreg(xreg, n, "xreg")
  # a model object over an empty data set, which is all simulation needs
  empty <- list(from = numeric(0), to = numeric(0), size = numeric(0), first = numeric(0),
                first_size = numeric(0), xreg = if (!is.null(xreg)) xreg[0L, , drop = FALSE])
  m <- make_model(model, empty)
  if (!is.numeric(coef) || length(coef) != length(m$coef_names))
    stop(sprintf("'coef' must be %d numbers (%s)", length(m$coef_names), paste(m$coef_names, collapse = ", ")))
  coef <- order_by_names(coef, m$coef_names, "coef")
  theta <- m$theta_of(coef)
  if (model == "bar" && is.null(xreg)) return(rbibinom_series(n, size, coef[[1L]], coef[[2L]], x0))
  if (n == 0L) return(integer(0))
  if (!is.null(xreg) && !m$feasible(theta, m$covariates(numeric(0), size, xreg)))
    stop("'coef' leaves the parameter space at some row of 'xreg'")
  if (is.null(x0)) {
    x0 <- stats::rbinom(1L, size, start_proportion(m, theta, size, xreg))
  } else if (length(x0) != 1L || !isTRUE(valid_first_count(x0, size))) {
    stop("'x0' must be a count in 0..size")
  }
  simulate_path(m, theta, n, size, round(x0), xreg)
}

# The proportion a first count is drawn with.
start_proportion <- function(m, theta, size, xreg) {
  if (m$stationary) {
    covariates <- if (is.null(xreg)) NULL else m$covariates(0, size, xreg[1L, , drop = FALSE])
    return(m$first_prob(theta, covariates)$prob[1L])
  }
  u <- 0.5
  for (i in 1:100) {
    t <- m$thinning(theta, m$covariates(u * size, size), 1L)
    u <- u * t$alpha + (1 - u) * t$beta
  }
  u
}

# Counts 2..n drawn step by step from x0; row t of xreg drives the step
# into time t.
simulate_path <- function(m, theta, n, size, x0, xreg = NULL) {
  series <- integer(n)
  current <- as.integer(x0)
  series[1L] <- current
  rbinom <- stats::rbinom
  if (is.null(xreg)) {
    # the thinning probabilities of every possible count, once
    table <- m$thinning(theta, m$covariates(0:size, rep(size, size + 1L)), rep(1L, size + 1L))
    alpha <- table$alpha
    beta <- table$beta
    if (!is.null(table$dispersion)) {
      # thinning probabilities drawn afresh at each step
      c <- (1 - table$dispersion[1L]) / table$dispersion[1L]
      a <- alpha[1L]
      b <- beta[1L]
      rbeta <- stats::rbeta
      for (t in seq_len(n - 1L)) {
        current <- rbinom(1L, current, rbeta(1L, a * c, (1 - a) * c)) +
          rbinom(1L, size - current, rbeta(1L, b * c, (1 - b) * c))
        series[t + 1L] <- current
      }
      return(series)
    }
    for (t in seq_len(n - 1L)) {
      current <- rbinom(1L, current, alpha[current + 1L]) + rbinom(1L, size - current, beta[current + 1L])
      series[t + 1L] <- current
    }
  } else {
    steps <- m$thinning(theta, m$covariates(numeric(n), rep(size, n), xreg), rep(1L, n))
    for (t in seq_len(n - 1L)) {
      current <- rbinom(1L, current, steps$alpha[t + 1L]) + rbinom(1L, size - current, steps$beta[t + 1L])
      series[t + 1L] <- current
    }
  }
  series
}

# `value` reordered by its names when it has them, which must be `wanted`.
order_by_names <- function(value, wanted, what) {
  given <- names(value)
  value <- as.numeric(value)
  if (is.null(given) || all(given == "")) return(stats::setNames(value, wanted))
  if (!setequal(given, wanted) || anyDuplicated(given))
    stop(sprintf("the names of '%s' must be %s", what, paste(wanted, collapse = ", ")), call. = FALSE)
  stats::setNames(value[match(wanted, given)], wanted)
}

#' Simulate a binomial autoregressive series
#'
#' Draws a whole series from the binomial AR(1) model: each count given the
#' previous one is drawn as by [rbibinom()] (the same random numbers in the
#' same order), without the cost of one call per step.
#'
#' @param n The length of the series.
#' @param size,prob,assoc The model's parameters, single values.
#' @param x0 The first count of the series; by default drawn from the
#'   stationary distribution `Bin(size, prob)`.
#' @return An integer vector of `n` counts, the first being `x0`.
#' @seealso [bibinom_fit()], [rbibinom()]
#' @examples
#' set.seed(1)
#' rbibinom_series(20, size = 10, prob = 0.3, assoc = 0.5)
#' @export
rbibinom_series <- function(n, size, prob, assoc, x0 = NULL) {
  n <- suppressWarnings(as.integer(n))
  if (length(n) != 1L || is.na(n) || n < 0L) stop("invalid arguments")
  for (a in list(size, prob, assoc))
    if (length(a) != 1L || !is.numeric(a)) stop("'size', 'prob' and 'assoc' must be single numbers")
  if (!isTRUE(valid_params(size, prob, assoc))) stop("invalid parameters")
  if (n == 0L) return(integer(0))
  size <- round(size)
  if (is.null(x0)) {
    x0 <- stats::rbinom(1, size, prob)
  } else if (length(x0) != 1L || !isTRUE(valid_first_count(x0, size))) {
    stop("'x0' must be a count in 0..size")
  }
  again <- (prob + assoc) / (1 + assoc)
  new <- prob / (1 + assoc)
  series <- integer(n)
  current <- as.integer(round(x0))
  series[1L] <- current
  rbinom <- stats::rbinom
  for (t in seq_len(n - 1L)) {
    current <- rbinom(1L, current, again) + rbinom(1L, size - current, new)
    series[t + 1L] <- current
  }
  series
}

