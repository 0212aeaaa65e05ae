# Every size or cost at which the package switches from one exact path to
# another, with the reason for its value. `limit()` reads them from the
# control in force (see bibinom_control()): the one a fit or a rolling
# evaluation captured, else these defaults as options(marlinstat.limits =
# list(name = value)) moves them.

# Facts of the compiled routine, which no setting can move.
kernel_facts <- list(
  # the routine's tables need size + 1 below 2^30
  max_size = 1073741822
)

limits <- list(
  # above this many trials a row's tails come from a binomial pmf convolved
  # with the other binomial's distribution function, summed outward from its
  # mode (within ~1e-14 of 256-bit sums): 2 ms a tail at 1e6 against 0.06 s
  # for the summed row, 3 ms a quantile against 0.35 s (bench/large.R). It
  # wins below as well (2 ms against 0.08 s a quantile at 2e5), but up to
  # here the summed row, sums of the routine's own values, stays under 0.1 s
  large_row_size = 2e5,
  # forecasts at this size and above build their rows from the anchored
  # recurrence (within ~1e-14 of the routine at a twentieth of its cost)
  # and read their intervals from those rows
  recurrence_size = 1e5,
  # fits at this size and above take Newton steps on the coefficients: BFGS
  # on the logits needs ~100 costly evaluations along a curved ridge there
  newton_size = 1e5,
  # rows up to this size are summed whole: finding their far tails by
  # bisection costs more than the terms it saves
  full_row_size = 4096,
  # whole rows of at least this many pairs (and trials) are evaluated only
  # on the window of second counts with positive probability, for at most
  # `windowed_row_firsts` distinct first counts
  windowed_row_length = 4096,
  windowed_row_firsts = 16,
  # a long row goes to the routine in pieces of this many pairs, so that it
  # reports progress; pairs are scanned in blocks of `pair_block` so that a
  # row of 1e7 pairs makes no temporaries of its length
  row_piece = 16384,
  pair_block = 1048576,
  # recurrences (forecast rows, beta-binomial tables) restart from exact
  # values every this many counts, which keeps them within ~1e-14
  anchor_stride = 32,
  # a forecast step that would need more transition probabilities (in the
  # bands of its rows) than this takes minutes: it is an error that points
  # to simulate(); a step at size 1e5 has 6e6 and takes 0.4 s (bench/forecast.R)
  max_pushed_pairs = 1e8,
  # pushed forecast laws leave out counts below this probability, and each
  # row's counts below it: under 1e-14 of mass a step at size 1e5
  pushed_negligible = 1e-20,
  # the band of a row, guessed as this many standard deviations each side
  # (a normal density of 1e-27 of the mode's, 1e-20 allowing for the skew)
  band_sds = 11,
  # below this size each band is summed by the routine (the same values as
  # the whole row's); from it, recurrences side by side: 1.3 to 3 times
  # faster at 50 trials, 6 to 12 at 300 and 1000, within 2e-15 of the
  # routine's values (ten pushed horizons, the second table of bench/forecast.R)
  banded_recurrence_size = 50,
  # the recurrences of many bands run in chunks of at most this many values
  # (16 MB): as fast at size 1e5 as one chunk of all, a quarter slower at 2^19
  band_cells = 2^21,
  # beta-binomial rows up to this many trials are tabled whole, which lets
  # a fit place every term of its likelihood once; beyond, only their
  # windows around the mode (a binomial part of 4096 trials spreads 16
  # standard deviations, what a window keeps, over ~1000 of its counts)
  betabinomial_full_row = 4096,
  # a pair far in the tails is summed again over windows this deep at most
  # (e^-1e5 below the mode is past any double, and ~450 standard deviations
  # of a binomial part); beyond, over all its terms one by one
  betabinomial_deepest_window = 1e5,
  # a windowed row is kept down to this much more than negligible_log below
  # its mode: a pair at z standard deviations from its mean has its largest
  # term ~z^2 / 2 below the two modes' product, so pairs out to z ~ 5.7 are
  # summed at once (the others again, deeper)
  betabinomial_window_margin = 16,
  # a likelihood evaluation over windowed beta-binomial rows costs about a
  # microsecond a cell of their tables: past this many a fit would take
  # minutes to hours and gigabytes (size 1e5 at dispersion 0.01 needs ~2e7),
  # so it stops and says so
  betabinomial_window_cells = 4e6,
  # dbibinom() rows (long runs of counts for one first count) above this
  # many trials come from the anchored recurrence, within ~5e-14 of the
  # routine: 0.06 s against 0.42 s at 1e6, 0.3 s against 3.9 s at 1e7
  # (bench/large.R); up to here they are the routine's own values, 0.045 s
  # a row at 1e5
  recurrence_row_size = 1e5,
  # the far tails of a row on the log scale restart from exact (tilted)
  # logs every this many counts: the logs drift by ~1e-16 a count, and
  # each restart is two tilted routine calls (~25 us each at 1e6 trials)
  log_anchor_stride = 1024,
  # one routine call per group of steps costs about as much as this many
  # terms of the vectorised convolution, plus half the median size up to
  # `group_size_cap` (measured in bench/fit.R)
  group_terms = 1250,
  group_size_cap = 2000,
  # the groups' own paths (routine called without R's checks, convolution
  # from fixed log-binomial coefficients) in microseconds: a convolution
  # term and pair, and the factor on the routine's measured cost (see
  # routine_cost(); measured in bench/fit.R, "cost of the paths")
  convolution_term_us = 0.03,
  convolution_pair_us = 1.2,
  routine_cost_factor = 1.5,
  # the convolution keeps at most this many terms (32 MB a matrix of them)
  convolution_cells = 4e6,
  # the convolution's log binomial coefficients come from one table of
  # lchoose() up to this many cells (8 MB): cheaper than a call per term
  choose_table_cells = 1e6 + 2e4,
  # a probability below this, a few hundred times the smallest normal
  # double, is summed again term by term relative to its largest term (or
  # its log taken on another path): ratios and sums of such terms lose
  # digits to underflow
  far_probability = 1e-280,
  # a row's tail below this is taken on the log scale from the tilted law
  deep_tail_probability = 1e-300,
  # a step far in the tails (below `far_probability`) with at most this many terms is
  # summed on the log scale of the convolution (~0.1 ms) rather than by the
  # routine's tilted tail (a few ms, bench/fit.R's density fits at size 1000)
  far_convolution_terms = 5000,
  # from this many steps of one group far in the tails they go through the
  # routine's far tail together: a few ms a call and little a step, against
  # ~30 us a step for the log-scale convolution at size 1000 (the plain fit
  # of bench/fit.R meets 3285 such steps in one group, the density fit a
  # few in each of hundreds)
  far_routine_steps = 200,
  # groups of fewer steps than this take one routine call of four values a
  # step at one trial fewer; larger ones two calls of three values a step
  # (a call's set-up at size 1000, ~36 us, is about 40 values there)
  lean_group_steps = 40,
  # a logit beyond this (~6e-6 from 0 or 1) is at the edge of the space:
  # the likelihood is flat towards it
  edge_logit = 12,
  # a fit with an edge that is a smaller model looks there first unless its
  # start inside is this much more likely than the edge at the same other
  # coefficients (at size 1000, 1000 transitions: 2.6e4 more for data of
  # dispersion 0.1, and 1.2e3 less for binomial data): its search inside
  # then starts at once
  edge_first_margin = 10,
  # below this dispersion the beta-binomial terms are binomial to within
  # rounding, and lbeta() of the huge shapes would lose more than that
  tiny_dispersion = 1e-9,
  # log probabilities below this are summed from the tilted law
  log_floor = -750,
  # terms more than this far below (e^-66 ~ 2e-29) no longer change a sum
  negligible_log = 66,
  # pushing a one-step law through missing steps costs (size + 1)^2
  # transition probabilities and their gradients per step and evaluation
  # (0.1 s at size 300); above this size gaps restart the series
  max_pushed_gap_size = 300,
  # a row's recurrence anchors sum about this many routine terms at most
  # (0.4 s a row at 2^30 - 2 trials, whose values are then within 3e-12);
  # beyond, its blocks grow longer
  row_anchor_terms = 1e8,
  # forecast laws up to this many probabilities (80 MB) are a dense
  # matrix; larger ones keep each horizon's window of positive values
  dense_forecast_cells = 1e7,
  # a Newton direction whose curvature is below this share of the largest
  # is not identified by the data (the density model at size 1e6 has one at
  # 2e-11): the fit does not step along it, and says so
  flat_curvature = 1e-9,
  # Newton iterations at most (the plain and INARCH models at size 1e6
  # converge in 5 or fewer; the density model there crawls for thousands)
  newton_iterations = 50,
  # from this many tails of one row above limit("large_row_size") trials
  # the row's window is summed once (0.4 s at 1e7 trials) instead of one
  # convolution per tail (about 10 ms each there)
  shared_tail_values = 50,
  # scores are computed on blocks of predictive laws of at most this many
  # probabilities, so that their temporaries stay within a few MB
  score_block_cells = 2^18,
  # a line search's far trial point is first bounded on this many pairs
  # (those of most weight), which settle most such points at once
  bound_probe_pairs = 256,
  # and only where the convolution's pairs have this many terms on average
  # (at size 20, about 6, the bound cost a fit of 200 counts 30%)
  bound_terms_per_pair = 50,
  # chart chains leave out counts beyond each stationary tail of this mass
  # and transitions below `chain_floor`: a run meets such a count with
  # probability below ARL * 2e-15 (test-charts.R: at size 60 the ARL equals
  # the whole chain's to 1e-10)
  chain_tail = 1e-15,
  chain_floor = 1e-18,
  # a chart statistic with more values than this makes a chain of millions
  # of states per count, whose sparse LU needs gigabytes
  max_statistic_values = 20000,
  # an ARL above this is a chain that (numerically) never signals
  max_arl = 1e12,
  # run-length laws stop here when the tail has not settled to geometric
  max_run_length_steps = 1e6,
  # a reference value k = k_num / m is searched with m up to this
  max_denominator = 100,
  # chains whose powers have not settled after this many steps are solved
  # by a sparse LU (the charts of bench/charts.R settle within ~300)
  chain_iterations = 5000,
  # multimodal likelihoods: this many space-filling starts, of which the
  # best `multistart_brief` (with the model's start) run this many BFGS
  # iterations, and up to `multistart_refined` distinct ends within
  # `multistart_margin` of the best to convergence; a model whose modes are
  # hard to reach asks for a wider search of its own (its `search` part),
  # which these settings override where they are changed
  # (bench/global-maximum.R)
  multistart_points = 12,
  multistart_brief = 1,
  multistart_brief_iterations = 5,
  multistart_refined = 2,
  multistart_margin = 3,
  # exact INGARCH forecasts enumerate (count, probability) states: past
  # this many a step they take minutes and gigabytes; simulate() instead
  ingarch_states = 1e6,
  # and leave out the states of joint probability at most this
  ingarch_negligible = 1e-300,
  # where they would pass ingarch_states, states whose success probabilities
  # differ by little merge when the bound on what merging moves (in total
  # variation, over every later horizon) stays within this
  ingarch_merge_error = 1e-10,
  # a forecast, simulation or rolling evaluation whose result or working
  # numbers would pass this many (1.6 GB of doubles) stops before it runs
  max_request_cells = 2e8,
  # forecasts of at least this many steps of a homogeneous model at this
  # size and below push the dense law through the one-step matrix: 0.05 s
  # for 1e4 steps at size 10, against 5 s for a law per horizon
  matrix_forecast_size = 64,
  # a beta-binomial forecast row convolves its two parts' windows directly
  # up to this many products, by FFT beyond: at size 1e4 a row of two
  # windows of ~1000 takes 1 ms by FFT against 10 ms directly
  direct_convolution_cells = 65536,
  # a fit carries the law of the INGARCH success probability past gaps as
  # at most this many points, (size + 1)^k after k missing counts in a
  # segment; beyond, the series restarts at the gap
  ingarch_gap_states = 1e4,
  # exact BAR(p) forecasts hold the joint law of the last p counts with the
  # next one, (size + 1)^(p + 1) numbers (80 MB here); simulate() beyond
  barp_states = 1e7,
  # a first count without a law of its own is drawn at the mean proportion
  # after this many steps from size / 2
  start_steps = 100,
  # profile-likelihood intervals search outward from the estimate by this
  # many doublings of a standard error (2^59 of them: past any end in the
  # space), and place their ends to this relative tolerance
  profile_doublings = 60,
  profile_tolerance = 1e-8,
  # Newton's line search halves its step at most this many times (to 1e-12
  # of the full step)
  newton_halvings = 40,
  # a fit filters the joint law of BAR(p)'s last p counts through a gap with
  # at most this many pairs of a state and a next count a step, (size +
  # 1)^(u + 1) with u of the last p counts missing (8 MB of weights and as
  # many per coefficient); beyond, the series restarts at the gap
  barp_gap_states = 1e6
)


