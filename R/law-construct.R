# Step laws built from their primitive, and the combinators that make new
# laws of old ones (see the law protocol in law-step.R).
#
# A law is given by `window(from, size, step)`, the probabilities of the
# next count where they are positive, and `contributions(x, y, n, steps,
# plan)`, the likelihood's log P with its gradients; every other part has a
# default derived from the window, which a law may replace (in `...`) by a
# faster path of its own. `fields` are the step fields the law reads.

# The parts of a law that have derived defaults (or, as log_p_above, none),
# and so may be given.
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
      m <- max(length(q), length(from), length(size), step_count(steps))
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

# A window cut to the counts whose probability is above `above` (all of
# it where none is), and a window without zeros at its ends.
cut_window <- function(w, above) shift_window(band_of_row(w$values, above), w$start)
trim_window <- function(w) shift_window(row_window(w$values), w$start)

shift_window <- function(w, by) {
  w$start <- w$start + by
  w
}

# log(exp(a) + exp(b) + exp(c)), elementwise, -Inf where all three are.
log_sum3 <- function(a, b, c) {
  top <- pmax(a, b, c)
  finite <- is.finite(top)
  out <- top
  out[finite] <- top[finite] + log(exp(a[finite] - top[finite]) + exp(b[finite] - top[finite]) +
                                     exp(c[finite] - top[finite]))
  out
}

# ---------------------------------------------------------------------------
# A mixture over lagged states: the law of the next count is the
# component's law from each of the last p counts, with weights phi. The
# steps carry `lags` (one row per step, the counts 1..p steps back) and the
# shared `phi` with `d_phi` (p rows, one column per model parameter); the
# first count `from` is not read. Steps marked not `usable` (if the field is
# there) add nothing to the likelihood.
mixture_law <- function(component) {
  over_lags <- function(f) function(from, size, steps)
    Reduce(`+`, lapply(seq_along(steps$phi), function(i) steps$phi[i] * f(steps$lags[, i], size, steps)))
  lag_windows <- function(size, step, get) {
    on <- which(step$phi > 0)
    list(weights = step$phi[on], windows = lapply(on, function(i) get(step$lags[1L, i], size, step)))
  }
  new_step_law(
    window = function(from, size, step) {
      parts <- lag_windows(size, step, component$window)
      trim_window(push_law(parts$weights, parts$windows))
    },
    contributions = function(x, y, n, steps, plan) mixture_contributions(component, y, n, steps, plan),
    plan = function(x, y, n, group_key, path) {
      list(path = "mixture", component_path = path, y = y, n = n, cache = new.env(parent = emptyenv()))
    },
    fields = union(component$fields, c("lags", "phi", "d_phi")), name = paste("mixture of the", component$name),
    row = function(from, size, step)
      Reduce(`+`, lapply(seq_along(step$phi), function(i) step$phi[i] * component$row(step$lags[1L, i], size, step))),
    cdf = function(q, from, size, steps)
      Reduce(`+`, lapply(seq_along(steps$phi), function(i) steps$phi[i] * component$cdf(q, steps$lags[, i], size, steps))),
    mean = over_lags(component$mean),
    variance = function(from, size, steps) {
      second <- over_lags(function(x, size, s) component$variance(x, size, s) + component$mean(x, size, s)^2)
      mean <- over_lags(component$mean)(from, size, steps)
      pmax(second(from, size, steps) - mean^2, 0)
    },
    band = function(from, size, steps, above) {
      bands <- lapply(seq_along(steps$phi), function(i) component$band(steps$lags[, i], size, steps, above))
      on <- which(steps$phi > 0)
      lapply(seq_along(from), function(k) push_law(steps$phi[on], lapply(bands[on], `[[`, k)))
    },
    # the last p counts live in the table's `history`: the counts before
    # the first are taken as equal to it
    draw = function(current, size, table, i) {
      p <- length(table$phi)
      h <- table$history
      h$x <- c(current, if (is.null(h$x)) rep(current, p - 1L) else h$x)[seq_len(p)]
      component$draw(h$x[sample.int(p, 1L, prob = table$phi)], size, table, i)
    })
}

# The mixture's log P and gradients: each lag's component contributions,
# weighted by phi; the gradient is the posterior mean of the components'
# plus sum_i (P_i / P) d phi_i.
mixture_contributions <- function(component, y, n, steps, plan) {
  p <- length(steps$phi)
  m <- length(y)
  plans <- lag_plans(component, plan, steps)
  parts <- lapply(seq_len(p), function(i) component$contributions(as.integer(steps$lags[, i]), y, n, steps, plans[[i]]))
  lp <- matrix(vapply(parts, `[[`, numeric(m), "log_p"), m)
  top <- apply(lp, 1L, max)
  usable <- if (is.null(steps$usable)) rep.int(TRUE, m) else as.logical(steps$usable)
  relative <- exp(lp - top)
  total <- drop(relative %*% steps$phi)
  log_p <- ifelse(usable, top + log(total), 0)
  # P_i / P and the posterior weight phi_i P_i / P of each lag
  ratio <- relative / total * usable
  post <- sweep(ratio, 2L, steps$phi, `*`)
  list(log_p = log_p,
       score = function(weight) {
         g <- colSums(weight * (ratio %*% steps$d_phi))
         for (i in seq_len(p)) g <- g + parts[[i]]$score(weight * post[, i])
         g
       },
       gradients = function() {
         g <- ratio %*% steps$d_phi
         for (i in seq_len(p)) g <- g + post[, i] * parts[[i]]$gradients()
         g
       })
}

