# A/B harness for the public surface of marlinstat.
#
#   Rscript tools/ab.R record OUT.rds       # with the build under test first in R_LIBS
#   Rscript tools/ab.R compare A.rds B.rds  # one line per differing case; status 1 if any
#
# Every case is a named expression run under its own fixed seed. A record
# keeps its value (or the error's class and message), its warnings and
# messages, what it printed, and for printing cases the text of print().
# Fits keep only their data, as their closures change with the code.

# ---------------------------------------------------------------------------
# Cases

cases <- list()

# The seed comes from the case's name, so that adding or removing a case
# leaves the others' seeds alone.
seed_of <- function(name) {
  v <- utf8ToInt(name)
  as.integer(sum(v * seq_along(v)) %% 2147483647)
}

# kind: "value", "print" (also the text of print(value)) or "plot" (only
# that it ran, on a null device). `as` keeps the value for later cases.
add <- function(name, expr, kind = "value", as = NULL) {
  if (!is.null(cases[[name]])) stop("duplicate case name: ", name)
  if (!is.null(as) && as %in% unlist(lapply(cases, `[[`, "as"))) stop("fixture name used twice: ", as)
  cases[[name]] <<- list(name = name, expr = expr, kind = kind, as = as, seed = seed_of(name))
}

# Several cases from one template: `FIT` in each expression stands for `fit`.
add_for <- function(prefix, fit, templates, kind = "value") {
  for (name in names(templates)) {
    expr <- do.call(substitute, list(templates[[name]], list(FIT = as.name(fit))))
    add(paste0(prefix, ":", name), expr, kind)
  }
}

# --- distribution functions ------------------------------------------------

grid5 <- quote(list(y = rep(0:5, 6), x = rep(0:5, each = 6)))
add("data:grid5", grid5, as = "g5")