# The control of the work under way, and what is kept of the checks.
settings_state <- new.env(parent = emptyenv())

# What each cut-over may be set to: the kinds, and the cut-overs of each.
limit_kinds <- list(
  whole_from_1 = list(says = "a whole number of at least 1", ok = function(v) is.finite(v) && v >= 1 && v == round(v)),
  whole_from_0 = list(says = "a whole number of at least 0", ok = function(v) is.finite(v) && v >= 0 && v == round(v)),
  # (Inf: a path never taken)
  size = list(says = "a whole number of at least 0, or Inf", ok = function(v) v >= 0 && v == round(v)),
  amount = list(says = "a number of at least 0, or Inf", ok = function(v) v >= 0),
  finite_amount = list(says = "a finite number of at least 0", ok = function(v) is.finite(v) && v >= 0),
  positive = list(says = "a finite number above 0", ok = function(v) is.finite(v) && v > 0),
  positive_or_infinite = list(says = "a number above 0, or Inf", ok = function(v) v > 0),
  probability = list(says = "a probability strictly between 0 and 1", ok = function(v) v > 0 && v < 1),
  # (the walk off an edge steps by 2 on the logit from 2 - 2 * edge_logit to 0)
  logit = list(says = "a finite number of at least 1", ok = function(v) is.finite(v) && v >= 1),
  negative = list(says = "a finite number below 0", ok = function(v) is.finite(v) && v < 0))

