# Designs: the tightest limits whose in-control ARL reaches a target, by a
# search over the chart's grid of limits with the exact ARL of each.

#' Design a control chart for a target in-control ARL
#'
#' The chart of [control_chart()] with the tightest limits whose zero-state
#' in-control ARL ([run_length()]) is at least `arl0`.
#'
#' * `"cusum"`: the smallest `h` on the grid of `1 / denominator` whose
#'   ARL is at least `arl0` (the next smaller `h` falls below it). The
#'   reference value is `k` if given; otherwise it comes from `shift`, the
#'   out-of-control coefficients to detect (any of the model's own), by the
#'   log-likelihood ratio \eqn{l(x) = \log f_1(x) / f_0(x)}{l(x) = log
#'   f1(x) / f0(x)} of the shifted and in-control stationary laws: `k` is
#'   the count where the least-squares line of \eqn{l}{l} (weighted by the
#'   average of the two laws) crosses zero, and the side is the sign of its
#'   slope. For the plain model the laws are \eqn{Bin(n, p)}{Bin(n, p)},
#'   \eqn{l}{l} is linear and \eqn{k = n \log\frac{1 - p_0}{1 - p_1} /
#'   \log\frac{p_1 (1 - p_0)}{p_0 (1 - p_1)}}{k = n log((1 - p0) / (1 -
#'   p1)) / log(p1 (1 - p0) / (p0 (1 - p1)))}. `k` is rounded to the grid
#'   (`denominator` 4 by default). A shift that leaves the stationary law
#'   unchanged (`assoc` alone in the plain model) defines no `k`: give it.
#'   A two-sided design takes the other side's `k` from the shift mirrored
#'   about the in-control coefficients, and a limit per side: each side's
#'   one-sided ARL at least a common target, the smallest target whose
#'   two-sided ARL reaches `arl0` (the sides balanced on the grid; give
#'   `k` and design the sides one by one for other shares).
#' * `"ewma"`: limits \eqn{\mu \pm L \sigma_Z}{mu +- L sigma_Z} (or one of
#'   them for `side = "upper"` or `"lower"`), \eqn{\mu}{mu} the stationary
#'   mean and \eqn{\sigma_Z^2 = \lambda \sigma^2 (1 + (1 - \lambda)\rho) /
#'   ((2 - \lambda)(1 - (1 - \lambda)\rho))}{sigma_Z^2 = lambda sigma^2 (1 +
#'   (1 - lambda) rho) / ((2 - lambda) (1 - (1 - lambda) rho))} the
#'   variance of the statistic for a stationary series with variance
#'   \eqn{\sigma^2}{sigma^2} and autocorrelations \eqn{\rho^h}{rho^h}; the
#'   smallest \eqn{L}{L} to within \eqn{10^{-4}}{1e-4} by bisection.
#' * `"shewhart"`: the narrowest whole-number limits: for the upper chart
#'   the smallest upper limit, for the lower the largest lower limit, for
#'   the two-sided chart the limits \eqn{\lceil \mu - w \rceil}{ceiling(mu -
#'   w)} and \eqn{\lfloor \mu + w \rfloor}{floor(mu + w)} for the smallest
#'   half-width \eqn{w}{w}.
#'
#' Discrete charts rarely hit a target ARL exactly. With `randomise = TRUE`
#' the designed CUSUM signals with probability `gamma` when its statistic
#' equals `h` (the Shewhart chart when a count equals a limit the narrower
#' design would exclude), with `gamma` solved so that the in-control ARL
#' equals `arl0` (as for Poisson counts in `spc::pois.cusum.crit`). The EWMA
#' chart's limits are continuous, so it needs no randomisation: its
#' attained ARL is within the bisection's step of the target where the ARL
#' is continuous in \eqn{L}{L}.
#'
#' @inheritParams control_chart
#' @param arl0 The target in-control ARL, at least 1.
#' @param shift For a CUSUM without `k`: the out-of-control coefficients
#'   to detect, named (`c(prob = 0.3)`, `c(a = 0.03)`, `c(prob2 = 0.35)`;
#'   the others keep their in-control values) or a full vector; for a model
#'   with `prob` one number is the shifted `prob`.
#' @param side `"upper"`, `"lower"` or `"two.sided"` (for a CUSUM from a
#'   `shift`, the side the shift calls for by default).
#' @param k,denominator,head The CUSUM's reference value (one per side), the
#'   denominator of its grid and its head start, as in [control_chart()].
#' @param lambda,states The EWMA's smoothing weight and number of
#'   discretisation intervals.
#' @param randomise Randomise the last step to hit `arl0` exactly.
#' @param guarantee `NULL`, or for a CUSUM or Shewhart design from a fit a
#'   probability: the limit is raised so that the true in-control ARL is at
#'   least `arl0` with this probability over the estimation error of the
#'   fit (see Details).
#' @param bootstrap,seed The number of bootstrap refits for `guarantee`
#'   and their seed (as for [stats::simulate()]).
#' @section Estimated parameters: A design from a fit takes the estimates
#'   as the truth, and with a phase I of a few hundred counts the chart's
#'   true in-control ARL is often far below its nominal one (Jones, Champ
#'   and Rigdon 2004). With `guarantee`, the design adjusts its target by a
#'   parametric bootstrap (Gandy and Kvaloy 2013): `bootstrap` series drawn
#'   from the fit, each refitted with the fit's model; for each refit the
#'   ARL it claims for the chart with its own reference value and the limit
#'   that the fit, taken as the truth, needs for `arl0`. The design for the
#'   `guarantee` quantile of these ARLs (at least `arl0`) reaches `arl0`
#'   under the truth whenever the truth's needed chart is no tighter, so
#'   with about the stated probability. The refits run through
#'   [future.apply::future_lapply()] when it is installed (any `future`
#'   backend; the draws are made first, so results do not depend on it),
#'   with progress through `progressr`. `bench/chart-guarantee.R` checks the
#'   share by simulation. A threshold model keeps the fit's threshold.
#' @return A chart of class `"bibinom_chart"` with an element `design`: the
#'   target `arl0`, the `attained` ARL, the ARL of the next tighter chart
#'   (`below`), for the EWMA the width `L`, for a two-sided CUSUM the
#'   one-sided ARLs (`sides`), and with `guarantee` an element `guarantee`:
#'   the adjusted nominal `target`, the refits' claimed ARLs (`claimed`),
#'   and the `unadjusted` design's limits and nominal ARL.
#' @references
#' Gandy, A. and Kvaloy, J. T. (2013). Guaranteed conditional performance
#' of control charts via bootstrap methods. *Scandinavian Journal of
#' Statistics* 40(4), 647--668.
#'
#' Jones, L. A., Champ, C. W. and Rigdon, S. E. (2004). The run length
#' distribution of the CUSUM with estimated parameters. *Journal of Quality
#' Technology* 36(1), 95--108.
#' @seealso [control_chart()], [run_length()]
#' @examples
#' process <- list(size = 20, prob = 0.2, assoc = 0.5)
#' # a CUSUM to detect prob 0.3, for ARL0 370
#' design_chart(process, "cusum", arl0 = 370, shift = c(prob = 0.3))
#' # randomised to hit 370 exactly
#' design_chart(process, "cusum", arl0 = 370, k = 5, randomise = TRUE)
#' design_chart(process, "shewhart", arl0 = 370)
#' design_chart(process, "ewma", arl0 = 370, lambda = 0.2, side = "upper")
#' # from a fit, with the limit adjusted for its estimation error
#' set.seed(1)
#' fit <- bibinom_fit(rbibinom_series(300, 10, 0.2, 0.5), 10)
#' design_chart(fit, "cusum", arl0 = 200, k = 3, guarantee = 0.9, bootstrap = 20, seed = 1)
#' @export
design_chart <- function(object, type = c("cusum", "ewma", "shewhart"), arl0 = 370,
                         side = c("upper", "lower", "two.sided"), k = NULL, shift = NULL, denominator = NULL,
                         head = 0, lambda = 0.2, states = 100, randomise = FALSE, size = NULL,
                         guarantee = NULL, bootstrap = 200, seed = NULL) {
  local_settings(object)
  type <- match.arg(type)
  side_given <- !missing(side)
  side <- match.arg(side)
  if (!is.null(guarantee)) {
    design <- function(of, target, settings_only = FALSE, from = NULL) {
      if (settings_only) return(design_settings(of, type, side, side_given, k, shift, denominator, size))
      given <- if (is.null(from)) list(side = if (side_given) side, k = k, shift = shift, denominator = denominator)
               else list(side = from$side, k = from$k, denominator = from$denominator)
      do.call(design_chart, c(list(of, type, arl0 = target), Filter(Negate(is.null), given),
                              list(head = head, lambda = lambda, states = states, randomise = randomise,
                                   size = size)))
    }
    return(guaranteed_design(object, type, arl0, guarantee, bootstrap, seed, design))
  }
  if (!is.numeric(arl0) || length(arl0) != 1L || !is.finite(arl0) || arl0 < 1)
    stop("'arl0' must be a number of at least 1", call. = FALSE)
  randomise <- check_flag(randomise, "randomise")
  if (arl0 > chart_limit("max_arl", 1))
    stop(sprintf(paste("'arl0' = %g is beyond the largest ARL the chains tell from a chart that never signals",
                       "(max_arl = %g in bibinom_control())"), arl0, limit("max_arl")), call. = FALSE)
  process <- chart_process(object, size)
  counts <- chart_counts(process, list(process$coefficients))
  chart_type(type)$design(object, process, counts, arl0 = arl0, side = side, side_given = side_given, k = k,
                          shift = shift, denominator = denominator, head = head, lambda = lambda, states = states,
                          randomise = randomise, size = size)
}

