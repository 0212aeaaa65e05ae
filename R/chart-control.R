# Control charts for bounded counts: the chart objects, their rules as
# moves of a statistic, and monitor() to run them over data.

#' Control charts for a bounded count process
#'
#' A CUSUM, EWMA or Shewhart chart for counts out of `size` whose
#' transitions follow a model of this package: a fit from [bibinom_fit()]
#' (its estimates are the in-control parameters) or a list of parameters.
#' The chart's run-length law is exact ([run_length()]) because the counts
#' and the statistic form a finite Markov chain; [design_chart()] finds the
#' limits for a target in-control ARL and [monitor()] runs a chart over
#' observed counts.
#'
#' * `"cusum"`: the upper chart \eqn{C_t = \max(0, C_{t-1} + x_t - k)}{C[t]
#'   = max(0, C[t-1] + x[t] - k)} signals when \eqn{C_t > h}{C[t] > h}; the
#'   lower \eqn{C_t = \max(0, C_{t-1} + k - x_t)}{C[t] = max(0, C[t-1] + k -
#'   x[t])} likewise; the two-sided chart runs both (with `k`, `h` and
#'   `head` of length 2, upper then lower, or one value for both) and
#'   signals when either does. `k` may be a fraction `k_num / m`: the
#'   statistic then lives on the grid of multiples of `1 / m` (`m` is
#'   `denominator`, found as the smallest up to 100 that makes `k * m`
#'   whole when not given; a given `denominator` rounds `k` to its grid), and
#'   `h` is rounded down to that grid. `head` is the head start \eqn{C_0}{C[0]}.
#' * `"ewma"`: \eqn{Z_t = \lambda x_t + (1 - \lambda) Z_{t-1}}{Z[t] = lambda
#'   x[t] + (1 - lambda) Z[t-1]}, \eqn{Z_0}{Z[0]} = `start` (the stationary
#'   mean by default), signals outside `limits` \eqn{[l, u]} (an infinite
#'   limit for a one-sided chart). Its run-length law comes from the chain on
#'   `states` intervals of the in-control range, each represented by its
#'   midpoint (Brook and Evans 1972), which is not exact for counts.
#'   Measured at size 20 (`prob` 0.2, `assoc` 0.5, `lambda` 0.2, upper
#'   limit 6, ARL about 285) against 10^4 simulated run lengths (standard
#'   error 1%): with 100 states the ARL is within 1.6 standard errors of
#'   the simulation and 2.2% from the ARL with 400 states; with 25 states
#'   it is 3.5 standard errors off. More states cost proportionally more.
#' * `"shewhart"`: signals when \eqn{x_t}{x[t]} is outside `limits`
#'   \eqn{[l, u]}, whole numbers; under dependence its run-length law is
#'   exact from the chain on the previous count.
#'
#' Randomised charts (`gamma`, as [design_chart()] sets with `randomise =
#' TRUE`): a CUSUM whose statistic equals `h` exactly, or a Shewhart count
#' equal to a limit, signals with probability `gamma` (one value per side);
#' this makes the in-control ARL hit a target exactly.
#'
#' Estimated parameters: a chart from a fit treats the estimates as the true
#' in-control law. With estimates from a short phase-I series the real
#' in-control ARL is a random variable around the nominal one, shorter or
#' longer by a margin that grows as phase I shrinks (Jensen, Jones-Farmer,
#' Champ and Woodall 2006; for dependent counts Weiss and Testik 2011);
#' [design_chart()] with `guarantee` adjusts the limit for it.
#'
#' @param object The in-control process: a fit from [bibinom_fit()] whose
#'   model has one transition law for every step (not a model with
#'   `xreg`, nor one whose step depends on more than the previous count:
#'   `"ingarch"`, `"bar"` of order 2 or more), or a list with `size`,
#'   optionally `model` (a model name or object, `"bar"` by default), the
#'   settings of the model's constructor (such as `threshold` for
#'   `"setbar"`) and the model's coefficients by name (for the plain model
#'   `prob` and `assoc`). The chain uses the coefficients as given; an
#'   association so large that a count stays where it is with probability
#'   within 1e-10 of 1 is refused.
#' @param type `"cusum"`, `"ewma"` or `"shewhart"`.
#' @param k,h,side,head,denominator The CUSUM's reference value, limit,
#'   side (`"upper"`, `"lower"`, `"two.sided"`), head start and the
#'   denominator of its grid.
#' @param lambda,start,states The EWMA's smoothing weight in (0, 1], start
#'   value and number of discretisation intervals.
#' @param limits The EWMA's or Shewhart chart's in-control interval
#'   `c(lower, upper)`.
#' @param gamma The probability of signalling on the last in-control value
#'   of a randomised chart (0, not randomised, by default).
#' @param size For a panel fit with several sizes: the size to monitor.
#' @return An object of class `"bibinom_chart"`.
#' @references
#' Jensen, W. A., Jones-Farmer, L. A., Champ, C. W. and Woodall, W. H.
#' (2006). Effects of parameter estimation on control chart properties: a
#' literature review. *Journal of Quality Technology* 38(4), 349--364.
#'
#' Rakitzis, A. C., Weiss, C. H. and Castagliola, P. (2017). Control charts
#' for monitoring correlated counts with a finite range. *Applied Stochastic
#' Models in Business and Industry* 33(6), 733--749.
#'
#' Weiss, C. H. and Testik, M. C. (2011). The Poisson INAR(1) CUSUM chart
#' under overdispersion and estimation error. *IIE Transactions* 43(11),
#' 805--818.
#' @seealso [design_chart()], [run_length()], [monitor()]
#' @examples
#' process <- list(size = 20, prob = 0.2, assoc = 0.5)
#' cusum <- control_chart(process, "cusum", k = 5, h = 6)
#' cusum
#' run_length(cusum)
#' # a fractional reference value: the statistic on the grid of 1/2
#' control_chart(process, "cusum", k = 4.5, h = 6)
#' control_chart(process, "ewma", lambda = 0.2, limits = c(2.5, 5.5))
#' control_chart(process, "shewhart", limits = c(0, 9))
#' # from a fit
#' set.seed(1)
#' fit <- bibinom_fit(rbibinom_series(300, 20, 0.2, 0.5), 20)
#' control_chart(fit, "cusum", k = 5, h = 6)
#' @export
control_chart <- function(object, type = c("cusum", "ewma", "shewhart"), k = NULL, h = NULL,
                          side = c("upper", "lower", "two.sided"), head = 0, denominator = NULL,
                          lambda = NULL, limits = NULL, start = NULL, states = 100, gamma = 0, size = NULL) {
  local_settings(object)
  type <- match.arg(type)
  side <- match.arg(side)
  process <- chart_process(object, size)
  settings <- chart_type(type)$settings(process, k = k, h = h, side = side, head = head, denominator = denominator,
                                        lambda = lambda, limits = limits, start = start, states = states,
                                        gamma = gamma)
  structure(c(list(type = type), process, settings), class = "bibinom_chart")
}