d <- list(
  # sizes 0, 1, 5, 20
  size0 = quote(dbibinom(-1:1, 0, 0, 0.3, 0.5)),
  size0_log = quote(dbibinom(0, 0, 0, 0.3, 0.5, log = TRUE)),
  size1 = quote(dbibinom(c(0, 1, 0, 1), c(0, 0, 1, 1), 1, 0.3, 0.5)),
  size5_grid = quote(dbibinom(g5$y, g5$x, 5, 0.3, 0.5)),
  size5_grid_log = quote(dbibinom(g5$y, g5$x, 5, 0.3, 0.5, log = TRUE)),
  size5_negative_assoc = quote(dbibinom(g5$y, g5$x, 5, 0.4, -0.3)),
  size5_strong_assoc = quote(dbibinom(g5$y, g5$x, 5, 0.4, 25)),
  size5_independent = quote(dbibinom(g5$y, g5$x, 5, 0.4, 0)),
  size5_prob0 = quote(dbibinom(g5$y, g5$x, 5, 0, 0.5)),
  size5_prob1 = quote(dbibinom(g5$y, g5$x, 5, 1, 0.5)),
  size20 = quote(dbibinom(0:20, 7, 20, 0.3, 0.5)),
  size20_log = quote(dbibinom(0:20, 7, 20, 0.3, 0.5, log = TRUE)),
  size20_x0 = quote(dbibinom(0:20, 0, 20, 0.3, 0.5)),
  size20_x20 = quote(dbibinom(0:20, 20, 20, 0.7, 1.5)),
  # larger sizes, a few values each
  size1000 = quote(dbibinom(c(0, 1, 150, 300, 450, 999, 1000), 300, 1000, 0.3, 0.5)),
  size1000_log = quote(dbibinom(c(0, 1, 150, 300, 450, 999, 1000), 300, 1000, 0.3, 0.5, log = TRUE)),
  size1e5 = quote(dbibinom(c(0, 1, 29000, 30000, 31000, 1e5), 3e4, 1e5, 0.3, 0.5)),
  size1e5_log = quote(dbibinom(c(0, 1, 29000, 30000, 31000, 1e5), 3e4, 1e5, 0.3, 0.5, log = TRUE)),
  size1e6 = quote(dbibinom(c(0, 299000, 3e5, 301000, 1e6), 3e5, 1e6, 0.3, 0.5)),
  size1e6_log = quote(dbibinom(c(0, 1, 2e5, 3e5, 1e6), 3e5, 1e6, 0.3, 0.5, log = TRUE)),
  size1e6_negative = quote(dbibinom(c(0, 7e5, 1e6), 3e5, 1e6, 0.3, -0.2, log = TRUE)),
  size2p31 = quote(dbibinom(1, 1, 2^31, 0.3, 0.5)),
  size2p31_mixed = quote(dbibinom(1, 1, c(10, 2^31), 0.3, 0.5)),
  # far tails
  far_tail_log = quote(dbibinom(c(0, 1000), 1000, 1000, 0.5, 0.1, log = TRUE)),
  far_tail_plain = quote(dbibinom(c(0, 1000), 1000, 1000, 0.5, 0.1)),
  far_tail_small_prob = quote(dbibinom(c(0, 500, 1000), 0, 1000, 1e-10, 0.5, log = TRUE)),
  # NA, NaN and invalid parameters
  na_y = quote(dbibinom(c(NA, NaN, 1), 2, 5, 0.3, 0.5)),
  na_x = quote(dbibinom(1, c(NA, NaN, 2), 5, 0.3, 0.5)),
  na_params = quote(dbibinom(1, 2, c(NA, 5, 5, 5), c(0.3, NaN, 0.3, 0.3), c(0.5, 0.5, NA, NaN))),
  prob_above_1 = quote(dbibinom(1, 2, 5, 1.3, 0.5)),
  prob_negative = quote(dbibinom(1, 2, 5, -0.1, 0.5)),
  assoc_below_bound = quote(dbibinom(1, 2, 5, 0.3, -0.5)),
  assoc_infinite = quote(dbibinom(1, 2, 5, 0.3, Inf)),
  size_negative = quote(dbibinom(1, 2, -5, 0.3, 0.5)),
  size_noninteger = quote(dbibinom(1, 2, 5.5, 0.3, 0.5)),
  size_infinite = quote(dbibinom(1, 2, Inf, 0.3, 0.5)),
  x_above_size = quote(dbibinom(1, 6, 5, 0.3, 0.5)),
  x_negative = quote(dbibinom(1, -1, 5, 0.3, 0.5)),
  # boundary association
  boundary_high = quote(dbibinom(0:5, 2, 5, 0.8, 0.8 - 1)),
  boundary_low = quote(dbibinom(0:5, 2, 5, 0.3, -0.3)),
  boundary_high_grid = quote(dbibinom(g5$y, g5$x, 5, 0.8, 0.8 - 1, log = TRUE)),
  boundary_vector = quote(dbibinom(0:5, 2, 5, c(0.8, 0.3), c(0.8 - 1, -0.3))),
  # non-integer counts
  y_noninteger = quote(dbibinom(c(1.5, 2, 2 + 1e-9), 2, 5, 0.3, 0.5)),
  x_noninteger = quote(dbibinom(1, c(1.5, 2 + 1e-9), 5, 0.3, 0.5)),
  y_noninteger_log = quote(dbibinom(1.5, 2, 5, 0.3, 0.5, log = TRUE)),
  # recycling and attributes
  named_y = quote(dbibinom(c(a = 1, b = 2, c = 3), 2, 5, 0.3, 0.5)),
  matrix_y = quote(dbibinom(matrix(0:5, 2, dimnames = list(c("r1", "r2"), NULL)), 2, 5, 0.3, 0.5)),
  named_x_longer = quote(dbibinom(1, c(u = 0, v = 1, w = 2), 5, 0.3, 0.5)),
  recycled_params = quote(dbibinom(0:5, 2, c(5, 10), c(0.2, 0.5, 0.7), 0.5)),
  many_sets = quote(dbibinom(2, 3, c(5, 10, 20), c(0.2, 0.5, 0.7), c(0.1, -0.1, 2))),
  many_sets_log = quote(dbibinom(c(0, 2, 9), 3, c(5, 10, 20), c(0.2, 0.5, 0.7), c(0.1, -0.1, 2), log = TRUE)),
  integer_args = quote(dbibinom(0:5, 2L, 5L, 0.3, 0.5)),
  logical_args = quote(dbibinom(TRUE, FALSE, 5, 0.3, 0.5)),
  # dispersion
  dispersion_0.1 = quote(dbibinom(0:20, 5, 20, 0.3, 0.5, dispersion = 0.1)),
  dispersion_0.3 = quote(dbibinom(0:20, 5, 20, 0.3, 0.5, dispersion = 0.3)),
  dispersion_log = quote(dbibinom(0:10, 5, 10, 0.3, 0.5, dispersion = 0.3, log = TRUE)),
  dispersion_vector = quote(dbibinom(2, 3, 10, 0.3, 0.5, dispersion = c(0, 0.1, 0.3, 0.9))),
  dispersion_invalid = quote(dbibinom(2, 3, 10, 0.3, 0.5, dispersion = c(-0.1, 1, NA, NaN))),
  dispersion_boundary = quote(dbibinom(0:5, 2, 5, 0.8, 0.8 - 1, dispersion = 0.1)),
  dispersion_named = quote(dbibinom(c(a = 1, b = 2), 2, 5, 0.3, 0.5, dispersion = 0.1)),
  dispersion_size1000 = quote(dbibinom(c(0, 300, 1000), 300, 1000, 0.3, 0.5, dispersion = 0.1, log = TRUE)),
  # zero-length and non-numeric arguments
  zero_y = quote(dbibinom(numeric(0), 2, 5, 0.3, 0.5)),
  zero_x = quote(dbibinom(1, integer(0), 5, 0.3, 0.5)),
  zero_size = quote(dbibinom(1, 2, numeric(0), 0.3, 0.5)),
  zero_prob = quote(dbibinom(1, 2, 5, numeric(0), 0.5)),
  zero_assoc = quote(dbibinom(1, 2, 5, 0.3, numeric(0))),
  zero_dispersion = quote(dbibinom(1, 2, 5, 0.3, 0.5, dispersion = numeric(0))),
  character_y = quote(dbibinom("1", 2, 5, 0.3, 0.5)),
  bad_log = quote(dbibinom(1, 2, 5, 0.3, 0.5, log = NA))
)
for (n in names(d)) add(paste0("dbibinom:", n), d[[n]])