limit_kind_members <- list(
  whole_from_1 = c("anchor_stride", "log_anchor_stride", "row_piece", "pair_block", "band_cells", "score_block_cells",
                   "bound_probe_pairs", "bound_terms_per_pair", "newton_iterations", "chain_iterations", "max_run_length_steps", "max_denominator",
                   "multistart_points", "multistart_brief_iterations", "multistart_refined", "start_steps",
                   "profile_doublings"),
  whole_from_0 = c("multistart_brief", "newton_halvings"),
  size = c("large_row_size", "recurrence_size", "newton_size", "full_row_size", "windowed_row_length",
           "windowed_row_firsts", "banded_recurrence_size", "betabinomial_full_row", "recurrence_row_size",
           "max_pushed_gap_size", "lean_group_steps", "far_routine_steps", "far_convolution_terms",
           "shared_tail_values", "max_statistic_values", "matrix_forecast_size"),
  amount = c("max_pushed_pairs", "max_request_cells", "betabinomial_window_cells", "direct_convolution_cells", "convolution_cells", "choose_table_cells", "dense_forecast_cells", "ingarch_states",
             "ingarch_gap_states", "barp_gap_states",
             "barp_states", "edge_first_margin", "multistart_margin"),
  finite_amount = c("group_terms", "group_size_cap", "convolution_term_us", "convolution_pair_us", "routine_cost_factor",
                    "betabinomial_window_margin"),
  positive = c("band_sds", "negligible_log", "profile_tolerance"),
  positive_or_infinite = c("betabinomial_deepest_window", "row_anchor_terms", "max_arl"),
  probability = c("pushed_negligible", "tiny_dispersion", "flat_curvature", "chain_tail", "chain_floor",
                  "far_probability", "deep_tail_probability", "ingarch_negligible", "ingarch_merge_error"),
  logit = "edge_logit",
  negative = "log_floor")