# The model of a list of parameters, bound to no data: the constructor's
# settings (such as a threshold) go to the constructor, the rest are its
# coefficients. A model with no one transition law is refused here.
listed_model <- function(object) {
  blueprint <- if (is.null(object$model)) "bar" else object$model
  rest <- object[setdiff(names(object), c("size", "model", "settings"))]
  takes <- character(0)
  if (is.character(blueprint) && length(blueprint) == 1L && !is.na(blueprint)) {
    constructor <- model_constructor(blueprint)
    if (!is.null(constructor)) takes <- setdiff(names(formals(constructor)), "...")
  }
  settings <- rest[intersect(names(rest), takes)]
  model <- make_model(blueprint, list(from = numeric(0), to = numeric(0), size = numeric(0), first = numeric(0),
                                      first_size = numeric(0)), settings)
  if (!isTRUE(model$homogeneous))
    stop(sprintf("a chart needs one transition law, and model \"%s\" (%s) has none: %s", model$name, model$label,
                 "a step's law depends on more than the previous count"), call. = FALSE)
  list(model = model, coefficients = rest[setdiff(names(rest), takes)], takes = takes)
}

# The model, coefficients and size of the in-control process.
chart_process <- function(object, size = NULL) {
  if (inherits(object, "bibinom_fit")) {
    model <- object$model
    if (!isTRUE(model$homogeneous)) {
      why <- if (!is.null(object$xreg)) "its covariates give every step a law of its own"
             else "a step's law depends on more than the previous count"
      stop(sprintf("a chart needs one transition law, and the fit's model (%s) has none: %s", model$label, why),
           call. = FALSE)
    }
    sizes <- unique(object$size)
    if (is.null(size)) {
      if (length(sizes) > 1L) stop("the fit has series of several sizes: give 'size'", call. = FALSE)
      size <- sizes
    }
    coefficients <- model$coef(object$optim$par)
  } else if (is.list(object) && !is.null(names(object))) {
    size <- object$size
    listed <- listed_model(object)
    model <- listed$model
    given <- listed$coefficients
    missing <- setdiff(model$coef_names, names(given))
    if (length(missing) || length(setdiff(names(given), model$coef_names)))
      stop(sprintf("the parameters of model \"%s\" are %s (and 'size'%s)", model$name,
                   paste(model$coef_names, collapse = ", "),
                   if (length(listed$takes)) paste0(", ", paste0("'", listed$takes, "'", collapse = ", ")) else ""),
           call. = FALSE)
    coefficients <- unlist(given[model$coef_names])
    if (!is.numeric(coefficients) || length(coefficients) != length(model$coef_names) || any(!is.finite(coefficients)))
      stop("the parameters must be finite numbers", call. = FALSE)
    theta <- tryCatch(model$theta_of(coefficients), error = function(e) NULL)
    if (is.null(theta)) stop(sprintf("the parameters are outside the space of model \"%s\"", model$name), call. = FALSE)
  } else {
    stop("'object' must be a fit from bibinom_fit() or a list of parameters with 'size'", call. = FALSE)
  }
  if (is.null(size)) stop("'object' must give 'size'", call. = FALSE)
  size <- check_count(size, "size", 1L)
  list(model = model, coefficients = coefficients, size = size, settings = captured_control(object))
}