p <- list(
  size0 = quote(pbibinom(-1:1, 0, 0, 0.3, 0.5)),
  size1 = quote(pbibinom(c(-1, 0, 1), 1, 1, 0.3, 0.5)),
  size5_grid = quote(pbibinom(g5$y, g5$x, 5, 0.3, 0.5)),
  size5_upper = quote(pbibinom(g5$y, g5$x, 5, 0.3, 0.5, lower.tail = FALSE)),
  size5_log = quote(pbibinom(g5$y, g5$x, 5, 0.3, 0.5, log.p = TRUE)),
  size5_upper_log = quote(pbibinom(g5$y, g5$x, 5, 0.3, 0.5, lower.tail = FALSE, log.p = TRUE)),
  size20 = quote(pbibinom(-1:21, 7, 20, 0.3, 0.5)),
  size20_negative = quote(pbibinom(0:20, 7, 20, 0.4, -0.3, lower.tail = FALSE)),
  size1000 = quote(pbibinom(c(0, 150, 300, 450, 1000), 300, 1000, 0.3, 0.5, log.p = TRUE)),
  size1000_upper = quote(pbibinom(c(0, 150, 300, 450, 999), 300, 1000, 0.3, 0.5, lower.tail = FALSE, log.p = TRUE)),
  size1e5 = quote(pbibinom(c(0, 29000, 30000, 31000, 1e5), 3e4, 1e5, 0.3, 0.5)),
  size1e5_upper_log = quote(pbibinom(c(1, 29000, 35000), 3e4, 1e5, 0.3, 0.5, lower.tail = FALSE, log.p = TRUE)),
  size1e6 = quote(pbibinom(c(1e5, 3e5, 9e5), 3e5, 1e6, 0.3, 0.5, log.p = TRUE)),
  size1e6_upper = quote(pbibinom(c(1e5, 3e5, 9e5), 3e5, 1e6, 0.3, 0.5, lower.tail = FALSE, log.p = TRUE)),
  size6e6_tails = quote(pbibinom(c(1e6, 5e6), 1.8e6, 6e6, 0.3, 0.5, log.p = TRUE)),
  size6e6_upper_tails = quote(pbibinom(c(1e6, 5e6), 1.8e6, 6e6, 0.3, 0.5, lower.tail = FALSE, log.p = TRUE)),
  size2p31 = quote(pbibinom(1, 1, 2^31, 0.3, 0.5)),
  far_tail_log = quote(pbibinom(1, 500, 1e4, 0.3, 0.5, log.p = TRUE)),
  far_tail_upper = quote(pbibinom(9000, 500, 1e4, 0.3, 0.5, lower.tail = FALSE, log.p = TRUE)),
  far_tail_plain = quote(pbibinom(c(1, 9000), 500, 1e4, 0.3, 0.5)),
  na_nan = quote(pbibinom(c(NA, NaN, 1), c(2, 2, NA), 5, 0.3, 0.5)),
  invalid = quote(pbibinom(1, 2, 5, c(1.3, 0.3), c(0.5, -0.5))),
  boundary = quote(pbibinom(0:5, 2, 5, 0.8, 0.8 - 1)),
  boundary_upper = quote(pbibinom(0:5, 2, 5, 0.3, -0.3, lower.tail = FALSE)),
  noninteger_q = quote(pbibinom(c(1.5, 2 - 1e-9, 2.999), 2, 5, 0.3, 0.5)),
  noninteger_x = quote(pbibinom(2, 1.5, 5, 0.3, 0.5)),
  infinite_q = quote(pbibinom(c(-Inf, Inf), 2, 5, 0.3, 0.5)),
  named_q = quote(pbibinom(c(a = 1, b = 2), 2, 5, 0.3, 0.5)),
  matrix_q = quote(pbibinom(matrix(0:3, 2), 2, 5, 0.3, 0.5, lower.tail = FALSE)),
  recycled = quote(pbibinom(2, 0:5, c(5, 10), c(0.2, 0.5, 0.7), 0.5)),
  dispersion_0.1 = quote(pbibinom(0:20, 5, 20, 0.3, 0.5, dispersion = 0.1)),
  dispersion_0.3 = quote(pbibinom(0:20, 5, 20, 0.3, 0.5, dispersion = 0.3, lower.tail = FALSE)),
  dispersion_log = quote(pbibinom(0:10, 5, 10, 0.3, 0.5, dispersion = 0.3, log.p = TRUE)),
  dispersion_invalid = quote(pbibinom(2, 3, 10, 0.3, 0.5, dispersion = c(0.1, 1, -1))),
  zero_q = quote(pbibinom(numeric(0), 2, 5, 0.3, 0.5)),
  zero_prob = quote(pbibinom(1, 2, 5, numeric(0), 0.5)),
  bad_lower = quote(pbibinom(1, 2, 5, 0.3, 0.5, lower.tail = NA)),
  character_q = quote(pbibinom("1", 2, 5, 0.3, 0.5))
)
for (n in names(p)) add(paste0("pbibinom:", n), p[[n]])

probs <- c(0, 1e-300, 1e-10, 0.025, 0.5, 0.975, 1 - 1e-12, 1)
add("data:probs", probs, as = "pr")
q <- list(
  size0 = quote(qbibinom(c(0, 0.5, 1), 0, 0, 0.3, 0.5)),
  size1 = quote(qbibinom(pr, 1, 1, 0.3, 0.5)),
  size5 = quote(qbibinom(pr, 2, 5, 0.3, 0.5)),
  size5_upper = quote(qbibinom(pr, 2, 5, 0.3, 0.5, lower.tail = FALSE)),
  size5_log = quote(qbibinom(log(pr), 2, 5, 0.3, 0.5, log.p = TRUE)),
  size5_upper_log = quote(qbibinom(log(pr), 2, 5, 0.3, 0.5, lower.tail = FALSE, log.p = TRUE)),
  size20 = quote(qbibinom(pr, 7, 20, 0.3, 0.5)),
  size20_negative = quote(qbibinom(pr, 7, 20, 0.4, -0.3)),
  size1000 = quote(qbibinom(pr, 300, 1000, 0.3, 0.5)),
  size1e5 = quote(qbibinom(c(1e-10, 0.5, 0.975), 3e4, 1e5, 0.3, 0.5)),
  size1e6 = quote(qbibinom(c(1e-10, 0.5, 0.975), 3e5, 1e6, 0.3, 0.5)),
  size1e6_log = quote(qbibinom(c(-700, -1e-10), 3e5, 1e6, 0.3, 0.5, log.p = TRUE)),
  size6e6_tails = quote(qbibinom(c(1e-300, 1 - 1e-12), 1.8e6, 6e6, 0.3, 0.5)),
  size6e6_log_tails = quote(qbibinom(c(-700, -1e-10), 1.8e6, 6e6, 0.3, 0.5, log.p = TRUE)),
  size6e6_upper = quote(qbibinom(1e-300, 1.8e6, 6e6, 0.3, 0.5, lower.tail = FALSE)),
  size2p31 = quote(qbibinom(0.5, 1, 2^31, 0.3, 0.5)),
  far_tail_log = quote(qbibinom(c(-1000, -500), 500, 1e4, 0.3, 0.5, log.p = TRUE)),
  outside = quote(qbibinom(c(-0.1, 1.1, NA, NaN, 0.5), 2, 5, 0.3, 0.5)),
  outside_log = quote(qbibinom(c(0.1, -Inf, 0), 2, 5, 0.3, 0.5, log.p = TRUE)),
  invalid = quote(qbibinom(0.5, 2, 5, c(1.3, 0.3, 0.3), c(0.5, -0.5, 0.5))),
  boundary = quote(qbibinom(pr, 2, 5, 0.8, 0.8 - 1)),
  boundary_low = quote(qbibinom(pr, 2, 5, 0.3, -0.3, lower.tail = FALSE)),
  noninteger_x = quote(qbibinom(0.5, 1.5, 5, 0.3, 0.5)),
  named_p = quote(qbibinom(c(a = 0.1, b = 0.9), 2, 5, 0.3, 0.5)),
  matrix_p = quote(qbibinom(matrix(c(0.1, 0.4, 0.6, 0.9), 2), 2, 5, 0.3, 0.5)),
  recycled = quote(qbibinom(0.5, 0:5, c(5, 10), c(0.2, 0.5, 0.7), 0.5)),
  dispersion_0.1 = quote(qbibinom(pr, 5, 20, 0.3, 0.5, dispersion = 0.1)),
  dispersion_0.3 = quote(qbibinom(pr, 5, 20, 0.3, 0.5, dispersion = 0.3, lower.tail = FALSE)),
  dispersion_log = quote(qbibinom(log(pr), 5, 20, 0.3, 0.5, dispersion = 0.3, log.p = TRUE)),
  dispersion_invalid = quote(qbibinom(0.5, 3, 10, 0.3, 0.5, dispersion = c(0.1, 1, NA))),
  zero_p = quote(qbibinom(numeric(0), 2, 5, 0.3, 0.5)),
  zero_x = quote(qbibinom(0.5, numeric(0), 5, 0.3, 0.5)),
  bad_log = quote(qbibinom(0.5, 2, 5, 0.3, 0.5, log.p = "x"))
)
for (n in names(q)) add(paste0("qbibinom:", n), q[[n]])