# The component's plan for each lag, made once for the lagged counts and
# the groups of steps that share every per-step field (remade where the
# groups change, as they can with the parameters).
lag_plans <- function(component, plan, steps) {
  m <- length(plan$y)
  shared <- c(steps$shared, "lags")
  per_step <- Filter(function(v) !is.matrix(v) && length(v) == m && (is.numeric(v) || is.logical(v)),
                     steps[setdiff(names(steps), shared)])
  group <- row_codes(c(list(plan$n), lapply(per_step, as.numeric)))
  cache <- plan$cache
  if (!identical(cache$group, group) || !identical(cache$lags, steps$lags)) {
    cache$plans <- lapply(seq_len(ncol(steps$lags)), function(i)
      component$plan(as.integer(steps$lags[, i]), plan$y, plan$n, group, plan$component_path))
    cache$group <- group
    cache$lags <- steps$lags
  }
  cache$plans
}

# ---------------------------------------------------------------------------
# An inflation at the points 0 and size: with per-step weights `zero` and
# `full` the count is 0 or size, else a draw of the component,
#   P(y) = zero 1{y = 0} + full 1{y = size} + (1 - zero - full) P_component(y).
# The steps carry `zero` and `full` and their derivatives `d_zero`, `d_full`
# (one row per step, one column per model parameter).
inflated_law <- function(component) {
  keep <- function(steps) 1 - steps$zero - steps$full
  new_step_law(
    window = function(from, size, step) inflate_window(component$window(from, size, step), size, step$zero, step$full),
    contributions = function(x, y, n, steps, plan) inflated_contributions(component, x, y, n, steps, plan),
    plan = component$plan,
    fields = union(component$fields, c("zero", "full", "d_zero", "d_full")), name = paste("inflated", component$name),
    row = function(from, size, step) {
      row <- keep(step) * component$row(from, size, step)
      row[1L] <- row[1L] + step$zero
      row[size + 1L] <- row[size + 1L] + step$full
      row
    },
    cdf = function(q, from, size, steps)
      steps$zero * (q >= 0) + steps$full * (q >= size) + keep(steps) * component$cdf(q, from, size, steps),
    mean = function(from, size, steps) steps$full * size + keep(steps) * component$mean(from, size, steps),
    variance = function(from, size, steps) {
      m <- component$mean(from, size, steps)
      second <- steps$full * size^2 + keep(steps) * (component$variance(from, size, steps) + m^2)
      pmax(second - (steps$full * size + keep(steps) * m)^2, 0)
    },
    band = function(from, size, steps, above) {
      bands <- component$band(from, size, steps, above)
      zero <- rep_len(steps$zero, length(from))
      full <- rep_len(steps$full, length(from))
      lapply(seq_along(from), function(i) inflate_window(bands[[i]], size, zero[i], full[i], above))
    },
    draw = function(current, size, table, i) {
      u <- stats::runif(1L)
      if (u < table$zero[i]) return(0L)
      if (u < table$zero[i] + table$full[i]) return(as.integer(size))
      component$draw(current, size, table, i)
    })
}

# A component's window with the weights at 0 and size added: the window
# reaches out to a point whose weight is above `above`.
inflate_window <- function(w, size, zero, full, above = 0) {
  lo <- if (zero > above) 0 else w$start
  hi <- if (full > above) size else w$start + length(w$values) - 1
  values <- numeric(hi - lo + 1)
  values[w$start - lo + seq_along(w$values)] <- (1 - zero - full) * w$values
  if (lo == 0) values[1L] <- values[1L] + zero
  if (hi == size) values[length(values)] <- values[length(values)] + full
  trim_window(list(start = lo, values = values))
}

# The inflated law's log P and gradients: with P_c the component's and
# r = (1 - zero - full) P_c / P its share,
#   d log P = r d log P_c + (1{y = 0} - P_c) / P d zero + (1{y = n} - P_c) / P d full.
inflated_contributions <- function(component, x, y, n, steps, plan) {
  inner <- component$contributions(x, y, n, steps, plan)
  at_zero <- y == 0
  at_full <- y == n
  kept <- log1p(-(steps$zero + steps$full)) + inner$log_p
  log_p <- log_sum3(kept, ifelse(at_zero, log(steps$zero), -Inf), ifelse(at_full, log(steps$full), -Inf))
  share <- exp(kept - log_p)
  inner_ratio <- exp(inner$log_p - log_p)
  d_zero <- ifelse(at_zero, exp(-log_p), 0) - inner_ratio
  d_full <- ifelse(at_full, exp(-log_p), 0) - inner_ratio
  list(log_p = log_p,
       score = function(weight) inner$score(weight * share) + colSums(weight * d_zero * steps$d_zero) +
         colSums(weight * d_full * steps$d_full),
       gradients = function() share * inner$gradients() + d_zero * steps$d_zero + d_full * steps$d_full)
}
