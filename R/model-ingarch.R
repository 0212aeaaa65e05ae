# The binomial INGARCH(1, 1) model (Ristic, Weiss and Janjic 2016): each
# count Bin(n, p_t) with p_t = a + b x_{t-1} / n + c p_{t-1}, a recursion
# over each stretch of the data from the stationary mean. The optimiser
# works on (log a, b, logit c); the other constraints (b + c < 1 and every
# p_t in (0, 1)) are checked at each evaluation.

#' The binomial INGARCH(1, 1) model
#'
#' Each count is binomial with a success probability that follows its own
#' past and the previous count:
#' \deqn{X_t \mid \mathcal{F}_{t-1} \sim Bin(n, p_t), \quad p_t = a + b
#'   \frac{X_{t-1}}{n} + c\, p_{t-1},}{X[t] | past ~ Bin(n, p[t]), p[t] = a
#'   + b X[t-1] / n + c p[t-1],}
#' with \eqn{p_1 = a / (1 - b - c)}{p[1] = a / (1 - b - c)}, the stationary
#' mean proportion; the likelihood is over \eqn{t = 2, \dots, T}{t = 2..T}
#' given \eqn{x_1}{x[1]}. In the thinning form of [bibinom_models] both
#' thinning probabilities are \eqn{p_t}{p[t]}. Coefficients `a`, `b`, `c`
#' with \eqn{a > 0}, \eqn{0 \le c < 1}{0 <= c < 1}, \eqn{b + c < 1} and
#' every \eqn{p_t}{p[t]} of the data in \eqn{(0, 1)} (a negative `b` is
#' allowed). `c = 0` is the binomial INARCH(1) model (`model = "inarch"`):
#' the same likelihood and forecasts. The optimiser works on \eqn{\log
#' a}{log a}, \eqn{b} and \eqn{logit(c)}{logit(c)}; an estimate of `c` at 0
#' is on the boundary, where the INARCH model fits as well.
#'
#' With `xreg`, \eqn{p_t = (1 - b - c) \pi_t + b X_{t-1} / n + c
#' p_{t-1}}{p[t] = (1 - b - c) pi[t] + b X[t-1] / n + c p[t-1]} with
#' \eqn{logit(\pi_t)}{logit(pi[t])} linear in row \eqn{t} of `xreg` and
#' \eqn{p} at the first count of a stretch its own \eqn{\pi}{pi}
#' (coefficients `(Intercept)`, the columns of `xreg`, `b`, `c`); forecasts
#' take `newxreg`.
#'
#' A missing value restarts the recursion: the next observed count starts a
#' new stretch with \eqn{p} at the stationary mean. The likelihood can have
#' more than one mode, so the default fit tries several starts (see
#' [bibinom_fit()]).
#'
#' Forecasts are exact: \eqn{h = 1} is \eqn{Bin(n, p_{T+1})}{Bin(n,
#' p[T+1])}; beyond, the law is a mixture over the reachable pairs of count
#' and success probability, enumerated step by step (pairs with the same
#' probability merged; for `c = 0` there are at most \eqn{n + 1}). Where a
#' step would need more than \eqn{10^6}{1e6} such states the forecast is an
#' error that points to [simulate()].
#'
#' @param ... Not used.
#' @return An object of class `"bibinom_model"`.
#' @references
#' Ristić, M. M., Weiss, C. H. and Janjić, A. D. (2016). A binomial
#' integer-valued ARCH model. *The International Journal of Biostatistics*
#' 12(2).
#'
#' Weiss, C. H. (2018). *An Introduction to Discrete-Valued Time Series*.
#' Wiley, Chichester (Section 3.3).
#' @seealso [bibinom_models], [bibinom_fit()]
#' @examples
#' set.seed(1)
#' x <- rbibinom_model(300, 10, c(a = 0.1, b = 0.3, c = 0.4), "ingarch")
#' fit <- bibinom_fit(x, 10, model = "ingarch")
#' coef(fit)
#' predict(fit, n.ahead = 3)$mean
#' AIC(fit, bibinom_fit(x, 10, model = "inarch"))
#' @export
bibinom_model_ingarch <- function(...) {
  new_bibinom_model("ingarch", "Binomial INGARCH(1, 1)", ingarch_parts, law = ingarch_step_law(),
                    homogeneous = FALSE, gaps = "restart", with_xreg = bibinom_model_ingarch_xreg)
}