cusum_settings <- function(process, k, h, side, head, denominator, gamma, ...) {
  size <- process$size
  sides <- if (side == "two.sided") 2L else 1L
  values <- function(v, name, lo, hi) {
    if (is.null(v) || !is.numeric(v) || !length(v) %in% c(1L, sides) || anyNA(v) || any(!is.finite(v)))
      stop(sprintf("'%s' must be %s", name, if (sides == 2L) "one or two numbers (upper, lower)" else "a number"),
           call. = FALSE)
    rep_len(as.numeric(v), sides)
  }
  k <- values(k, "k")
  if (any(k < 0 | k > size)) stop(sprintf("'k' must be in [0, size] = [0, %d]", size), call. = FALSE)
  h <- values(h, "h")
  if (any(h <= 0)) stop("'h' must be positive", call. = FALSE)
  head <- values(head, "head")
  if (any(head < 0 | head > h)) stop("'head' must be in [0, h]", call. = FALSE)
  gamma <- values(gamma, "gamma")
  if (any(gamma < 0 | gamma > 1)) stop("'gamma' must be in [0, 1]", call. = FALSE)
  m <- if (is.null(denominator)) grid_denominator(k) else check_count(denominator, "denominator", 1L)
  # the statistic in whole units of 1/m
  k_units <- round(k * m)
  h_units <- floor(h * m + 1e-9)
  if (any(h_units < 1)) stop(sprintf("'h' must be at least 1/%d, the grid of the statistic", m), call. = FALSE)
  list(side = side, k = k_units / m, h = h_units / m, head = floor(head * m + 1e-9) / m, denominator = m,
       gamma = gamma)
}

# The smallest m up to the limit with k * m whole.
grid_denominator <- function(k) {
  for (m in seq_len(limit("max_denominator")))
    if (all(abs(k * m - round(k * m)) < 1e-9 * pmax(1, k * m))) return(m)
  stop(sprintf("'k' is no fraction with a denominator up to %d: give 'denominator' to round it to a grid",
               limit("max_denominator")), call. = FALSE)
}