# What a design takes from the estimates before its limit: the CUSUM's
# reference value and side (the Shewhart chart's limits take nothing).
design_settings <- function(object, type, side, side_given, k, shift, denominator, size) {
  if (type != "cusum") return(list(type = type, k = NULL))
  if (is.null(k)) {
    k <- likelihood_ratio_k(chart_process(object, size), shift, side, side_given)
    side <- attr(k, "side")
    if (is.null(denominator)) denominator <- 4L
  }
  k <- as.numeric(k)
  list(type = type, k = k, side = side, denominator = if (is.null(denominator)) grid_denominator(k) else denominator)
}

# The zero-state ARL of a chart under the in-control law of `counts`, with
# the count transitions computed once.
in_control_arl <- function(chart, counts, tolerance = 1e-13) {
  chain <- chart_chain(chart, counts$laws[[1L]], counts$window, counts$independent)
  chain_moments(chain, second = FALSE, tolerance = tolerance)$arl
}

# The tolerance of the ARLs a design search compares with its target.
search_tolerance <- 1e-9

design_cusum <- function(object, process, counts, arl0, side, side_given, k, shift, denominator, head, randomise,
                         size, ...) {
  if (is.null(k)) {
    k <- likelihood_ratio_k(process, shift, side, side_given)
    side <- attr(k, "side")
    if (is.null(denominator)) denominator <- 4L
    k <- as.numeric(k)
  }
  check_drift(k, side, sum(counts$laws[[1L]]$stationary * (0:process$size)))
  m <- if (is.null(denominator)) grid_denominator(k) else check_count(denominator, "denominator", 1L)
  make <- function(h_units, gamma = 0) {
    control_chart(object, "cusum", k = k, h = h_units / m, side = side, head = head, denominator = m,
                  gamma = gamma, size = size)
  }
  if (side == "two.sided")
    return(design_two_sided(object, counts, arl0, k, m, rep_len(head, 2L), size, randomise))
  # h starts at the head start, on the grid
  from <- max(1, ceiling(max(head) * m - 1e-9))
  progress <- progress_reporter("design_chart")
  arl <- function(h_units) {
    progress(sprintf("h = %g", h_units / m))
    in_control_arl(make(h_units), counts, search_tolerance)
  }
  found <- smallest_reaching(arl, from, arl0)
  if (!is.finite(found$attained) && is.na(found$below) &&
      (!randomise || !is.finite(in_control_arl(make(found$at, 1), counts))))
    stop(sprintf(paste("the in-control CUSUM with k = %s never signals (its ARL is beyond max_arl) even at h = %g:",
                       "no limit gives ARL %g; lower 'k'%s"), paste(format(k), collapse = "/"), from / m, arl0,
                 if (randomise) "" else " or use randomise = TRUE"), call. = FALSE)
  found$attained <- in_control_arl(make(found$at), counts)
  if (!is.na(found$below)) found$below <- in_control_arl(make(found$at - 1), counts)
  chart <- make(found$at)
  randomised_design(chart, found, arl0, randomise, function(g) in_control_arl(make(found$at, g), counts),
                    "h is already the smallest on the grid")
}

