# State-dependent thinning (Weiss and Pollett 2014): the logits of alpha
# and beta linear in the previous proportion.

#' @rdname bibinom_models
#' @export
bibinom_model_density <- function(...) {
  new_bibinom_model("density", "Binomial AR(1) with density-dependent thinning", density_parts)
}

density_parts <- function(data) {
  names <- c("alpha0", "alpha1", "beta0", "beta1")
  list(
    coef_names = names,
    start = function() {
      logits <- unname(stats::qlogis(moment_thinning(data)))
      c(logits[1L], 0, logits[2L], 0)
    },
    # the likelihood can have several modes: the INARCH start (both
    # thinning probabilities a + b u) as a further start, and starts spread
    # evenly over the logits at the lowest and highest state each thinning
    # sees (+-10 there: slopes as steep as the data can tell apart)
    starts = function() {
      ab <- stats::plogis(inarch_parts(data)$start())
      line <- c(stats::qlogis(ab[1L]), stats::qlogis(ab[2L]) - stats::qlogis(ab[1L]))
      rbind(c(line, line), density_spread_starts(data))
    },
    start_spread = c(3, 8, 3, 8),
    # its modes lie far apart (bench/global-maximum.R): more of the
    # screened starts run, for longer, and ends further below the best are
    # still refined
    search = list(multistart_brief = 24, multistart_brief_iterations = 15, multistart_margin = 10),
    # each logit line turned steeper about the observed state where it is
    # nearest 0 (the step it tends to)
    steepen = function(theta) {
      u <- unique(previous_proportion(data$from, data$size)[, 1L])
      lapply(list(1:2, 3:4), function(k) {
        pivot <- u[which.min(abs(theta[k[1L]] + theta[k[2L]] * u))]
        function(factor) replace(theta, k, c(theta[k[1L]] - (factor - 1) * theta[k[2L]] * pivot, factor * theta[k[2L]]))
      })
    },
    theta_of = function(coef, what = "start") {
      if (length(coef) != 4L || !all(is.finite(coef)))
        stop(sprintf("'%s' must be 4 finite values (alpha0, alpha1, beta0, beta1)", what), call. = FALSE)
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
    # a thinning probability at 0 or 1 for an empty or a full state
    edges = list(at = density_edge),
    # alpha1 = beta1 = 0 is the plain model
    nests = function(small) if (same_model(small, bibinom_model_bar())) list(),
    tested = c("alpha1", "beta1"))
}

# For each coefficient of the state-dependent model: whether its logit line
# reaches an edge at an empty or a full state.
density_edge <- function(theta) {
  ends <- abs(c(theta[1L], theta[1L] + theta[2L], theta[3L], theta[3L] + theta[4L])) > limit("edge_logit")
  rep(c(ends[1L] || ends[2L], ends[3L] || ends[4L]), each = 2L)
}

# Starts whose logit lines run through two points: logits spread over
# [-10, 10] at two of the states each thinning acts on (alpha on the
# non-empty states, beta on the non-full ones). Two neighbouring states
# give a line as steep as the data can tell apart: a step between them.
density_spread_starts <- function(data) {
  u <- previous_proportion(data$from, data$size)[, 1L]
  states <- list(sort(unique(u[data$from > 0])), sort(unique(u[data$from < data$size])))
  count <- 4L * limit("multistart_points")
  box <- (space_filling(rep(0, 8L), rep(1, 8L), count) + 1) / 2
  line <- function(k, s) {
    if (length(s) < 2L) s <- c(s[1L], s[1L] + 1)
    m <- length(s)
    i <- pmin(floor(box[, k] * m), m - 1L) + 1L
    j <- pmin(floor(box[, k + 1L] * (m - 1L)), m - 2L) + 1L
    j <- j + (j >= i)
    low <- 20 * box[, k + 2L] - 10
    high <- 20 * box[, k + 3L] - 10
    slope <- (high - low) / (s[j] - s[i])
    cbind(low - slope * s[i], slope)
  }
  cbind(line(1L, states[[1L]]), line(5L, states[[2L]]))
}