ewma_settings <- function(process, lambda, limits, start, states, ...) {
  if (is.null(lambda) || !is.numeric(lambda) || length(lambda) != 1L || !is.finite(lambda) || lambda <= 0 ||
      lambda > 1)
    stop("'lambda' must be a number in (0, 1]", call. = FALSE)
  limits <- check_limits(limits, allow_infinite = TRUE)
  states <- check_count(states, "states", 2L)
  if (is.null(start)) start <- stationary_mean(process)
  if (!is.numeric(start) || length(start) != 1L || !is.finite(start) || start < limits[1L] || start > limits[2L])
    stop("'start' must be a number inside 'limits'", call. = FALSE)
  if (max(limits[1L], 0) >= min(limits[2L], process$size))
    stop(sprintf("'limits' must overlap [0, size] = [0, %d]", process$size), call. = FALSE)
  list(side = limits_side(limits, process$size), lambda = lambda, limits = limits, start = start, states = states)
}

shewhart_settings <- function(process, limits, gamma, ...) {
  size <- process$size
  limits <- check_limits(limits, allow_infinite = FALSE, strict = FALSE)
  if (any(limits != round(limits))) stop("Shewhart 'limits' must be whole numbers", call. = FALSE)
  if (limits[1L] > size || limits[2L] < 0) stop("'limits' must overlap [0, size]", call. = FALSE)
  if (!is.numeric(gamma) || !length(gamma) %in% 1:2 || anyNA(gamma) || any(gamma < 0 | gamma > 1))
    stop("'gamma' must be one or two numbers in [0, 1] (lower, upper)", call. = FALSE)
  list(side = limits_side(limits, size), limits = limits, gamma = rep_len(as.numeric(gamma), 2L))
}

check_limits <- function(limits, allow_infinite, strict = TRUE) {
  if (is.null(limits) || !is.numeric(limits) || length(limits) != 2L || anyNA(limits) ||
      (!allow_infinite && any(!is.finite(limits))) || limits[1L] > limits[2L] || strict && limits[1L] == limits[2L])
    stop(sprintf("'limits' must be two %s numbers c(lower, upper)", if (strict) "increasing" else "ordered"),
         call. = FALSE)
  as.numeric(limits)
}

# Which way a chart with these limits signals.
limits_side <- function(limits, size) {
  lower <- limits[1L] > 0
  upper <- limits[2L] < size
  if (lower && upper) "two.sided" else if (lower) "lower" else "upper"
}

stationary_mean <- function(process) sum(count_law(process, process$coefficients)$stationary * (0:process$size))

check_chart <- function(chart) {
  if (!inherits(chart, "bibinom_chart")) stop("'chart' must be a chart from control_chart() or design_chart()",
                                               call. = FALSE)
}

# ---------------------------------------------------------------------------
# Chart types. A chart keeps its type's name; the type holds what differs
# between charts: the settings, the rule, the description, the plot and the
# design search (in chart-design.R).

chart_types <- function() {
  list(cusum = chart_type_cusum(), ewma = chart_type_ewma(), shewhart = chart_type_shewhart())
}

chart_type <- function(name) chart_types()[[name]]

chart_type_of <- function(chart) chart_type(chart$type)

chart_type_cusum <- function() {
  list(name = "cusum", label = "CUSUM", settings = cusum_settings, rule = cusum_rule, describe = cusum_text,
       display = cusum_display, design = design_cusum)
}

chart_type_ewma <- function() {
  list(name = "ewma", label = "EWMA", settings = ewma_settings, rule = ewma_rule, describe = ewma_text,
       display = limits_display("Z"), design = design_ewma)
}

chart_type_shewhart <- function() {
  list(name = "shewhart", label = "Shewhart", settings = shewhart_settings, rule = shewhart_rule,
       describe = shewhart_text, display = limits_display("count"), design = design_shewhart)
}

# A rule moves the statistic, a matrix with a row per state and a column per
# side, and is what both the run-length chain and monitor() follow:
# * start: the statistic before the first sample;
# * next_statistic(current, y): the statistic after count y;
# * signal(statistic, y): the alarm region, `out` (signals for sure) and
#   `ties` (NULL, or a column per way a randomised chart signals, holding
#   its probability);
# * encode(statistic), decode(code): the chain's whole-number codes of the
#   statistic (decode gives the value each code stands for);
# * shown(statistic): the statistic on the chart's own scale.

