# Step laws built from their primitive (see the law protocol in law-step.R).
#
# A law is given by `window(from, size, step)`, the probabilities of the
# next count where they are positive, and `contributions(x, y, n, steps,
# plan)`, the likelihood's log P with its gradients; every other part has a
# default derived from the window, which a law may replace (in `...`) by a
# faster path of its own. `fields` are the step fields the law reads.

# The parts of a law that have derived defaults, and so may be replaced.
derived_law_parts <- c("row", "cdf", "quantile", "mean", "variance", "draw", "band", "check", "log_p_above")

new_step_law <- function(window, contributions, plan = function(x, y, n, group_key, path) list(path = "law"),
                         fields = character(0), name = "law", ...) {
  stopifnot(is.function(window), is.function(contributions), is.function(plan))
  overrides <- list(...)
  unknown <- setdiff(names(overrides), derived_law_parts)
  if (length(overrides) && (is.null(names(overrides)) || length(unknown)))
    stop(sprintf("a law's parts to replace are %s: not %s", paste0("'", derived_law_parts, "'", collapse = ", "),
                 paste0("'", unknown, "'", collapse = ", ")), call. = FALSE)
  law <- list(name = name, fields = fields, window = window, contributions = contributions, plan = plan,
    row = function(from, size, step) window_row(window(from, size, step), size),
    cdf = function(q, from, size, steps) {
      m <- max(length(q), length(from), length(size))
      q <- rep_len(q, m)
      over_step_windows(window, from, size, steps, m, function(w, at) {
        below <- c(0, cumsum(w$values))
        below[findInterval(q[at] - w$start, seq_along(w$values) - 1) + 1L]
      })
    },
    quantile = function(p, from, size, step, window) window_quantile(window, p),
    mean = function(from, size, steps) over_step_windows(window, from, size, steps, fun = function(w, at)
      rep.int(window_moments(w)[1L], length(at))),
    variance = function(from, size, steps) over_step_windows(window, from, size, steps, fun = function(w, at)
      rep.int(window_moments(w)[2L], length(at))),
    draw = function(current, size, table, i) {
      w <- window(current, size, step_at(table, i))
      w$start - 1 + sample.int(length(w$values), 1L, prob = w$values)
    },
    band = function(from, size, steps, above)
      lapply(seq_along(from), function(i) cut_window(window(from[i], size, step_at(steps, i)), above)),
    check = function(steps) check_step_fields(steps, fields, name))
  law[names(overrides)] <- overrides
  law
}

# The steps must carry the fields their law reads.
check_step_fields <- function(steps, fields, name) {
  missing <- setdiff(fields, names(steps))
  if (length(missing))
    stop(sprintf("the steps of the %s law lack %s", name, paste0("'", missing, "'", collapse = ", ")), call. = FALSE)
  invisible(TRUE)
}

# The number of steps in a set (each step has its alpha).
step_count <- function(steps) length(steps$alpha)

# fun(window, at) for the elements `at` sharing a first count, size and
# step, one window each: the values of `m` elements, over which `from`,
# `size` and the steps are recycled.
over_step_windows <- function(window, from, size, steps, m = max(length(from), length(size)), fun) {
  count <- step_count(steps)
  m <- max(m, count)
  if (!m) return(numeric(0))
  from <- rep_len(from, m)
  size <- rep_len(size, m)
  step <- if (count > 1L) rep_len(seq_len(count), m) else rep.int(1L, m)
  key <- row_codes(list(from, size, step))
  out <- numeric(m)
  for (at in code_groups(key)) {
    k <- at[1L]
    out[at] <- fun(window(from[k], size[k], step_at(steps, step[k])), at)
  }
  out
}

# The whole row 0..size of a window.
window_row <- function(w, size) replace(numeric(size + 1), w$start + seq_along(w$values), w$values)

# The mean and variance of the law of a window.
window_moments <- function(w) {
  counts <- w$start + seq_along(w$values) - 1
  mean <- sum(w$values * counts)
  c(mean, max(sum(w$values * (counts - mean)^2), 0))
}

# A window cut to the counts whose probability is above `above`.
cut_window <- function(w, above) {
  kept <- which(w$values > above)
  if (!length(kept)) return(w)
  list(start = w$start + kept[1L] - 1, values = w$values[kept[1L]:kept[length(kept)]])
}

# A window without zeros at its ends.
trim_window <- function(w) {
  positive <- which(w$values > 0)
  if (!length(positive)) return(w)
  list(start = w$start + positive[1L] - 1, values = w$values[positive[1L]:positive[length(positive)]])
}