# Tolerances below which a term, a tail or a dispersion is left out as
# beyond rounding: moved, they change results, not how they are computed,
# so they keep their values.
read_only_settings <- c("tiny_dispersion", "negligible_log", "pushed_negligible", "chain_tail", "chain_floor",
                        "ingarch_negligible", "far_probability", "deep_tail_probability", "log_floor", "max_arl")

limit_kind_of <- unlist(lapply(names(limit_kind_members), function(kind)
  stats::setNames(rep(kind, length(limit_kind_members[[kind]])), limit_kind_members[[kind]])))

#' Settings of the package's exact paths
#'
#' The package switches between exact ways of computing the same numbers at
#' cut-overs of size and cost (where a row of probabilities is summed whole
#' or from a recurrence, where a fit takes Newton steps), and stops at set
#' costs and tolerances (where a forecast becomes too costly and points to
#' [simulate()][simulate.bibinom_fit()], how many starts a multimodal
#' likelihood gets, ...). `bibinom_control()` gives them all, with some
#' changed, as one validated object; the reason for each default is given
#' with it in the package's source (`R/settings-limits.R`).
#'
#' The settings travel with the work: [bibinom_fit()] keeps the settings in
#' force when it fits (in `fit$settings`), and the functions that use a fit
#' later ([predict()][predict.bibinom_fit()], [scores()], [pit()],
#' [fitted()][fitted.bibinom_fit()], the charts, ...) compute under them;
#' [rolling_forecasts()] takes the settings in force once and hands them to
#' every refit, so that its results are the same on any `future` backend.
#' The settings in force are the package's defaults as
#' `options(marlinstat.limits = list(name = value, ...))` moves them (set
#' in the session that calls, validated as here); a fit's own settings are
#' moved by that option too, where it is set when the fit is used.
#'
#' Facts of the compiled routine are not settings: the largest number of
#' trials (\eqn{2^{30} - 2}{2^30 - 2}) cannot be changed. Nor can the
#' tolerances the results' exactness rests on (below which a term, a tail
#' or a dispersion is left out as beyond rounding: `tiny_dispersion`,
#' `negligible_log`, `pushed_negligible`, `chain_tail`, `chain_floor`,
#' `ingarch_negligible`, `far_probability`, `deep_tail_probability`,
#' `log_floor`, `max_arl`): they are listed, and read-only.
#'
#' @param ... Settings to change, by name (`names(bibinom_control())` lists
#'   them), such as `multistart_points = 4`. Each is checked where it is
#'   set: counts must be whole numbers in their range, probabilities within
#'   (0, 1), and sizes at which a path starts may be `Inf` (a path never
#'   taken).
#' @param x A control object.
#' @return An object of class `"bibinom_control"`: a named list of every
#'   setting, those in force with the ones given changed.
#' @seealso [bibinom_fit()] and [rolling_forecasts()], whose `settings`
#'   argument takes one.
#' @examples
#' settings <- bibinom_control(multistart_points = 4)
#' settings
#' set.seed(2)
#' x <- rbibinom_series(100, 10, 0.3, 0.5)
#' fit <- bibinom_fit(x, 10, model = "density", settings = settings)
#' fit$settings$multistart_points
#' try(bibinom_control(multistart_points = 0))
#' try(bibinom_control(max_size = 10))
#' @export
bibinom_control <- function(...) changed_control(settings_in_force(), list(...), "")