# A two-sided CUSUM with a limit per side: each side's one-sided ARL at
# least a common target t (balanced), the smallest t whose two-sided ARL
# reaches arl0, found by rescaling t by arl0 / ARL (for independent sides
# 1 / ARL = 1 / ARL_upper + 1 / ARL_lower) until the design repeats.
design_two_sided <- function(object, counts, arl0, k, m, head, size, randomise) {
  one_side <- function(j) {
    make <- function(h_units) {
      control_chart(object, "cusum", k = k[j], h = h_units / m, side = c("upper", "lower")[j], head = head[j],
                    denominator = m, size = size)
    }
    known <- list()
    arl <- function(h_units) {
      key <- as.character(h_units)
      if (is.null(known[[key]])) known[[key]] <<- in_control_arl(make(h_units), counts, search_tolerance)
      known[[key]]
    }
    list(arl = arl, from = max(1, ceiling(head[j] * m - 1e-9)))
  }
  sides <- list(one_side(1L), one_side(2L))
  make <- function(h_units) {
    control_chart(object, "cusum", k = k, h = h_units / m, side = "two.sided", head = head, denominator = m, size = size)
  }
  limits_for <- function(target) vapply(sides, function(s) smallest_reaching(s$arl, s$from, target)$at, numeric(1))
  target <- 2 * arl0
  best <- NULL
  seen <- character(0)
  for (round in 1:8) {
    h <- limits_for(target)
    key <- paste(h, collapse = "/")
    if (key %in% seen) break
    seen <- c(seen, key)
    attained <- in_control_arl(make(h), counts)
    if (attained >= arl0 && (is.null(best) || sum(h) < sum(best$h))) best <- list(h = h, attained = attained)
    target <- target * arl0 / attained * if (attained < arl0) 1.001 else 1
  }
  if (is.null(best)) stop("no two-sided limits reach the target ARL", call. = FALSE)
  chart <- make(best$h)
  side_arls <- vapply(1:2, function(j) sides[[j]]$arl(best$h[j]), numeric(1))
  # the next tighter chart lowers the side with the larger one-sided ARL
  lower <- best$h
  lower[which.max(side_arls)] <- lower[which.max(side_arls)] - 1
  below <- if (all(lower >= vapply(sides, `[[`, 0, "from"))) in_control_arl(make(lower), counts) else NA_real_
  chart$design <- list(arl0 = arl0, attained = best$attained, below = below,
                       sides = stats::setNames(side_arls, c("upper", "lower")))
  if (randomise) chart$design$note <- "not randomised: a two-sided design balances its sides instead"
  chart
}