ingarch_coef <- function(theta) c(a = exp(theta[[1L]]), b = theta[[2L]], c = stats::plogis(theta[[3L]]))

ingarch_parts <- function(data) {
  names <- c("a", "b", "c")
  # where each stretch of consecutive transitions starts
  where <- data$where
  restart <- if (length(data$from)) c(TRUE, where[-1L, "series"] != where[-nrow(where), "series"] |
                                        where[-1L, "time"] != where[-nrow(where), "time"] + 1L) else logical(0)
  stretch <- cumsum(restart)
  # p_t and its derivatives in (a, b, c) for steps of previous proportions
  # u, stretch by stretch: p_t = (a + b u_{t-1}) + c p_{t-1} is a recursive
  # filter from the stationary mean
  recursion <- function(cf, u, stretch) {
    a <- cf[["a"]]; b <- cf[["b"]]; c <- cf[["c"]]
    m <- 1 - b - c
    p1 <- a / m
    p <- numeric(length(u))
    d <- matrix(0, length(u), 3L)
    for (s in split(seq_along(u), stretch)) {
      ps <- as.vector(stats::filter(a + b * u[s], c, method = "recursive", init = p1))
      previous <- c(p1, ps[-length(ps)])
      p[s] <- ps
      d[s, 1L] <- stats::filter(rep(1, length(s)), c, method = "recursive", init = 1 / m)
      d[s, 2L] <- stats::filter(u[s], c, method = "recursive", init = a / m^2)
      d[s, 3L] <- stats::filter(previous, c, method = "recursive", init = a / m^2)
    }
    list(p = p, d = d)
  }
  inside <- function(cf, u, stretch) {
    if (!(cf[["b"]] + cf[["c"]] < 1) || !(cf[["a"]] / (1 - cf[["b"]] - cf[["c"]]) < 1)) return(FALSE)
    p <- recursion(cf, u, stretch)$p
    all(p > 0 & p < 1)
  }
  u_data <- previous_proportion(data$from, data$size)[, 1L]
  # p_{T+1} after the last observed count of a series, for forecasts
  next_prob <- function(theta, series, last) {
    cf <- ingarch_coef(theta)
    on <- which(where[, "series"] == series)
    end <- max(which(!is.na(as.vector(data$series[[series]]))))
    k <- on[where[on, "time"] == end]
    p_end <- if (length(k)) recursion(cf, u_data, stretch)$p[k] else cf[["a"]] / (1 - cf[["b"]] - cf[["c"]])
    cf[["a"]] + cf[["b"]] * last / max(data$series_size[[series]], 1) + cf[["c"]] * p_end
  }
  list(
    coef_names = names,
    # the step's position makes every step its own evaluation, in order
    covariates = function(from, size, xreg = NULL) cbind(previous_proportion(from, size), step = seq_along(from)),
    start = function() {
      # the INARCH start, with c = 0.1 and the same stationary mean
      ab <- stats::plogis(inarch_parts(data)$start())
      a0 <- ab[1L]
      b0 <- ab[2L] - ab[1L]
      c0 <- if (b0 + 0.1 < 0.95) 0.1 else 0.01
      c(log(a0 * (1 - b0 - c0) / (1 - b0)), b0, stats::qlogis(c0))
    },
    starts = function() {
      s <- c(0, 0, 0)
      ab <- stats::plogis(inarch_parts(data)$start())
      a0 <- ab[1L]
      b0 <- ab[2L] - ab[1L]
      # more of the memory in c, at the same stationary mean
      rbind(c(log(a0 * 0.5 / (1 - b0)), b0 / 2, stats::qlogis(0.5 - b0 / 2 + 1e-3)))
    },
    start_spread = c(1, 0.3, 2),
    feasible = function(theta, covariates) {
      cf <- ingarch_coef(theta)
      all(is.finite(cf)) && inside(cf, covariates[, 1L], stretch[covariates[, 2L]])
    },
    theta_of = function(coef, what = "start") {
      if (length(coef) != 3L || !all(is.finite(coef)) || coef[[1L]] <= 0 || coef[[3L]] < 0 || coef[[3L]] >= 1 ||
          coef[[2L]] + coef[[3L]] >= 1 || coef[[1L]] / (1 - coef[[2L]] - coef[[3L]]) >= 1)
        stop(sprintf("'%s' must be c(a, b, c) with a > 0, 0 <= c < 1, b + c < 1 and a / (1 - b - c) < 1", what), call. = FALSE)
      c(log(coef[[1L]]), coef[[2L]], stats::qlogis(max(coef[[3L]], 1e-10)))
    },
    coef = function(theta) ingarch_coef(theta),
    jacobian = function(theta) {
      cf <- ingarch_coef(theta)
      diag(c(cf[["a"]], 1, cf[["c"]] * (1 - cf[["c"]])))
    },
    thinning = function(theta, covariates, lag) {
      cf <- ingarch_coef(theta)
      r <- recursion(cf, covariates[, 1L], stretch[covariates[, 2L]])
      # on the optimiser's scale
      d <- r$d * rep(c(cf[["a"]], 1, cf[["c"]] * (1 - cf[["c"]])), each = nrow(r$d))
      list(alpha = r$p, beta = r$p, d_alpha = d, d_beta = d)
    },
    # the laws ahead of a series by enumeration
    pushed_laws = function(theta, last, size, steps, series, future = NULL) {
      ingarch_laws(ingarch_coef(theta), next_prob(theta, series, last), size, steps)
    },
    # p_t from the current count and the previous p, from the stationary mean
    coef_steps = function(coef, xreg = NULL) {
      p <- coef[["a"]] / (1 - coef[["b"]] - coef[["c"]])
      list(prob = p, by = "state", advance = function(current, size, t) {
        p <<- coef[["a"]] + coef[["b"]] * (if (size > 0) current / size else 0) + coef[["c"]] * p
        list(alpha = p, beta = p)
      })
    },
    # c = 0, the INARCH(1) model, is the low edge of logit(c)
    edges = list(at = function(theta) c(FALSE, FALSE, theta[[3L]] < -limit("edge_logit")),
                 null = list(c = list(model = bibinom_model_inarch(), note = "the INARCH(1) model fits as well"))),
    coef_range = function(name) switch(name, a = c(0, 1), b = c(-1, 1), c = c(0, 1)),
    tested = c("b", "c"))
}

