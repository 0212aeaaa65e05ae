# The transitions of a fit's data: series, panels, sizes, covariates and gaps.

# The transitions of the series: first and second counts, the size, the
# number of steps between them, where each came from, and the covariate row
# of its second count. With `across_gaps`, a transition joins two observed counts
# across missing ones; otherwise stretches between missing values are series.
fit_data <- function(x, size, xreg = NULL, across_gaps = FALSE) {
  series <- as_panel(x)
  if (!length(series)) stop("'x' has no series")
  size <- sizes_for(series, size)
  if (!is.null(xreg)) {
    xreg <- if (is.list(xreg) && !is.data.frame(xreg)) xreg else list(xreg)
    if (length(xreg) != length(series)) stop("'xreg' must be one matrix per series", call. = FALSE)
    xreg <- lapply(seq_along(series), function(k) as_xreg(xreg[[k]], length(series[[k]]), "xreg"))
    if (length(unique(lapply(xreg, colnames))) > 1L)
      stop("the 'xreg' of every series must have the same columns", call. = FALSE)
  }
  parts <- lapply(seq_along(series), function(k) {
    s <- as.vector(series[[k]])
    # a step with a missing covariate is a missing step: its count is left
    # out, and no gap is spanned through it
    blocked <- if (!is.null(xreg)) !stats::complete.cases(xreg[[k]]) else logical(length(s))
    s[blocked] <- NA
    ok <- !is.na(s)
    # counts that are whole and within 0..size need no closer look
    observed <- if (all(ok)) s else s[ok]
    rounded <- round(s)
    ends <- if (length(observed)) c(min(observed), max(observed)) else c(0, 0)
    plain <- ends[1L] >= 0 && ends[2L] <= size[k] && all(observed == (if (all(ok)) rounded else rounded[ok]))
    if (!plain && any(ok & (non_integer_or_inf(s) | s < 0 | s > size[k])))
      stop(sprintf("counts must be whole numbers from 0 to size (%.0f)", size[k]), call. = FALSE)
    s <- rounded
    steps <- length(s)
    if (across_gaps) {
      observed <- which(ok)
      to <- observed[-1L]
      from <- observed[-length(observed)]
      starts <- observed[1L]
      if (!length(observed)) starts <- integer(0)
      if (any(blocked)) {
        # a gap with a missing covariate in it restarts the series
        crossing <- vapply(seq_along(to), function(i) any(blocked[(from[i] + 1L):to[i]]), TRUE)
        starts <- c(starts, to[crossing])
        to <- to[!crossing]
        from <- from[!crossing]
      }
    } else if (all(ok)) {
      # (no missing count: every step is a transition)
      from <- seq_len(steps - 1L)
      to <- from + 1L
      starts <- 1L
    } else {
      from <- which(ok[-steps] & ok[-1L])
      to <- from + 1L
      starts <- which(ok & c(TRUE, !ok[-steps]))
    }
    if (steps < 2L) from <- to <- integer(0)
    list(from = s[from], to = s[to], size = rep(size[k], length(to)), lag = to - from,
         where = cbind(series = rep(k, length(to)), time = to),
         first = s[starts], first_size = rep(size[k], length(starts)),
         xreg = if (!is.null(xreg)) xreg[[k]][to, , drop = FALSE],
         first_xreg = if (!is.null(xreg)) xreg[[k]][starts, , drop = FALSE])
  })
  gather <- function(name) {
    if (length(parts) == 1L) return(unname(parts[[1L]][[name]]))
    unlist(lapply(parts, `[[`, name), use.names = FALSE)
  }
  list(from = gather("from"), to = gather("to"), size = gather("size"), lag = gather("lag"),
       where = do.call(rbind, lapply(parts, `[[`, "where")),
       first = gather("first"), first_size = gather("first_size"),
       xreg = if (!is.null(xreg)) do.call(rbind, lapply(parts, `[[`, "xreg")),
       first_xreg = if (!is.null(xreg)) do.call(rbind, lapply(parts, `[[`, "first_xreg")),
       series = series, series_size = size, series_xreg = xreg, across_gaps = across_gaps)
}

# The series of `x`: a vector or one-column ts is one series; a list, the
# columns of a matrix, multi-column ts or data frame are a panel.
as_panel <- function(x) {
  if (is.data.frame(x) || is.matrix(x)) {
    columns <- if (is.data.frame(x)) as.list(x) else lapply(seq_len(ncol(x)), function(k) x[, k])
    names(columns) <- colnames(x)
    if (stats::is.ts(x)) columns <- lapply(columns, stats::ts, start = stats::start(x), frequency = stats::frequency(x))
    x <- columns
  }
  series <- if (is.list(x)) x else list(x)
  for (k in seq_along(series)) {
    s <- series[[k]]
    if (is.null(s) || !length(s)) stop(sprintf("series %d has no counts", k), call. = FALSE)
    if (!is.numeric(s) && !is.logical(s)) stop("counts must be numeric", call. = FALSE)
    if (is.logical(s) && !all(is.na(s))) stop("counts must be numeric", call. = FALSE)
  }
  if (length(series) && all(vapply(series, function(s) all(is.na(s)), TRUE)))
    stop("every count is missing", call. = FALSE)
  series
}