r <- list(
  basic = quote(rbibinom(10, 3, 10, 0.3, 0.5)),
  vector_params = quote(rbibinom(6, 0:5, 5, c(0.2, 0.8), c(0.5, 0.8 - 1))),
  n_as_vector = quote(rbibinom(c(9, 9, 9), 2, 5, 0.3, 0.5)),
  size0 = quote(rbibinom(3, 0, 0, 0.3, 0.5)),
  size1e6 = quote(rbibinom(3, 3e5, 1e6, 0.3, 0.5)),
  size2p31 = quote(rbibinom(2, 1, c(10, 2^31), 0.3, 0.5)),
  dispersion = quote(rbibinom(10, 3, 10, 0.3, 0.5, dispersion = 0.1)),
  dispersion_mixed = quote(rbibinom(6, 3, 10, 0.3, 0.5, dispersion = c(0, 0.3, 0.9))),
  dispersion_invalid = quote(rbibinom(3, 3, 10, 0.3, 0.5, dispersion = c(0.1, 1, -1))),
  invalid_params = quote(rbibinom(4, c(2, 6, 1.5, NA), 5, 0.3, 0.5)),
  invalid_prob = quote(rbibinom(2, 2, 5, c(1.3, 0.3), c(0.5, -0.5))),
  n0 = quote(rbibinom(0, 2, 5, 0.3, 0.5)),
  n_negative = quote(rbibinom(-1, 2, 5, 0.3, 0.5)),
  n_na = quote(rbibinom(NA, 2, 5, 0.3, 0.5)),
  n_character = quote(rbibinom("a", 2, 5, 0.3, 0.5)),
  zero_x = quote(rbibinom(3, numeric(0), 5, 0.3, 0.5)),
  character_x = quote(rbibinom(3, "2", 5, 0.3, 0.5))
)
for (n in names(r)) add(paste0("rbibinom:", n), r[[n]])

g <- list(
  basic = quote(dbibinom_g(5L, rep(2L, 6), 0:5, 0.3, 0.5)),
  doubles_truncated = quote(dbibinom_g(5, c(2.7, 2.2), c(1.9, 3), 0.3, 0.5)),
  grid20 = quote(dbibinom_g(20L, rep(0:20, 21), rep(0:20, each = 21), 0.4, -0.2)),
  size1e6 = quote(dbibinom_g(1e6L, c(3e5L, 3e5L), c(3e5L, 0L), 0.3, 0.5)),
  y2_short = quote(dbibinom_g(5L, rep(2L, 6), 0:3, 0.3, 0.5)),
  empty = quote(dbibinom_g(5L, integer(0), integer(0), 0.3, 0.5)),
  ntrials_negative = quote(dbibinom_g(-5L, rep(2L, 6), 0:5, 0.3, 0.5)),
  ntrials_character = quote(dbibinom_g("a", rep(2L, 6), 0:5, 0.3, 0.5)),
  prob_vector = quote(dbibinom_g(5L, 2L, 1L, c(0.3, 0.4), 0.5))
)
for (n in names(g)) add(paste0("dbibinom_g:", n), g[[n]])

# --- simulators ------------------------------------------------------------

add("data:zsim", quote(cbind(trend = seq(-1, 1, length.out = 30), season = sin(2 * pi * (1:30) / 12))),
    as = "zsim")
