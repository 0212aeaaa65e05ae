# Independent likelihoods for the models, written from their formulas: the
# transition is a convolution of two dbinom()s with the step's thinning
# probabilities alpha_t and beta_t.
convolution_log_lik <- function(from, to, size, alpha, beta) {
  alpha <- rep_len(alpha, length(from))
  beta <- rep_len(beta, length(from))
  sum(log(vapply(seq_along(from), function(t) {
    j <- 0:from[t]
    sum(dbinom(j, from[t], alpha[t]) * dbinom(to[t] - j, size - from[t], beta[t]))
  }, 0)))
}

# The maximum of `log_lik` over `par` by optim(), with the observed
# information on the same scale.
direct_fit <- function(log_lik, par) {
  nll <- function(p) { v <- -log_lik(p); if (is.finite(v)) v else 1e300 }
  opt <- optim(par, nll, method = "BFGS", control = list(reltol = 1e-15, maxit = 2000))
  opt <- optim(opt$par, nll, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 5000))
  opt <- optim(opt$par, nll, method = "BFGS", control = list(reltol = 1e-15, maxit = 2000))
  list(par = opt$par, loglik = -opt$value, se = sqrt(diag(solve(optimHess(opt$par, nll)))))
}

# The one-step transition matrix of a model given per-count alpha and beta.
transition_matrix <- function(size, alpha, beta) {
  t(vapply(0:size, function(x) {
    vapply(0:size, function(y) {
      j <- 0:x
      sum(dbinom(j, x, alpha[x + 1]) * dbinom(y - j, size - x, beta[x + 1]))
    }, 0)
  }, numeric(size + 1)))
}

numeric_gradient <- function(f, theta, e = 1e-6) {
  vapply(seq_along(theta), function(k) {
    d <- e * (seq_along(theta) == k)
    (f(theta + d) - f(theta - d)) / (2 * e)
  }, 0)
}

# The log-likelihood of the observed counts under per-step transition
# matrices `step(t)` (the matrix of the step into time t), by matrix products.
gap_log_lik <- function(x, step) {
  observed <- which(!is.na(x))
  sum(vapply(seq_along(observed)[-1], function(i) {
    from <- observed[i - 1]
    to <- observed[i]
    law <- Reduce(`%*%`, lapply((from + 1):to, step))
    log(law[x[from] + 1, x[to] + 1])
  }, 0))
}

# The beta-binomial pmf of k out of m trials with mean `mean` and intra-class
# correlation phi, from its beta-function formula.
dbetabinom <- function(k, m, mean, phi) {
  if (phi == 0) return(dbinom(k, m, mean))
  c <- (1 - phi) / phi
  inside <- k >= 0 & k <= m
  k <- pmin(pmax(k, 0), m)
  ifelse(inside, exp(lchoose(m, k) + lbeta(k + mean * c, m - k + (1 - mean) * c) - lbeta(mean * c, (1 - mean) * c)), 0)
}