# The binomial law of a step Bin(size, p) (alpha = beta = p), drawn in one.
ingarch_step_law <- function() {
  law <- binomial_step_law()
  law$draw <- function(current, size, table, i) stats::rbinom(1L, size, table$alpha[i])
  law
}

# The laws of the next `steps` counts from p_{T+1} = `p`: a mixture over
# the reachable success probabilities, enumerated with their weights and
# merged where equal. `intercepts[t]` is the constant part of p at step t
# (a, or (1 - b - c) pi_t with covariates).
ingarch_laws <- function(cf, p, size, steps, intercepts = rep(cf[["a"]], steps)) {
  counts <- 0:size
  laws <- matrix(0, steps, size + 1L)
  weight <- 1
  for (t in seq_len(steps)) {
    if (length(p) * (size + 1) > limit("ingarch_states"))
      stop(structure(class = c("marlinstat_forecast_cost", "error", "condition"), list(message = sprintf(
        "forecasting model \"ingarch\" needs about %.1e states at step %d: use simulate() to forecast by simulation",
        length(p) * (size + 1), t), call = NULL)))
    joint <- weight * matrix(unlist(lapply(p, function(q) stats::dbinom(counts, size, q)), use.names = FALSE),
                             length(p), byrow = TRUE)
    laws[t, ] <- colSums(joint)
    if (t == steps) break
    keep <- which(joint > limit("ingarch_negligible"))
    next_p <- (intercepts[t + 1L] + cf[["b"]] * counts[col(joint)[keep]] / max(size, 1)) + cf[["c"]] * p[row(joint)[keep]]
    merged <- rowsum(joint[keep], next_p, reorder = FALSE)
    p <- unique(next_p)
    weight <- drop(merged)
  }
  laws
}
