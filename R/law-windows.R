# Windows of a step law's probabilities: the values over the counts where
# they are positive (or above a cut), `start` being the count of the first.

# A law given as its whole row, as a window.
row_window <- function(row) {
  positive <- which(row > 0)
  if (!length(positive)) return(list(start = 0, values = row))
  list(start = positive[1L] - 1, values = row[positive[1L]:positive[length(positive)]])
}

# A whole row cut to the counts whose probability is above `above`.
band_of_row <- function(row, above) {
  kept <- which(row > above)
  if (!length(kept)) return(row_window(row))
  list(start = kept[1L] - 1, values = row[kept[1L]:kept[length(kept)]])
}

# The quantiles of one window of probabilities.
window_quantile <- function(window, p) {
  below <- cumsum(window$values)
  window$start + discrete_quantile(p, TRUE, FALSE, 0, length(below) - 1, function(ys) below[ys + 1])
}

# The law of the next count: the rows' windows weighted by the current
# probabilities of their first counts.
push_law <- function(weights, windows) {
  starts <- vapply(windows, `[[`, 0, "start")
  ends <- starts + lengths(lapply(windows, `[[`, "values")) - 1
  first <- min(starts)
  next_law <- numeric(max(ends) - first + 1)
  for (i in seq_along(windows)) {
    values <- windows[[i]]$values
    at <- (starts[i] - first + 1):(ends[i] - first + 1)
    next_law[at] <- next_law[at] + weights[i] * values
  }
  list(start = first, values = next_law)
}