# The CUSUM in whole units of 1/m, so that its values are exact.
cusum_rule <- function(chart) {
  m <- chart$denominator
  k <- round(chart$k * m)
  h <- round(chart$h * m)
  sides <- if (chart$side == "two.sided") c("upper", "lower") else chart$side
  # C = max(0, C + d (m y - k)), d = 1 upper and -1 lower
  direction <- unname(c(upper = 1, lower = -1)[sides])
  # a two-sided code packs both sides: upper * base + lower
  base <- h[length(h)] + 1
  list(start = round(chart$head * m), columns = sides,
       next_statistic = function(current, y) pmax(current + sweep(outer(m * y, k, "-"), 2L, direction, "*"), 0),
       signal = function(statistic, y) {
         list(out = rowSums(sweep(statistic, 2L, h, ">")) > 0,
              ties = sweep(sweep(statistic, 2L, h, "=="), 2L, chart$gamma, "*"))
       },
       encode = function(statistic) if (length(sides) == 2L) statistic[, 1L] * base + statistic[, 2L] else statistic[, 1L],
       decode = function(code) if (length(sides) == 2L) cbind(code %/% base, code %% base) else matrix(code),
       shown = function(statistic) statistic / m)
}

# The chain's codes number `states` intervals of the EWMA's range, each
# standing for its midpoint (Brook and Evans).
ewma_rule <- function(chart) {
  range <- ewma_range(chart)
  width <- diff(range) / chart$states
  lambda <- chart$lambda
  list(start = chart$start, columns = NULL,
       next_statistic = function(current, y) lambda * y + (1 - lambda) * current,
       signal = function(statistic, y) {
         list(out = statistic[, 1L] < chart$limits[1L] | statistic[, 1L] > chart$limits[2L], ties = NULL)
       },
       encode = function(statistic) pmin(pmax(floor((statistic[, 1L] - range[1L]) / width) + 1, 1), chart$states),
       decode = function(code) matrix(range[1L] + (code - 0.5) * width),
       shown = identity)
}

# The part of [l, u] the statistic can take: it stays in [0, size].
ewma_range <- function(chart) c(max(chart$limits[1L], 0), min(chart$limits[2L], chart$size))

# The statistic is the count itself, so the chain needs one code.
shewhart_rule <- function(chart) {
  l <- chart$limits[1L]
  u <- chart$limits[2L]
  list(start = 0, columns = NULL,
       next_statistic = function(current, y) matrix(y),
       signal = function(statistic, y) {
         list(out = y < l | y > u, ties = cbind(chart$gamma[1L] * (y == l), chart$gamma[2L] * (y == u)))
       },
       encode = function(statistic) rep(0, nrow(statistic)),
       decode = function(code) matrix(0, length(code)),
       shown = identity)
}

# The probability of going on past a rule's ties, one per state.
going_on <- function(ties, n) {
  weight <- rep(1, n)
  if (!is.null(ties)) for (j in seq_len(ncol(ties))) weight <- weight * (1 - ties[, j])
  weight
}

# Whether a randomised chart signals on its ties: a uniform draw for each.
drawn_signal <- function(ties) any(vapply(ties[ties > 0], function(p) stats::runif(1L) < p, logical(1)))

#' @method print bibinom_chart
#' @export
print.bibinom_chart <- function(x, ...) {
  cat(chart_title(x), "\n")
  cat(sprintf("in control: %s, size %d, %s\n", x$model$label, x$size,
              paste(names(x$coefficients), format(x$coefficients, digits = 4), sep = " = ", collapse = ", ")))
  cat(chart_settings_text(x), "\n")
  if (!is.null(x$design)) {
    d <- x$design
    cat(sprintf("designed for in-control ARL %g: attained %.2f", d$arl0, d$attained))
    if (is.finite(d$below)) cat(sprintf("; the next tighter chart %.2f", d$below))
    cat("\n")
    if (!is.null(d$note)) cat(d$note, "\n")
    if (!is.null(d$sides)) cat(sprintf("one-sided ARLs: upper %.2f, lower %.2f\n", d$sides[[1L]], d$sides[[2L]]))
    if (!is.null(d$guarantee)) {
      g <- d$guarantee
      cat(sprintf(paste("guaranteed: in-control ARL at least %g with probability %g over the estimation error",
                        "(%d of %d bootstrap refits): designed for a nominal %.1f\n"),
                  d$arl0, g$guarantee, g$refits, g$bootstrap, g$target))
      cat(sprintf("unadjusted: %s, nominal ARL %.2f\n", chart_settings_text(utils::modifyList(x, g$unadjusted)),
                  g$unadjusted_attained))
    }
  }
  invisible(x)
}