s <- list(
  series = quote(rbibinom_series(50, 10, 0.3, 0.5)),
  series_x0 = quote(rbibinom_series(20, 10, 0.3, 0.5, x0 = 7)),
  series_negative = quote(rbibinom_series(20, 10, 0.4, -0.3)),
  series_boundary = quote(rbibinom_series(20, 10, 0.8, 0.8 - 1)),
  series_size1e6 = quote(rbibinom_series(5, 1e6, 0.3, 0.5)),
  series_n0 = quote(rbibinom_series(0, 10, 0.3, 0.5)),
  series_n1 = quote(rbibinom_series(1, 10, 0.3, 0.5)),
  series_n_negative = quote(rbibinom_series(-1, 10, 0.3, 0.5)),
  series_size2p31 = quote(rbibinom_series(5, 2^31, 0.3, 0.5)),
  series_bad_prob = quote(rbibinom_series(5, 10, 1.3, 0.5)),
  series_bad_assoc = quote(rbibinom_series(5, 10, 0.3, -0.5)),
  series_vector_prob = quote(rbibinom_series(5, 10, c(0.3, 0.4), 0.5)),
  series_bad_x0 = quote(rbibinom_series(5, 10, 0.3, 0.5, x0 = 11)),
  bar = quote(rbibinom_model(50, 10, c(prob = 0.3, assoc = 0.5))),
  bar_unnamed = quote(rbibinom_model(50, 10, c(0.3, 0.5))),
  bar_reordered = quote(rbibinom_model(50, 10, c(assoc = 0.5, prob = 0.3))),
  bar_x0 = quote(rbibinom_model(20, 10, c(prob = 0.3, assoc = 0.5), x0 = 0)),
  density = quote(rbibinom_model(50, 10, c(alpha0 = 1, alpha1 = -2, beta0 = -1, beta1 = 1), "density")),
  density_x0 = quote(rbibinom_model(20, 10, c(alpha0 = 1, alpha1 = -2, beta0 = -1, beta1 = 1), "density", x0 = 10)),
  inarch = quote(rbibinom_model(50, 20, c(a = 0.2, b = 0.5), "inarch")),
  inarch_x0 = quote(rbibinom_model(20, 20, c(a = 0.2, b = 0.5), "inarch", x0 = 3)),
  inarch_negative_b = quote(rbibinom_model(20, 20, c(a = 0.5, b = -0.3), "inarch")),
  betabinomial = quote(rbibinom_model(50, 10, c(prob = 0.3, assoc = 0.5, dispersion = 0.1), "betabinomial")),
  betabinomial_x0 = quote(rbibinom_model(20, 10, c(prob = 0.3, assoc = 0.5, dispersion = 0.1), "betabinomial", x0 = 5)),
  bar_xreg = quote(rbibinom_model(30, 20, c(`(Intercept)` = -0.8, trend = 0.5, season = 0.3, assoc = 0.5),
                                  xreg = zsim)),
  bar_xreg_x0 = quote(rbibinom_model(30, 20, c(-0.8, 0.5, 0.3, 0.5), xreg = as.data.frame(zsim), x0 = 4)),
  bar_xreg_outside = quote(rbibinom_model(30, 20, c(-0.8, 0.5, 0.3, -0.9), xreg = zsim)),
  bar_xreg_rows = quote(rbibinom_model(10, 20, c(-0.8, 0.5, 0.3, 0.5), xreg = zsim)),
  bar_n0 = quote(rbibinom_model(0, 10, c(prob = 0.3, assoc = 0.5))),
  density_n0 = quote(rbibinom_model(0, 10, c(alpha0 = 1, alpha1 = -2, beta0 = -1, beta1 = 1), "density")),
  inarch_n0 = quote(rbibinom_model(0, 20, c(a = 0.2, b = 0.5), "inarch")),
  betabinomial_n0 = quote(rbibinom_model(0, 10, c(prob = 0.3, assoc = 0.5, dispersion = 0.1), "betabinomial")),
  xreg_n0 = quote(rbibinom_model(0, 20, c(-0.8, 0.5, 0.3, 0.5), xreg = zsim[0, ])),
  model_n_negative = quote(rbibinom_model(-1, 10, c(prob = 0.3, assoc = 0.5))),
  density_n_negative = quote(rbibinom_model(-1, 10, c(1, -2, -1, 1), "density")),
  model_size2p31 = quote(rbibinom_model(5, 2^31, c(prob = 0.3, assoc = 0.5))),
  inarch_size2p31 = quote(rbibinom_model(5, 2^31, c(a = 0.2, b = 0.5), "inarch")),
  bad_coef_length = quote(rbibinom_model(5, 10, c(0.3, 0.5, 0.1))),
  bad_coef_names = quote(rbibinom_model(5, 10, c(p = 0.3, a = 0.5))),
  bad_coef_value = quote(rbibinom_model(5, 20, c(a = 1.5, b = 0.5), "inarch")),
  bad_coef_bar = quote(rbibinom_model(5, 10, c(prob = 0.3, assoc = -0.5))),
  bad_coef_dispersion = quote(rbibinom_model(5, 10, c(prob = 0.3, assoc = 0.5, dispersion = 1), "betabinomial")),
  bad_model = quote(rbibinom_model(5, 10, c(0.3, 0.5), "nope")),
  bad_x0 = quote(rbibinom_model(5, 20, c(a = 0.2, b = 0.5), "inarch", x0 = 21)),
  xreg_with_density = quote(rbibinom_model(30, 10, c(1, -2, -1, 1), "density", xreg = zsim))
)
for (n in names(s)) add(paste0("simulate:", n), s[[n]])

# --- data for the fits -----------------------------------------------------

data_cases <- list(
  x10 = quote(rbibinom_series(200, 10, 0.3, 0.5)),
  x20 = quote(rbibinom_series(300, 20, 0.3, 0.5)),
  xts = quote(ts(rbibinom_series(150, 10, 0.4, 1), start = c(2000, 1), frequency = 12)),
  xd = quote(rbibinom_model(250, 10, c(alpha0 = 1, alpha1 = -2, beta0 = -1, beta1 = 1), "density")),
  xi = quote(rbibinom_model(250, 20, c(a = 0.2, b = 0.5), "inarch")),
  xb = quote(rbibinom_model(250, 10, c(prob = 0.3, assoc = 0.5, dispersion = 0.1), "betabinomial")),
  z = quote(cbind(trend = seq(-1, 1, length.out = 200), season = sin(2 * pi * (1:200) / 12))),
  znew = quote(cbind(trend = 1 + (1:3) / 100, season = sin(2 * pi * (201:203) / 12))),
  xr = quote(rbibinom_model(200, 20, c(`(Intercept)` = -0.8, trend = 0.5, season = 0.3, assoc = 0.5), xreg = z)),
  panel = quote(list(a = rbibinom_series(150, 10, 0.3, 0.5), b = rbibinom_series(180, 20, 0.3, 0.5))),
  matrix_panel = quote(cbind(s1 = rbibinom_series(150, 10, 0.3, 0.5), s2 = rbibinom_series(150, 10, 0.3, 0.5))),
  # gaps inside, and two missing values at the end
  gaps = quote(replace(rbibinom_series(200, 10, 0.3, 0.5), c(20, 50:52, 120, 199:200), NA)),
  constant = quote(rep(4, 60)),
  edge = quote({ set.seed(200); rbibinom_series(200, 20, 0.3, -0.25) }),
  large = quote(rbibinom_series(200, 2e5, 0.3, 0.5))
)
for (n in names(data_cases)) add(paste0("data:", n), data_cases[[n]], as = n)

