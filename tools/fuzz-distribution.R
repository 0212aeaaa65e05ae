# The distribution functions on long runs of counts (whole rows, read from
# one pass) and on tails at the sizes of the convolution: every outcome is
# a value of the right length or an R error with a message, and a row's
# values are the general path's (counts one at a time), odd counts included.
fuzz_distribution <- function(k) {
  pick <- function(pool) pool[[sample.int(length(pool), 1)]]
  size <- pick(list(4096, 5000, 2e4, 1.5e5))
  prob <- pick(list(0.3, 0.5, 1e-6, 1 - 1e-6, 0, 1, runif(1)))
  assoc <- pick(list(0.5, 0, -prob, prob - 1, 20, runif(1, max(-prob, prob - 1), 2), -2, NA))
  x <- pick(list(0, size, round(size * runif(1)), NA, -1, size + 1, 2.5, c(3, 3)))
  y <- 0:size
  y <- switch(sample.int(6, 1),
              y, as.double(y), rev(y), c(NA, y, NaN), c(-3, y, 1.5, size + 2), sample(y, min(length(y), size %/% 2 + 4096)))
  log <- runif(1) < 0.5
  label <- sprintf("dbibinom call %d: size %g, prob %g, assoc %g, x %s, log %s", k, size, prob, assoc, toString(x), log)
  if (length(x) > 1) x <- rep_len(x, length(y))
  got <- run(dbibinom(y, x, size, prob, assoc, log = log))
  if (inherits(got, "error")) {
    problems <<- c(problems, sprintf("%s: error %s", label, conditionMessage(got)))
    return(invisible())
  }
  if (!is.double(got) || length(got) != length(y))
    problems <<- c(problems, sprintf("%s: a value of type %s and length %d", label, typeof(got), length(got)))
  # against the general path, at a few counts
  at <- sample.int(length(y), 20)
  general <- suppressWarnings(vapply(at, function(i) dbibinom(y[i], x[min(i, length(x))], size, prob, assoc, log = log), 0))
  same <- (is.na(got[at]) & is.na(general) & is.nan(got[at]) == is.nan(general)) |
    (!is.na(got[at]) & !is.na(general) & (got[at] == general | abs(got[at] - general) <= 1e-12 * pmax(1, abs(general))))
  if (!all(same))
    problems <<- c(problems, sprintf("%s: %s where counts one at a time give %s", label,
                                     toString(got[at][!same][1]), toString(general[!same][1])))
  # tails and quantiles at the row's law
  if (isTRUE(x[1] >= 0 && x[1] <= size && x[1] == round(x[1]))) {
    q <- pick(list(round(size * runif(3)), c(-1, size), NA))
    p <- run(pbibinom(q, x[1], size, prob, assoc, lower.tail = runif(1) < 0.5, log.p = log))
    if (inherits(p, "error") || length(p) != length(q))
      problems <<- c(problems, sprintf("pbibinom after %s: %s", label, toString(p)))
    quantile <- run(qbibinom(c(0, 1e-12, 0.5, 1), x[1], size, prob, assoc))
    if (inherits(quantile, "error") || length(quantile) != 4L)
      problems <<- c(problems, sprintf("qbibinom after %s: %s", label, toString(quantile)))
  }
  invisible()
}
warnings <- character()
for (k in seq_len(max(10L, min(30L, calls %/% 400L)))) fuzz_distribution(k)
known <- c("^NaNs produced$", "^non-integer [xy] = ")
unknown <- warnings[!Reduce(`|`, lapply(known, grepl, x = warnings), logical(length(warnings)))]
if (length(unknown)) problems <- c(problems, sprintf("distribution functions: warning %s", unknown[1]))

# Calls that once gave wrong values, raw messages or unbounded work: each a
# value (checked against its exact form where it has one) or a clear error,
# at once.
exact_cases <- list(
  list(quote(dbibinom(10, 0, 50, prob = 1, assoc = 1e-15, log = TRUE)),
       lchoose(50, 10) - 10 * log1p(1e-15) + 40 * (log(1e-15) - log1p(1e-15))),
  list(quote(dbibinom(10, 50, 50, 0.3, 1e15, log = TRUE)), lchoose(50, 10) + 10 * log((0.3 + 1e15) / (1 + 1e15)) +
       40 * (log(0.7) - log1p(1e15))),
  list(quote(pbibinom(9, 0, 50, 1, 1e-12, log.p = TRUE)), -1111.2301380556),
  list(quote(qbibinom(0.5, 1, 333, 0.5, 0)), qbinom(0.5, 333, 0.5)),
  list(quote(dbibinom(1, 2, 1e9, 0.3, 0.5, dispersion = 0.5, log = TRUE)), -5.44451537828486),
  list(quote(dbibinom_g(NA, 1L, 1L, 0.3, 0.5)), NULL),
  list(quote(dbibinom(5e8, 5e8, 1e9, 0.3, 0.5, dispersion = 0.5)), NULL),
  list(quote(rbibinom_series(2.5, 10, 0.3, 0.5)), NULL),
  list(quote(length(rbibinom_model(3, 1e8, c(alpha0 = 1, alpha1 = -2, beta0 = -1, beta1 = 1), "density"))), 3L))
for (case in exact_cases) {
  label <- deparse(case[[1]], width.cutoff = 500L)
  took <- system.time(got <- run(eval(case[[1]])))[["elapsed"]]
  if (took > 1) problems <- c(problems, sprintf("%s: %.1f s", label, took))
  if (is.null(case[[2]])) {
    if (!inherits(got, "error") || grepl("std::|missing value where", conditionMessage(got)))
      problems <- c(problems, sprintf("%s: %s where a clear error is due", label, toString(got)))
  } else if (inherits(got, "error") || !isTRUE(all.equal(got, case[[2]], tolerance = 1e-10))) {
    problems <- c(problems, sprintf("%s: %s where %s is exact", label, toString(got), toString(case[[2]])))
  }
}
