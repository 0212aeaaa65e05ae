#' Fit the binomial autoregressive model to a bounded count series
#'
#' Fits the binomial AR(1) model of McKenzie (1985), in which each count of a
#' series out of `size` trials is drawn from [dbibinom()] given the previous
#' count, by maximum likelihood.
#'
#' The stationary marginal distribution of the series is \eqn{Bin(n, p)}{Bin(n,
#' p)} and its autocorrelation at lag \eqn{h} is \eqn{\rho^h}{rho^h} with
#' \eqn{\rho = a / (1 + a)}{rho = a / (1 + a)}. The likelihood is the product
#' of the transition probabilities `dbibinom(x[t - 1], x[t], size, prob,
#' assoc)`; with `conditional = FALSE` it also has the stationary probability
#' `dbinom()` of the first count of each series.
#'
#' A missing value splits a series: the transitions that touch it are left
#' out, and each stretch between missing values counts as a series of its
#' own. A panel (a list of series) shares the two parameters; each series
#' may have its own `size`.
#'
#' The likelihood is maximised by BFGS over the logits of the two success
#' probabilities \eqn{\alpha = (p + a) / (1 + a)}{alpha = (p + a) / (1 + a)}
#' and \eqn{\beta = p / (1 + a)}{beta = p / (1 + a)}, which covers the whole
#' parameter space, negative association included, with the exact gradient
#' \deqn{\partial P / \partial \alpha = x [P_{n-1}(y - 1 \mid x - 1) -
#'   P_{n-1}(y \mid x - 1)]}{dP/dalpha = x [P_{n-1}(y - 1 | x - 1) - P_{n-1}(y | x - 1)]}
#' (and the same for \eqn{\beta}{beta} with \eqn{n - x} and \eqn{x}), where
#' \eqn{P_{n-1}} is the transition probability with one trial fewer. It
#' starts from moment estimates (the mean proportion and the lag-one
#' autocorrelation, moved inside the parameter space) unless `start` is
#' given. Standard errors come from the observed information at the
#' estimate.
#'
#' @param x A count series (a vector or `ts`), or a list of them sharing the
#'   parameters.
#' @param size The number of trials: one integer, or one per series.
#' @param start Starting values `c(prob, assoc)`, or `NULL` for moment
#'   estimates.
#' @param conditional If `TRUE`, the likelihood is conditional on the first
#'   count of each series; if `FALSE`, it includes its stationary
#'   probability.
#' @param control A list of control settings passed to [stats::optim()]
#'   (`maxit`, `reltol`, `trace`, ...).
#' @return An object of class `"bibinom_fit"`, with methods for `print`,
#'   `summary`, `coef` (named `prob` and `assoc`), `vcov`, `logLik` (and so
#'   `AIC` and `BIC`), `confint` (Wald intervals), `nobs` (the number of
#'   transitions used), `fitted` (the conditional means), `residuals`,
#'   `simulate`, `predict` and `plot`. Its elements include
#'   `coefficients`, `vcov`, `loglik`, `converged` and `optim` (the result
#'   of [stats::optim()]).
#' @references
#' McKenzie, E. (1985). Some simple models for discrete variate time series.
#' *Water Resources Bulletin* 21(4), 645--650.
#'
#' Weiss, C. H. (2009). A new class of autoregressive models for time series
#' of binomial counts. *Communications in Statistics -- Theory and Methods*
#' 38(4), 447--460.
#' @seealso [dbibinom()], [rbibinom_series()], [predict.bibinom_fit()],
#'   [plot.bibinom_fit()].
#' @examples
#' set.seed(1)
#' x <- rbibinom_series(300, size = 20, prob = 0.3, assoc = 0.5)
#' fit <- bibinom_fit(x, size = 20)
#' fit
#' summary(fit)
#' confint(fit)
#' predict(fit, n.ahead = 3)[c("mean", "lower", "upper")]
#' @export
bibinom_fit <- function(x, size, start = NULL, conditional = TRUE, control = list()) {
  call <- match.call()
  data <- fit_data(x, size)
  if (!length(data$from)) stop("no transitions to fit: every series has fewer than two counts in a row")
  conditional <- check_flag(conditional, "conditional")
  objective <- fit_objective(data, conditional)

  theta0 <- if (is.null(start)) moment_start(data) else start_theta(start)
  control <- utils::modifyList(list(reltol = 1e-12, maxit = 500), control)
  opt <- stats::optim(theta0, objective$value, objective$gradient, method = "BFGS", control = control)
  estimate <- params_of_theta(opt$par)
  converged <- opt$convergence == 0
  if (!converged)
    warning(sprintf("the optimisation did not converge (optim code %d%s)", opt$convergence,
                    if (is.null(opt$message)) "" else paste0(": ", opt$message)), call. = FALSE)

  # the observed information on the logit scale, carried over to (prob, assoc)
  hessian <- stats::optimHess(opt$par, objective$value, objective$gradient)
  jacobian <- params_jacobian(opt$par)
  vcov <- tryCatch(jacobian %*% solve(hessian) %*% t(jacobian), error = function(e) {
    warning("the observed information is singular: no standard errors", call. = FALSE)
    matrix(NA_real_, 2, 2)
  })
  dimnames(vcov) <- list(c("prob", "assoc"), c("prob", "assoc"))

  structure(list(
    coefficients = c(prob = estimate[["prob"]], assoc = estimate[["assoc"]]),
    vcov = vcov, loglik = -opt$value, converged = converged, optim = opt,
    conditional = conditional, data = data, series = data$series, size = data$series_size,
    call = call), class = "bibinom_fit")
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

# ---------------------------------------------------------------------------
# Data, likelihood and parameter scales

# The transitions of the series: first and second counts, the size, and
# where each came from. Stretches between missing values are series.
fit_data <- function(x, size) {
  series <- if (is.list(x) && !is.data.frame(x)) x else list(x)
  if (!length(series)) stop("'x' has no series")
  if (!is.numeric(size) || !(length(size) %in% c(1L, length(series))))
    stop("'size' must be one number, or one per series")
  size <- rep_len(size, length(series))
  if (!all(valid_params(size, rep(0.5, length(size)), rep(0, length(size)))) || any(size > max_supported_size))
    stop(sprintf("'size' must be a whole number of trials from 0 to %.0f", max_supported_size))
  size <- round(size)
  parts <- lapply(seq_along(series), function(k) {
    s <- series[[k]]
    if (!is.numeric(s) && !all(is.na(s))) stop("counts must be numeric")
    s <- as.vector(s)
    ok <- !is.na(s)
    if (any(ok & (non_integer_or_inf(s) | s < 0 | s > size[k])))
      stop(sprintf("counts must be whole numbers from 0 to size (%.0f)", size[k]))
    s <- round(s)
    steps <- length(s)
    # a transition needs both of its counts; a stretch starts after a gap
    pair <- which(ok[-steps] & ok[-1L])
    starts <- which(ok & c(TRUE, !ok[-steps]))
    list(from = s[pair], to = s[pair + 1L], size = rep(size[k], length(pair)),
         where = cbind(series = rep(k, length(pair)), time = pair + 1L),
         first = s[starts], first_size = rep(size[k], length(starts)))
  })
  gather <- function(name) unlist(lapply(parts, `[[`, name), use.names = FALSE)
  list(from = gather("from"), to = gather("to"), size = gather("size"),
       where = do.call(rbind, lapply(parts, `[[`, "where")),
       first = gather("first"), first_size = gather("first_size"),
       series = series, series_size = size)
}

non_integer_or_inf <- function(v) !is.finite(v) | non_integer(v)

# The two success probabilities and the model's parameters.
params_of_theta <- function(theta) {
  a <- stats::plogis(theta[1L])
  b <- stats::plogis(theta[2L])
  d <- 1 - a + b
  c(prob = b / d, assoc = (a - b) / d)
}

start_theta <- function(start) {
  start <- as.numeric(start)
  if (length(start) != 2L || !isTRUE(valid_params(1, start[1L], start[2L])))
    stop("'start' must be c(prob, assoc) inside the parameter space")
  a <- (start[1L] + start[2L]) / (1 + start[2L])
  b <- start[1L] / (1 + start[2L])
  inside <- function(v) min(max(v, 1e-8), 1 - 1e-8)
  stats::qlogis(c(inside(a), inside(b)))
}

# d(prob, assoc) / d(logit a, logit b)
params_jacobian <- function(theta) {
  a <- stats::plogis(theta[1L])
  b <- stats::plogis(theta[2L])
  d <- 1 - a + b
  rbind(c(b, 1 - a) / d^2, c(1, -1) / d^2) %*% diag(c(a * (1 - a), b * (1 - b)))
}

# Moment estimates: the mean proportion and the pooled lag-one
# autocorrelation, moved inside the parameter space.
moment_start <- function(data) {
  p <- (sum(data$to) + sum(data$first) + 0.5) / (sum(data$size) + sum(data$first_size) + 1)
  u <- data$from - data$size * p
  v <- data$to - data$size * p
  rho <- sum(u * v) / sqrt(sum(u^2) * sum(v^2))
  if (!is.finite(rho)) rho <- 0
  a <- p + rho * (1 - p)
  b <- p * (1 - rho)
  inside <- function(v) min(max(v, 0.01), 0.99)
  stats::qlogis(c(inside(a), inside(b)))
}

# The negative log-likelihood on the logit scale and its exact gradient;
# both come from one evaluation, kept for the last parameters seen.
fit_objective <- function(data, conditional) {
  # distinct transitions, with their counts
  # (a size of 0 says nothing: its one transition has probability 1)
  key <- paste(data$from, data$to, data$size)
  distinct <- !duplicated(key) & data$size > 0
  weight <- tabulate(match(key[data$size > 0], key[distinct]), sum(distinct))
  x <- as.integer(data$from[distinct])
  y <- as.integer(data$to[distinct])
  n <- data$size[distinct]
  # one density call per size, each with a single size and integer counts;
  # the pairs come as `copies` blocks of the distinct transitions
  by_size <- split(seq_along(n), n)
  blocks <- function(copies) lapply(by_size, function(sel) c(outer(sel, (seq_len(copies) - 1L) * length(n), `+`)))
  at <- list(blocks(1L), blocks(4L))
  log_density <- function(first, second, fewer, prob, assoc) {
    out <- numeric(length(first))
    for (k in seq_along(by_size)) {
      sel <- at[[fewer + 1L]][[k]]
      out[sel] <- dbibinom(first[sel], second[sel], n[by_size[[k]][1L]] - fewer, prob, assoc, log = TRUE)
    }
    out
  }
  last <- NULL
  evaluate <- function(theta) {
    if (!is.null(last) && identical(last$theta, theta)) return(last)
    par <- params_of_theta(theta)
    prob <- par[["prob"]]
    assoc <- par[["assoc"]]
    a <- stats::plogis(theta[1L])
    b <- stats::plogis(theta[2L])
    lp <- log_density(x, y, 0L, prob, assoc)
    value <- -sum(weight * lp)
    # the densities with one trial fewer, in one call per size
    m <- length(x)
    fewer <- log_density(c(x - 1L, x - 1L, x, x), c(y - 1L, y, y - 1L, y), 1L, prob, assoc)
    ratio <- function(k) exp(fewer[(k - 1) * m + seq_len(m)] - lp)
    d_a <- ifelse(x > 0, x * (ratio(1) - ratio(2)), 0)
    d_b <- ifelse(x < n, (n - x) * (ratio(3) - ratio(4)), 0)
    gradient <- -c(sum(weight * d_a) * a * (1 - a), sum(weight * d_b) * b * (1 - b))
    if (!conditional) {
      value <- value - sum(stats::dbinom(data$first, data$first_size, prob, log = TRUE))
      d_prob <- sum(data$first / prob - (data$first_size - data$first) / (1 - prob))
      gradient <- gradient - d_prob * params_jacobian(theta)[1L, ]
    }
    if (!is.finite(value)) {
      value <- .Machine$double.xmax
      gradient <- c(0, 0)
    }
    last <<- list(theta = theta, value = value, gradient = gradient)
    last
  }
  list(value = function(theta) evaluate(theta)$value,
       gradient = function(theta) evaluate(theta)$gradient)
}