# --- fits and their methods ------------------------------------------------

methods <- list(
  coef = quote(coef(FIT)),
  vcov = quote(vcov(FIT)),
  logLik = quote(logLik(FIT)),
  AIC = quote(AIC(FIT)),
  BIC = quote(BIC(FIT)),
  nobs = quote(nobs(FIT)),
  confint_wald = quote(confint(FIT)),
  confint_wald_90 = quote(confint(FIT, 1, level = 0.9)),
  fitted = quote(fitted(FIT)),
  residuals_pearson = quote(residuals(FIT)),
  residuals_response = quote(residuals(FIT, "response")),
  residuals_quantile = quote(residuals(FIT, "quantile")),
  pit = quote(pit(FIT)),
  pit_bins5 = quote(pit(FIT, bins = 5)),
  simulate = quote(simulate(FIT, nsim = 2, seed = 1)),
  predict = quote(predict(FIT, n.ahead = 3)),
  predict_level = quote(predict(FIT, n.ahead = 3, level = 0.8)),
  scores = quote(scores(FIT)),
  calibration_pit = quote(calibration_test(FIT)),
  calibration_dss = quote(calibration_test(FIT, type = "scores")),
  marginal = quote(marginal_calibration(FIT, plot = FALSE))
)
printing <- list(print = quote(FIT), summary = quote(summary(FIT)))

# name, the fit, whether to profile (TRUE, FALSE or the coefficients to),
# and extra cases for this fit
fit_suite <- function(name, expr, profile = FALSE, extra = list(), standard = methods,
                      plot = quote(plot(FIT))) {
  add(paste0("fit:", name), expr, as = name)
  add_for(paste0("fit:", name), name, printing, "print")
  add_for(paste0("fit:", name), name, standard)
  add_for(paste0("fit:", name), name, list(plot = plot), "plot")
  if (!isFALSE(profile)) {
    prof <- if (isTRUE(profile)) quote(confint(FIT, method = "profile"))
            else bquote(confint(FIT, .(profile), method = "profile"))
    add_for(paste0("fit:", name), name, list(confint_profile = prof))
  }
  add_for(paste0("fit:", name), name, extra)
}

# a fit with xreg forecasts only with newxreg
xreg_methods <- methods
xreg_methods$predict <- quote(predict(FIT, n.ahead = 3, newxreg = znew))
xreg_methods$predict_level <- quote(predict(FIT, n.ahead = 3, level = 0.8, newxreg = as.data.frame(znew)))
xreg_extra <- list(
  predict_no_newxreg = quote(predict(FIT, n.ahead = 3)),
  predict_reordered_newxreg = quote(predict(FIT, n.ahead = 3, newxreg = znew[, 2:1])),
  predict_bad_newxreg = quote(predict(FIT, n.ahead = 3, newxreg = znew[1:2, ])),
  plot_no_newxreg = quote({ grDevices::pdf(NULL); on.exit(grDevices::dev.off()); plot(FIT); TRUE })
)
xreg_plot <- quote(plot(FIT, newxreg = rbind(znew, znew, znew, znew)[1:10, ]))

fit_suite("bar10", quote(bibinom_fit(x10, 10)), profile = TRUE, extra = list(
  confint_profile_assoc_90 = quote(confint(FIT, "assoc", level = 0.9, method = "profile")),
  confint_bad_parm = quote(confint(FIT, "nope")),
  confint_bad_level = quote(confint(FIT, level = 2)),
  predict_bad_level = quote(predict(FIT, 3, level = 1)),
  predict_bad_n = quote(predict(FIT, 0)),
  predict_newxreg = quote(predict(FIT, 3, newxreg = znew)),
  predict_10 = quote(predict(FIT, n.ahead = 10, level = 0.5)),
  simulate_default = quote(simulate(FIT)),
  simulate_bad_nsim = quote(simulate(FIT, nsim = 0)),
  pit_bad_bins = quote(pit(FIT, bins = 0)),
  residuals_bad_type = quote(residuals(FIT, "deviance")),
  plot_which = quote({ grDevices::pdf(NULL); on.exit(grDevices::dev.off()); plot(FIT, which = 2); TRUE }),
  plot_bad_which = quote({ grDevices::pdf(NULL); on.exit(grDevices::dev.off()); plot(FIT, which = 4); TRUE }),
  control = quote(bibinom_fit(x10, 10, control = list(maxit = 2))$coefficients)
))
fit_suite("bar10_start", quote(bibinom_fit(x10, 10, start = c(prob = 0.4, assoc = 1))))
fit_suite("bar10_start_unnamed", quote(bibinom_fit(x10, 10, start = c(0.2, 0.1))))
fit_suite("density_x10", quote(bibinom_fit(x10, 10, model = "density")))
fit_suite("bar20", quote(bibinom_fit(x20, 20)), profile = TRUE)
fit_suite("bar_ts", quote(bibinom_fit(xts, 10)), profile = "assoc")
fit_suite("bar_matrix_panel", quote(bibinom_fit(matrix_panel, 10)))
fit_suite("density", quote(bibinom_fit(xd, 10, model = "density")), profile = TRUE)
fit_suite("bar_xd", quote(bibinom_fit(xd, 10)))
fit_suite("inarch", quote(bibinom_fit(xi, 20, model = "inarch")), profile = TRUE)
fit_suite("betabinomial", quote(bibinom_fit(xb, 10, model = "betabinomial")), profile = "dispersion")
fit_suite("bar_xb", quote(bibinom_fit(xb, 10)))
fit_suite("bar_xreg", quote(bibinom_fit(xr, 20, xreg = z)), profile = "assoc",
          standard = xreg_methods, extra = xreg_extra, plot = xreg_plot)