chart_title <- function(x) {
  sprintf("%s%s chart for counts out of %d", switch(x$side, upper = "upper ", lower = "lower ", two.sided = "two-sided "),
          chart_type_of(x)$label, x$size)
}

chart_settings_text <- function(x) chart_type_of(x)$describe(x)

cusum_text <- function(x) {
  paste0(sprintf("k = %s, h = %s, head start %s", paste(format(x$k), collapse = "/"),
                 paste(format(x$h), collapse = "/"), paste(format(x$head), collapse = "/")),
         if (x$denominator > 1) sprintf(" (statistic on the grid of 1/%d)", x$denominator),
         if (any(x$gamma > 0)) sprintf("; signals at C = h with probability %s",
                                       paste(format(x$gamma, digits = 4), collapse = "/")))
}

ewma_text <- function(x) {
  sprintf("lambda = %g, limits [%s, %s], start %s (run lengths from %d states)", x$lambda,
          format(x$limits[1L], digits = 5), format(x$limits[2L], digits = 5), format(x$start, digits = 5), x$states)
}

shewhart_text <- function(x) {
  paste0(sprintf("limits [%d, %d]", as.integer(x$limits[1L]), as.integer(x$limits[2L])),
         if (any(x$gamma > 0)) sprintf("; signals at the limits with probability %s (lower/upper)",
                                       paste(format(x$gamma, digits = 4), collapse = "/")))
}

#' Run a control chart over observed counts
#'
#' The chart's statistic at every count of a series, and the samples at
#' which it signals. After a signal the statistic restarts from its start
#' value (`reset = TRUE`), as after an investigation, so that each stretch
#' between signals is a run length of the chart. A missing count leaves the
#' statistic where it was and cannot signal. A randomised chart (`gamma >
#' 0`) draws its signals on the last in-control value with [stats::runif()].
#'
#' To monitor with parameters estimated from a phase-I stretch, fit that
#' stretch with [bibinom_fit()] and give the fit to [design_chart()] or
#' [control_chart()]; see there for what estimation error does to the ARL.
#'
#' @param chart A chart from [control_chart()] or [design_chart()].
#' @param x Counts out of the chart's size: a vector or a `ts`.
#' @param reset Restart the statistic after a signal.
#' @return An object of class `"chart_monitor"`: `statistic` (for a
#'   two-sided CUSUM a matrix with columns `upper` and `lower`), aligned with
#'   `x` and a `ts` when `x` is one, `alarms` (the indices of the samples that
#'   signal), `x` and `chart`.
#' @seealso [plot.chart_monitor()]
#' @examples
#' chart <- design_chart(list(size = 20, prob = 0.2, assoc = 0.5), "cusum", arl0 = 200,
#'                       shift = c(prob = 0.3))
#' set.seed(3)
#' x <- c(rbibinom_series(60, 20, 0.2, 0.5), rbibinom_series(40, 20, 0.3, 0.5))
#' run <- monitor(chart, ts(x, start = 2020, frequency = 12))
#' run
#' plot(run)
#' @export
monitor <- function(chart, x, reset = TRUE) {
  local_settings(chart)
  check_chart(chart)
  reset <- check_flag(reset, "reset")
  if (!is.numeric(x) || !is.null(dim(x)) && !stats::is.ts(x)) stop("'x' must be a vector of counts", call. = FALSE)
  observed <- x[!is.na(x)]
  if (any(observed < 0 | observed > chart$size | observed != round(observed)))
    stop(sprintf("'x' must hold whole counts in [0, %d]", chart$size), call. = FALSE)
  path <- chart_path(chart, as.numeric(x), reset)
  statistic <- path$statistic
  if (stats::is.ts(x)) statistic <- stats::ts(statistic, start = stats::start(x), frequency = stats::frequency(x))
  structure(list(statistic = statistic, alarms = which(path$alarm), x = x, chart = chart), class = "chart_monitor")
}