# A CUSUM whose k is on the wrong side of the in-control mean drifts to
# its limit: its ARL grows only linearly in h, and no design is sensible.
check_drift <- function(k, side, mean) {
  if (!is.numeric(k) || anyNA(k)) return(invisible(NULL))
  upper <- k[1L]
  lower <- k[length(k)]
  if (side != "lower" && upper <= mean || side != "upper" && lower >= mean)
    stop(sprintf(paste("'k' must be above the in-control mean %.4g for an upper CUSUM and below it for a lower one:",
                       "otherwise the statistic drifts to any limit"), mean), call. = FALSE)
  invisible(NULL)
}

# The smallest whole number from `from` up whose value reaches the target
# (the value being nondecreasing). An ARL grows about exponentially in h,
# so steps interpolate log ARL linearly, each checked by its neighbour,
# alternating with bisection so that a poor guess costs at most twice as
# many evaluations as bisection alone.
smallest_reaching <- function(value, from, target) {
  lo <- from - 1
  lo_value <- NA_real_
  hi <- from
  hi_value <- value(hi)
  while (hi_value < target) {
    guess <- if (is.na(lo_value)) 2 * hi else log_guess(lo, lo_value, hi, hi_value, target)
    lo <- hi
    lo_value <- hi_value
    hi <- min(max(ceiling(guess * 1.05), hi + 1), 4 * hi)
    hi_value <- value(hi)
  }
  interpolate <- TRUE
  while (hi - lo > 1) {
    if (interpolate && !is.na(lo_value) && is.finite(hi_value)) {
      mid <- min(max(round(log_guess(lo, lo_value, hi, hi_value, target)), lo + 1), hi - 1)
      v <- value(mid)
      # the neighbour on the other side of the target closes the bracket
      across <- if (v >= target) mid - 1 else mid + 1
      if (v >= target) { hi <- mid; hi_value <- v } else { lo <- mid; lo_value <- v }
      if (across > lo && across < hi) {
        w <- value(across)
        if (w >= target) { hi <- across; hi_value <- w } else { lo <- across; lo_value <- w }
      }
    } else {
      mid <- (lo + hi) %/% 2
      v <- value(mid)
      if (v >= target) { hi <- mid; hi_value <- v } else { lo <- mid; lo_value <- v }
    }
    interpolate <- !interpolate
  }
  list(at = hi, attained = hi_value, below = if (lo >= from) lo_value else NA_real_)
}