fit_suite("bar_xreg_df", quote(bibinom_fit(xr, 20, xreg = as.data.frame(z))), standard = xreg_methods,
          plot = xreg_plot)
fit_suite("bar_xr", quote(bibinom_fit(xr, 20)))
fit_suite("bar_full", quote(bibinom_fit(xr, 20, conditional = FALSE)), profile = TRUE)
fit_suite("bar_xreg_full", quote(bibinom_fit(xr, 20, xreg = z, conditional = FALSE)),
          standard = xreg_methods, plot = xreg_plot)
fit_suite("bar_panel", quote(bibinom_fit(panel, c(a = 10, b = 20))), profile = TRUE, extra = list(
  predict_series2 = quote(predict(FIT, n.ahead = 3, series = 2)),
  predict_series_b = quote(predict(FIT, n.ahead = 3, level = 0.8, series = "b")),
  predict_bad_series = quote(predict(FIT, n.ahead = 3, series = 3)),
  predict_bad_series_name = quote(predict(FIT, n.ahead = 3, series = "c")),
  plot_series2 = quote({ grDevices::pdf(NULL); on.exit(grDevices::dev.off()); plot(FIT, series = 2); TRUE }),
  dispersion_test = quote(dispersion_test(panel, c(a = 10, b = 20)))
))
fit_suite("panel_density", quote(bibinom_fit(panel, c(10, 20), model = "density")), extra = list(
  predict_series2 = quote(predict(FIT, n.ahead = 3, series = 2))
))
fit_suite("bar_gaps", quote(bibinom_fit(gaps, 10)), profile = TRUE)
fit_suite("gaps_density", quote(bibinom_fit(gaps, 10, model = "density")))
fit_suite("gaps_inarch", quote(bibinom_fit(gaps, 10, model = "inarch")))
fit_suite("gaps_betabinomial", quote(bibinom_fit(gaps, 10, model = "betabinomial")))
fit_suite("barp2", quote(bibinom_fit(x10, 10, order = 2)))
fit_suite("bar_constant", quote(bibinom_fit(constant, 10)), profile = TRUE)
fit_suite("constant_inarch", quote(bibinom_fit(constant, 10, model = "inarch")))
fit_suite("bar_edge", quote(bibinom_fit(edge, 20)), profile = TRUE)
fit_suite("edge_betabinomial", quote(bibinom_fit(edge, 20, model = "betabinomial")))
fit_suite("bar_large", quote(bibinom_fit(large, 2e5)))

# after the fits they name
add("fit:many:AIC", quote(AIC(bar10, bar10_start, density_x10)))
add("fit:many:BIC", quote(BIC(bar10, bar10_start, density_x10)))

fit_errors <- list(
  bad_model = quote(bibinom_fit(x10, 10, model = "nope")),
  model_not_string = quote(bibinom_fit(x10, 10, model = 1)),
  xreg_with_density = quote(bibinom_fit(xr, 20, model = "density", xreg = z)),
  xreg_wrong_rows = quote(bibinom_fit(xr, 20, xreg = z[1:50, ])),
  too_short = quote(bibinom_fit(3, 10)),
  one_bridged_transition = quote(bibinom_fit(c(NA, 3, NA, 4), 10)),
  above_size = quote(bibinom_fit(x10, 5)),
  noninteger_counts = quote(bibinom_fit(x10 + 0.5, 10)),
  negative_counts = quote(bibinom_fit(-x10, 10)),
  bad_size = quote(bibinom_fit(x10, c(10, 20))),
  bad_start_length = quote(bibinom_fit(x10, 10, start = c(0.3, 0.5, 0.1))),
  bad_start_names = quote(bibinom_fit(x10, 10, start = c(p = 0.3, a = 0.5))),
  bad_start_value = quote(bibinom_fit(x10, 10, start = c(prob = 1.5, assoc = 0.5))),
  bad_conditional = quote(bibinom_fit(x10, 10, conditional = NA)),
  density_full = quote(bibinom_fit(xd, 10, model = "density", conditional = FALSE)),
  inarch_full = quote(bibinom_fit(xi, 20, model = "inarch", conditional = FALSE)),
  bad_control = quote(bibinom_fit(x10, 10, control = list(nope = 1))),
  character_series = quote(bibinom_fit(as.character(x10), 10))
)
for (n in names(fit_errors)) add(paste0("fit_error:", n), fit_errors[[n]])

# --- model comparison and the dispersion test ------------------------------

an <- list(
  bar_density = quote(anova(bar_xd, density)),
  bar_betabinomial = quote(anova(bar_xb, betabinomial)),
  betabinomial_bar = quote(anova(betabinomial, bar_xb)),
  bar_xreg = quote(anova(bar_xr, bar_xreg)),
  bar_xreg_full = quote(anova(bar_full, bar_xreg_full)),
  three = quote(anova(bar10, density_x10, bar10_start)),
  gaps_restart = quote(anova(gaps_density, gaps_inarch)),
  one_fit = quote(anova(bar10)),
  not_a_fit = quote(anova(bar10, 1)),
  different_data = quote(anova(bar10, bar20)),
  mixed_likelihoods = quote(anova(bar_xr, bar_full)),
  different_transitions = quote(anova(bar_gaps, gaps_density))
)
for (n in names(an)) add(paste0("anova:", n), an[[n]], "print")

dt <- list(
  x10 = quote(dispersion_test(x10, 10)),
  x20_greater = quote(dispersion_test(x20, 20, "greater")),
  xb_less = quote(dispersion_test(xb, 10, alternative = "less")),
  xts = quote(dispersion_test(xts, 10)),
  gaps = quote(dispersion_test(gaps, 10)),
  matrix_panel = quote(dispersion_test(matrix_panel, 10)),
  edge = quote(dispersion_test(edge, 20)),
  large = quote(dispersion_test(large, 2e5)),
  constant = quote(dispersion_test(constant, 10)),
  too_short = quote(dispersion_test(c(1, 2), 10)),
  bad_alternative = quote(dispersion_test(x10, 10, "both"))
)
for (n in names(dt)) add(paste0("dispersion_test:", n), dt[[n]], "print")

# ---------------------------------------------------------------------------
# Recording