# One size per series, matched by name when both are named.
sizes_for <- function(series, size) {
  if (!is.numeric(size) || !(length(size) %in% c(1L, length(series))))
    stop("'size' must be one number, or one per series", call. = FALSE)
  if (length(size) > 1L && !is.null(names(size)) && !is.null(names(series))) {
    if (!setequal(names(size), names(series)) || anyDuplicated(names(size)))
      stop("the names of 'size' must be the names of the series", call. = FALSE)
    size <- size[names(series)]
  }
  size <- unname(rep_len(size, length(series)))
  if (!all(valid_params(size, rep(0.5, length(size)), rep(0, length(size)))) || any(too_large(size)))
    stop(sprintf("'size' must be a whole number of trials from 0 to %.0f", limit("max_size")), call. = FALSE)
  round(size)
}

# Covariates as a numeric matrix with named columns and `rows` rows.
as_xreg <- function(xreg, rows, what) {
  if (is.data.frame(xreg)) xreg <- frame_matrix(xreg)
  if (is.numeric(xreg) && is.null(dim(xreg))) xreg <- matrix(xreg, ncol = 1L)
  if (!is.matrix(xreg) || !is.numeric(xreg) || !ncol(xreg))
    stop(sprintf("'%s' must be a numeric matrix or data frame", what), call. = FALSE)
  if (nrow(xreg) != rows)
    stop(sprintf("'%s' must have one row per time point (%d), not %d", what, rows, nrow(xreg)), call. = FALSE)
  # a missing covariate makes its step missing; infinite ones are errors
  if (any(is.infinite(xreg) | is.nan(xreg))) stop(sprintf("'%s' must have finite values", what), call. = FALSE)
  if (is.null(colnames(xreg))) colnames(xreg) <- paste0("xreg", seq_len(ncol(xreg)))
  storage.mode(xreg) <- "double"
  xreg
}


# Whether any series of `x` has a missing count between observed ones.
has_gaps <- function(x) {
  series <- tryCatch(as_panel(x), error = function(e) list())
  any(vapply(series, function(s) {
    observed <- which(!is.na(as.vector(s)))
    length(observed) > 1L && any(diff(observed) > 1L)
  }, TRUE))
}

# A data frame of covariates as its numeric design: factors and logical
# columns expanded by model.matrix() as glm() expands them, missing values
# kept.
frame_matrix <- function(frame) {
  if (all(vapply(frame, is.numeric, TRUE))) return(as.matrix(frame))
  design <- stats::model.matrix(~ ., stats::model.frame(~ ., frame, na.action = stats::na.pass))
  design[, colnames(design) != "(Intercept)", drop = FALSE]
}

# The covariate columns that are constant or combinations of others (with
# an intercept), as lm() finds them: their names.
aliased_columns <- function(xreg) {
  if (is.null(xreg) || !nrow(xreg)) return(character(0))
  design <- cbind(1, xreg[stats::complete.cases(xreg), , drop = FALSE])
  decomposition <- qr(design)
  kept <- decomposition$pivot[seq_len(decomposition$rank)]
  colnames(xreg)[setdiff(seq_len(ncol(xreg)), kept - 1L)]
}

# Covariates named like one of the model's own coefficients (a column "c"
# with INGARCH's c) would give the fit that name twice, and every lookup
# by name the first of them: each such column is renamed "xreg.<name>"
# (prefixed again while the name is taken), said once. The renaming is kept
# in the data, so that new covariates are renamed alike.
unique_covariate_names <- function(data, blueprint) {
  columns <- colnames(data$xreg)
  own <- own_coefficient_names(blueprint, data)
  clashing <- which(columns %in% own)
  if (!length(clashing)) return(data)
  renamed <- columns
  for (i in clashing) {
    name <- paste0("xreg.", columns[i])
    while (name %in% c(own, renamed[-i])) name <- paste0("xreg.", name)
    renamed[i] <- name
  }
  quoted <- function(names) paste0("\"", names, "\"", collapse = ", ")
  several <- length(clashing) > 1L
  text <- sprintf("model \"%s\" has its own coefficient%s %s: the 'xreg' column%s %s in the fit\n",
                  blueprint$name, if (several) "s" else "", quoted(columns[clashing]),
                  if (several) "s are" else " is", quoted(renamed[clashing]))
  # (classed, so that a run of refits can say it once)
  message(structure(class = c("marlinstat_renamed_covariates", "message", "condition"),
                    list(message = text, call = NULL)))
  data <- with_covariate_names(data, renamed)
  data$renamed_covariates <- stats::setNames(renamed[clashing], columns[clashing])
  data
}

