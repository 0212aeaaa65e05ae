# The binomial AR(1) model of McKenzie (1985), on the logits of the two
# thinning probabilities alpha and beta. It bridges gaps exactly (across k
# missing steps the law is the same with rho^(k + 1)) and has its h-step
# laws in closed form.

#' @rdname bibinom_models
#' @export
bibinom_model_bar <- function(order = 1, ...) {
  if (!is.numeric(order) || length(order) != 1L || !is.finite(order) || order != round(order) || order < 1)
    stop("'order' must be one whole number, 1 or more", call. = FALSE)
  # order 1 is the plain model itself
  if (order > 1) return(bibinom_model_barp(as.integer(order)))
  new_bibinom_model("bar", "Binomial AR(1)", bar_parts, gaps = "closed", with_xreg = bibinom_model_bar_xreg)
}

bar_parts <- function(data) {
  coef_of <- function(theta) {
    p <- law_from_thinning(stats::plogis(theta[1L]), stats::plogis(theta[2L]))
    c(prob = p$prob, assoc = p$assoc)
  }
  jacobian <- function(theta) {
    a <- stats::plogis(theta[1L])
    b <- stats::plogis(theta[2L])
    d <- 1 - a + b
    rbind(c(b, 1 - a) / d^2, c(1, -1) / d^2) %*% diag(c(a * (1 - a), b * (1 - b)))
  }
  list(
    coef_names = c("prob", "assoc"),
    covariates = function(from, size, xreg = NULL) matrix(numeric(0), length(from), 0L),
    start = function() unname(stats::qlogis(moment_thinning(data))),
    theta_of = function(coef, what = "start") {
      if (!isTRUE(valid_params(1, coef[1L], coef[2L])))
        stop(sprintf("'%s' must be c(prob, assoc) inside the parameter space", what), call. = FALSE)
      law <- thinning_probabilities(coef[[1L]], coef[[2L]])
      stats::qlogis(c(clamp(law$a, 1e-8, 1 - 1e-8), clamp(law$b, 1e-8, 1 - 1e-8)))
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
    # both logits run off to the edges; alpha at 0 is assoc = -prob, at 1
    # prob = 1; beta at 0 is prob = 0, at 1 assoc = prob - 1
    edges = list(logit = TRUE, coef = function(theta) {
      at <- abs(theta) > limit("edge_logit")
      # both at an edge: the chain never moves, rho = 1 or -1
      if (all(at)) return(c(prob = TRUE, assoc = TRUE))
      c(prob = (at[1L] && theta[1L] > 0) || (at[2L] && theta[2L] < 0),
        assoc = (at[1L] && theta[1L] < 0) || (at[2L] && theta[2L] > 0))
    }),
    coef_range = function(name) if (name == "prob") c(0, 1) else c(-0.5, Inf),
    # the other coefficient's range with one fixed
    profile_range = function(name, value) {
      if (name == "prob") c(max(-value, value - 1), 1e6) else c(max(0, -value), min(1, 1 + value))
    },
    # the h-step law is the same law with rho^h for rho
    horizon_steps = function(coef, h) {
      rho <- coef[["assoc"]] / (1 + coef[["assoc"]])
      assoc_h <- rho^h / (1 - rho^h)
      m <- thinning_probabilities(coef[["prob"]], assoc_h)
      list(alpha = m$a, beta = m$b, qa = m$qa, qb = m$qb, prob = rep_len(coef[["prob"]], length(h)), assoc = assoc_h)
    },
    # simulations draw from the law of the coefficients, with their
    # stationary mean
    coef_steps = function(coef, xreg = NULL) {
      m <- thinning_probabilities(coef[["prob"]], coef[["assoc"]])
      list(alpha = m$a, beta = m$b, prob = coef[["prob"]], by = "constant")
    },
    # stationary with marginal Bin(size, prob); a draw of it is the
    # binomial draw rbibinom_series() makes
    first_law = function(coef, size) stats::dbinom(0:size, size, coef[["prob"]]),
    first_draw = function(coef, size) stats::rbinom(1L, size, coef[["prob"]]),
    stationary_summary = function(coef, se, size) {
      # rho = assoc / (1 + assoc), by the delta method
      list(rho = c(Estimate = coef[["assoc"]] / (1 + coef[["assoc"]]),
                   `Std. Error` = se[["assoc"]] / (1 + coef[["assoc"]])^2),
           marginal_mean = size * coef[["prob"]])
    },
    tested = "assoc")
}