# What a fit is, as data: its closures are left out.
fit_data <- function(f) {
  list(coefficients = f$coefficients, vcov = f$vcov, loglik = f$loglik, converged = f$converged,
       boundary = f$boundary, degenerate = f$degenerate, par = f$optim$par, value = f$optim$value,
       counts = f$optim$counts, convergence = f$optim$convergence, hessian = f$hessian,
       conditional = f$conditional, nobs = stats::nobs(f))
}

run_case <- function(case, fixtures) {
  set.seed(case$seed)
  warnings <- character()
  messages <- character()
  env <- new.env(parent = fixtures)
  if (case$kind == "plot") {
    grDevices::pdf(NULL)
    device <- grDevices::dev.cur()
  }
  started <- proc.time()[["elapsed"]]
  output <- utils::capture.output(result <- tryCatch(
    withCallingHandlers({
      value <- eval(case$expr, env)
      text <- if (case$kind == "print") utils::capture.output(print(value))
      list(value = value, text = text)
    },
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    },
    message = function(m) {
      messages <<- c(messages, conditionMessage(m))
      invokeRestart("muffleMessage")
    }),
    error = function(e) list(error = list(class = class(e), message = conditionMessage(e)))))
  elapsed <- proc.time()[["elapsed"]] - started
  if (case$kind == "plot") grDevices::dev.off(device)
  if (!is.null(case$as) && is.null(result$error)) assign(case$as, result$value, envir = fixtures)
  value <- result$value
  if (case$kind == "plot" && is.null(result$error)) value <- "ran"
  if (inherits(value, "bibinom_fit")) value <- fit_data(value)
  list(record = list(value = value, error = result$error, warnings = warnings, messages = messages,
                     output = output, text = result$text),
       elapsed = elapsed)
}

record <- function(out) {
  suppressPackageStartupMessages(library(marlinstat))
  # the same random numbers and printing everywhere; progress messages depend on time
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  options(marlinstat.progress = FALSE, digits = 7, warn = 0, OutDec = ".", width = 80)
  cat("marlinstat", format(utils::packageVersion("marlinstat")), "from", find.package("marlinstat"), "\n")
  # cases see the attached packages, not this script's own variables
  fixtures <- new.env(parent = parent.env(globalenv()))
  started <- proc.time()[["elapsed"]]
  runs <- lapply(cases, run_case, fixtures = fixtures)
  total <- proc.time()[["elapsed"]] - started
  records <- lapply(runs, `[[`, "record")
  # timings and provenance ride along but are not compared
  elapsed <- vapply(runs, `[[`, 0, "elapsed")
  attr(records, "elapsed") <- elapsed
  attr(records, "library") <- find.package("marlinstat")
  saveRDS(records, out)
  slow <- utils::head(sort(elapsed, decreasing = TRUE), 5)
  cat(sprintf("%d cases recorded to %s in %.1f s; slowest: %s\n", length(records), out, total,
              paste(sprintf("%s %.1f s", names(slow), slow), collapse = ", ")))
}

# ---------------------------------------------------------------------------
# Comparing

one_line <- function(v, limit = 160L) {
  v <- paste(gsub("\n", "\\\\n", v), collapse = " ; ")
  if (nchar(v) > limit) paste0(substr(v, 1L, limit), "...") else v
}

shown <- function(v) if (!length(v)) "(none)" else one_line(v)

error_text <- function(e) if (is.null(e)) "(no error)" else one_line(paste0(e$class[1L], ": ", e$message))

first_difference <- function(a, b) {
  n <- max(length(a), length(b))
  i <- which(vapply(seq_len(n), function(k) !identical(a[k], b[k]), TRUE))[1L]
  sprintf("line %d: '%s' | '%s'", i, one_line(a[i], 80L), one_line(b[i], 80L))
}

differences <- function(a, b) {
  parts <- character()
  if (!identical(a$error, b$error))
    parts <- c(parts, sprintf("error: %s | %s", error_text(a$error), error_text(b$error)))
  if (!identical(a$warnings, b$warnings))
    parts <- c(parts, sprintf("warnings: %s | %s", shown(a$warnings), shown(b$warnings)))
  if (!identical(a$messages, b$messages))
    parts <- c(parts, sprintf("messages: %s | %s", shown(a$messages), shown(b$messages)))
  if (!identical(a$value, b$value)) {
    exact <- tryCatch(all.equal(a$value, b$value, tolerance = 0), error = conditionMessage)
    if (isTRUE(exact)) exact <- "not identical, though all.equal finds no difference"
    loose <- isTRUE(tryCatch(all.equal(a$value, b$value), error = function(e) FALSE))
    parts <- c(parts, paste0("value: ", one_line(exact), if (loose) " (equal at all.equal's default tolerance)"))
  }
  if (!identical(a$text, b$text)) parts <- c(parts, paste("printed", first_difference(a$text, b$text)))
  if (!identical(a$output, b$output)) parts <- c(parts, paste("output", first_difference(a$output, b$output)))
  paste(parts, collapse = " / ")
}

compare <- function(file_a, file_b) {
  a <- readRDS(file_a)
  b <- readRDS(file_b)
  names_all <- union(names(a), names(b))
  differ <- 0L
  for (name in names_all) {
    line <- if (!name %in% names(b)) "only in the first record"
            else if (!name %in% names(a)) "only in the second record"
            else if (identical(a[[name]], b[[name]])) ""
            else differences(a[[name]], b[[name]])
    if (nzchar(line)) {
      differ <- differ + 1L
      cat(name, ": ", line, "\n", sep = "")
    }
  }
  cat(sprintf("%d cases, %d identical, %d differ\n", length(names_all), length(names_all) - differ, differ))
  if (differ > 0L) quit(status = 1)
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 2L && args[1L] == "record") {
  record(args[2L])
} else if (length(args) == 3L && args[1L] == "compare") {
  compare(args[2L], args[3L])
} else {
  cat("usage: Rscript tools/ab.R record OUT.rds\n       Rscript tools/ab.R compare A.rds B.rds\n")
  quit(status = 2)
}
