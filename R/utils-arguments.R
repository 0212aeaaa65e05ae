# Argument handling shared by the distribution functions, the simulators,
# the fits and their methods, with the conventions of stats.

check_numeric <- function(args, call) {
  for (a in args)
    if (!is.numeric(a) && !is.logical(a))
      stop(simpleError("Non-numeric argument to mathematical function", call))
}

check_flag <- function(value, name) {
  value <- as.logical(value)[1L]
  if (is.na(value)) stop(sprintf("invalid '%s' argument", name), call. = FALSE)
  value
}

check_count <- function(value, name, lowest = 0L) {
  v <- suppressWarnings(as.integer(value))
  if (!is.numeric(value) || length(v) != 1L || is.na(v) || v < lowest || v != value)
    stop(sprintf("'%s' must be a whole number of at least %d", name, lowest), call. = FALSE)
  v
}

as_double <- function(a, n) {
  a <- as.double(a)
  if (length(a) == n) a else rep_len(a, n)
}

# Counts keep their integer type, so that valid ones need no conversion.
as_count <- function(a, n) {
  if (!is.integer(a)) a <- as.double(a)
  if (length(a) == n) a else rep_len(a, n)
}

# R's test for a value that is not an integer (as in stats::dbinom).
non_integer <- function(v) abs(v - round(v)) > 1e-7 * pmax(1, abs(v))

non_integer_or_inf <- function(v) !is.finite(v) | non_integer(v)

# NA before NaN, as R's arithmetic has it: 1 for NA, 2 for NaN, 0 otherwise.
missing_state <- function(v) {
  state <- integer(length(v[[1]]))
  for (a in v) state[is.nan(a) & state == 0L] <- 2L
  for (a in v) state[is.na(a) & !is.nan(a)] <- 1L
  state
}

# The attributes of the first argument with the result's length, as the
# distribution functions of stats keep them.
shape_like <- function(result, args, n) {
  for (a in args) {
    if (length(a) == n) {
      attrs <- attributes(a)
      if (!is.null(attrs)) attributes(result) <- attrs
      break
    }
  }
  result
}

# `value` reordered by its names when it has them, which must be `wanted`.
order_by_names <- function(value, wanted, what) {
  given <- names(value)
  value <- as.numeric(value)
  if (is.null(given) || all(given == "")) return(stats::setNames(value, wanted))
  if (!setequal(given, wanted) || anyDuplicated(given))
    stop(sprintf("the names of '%s' must be %s", what, paste(wanted, collapse = ", ")), call. = FALSE)
  stats::setNames(value[match(wanted, given)], wanted)
}

clamp <- function(v, lo, hi) min(max(v, lo), hi)

`%||%` <- function(a, b) if (is.null(a) || identical(a, "")) b else a

# A number for each row of the columns, equal where the rows are equal in
# every column: exact, since whole numbers are offsets of their range and
# other doubles are coded by match(), which compares their values. Constant
# columns add nothing. `whole` marks the columns known to be whole numbers,
# whose check is skipped (as it is for integer vectors).
row_codes <- function(columns, whole = logical(length(columns))) {
  code <- numeric(length(columns[[1L]])) + 1
  span <- 1
  for (k in seq_along(columns)) {
    v <- columns[[k]]
    # (range() would copy the column first)
    ends <- c(min(v), max(v))
    if (ends[1L] == ends[2L]) next
    # (as doubles: spans overflow integers)
    width <- as.numeric(ends[2L]) - ends[1L] + 1
    if (width <= length(v) && (whole[k] || is.integer(v) || all(v == round(v)))) {
      u <- v - (ends[1L] - 1)
    } else {
      u <- match(v, v)
      width <- as.numeric(length(v))
    }
    # codes stay exact in a double: below 2^52
    if (span * width > 2^52) {
      code <- match(code, code)
      span <- as.numeric(length(v))
    }
    code <- (code - 1) * width + u
    span <- span * width
  }
  code
}