# Where log ARL, linear through two points, reaches the target.
log_guess <- function(h1, a1, h2, a2, target) {
  slope <- (log(a2) - log(a1)) / (h2 - h1)
  if (!is.finite(slope) || slope <= 0) return(2 * h2)
  h1 + (log(target) - log(a1)) / slope
}

# The design with the randomised last step, or as found.
randomised_design <- function(chart, found, arl0, randomise, arl_of_gamma, none) {
  design <- list(arl0 = arl0, attained = found$attained, below = found$below)
  if (randomise) {
    top <- arl_of_gamma(1)
    if (is.na(found$below) && top >= arl0) {
      design$note <- sprintf("not randomised: %s, and it signals too rarely even at gamma = 1", none)
    } else if (found$attained > arl0) {
      # a chart that never signals at gamma = 0 starts the search just above
      lowest <- if (is.finite(found$attained)) 0 else 1e-9
      gamma <- stats::uniroot(function(g) arl_of_gamma(g) - arl0, c(lowest, 1), tol = 1e-12)$root
      chart$gamma[] <- 0
      chart$gamma[randomised_sides(chart)] <- gamma
      design$attained <- arl_of_gamma(gamma)
      design$gamma <- gamma
    }
  }
  chart$design <- design
  chart
}

randomised_sides <- function(chart) if (is.null(chart$randomised)) seq_along(chart$gamma) else chart$randomised