# The statistic along the data by the chart's rule, on the chart's own
# scale (for the EWMA the exact recursion, not the chain's discretisation).
chart_path <- function(chart, x, reset) {
  rule <- chart_type_of(chart)$rule(chart)
  start <- matrix(rule$start, 1L)
  current <- start
  statistic <- matrix(NA_real_, length(x), ncol(start))
  alarm <- logical(length(x))
  for (t in seq_along(x)) {
    if (is.na(x[t])) next
    value <- rule$next_statistic(current, x[t])
    signal <- rule$signal(value, x[t])
    statistic[t, ] <- rule$shown(value)
    alarm[t] <- signal$out || drawn_signal(signal$ties)
    current <- if (alarm[t] && reset) start else value
  }
  if (ncol(start) > 1L) colnames(statistic) <- rule$columns else statistic <- statistic[, 1L]
  list(statistic = statistic, alarm = alarm)
}

#' @method print chart_monitor
#' @export
print.chart_monitor <- function(x, ...) {
  cat(chart_title(x$chart), "over", length(x$x), "counts\n")
  if (!length(x$alarms)) {
    cat("no signal\n")
  } else {
    at <- if (stats::is.ts(x$statistic)) format(stats::time(x$statistic)[x$alarms], digits = 7) else x$alarms
    cat(sprintf("%d signal%s, at sample%s %s\n", length(x$alarms), if (length(x$alarms) > 1) "s" else "",
                if (length(x$alarms) > 1) "s" else "", paste(utils::head(at, 20), collapse = ", ")),
        if (length(x$alarms) > 20) "...\n")
  }
  invisible(x)
}

#' Plot a monitored chart
#'
#' The chart's statistic over the samples with its limits, the signals
#' marked; a two-sided CUSUM shows the upper statistic above zero and the
#' lower one mirrored below.
#'
#' @param x The result of [monitor()].
#' @param main,ylab Title and axis label.
#' @param ... Passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' chart <- control_chart(list(size = 20, prob = 0.2, assoc = 0.5), "shewhart", limits = c(0, 9))
#' set.seed(4)
#' plot(monitor(chart, rbibinom_series(100, 20, 0.25, 0.5)))
#' @export
plot.chart_monitor <- function(x, main = chart_title(x$chart), ylab = NULL, ...) {
  s <- x$statistic
  time <- if (stats::is.ts(s)) as.numeric(stats::time(s)) else seq_len(NROW(s))
  shown <- chart_type_of(x$chart)$display(x$chart, s, x$alarms)
  if (is.null(ylab)) ylab <- shown$ylab
  graphics::matplot(time, shown$values, type = "s", lty = 1, col = "grey20",
                    ylim = range(c(shown$values, shown$limits), na.rm = TRUE), xlab = "sample", ylab = ylab,
                    main = main, ...)
  graphics::abline(h = shown$limits, col = "firebrick", lty = 2)
  if (length(x$alarms)) graphics::points(time[x$alarms], shown$marked, pch = 19, col = "firebrick")
  invisible(x)
}

# What a chart's plot shows: the values, the limits, the axis label and the
# points marked at the alarms. A two-sided CUSUM shows the upper statistic
# above zero and the lower one mirrored below.
cusum_display <- function(chart, s, alarms) {
  if (NCOL(s) == 1L) {
    values <- cbind(as.numeric(s))
    return(list(values = values, limits = chart$h, ylab = "C", marked = values[alarms, 1L]))
  }
  list(values = cbind(s[, 1L], -s[, 2L]), limits = c(chart$h[1L], -chart$h[2L]), ylab = "upper C / lower -C",
       marked = ifelse(s[alarms, 1L] > chart$h[1L] - 1e-9, s[alarms, 1L], -s[alarms, 2L]))
}

limits_display <- function(ylab) {
  function(chart, s, alarms) {
    values <- cbind(as.numeric(s))
    list(values = values, limits = chart$limits[is.finite(chart$limits)], ylab = ylab, marked = values[alarms, 1L])
  }
}