#' @rdname bibinom_control
#' @method print bibinom_control
#' @export
print.bibinom_control <- function(x, ...) {
  changed <- names(x)[!vapply(names(x), function(name) identical(x[[name]], default_control[[name]]), NA)]
  cat(sprintf("Settings of marlinstat's exact paths: %d, %s\n", length(x),
              if (length(changed)) sprintf("%d changed from the defaults:", length(changed))
              else "all at their defaults"))
  for (name in changed)
    cat(sprintf("  %s = %s (default %s)\n", name, format(x[[name]]), format(default_control[[name]])))
  invisible(x)
}

# `base` with the named `changes`, each checked; `where` prefixes errors.
changed_control <- function(base, changes, where) {
  if (!length(changes)) return(base)
  names <- names(changes)
  if (!is.list(changes) || is.null(names) || anyNA(names) || any(!nzchar(names)) || anyDuplicated(names))
    stop(where, "the settings must be given once each, by name, as in bibinom_control(multistart_points = 4)",
         call. = FALSE)
  for (name in names) base[[name]] <- checked_setting(name, changes[[name]], where)
  base
}

checked_setting <- function(name, value, where = "") {
  if (name %in% names(kernel_facts))
    stop(sprintf("%s'%s' is a fact of the compiled routine (%.0f), not a setting: it cannot be changed", where, name,
                 kernel_facts[[name]]), call. = FALSE)
  kind <- limit_kind_of[name]
  if (is.na(kind))
    stop(sprintf("%s'%s' is not a setting (names(bibinom_control()) lists them)", where, name), call. = FALSE)
  rule <- limit_kinds[[kind]]
  if (!(is.numeric(value) && length(value) == 1L && !is.na(value) && rule$ok(as.double(value))))
    stop(sprintf("%s'%s' must be %s", where, name, rule$says), call. = FALSE)
  if (name %in% read_only_settings && !identical(as.double(value), as.double(limits[[name]])))
    stop(sprintf("%s'%s' is a tolerance the results' exactness rests on (%g): it is read-only", where, name,
                 limits[[name]]), call. = FALSE)
  as.double(value)
}