# The out-of-control coefficients of a design's `shift`: named coefficients
# of the model (the others keep their in-control values), a full unnamed
# vector, or for a model with `prob` one number, the shifted prob.
shifted_coefficients <- function(process, shift) {
  base <- process$coefficients
  if (is.null(shift)) stop("give 'k' or the 'shift' to detect", call. = FALSE)
  value <- if (is.list(shift)) unlist(shift) else shift
  if (!is.numeric(value) || !length(value) || anyNA(value))
    stop(sprintf("'shift' must give out-of-control coefficients of the model: %s", paste(names(base), collapse = ", ")),
         call. = FALSE)
  if (is.null(names(value))) {
    if (length(value) == length(base)) names(value) <- names(base)
    else if (length(value) == 1L && "prob" %in% names(base)) names(value) <- "prob"
  }
  if (is.null(names(value)) || any(!names(value) %in% names(base)))
    stop(sprintf("'shift' must name coefficients of the model: %s", paste(names(base), collapse = ", ")),
         call. = FALSE)
  if (any(!is.finite(value))) stop("'shift' must be finite numbers", call. = FALSE)
  shifted <- replace(base, names(value), value)
  if (all(shifted == base)) stop("the shift must change a coefficient", call. = FALSE)
  shifted
}

# The reference value of a CUSUM on the counts for a shift from the
# log-likelihood ratio of the stationary laws, l(x) = log f1(x) / f0(x):
# the count where its least-squares line (weighted by the two laws) crosses
# zero, with the side its slope calls for. For binomial stationary laws l
# is linear and this is k = n log((1 - p0) / (1 - p1)) / log(p1 (1 - p0) /
# (p0 (1 - p1))).
likelihood_ratio_k <- function(process, shift, side, side_given) {
  base <- process$coefficients
  shifted <- shifted_coefficients(process, shift)
  reference <- function(coefficients) {
    f0 <- count_law(process, base)$stationary
    f1 <- count_law(process, coefficients)$stationary
    x <- 0:process$size
    both <- f0 > 0 & f1 > 0
    w <- (f0 + f1)[both] / 2
    line <- stats::lm.wfit(cbind(1, x[both]), log(f1[both]) - log(f0[both]), w)$coefficients
    spread <- sqrt(sum(w * (x[both] - sum(w * x[both]) / sum(w))^2) / sum(w))
    if (!all(is.finite(line)) || abs(line[[2L]]) * max(spread, 1) < 1e-8) {
      moved <- names(base)[shifted != base]
      stop(sprintf("a shift in %s alone needs 'k': it leaves the stationary law of the counts (nearly) unchanged",
                   paste0("'", moved, "'", collapse = ", ")), call. = FALSE)
    }
    k <- -line[[1L]] / line[[2L]]
    if (!is.finite(k) || k < 0 || k > process$size)
      stop("the shift's likelihood ratio gives no reference value inside [0, size]: give 'k'", call. = FALSE)
    structure(k, side = if (line[[2L]] > 0) "upper" else "lower")
  }
  k <- reference(shifted)
  called <- attr(k, "side")
  if (!side_given) side <- called
  if (side != "two.sided" && side != called)
    stop(sprintf("the shift to %s calls for side = \"%s\"",
                 paste(names(base), format(shifted, digits = 4), sep = " = ", collapse = ", "), called), call. = FALSE)
  if (side == "two.sided") {
    # the other side from the shift mirrored about the in-control values
    mirrored <- 2 * base - shifted
    other <- tryCatch(reference(mirrored), error = function(e)
      stop("the mirrored shift leaves the model's space or gives no reference value: give 'k'", call. = FALSE))
    k <- if (called == "upper") c(k, other) else c(other, k)
  }
  structure(unname(as.numeric(k)), side = side)
}