# The coefficients a model names besides its covariates': those of the
# model bound to the data with its covariate columns under names no model
# takes (none where it cannot be bound; the fit then says why).
own_coefficient_names <- function(blueprint, data) {
  placeholders <- sprintf(".covariate %d.", seq_len(ncol(data$xreg)))
  model <- tryCatch(bind_model(blueprint, with_covariate_names(data, placeholders)), error = function(e) NULL)
  setdiff(model$coef_names, placeholders)
}

with_covariate_names <- function(data, names) {
  colnames(data$xreg) <- names
  if (!is.null(data$first_xreg)) colnames(data$first_xreg) <- names
  data$series_xreg <- lapply(data$series_xreg, function(z) `colnames<-`(z, names))
  data
}

# Covariates of a fit's series (or of new time points) as the fit takes
# them: columns renamed as the fit renamed them (see
# unique_covariate_names()), in the order of the fit's own, without the
# aliased ones. Columns may be given by their names in 'xreg' or in the fit.
as_fit_covariates <- function(xreg, data, what) {
  renamed <- data$renamed_covariates
  given <- colnames(xreg)
  at <- match(given, names(renamed))
  given[!is.na(at)] <- renamed[at[!is.na(at)]]
  wanted <- colnames(data$xreg)
  columns <- match(wanted, given)
  if (anyNA(columns)) {
    back <- match(wanted, renamed)
    wanted[!is.na(back)] <- names(renamed)[back[!is.na(back)]]
    stop(sprintf("'%s' must have the columns of 'xreg': %s", what, paste(wanted, collapse = ", ")), call. = FALSE)
  }
  if (identical(columns, seq_along(given))) return(`colnames<-`(xreg, wanted))
  `colnames<-`(xreg[, columns, drop = FALSE], wanted)
}

# The series of a formula fit, as glm() reads its data: the counts (the
# left side, or cbind(successes, failures) with the size their sum), the
# design of the right side without its intercept, the rows outside
# `subset` (an expression in `data`) made missing counts rather than
# dropped (a series keeps its time steps), and the time index of the rows.
formula_series <- function(formula, data, subset, size, env) {
  frame <- stats::model.frame(formula, data = data, na.action = stats::na.pass)
  terms <- attr(frame, "terms")
  response <- stats::model.response(frame)
  if (is.null(response)) stop("the formula needs the counts on its left side", call. = FALSE)
  counts <- as.vector(if (is.matrix(response)) response[, 1L] else response)
  if (is.matrix(response)) size <- cbind_size(response, size)
  else if (is.null(size)) stop("'size' is needed: give it, or the counts as cbind(successes, failures)", call. = FALSE)
  if (!is.null(subset)) {
    kept <- eval(subset, if (is.null(data)) env else data, env)
    inside <- logical(length(counts))
    if (is.logical(kept) && length(kept) == length(counts)) inside <- !is.na(kept) & kept
    else if (is.numeric(kept) && all(kept %in% seq_along(counts))) inside[kept] <- TRUE
    else stop(sprintf("'subset' must be %d logical values or row numbers of the data", length(counts)), call. = FALSE)
    counts[!inside] <- NA
  }
  design <- stats::model.matrix(terms, frame)
  xreg <- design[, colnames(design) != "(Intercept)", drop = FALSE]
  rownames(xreg) <- NULL
  index <- time_index(data, length(counts))
  if (stats::is.ts(index)) {
    counts <- stats::ts(counts, start = stats::start(index), frequency = stats::frequency(index))
    index <- as.vector(stats::time(index))
  }
  list(counts = counts, size = size, xreg = if (ncol(xreg)) xreg, terms = terms,
       xlevels = stats::.getXlevels(terms, frame), contrasts = attr(design, "contrasts"), index = index)
}

# The size of cbind(successes, failures): their sum, one for the series.
cbind_size <- function(response, size) {
  if (ncol(response) != 2L) stop("the counts must be one column, or cbind(successes, failures)", call. = FALSE)
  sums <- unique(rowSums(response)[stats::complete.cases(response)])
  if (length(sums) > 1L)
    stop(sprintf("successes + failures must be the same size at every time point, not %s",
                 paste(utils::head(sort(sums), 4L), collapse = ", ")), call. = FALSE)
  if (!is.null(size) && length(sums) && !isTRUE(all.equal(size, sums)))
    stop(sprintf("'size' (%s) is not successes + failures (%s)", format(size), format(sums)), call. = FALSE)
  if (length(sums)) sums else size %||% stop("every count is missing", call. = FALSE)
}

# The time of each row of the data: its first Date or POSIXct column, the
# time of its first ts column (or of the data, a ts: as a ts itself, which
# the counts then are too), else the row order.
time_index <- function(data, rows) {
  columns <- if (stats::is.ts(data)) list(data) else if (is.list(data)) data else list()
  for (column in columns) {
    if (NROW(column) != rows) next
    if (inherits(column, c("Date", "POSIXct"))) return(column)
    if (stats::is.ts(column)) return(stats::ts(seq_len(rows), start = stats::start(column),
                                               frequency = stats::frequency(column)))
  }
  seq_len(rows)
}