# A control object given whole (or kept in a fit), checked again: it is a
# list anyone can edit. (The last one checked is kept: a fit's uses check
# the same one again and again.)
checked_control <- function(control, what = "'settings'") {
  if (identical(control, settings_state$checked)) return(control)
  if (!inherits(control, "bibinom_control") || !is.list(control))
    stop(what, " must be a result of bibinom_control()", call. = FALSE)
  for (name in names(control)) checked_setting(name, control[[name]], paste0(what, ": "))
  missing <- setdiff(names(limits), names(control))
  if (length(missing)) stop(sprintf("%s lacks %s: build it with bibinom_control()", what,
                                    paste0("'", missing, "'", collapse = ", ")), call. = FALSE)
  control <- structure(unclass(control)[names(limits)], class = "bibinom_control")
  settings_state$checked <- control
  control
}

# The control in force: the one of the work under way (with_control()),
# else the defaults as options(marlinstat.limits) moves them.
settings_in_force <- function() {
  current <- settings_state$current
  if (is.null(current)) options_control() else current
}

# (`limit()` asks for this in hot code: the option is checked once for each
# value it takes)
options_control <- function() {
  option <- getOption("marlinstat.limits")
  if (is.null(option)) return(default_control)
  if (!identical(option, settings_state$option)) {
    settings_state$from_option <- moved_by_option(default_control, option)
    settings_state$option <- option
  }
  settings_state$from_option
}

moved_by_option <- function(base, option) {
  if (!is.list(option)) stop("options(marlinstat.limits) must be a named list of settings", call. = FALSE)
  changed_control(base, option, "options(marlinstat.limits): ")
}

limit <- function(name) {
  value <- kernel_facts[[name]]
  if (!is.null(value)) return(value)
  current <- settings_state$current
  if (is.null(current)) current <- options_control()
  value <- current[[name]]
  if (is.null(value)) stop(sprintf("no cut-over named '%s'", name), call. = FALSE)
  value
}

# `expr` evaluated under `control`, which is restored when it ends.
with_control <- function(control, expr) {
  local_control(checked_control(control))
  expr
}

# `control` in force until the function that calls this returns (whose
# own on.exit() calls must then add to it).
local_control <- function(control, frame = parent.frame()) {
  before <- settings_state$current
  assign("current", control, envir = settings_state)
  restore <- function() assign("current", before, envir = settings_state)
  do.call(base::on.exit, list(as.call(list(restore)), add = TRUE, after = FALSE), envir = frame)
  invisible(before)
}

# The control a consumer of `object` (a fit, a chart, a rolling evaluation)
# computes under: the work's own where one is under way, else the one the
# object captured, moved by options(marlinstat.limits) where set.
captured_control <- function(object) {
  current <- settings_state$current
  if (!is.null(current)) return(current)
  captured <- if (is.list(object)) object[["settings"]]
  if (is.null(captured)) return(options_control())
  captured <- checked_control(captured, "the settings it captured")
  option <- getOption("marlinstat.limits")
  if (is.null(option)) captured else moved_by_option(captured, option)
}

# The rest of the calling function under the control `object` captured.
local_settings <- function(object, frame = parent.frame()) {
  if (!is.null(settings_state$current)) return(invisible(NULL))
  local_control(captured_control(object), frame)
}

# A `settings` argument: NULL for the control in force, a control object,
# or a named list of settings to change in the control in force.
settings_argument <- function(settings) {
  if (is.null(settings)) return(settings_in_force())
  if (inherits(settings, "bibinom_control")) return(checked_control(settings))
  if (is.list(settings)) return(changed_control(settings_in_force(), settings, "'settings': "))
  stop("'settings' must be a result of bibinom_control() or a named list of its settings", call. = FALSE)
}

default_control <- structure(lapply(limits, as.double), class = "bibinom_control")
invisible(checked_control(default_control, "the defaults"))

# The fuzz qbinom() applies to p against rounding before its search: p is
# moved by this many units in the last place (on the log scale, by
# `quantile_fuzz_log`).
quantile_fuzz <- 8
quantile_fuzz_log <- 2