design_ewma <- function(object, process, counts, arl0, side, lambda, states, size, ...) {
  moments <- stationary_moments(process, counts)
  sd_z <- sqrt(lambda * moments$variance * (1 + (1 - lambda) * moments$rho) /
                 ((2 - lambda) * (1 - (1 - lambda) * moments$rho)))
  make <- function(width) {
    limits <- moments$mean + c(-1, 1) * width * sd_z
    if (side == "upper") limits[1L] <- -Inf
    if (side == "lower") limits[2L] <- Inf
    control_chart(object, "ewma", lambda = lambda, limits = limits, start = moments$mean, states = states, size = size)
  }
  progress <- progress_reporter("design_chart")
  arl <- function(width) {
    progress(sprintf("L = %.4f", width))
    in_control_arl(make(width), counts, search_tolerance)
  }
  lo <- 0
  lo_value <- 1
  hi <- 1
  hi_value <- arl(hi)
  while (hi_value < arl0) {
    lo <- hi
    lo_value <- hi_value
    hi <- 2 * hi
    if (hi > 1e3) stop("no EWMA limits reach the target ARL", call. = FALSE)
    hi_value <- arl(hi)
  }
  # the ARL is a step function of L (the counts are discrete): log-linear
  # guesses as in smallest_reaching() measured no faster than bisection
  while (hi - lo > 1e-4) {
    mid <- (lo + hi) / 2
    v <- arl(mid)
    if (v >= arl0) { hi <- mid; hi_value <- v } else { lo <- mid; lo_value <- v }
  }
  # the search's ARLs to 1e-9, the reported ones to the chain's precision
  hi_value <- in_control_arl(make(hi), counts)
  if (lo > 0) lo_value <- in_control_arl(make(lo), counts)
  chart <- make(hi)
  chart$design <- list(arl0 = arl0, attained = hi_value, below = lo_value, L = hi)
  chart
}

# The stationary mean, variance and lag-one autocorrelation of the counts.
stationary_moments <- function(process, counts) {
  law <- counts$laws[[1L]]
  model <- process$model
  x <- 0:process$size
  mean <- sum(law$stationary * x)
  variance <- sum(law$stationary * (x - mean)^2)
  following <- model$law$mean(x, process$size, law$steps)
  rho <- if (variance > 0) (sum(law$stationary * x * following) - mean^2) / variance else 0
  list(mean = mean, variance = variance, rho = clamp(rho, -0.99, 0.99))
}

design_shewhart <- function(object, process, counts, arl0, side, randomise, size, ...) {
  n <- process$size
  mean <- sum(counts$laws[[1L]]$stationary * (0:n))
  # candidate limits from the narrowest up, nested
  candidates <- switch(side,
    upper = lapply(seq.int(min(n, floor(mean)), n), function(u) c(0, u)),
    lower = lapply(seq.int(max(0, ceiling(mean)), 0), function(l) c(l, n)),
    two.sided = {
      w <- sort(unique(abs(0:n - mean)))
      unique(lapply(w, function(w) c(max(0, ceiling(mean - w - 1e-9)), min(n, floor(mean + w + 1e-9)))))
    })
  make <- function(i, gamma = 0) control_chart(object, "shewhart", limits = candidates[[i]], gamma = gamma, size = size)
  arl <- function(i) if (i > length(candidates)) Inf else in_control_arl(make(i), counts)
  found <- smallest_reaching(arl, 1L, arl0)
  if (found$at > length(candidates)) found$at <- length(candidates)
  if (!is.finite(found$attained) && !randomise)
    stop(sprintf("only a chart that never signals reaches ARL %g at size %d: use randomise = TRUE", arl0, n),
         call. = FALSE)
  chart <- make(found$at)
  # the limits the next narrower chart moves in signal with probability gamma
  chart$randomised <- if (found$at > 1L) which(candidates[[found$at]] != candidates[[found$at - 1L]])
                      else switch(side, upper = 2L, lower = 1L, two.sided = 1:2)
  arl_of_gamma <- function(g) {
    gamma <- c(0, 0)
    gamma[chart$randomised] <- g
    in_control_arl(make(found$at, gamma), counts)
  }
  chart <- randomised_design(chart, found, arl0, randomise, arl_of_gamma, "the limits are already the narrowest")
  chart$randomised <- NULL
  chart
}
