# How often the default fit reaches the global maximum of the likelihood.
# Each series is drawn here (by rbinom, not the package), and its maximum
# found independently: the log-likelihood written from the formula
# P(y | x) = sum_j dbinom(j, x, alpha) dbinom(y - j, n - x, beta) (with
# beta-binomial steps for that model), summed over the distinct
# transitions, maximised from `starts` random starts by Nelder-Mead, BFGS
# and Nelder-Mead again. A fit "reaches" the maximum within 1e-6.
#   R_LIBS=.lib Rscript bench/global-maximum.R            # 40 density, 20 beta-binomial and 20 INGARCH series
#   R_LIBS=.lib Rscript bench/global-maximum.R 10 30      # 10 series of each, 30 reference starts
# (about 6 min for the default run on a loaded machine)
#
# Measured with the default run, side by side with the build of 312e0fb
# (R_LIBS=/work/ab/lib-312), on a 15-core machine loaded by other jobs:
#   model          series  reached (312e0fb)  worst gap (312e0fb)  starts tried  cost vs plain fit (312e0fb)
#   density            40       40 (23)        1.9e-08 (5.86)           62           25x (3.1x)
#   beta-binomial      20       20 (20)        2.2e-12 (1.1e-12)        14          105x (13x)
#   INGARCH            20       20 (20)        1.5e-10 (2.5e-10)        15           54x (16x)
suppressPackageStartupMessages(library(marlinstat))
options(width = 200)
args <- commandArgs(trailingOnly = TRUE)
count <- if (length(args) >= 1) as.integer(args[1]) else NA
reference_starts <- if (length(args) >= 2) as.integer(args[2]) else 100L
cores <- max(1L, min(8L, parallel::detectCores() - 1L))

# a series of `length` counts with steps drawn by `step(x)`, after a burn-in
draw <- function(length, size, step, x0 = round(size / 3)) {
  x <- numeric(length + 100)
  x[1] <- x0
  for (t in 2:length(x)) x[t] <- step(x[t - 1])
  x[-(1:100)]
}

# the log-likelihood of thinning probabilities a(x), b(x) over the
# distinct (x, y) pairs, with an optional beta-binomial step of
# dispersion phi (both thinnings get the same phi)
pair_table <- function(x) {
  pairs <- paste(x[-length(x)], x[-1])
  tab <- table(pairs)
  xy <- do.call(rbind, lapply(strsplit(names(tab), " "), as.numeric))
  list(x = xy[, 1], y = xy[, 2], w = as.vector(tab))
}
dbetabinom <- function(k, n, p, phi) {
  if (phi <= 0) return(dbinom(k, n, p))
  s <- (1 - phi) / phi
  ifelse(k < 0 | k > n, 0, exp(lchoose(n, k) + lbeta(k + p * s, n - k + (1 - p) * s) - lbeta(p * s, (1 - p) * s)))
}
convolution_loglik <- function(tab, size, a, b, phi = 0) {
  # every (pair, j) term at once, summed per pair by rowsum()
  if (is.null(tab$terms)) tab <- convolution_terms(tab, size)
  i <- tab$terms$pair; j <- tab$terms$j
  x <- tab$x[i]; y <- tab$y[i]
  p <- dbetabinom(j, x, a[i], phi) * dbetabinom(y - j, size - x, b[i], phi)
  sum(tab$w * log(rowsum(p, i, reorder = TRUE)[, 1]))
}
convolution_terms <- function(tab, size) {
  j <- lapply(seq_along(tab$x), function(i) max(0, tab$y[i] - (size - tab$x[i])):min(tab$x[i], tab$y[i]))
  tab$terms <- list(pair = rep(seq_along(j), lengths(j)), j = unlist(j))
  tab
}

# the models: the fit's call, the draw, and the reference log-likelihood on
# an unconstrained scale with a random start
models <- list(
  density = list(fit = "density", size = 17, length = 150, count = 40,
    draw = function() draw(150, 17, function(x) {
      u <- x / 17
      rbinom(1, x, plogis(-6.71 + 9.94 * u)) + rbinom(1, 17 - x, plogis(-2.60 + 7.40 * u))
    }),
    loglik = function(tab, size, th) {
      u <- tab$x / size
      convolution_loglik(tab, size, plogis(th[1] + th[2] * u), plogis(th[3] + th[4] * u))
    },
    random_start = function() c(runif(1, -8, 8), runif(1, -20, 20), runif(1, -8, 8), runif(1, -20, 20))),
  betabinomial = list(fit = "betabinomial", size = 20, length = 150, count = 20,
    draw = function() {
      # prob 0.3, assoc 0.5, dispersion 0.1 (alpha, beta as in the plain model)
      a <- 0.8 / 1.5; b <- 0.3 / 1.5; s <- 0.9 / 0.1
      draw(150, 20, function(x) {
        rbinom(1, x, rbeta(1, a * s, (1 - a) * s)) + rbinom(1, 20 - x, rbeta(1, b * s, (1 - b) * s))
      })
    },
    loglik = function(tab, size, th) {
      n <- length(tab$x)
      convolution_loglik(tab, size, rep(plogis(th[1]), n), rep(plogis(th[2]), n), plogis(th[3]))
    },
    random_start = function() c(runif(1, -6, 6), runif(1, -6, 6), runif(1, -12, 2))),
  ingarch = list(fit = "ingarch", size = 20, length = 150, count = 20,
    draw = function() {
      p <- 0.3
      x <- numeric(250); x[1] <- 6
      for (t in 2:250) { p <- 0.06 + 0.4 * x[t - 1] / 20 + 0.4 * p; x[t] <- rbinom(1, 20, p) }
      x[-(1:100)]
    },
    # the recursion runs over the series in order, so its likelihood is
    # summed over the steps, not the distinct pairs
    loglik = NULL,
    random_start = function() c(runif(1, -6, 0), runif(1, -0.5, 1), runif(1, -6, 3)))
)

ingarch_loglik <- function(x, size, th) {
  a <- exp(th[1]); b <- th[2]; c <- plogis(th[3])
  if (b + c >= 1 || a / (1 - b - c) >= 1) return(-Inf)
  p <- a / (1 - b - c)
  total <- 0
  for (t in 2:length(x)) {
    p <- a + b * x[t - 1] / size + c * p
    if (p <= 0 || p >= 1) return(-Inf)
    total <- total + dbinom(x[t], size, p, log = TRUE)
  }
  total
}

reference_maximum <- function(design, x, seed) {
  set.seed(seed)
  tab <- convolution_terms(pair_table(x), design$size)
  f <- if (is.null(design$loglik)) function(th) -ingarch_loglik(x, design$size, th)
       else function(th) -design$loglik(tab, design$size, th)
  safe <- function(th) { v <- tryCatch(f(th), error = function(e) Inf); if (is.finite(v)) v else 1e10 }
  best <- Inf
  for (s in seq_len(reference_starts)) {
    th <- design$random_start()
    if (safe(th) >= 1e10) next
    o <- optim(th, safe, method = "Nelder-Mead", control = list(maxit = 2000))
    o <- optim(o$par, safe, method = "BFGS", control = list(maxit = 500, reltol = 1e-14))
    o <- optim(o$par, safe, method = "Nelder-Mead", control = list(maxit = 2000, reltol = 1e-14))
    best <- min(best, o$value)
  }
  -best
}

run_model <- function(name) {
  design <- models[[name]]
  n <- if (is.na(count)) design$count else count
  set.seed(2026)
  series <- lapply(seq_len(n), function(i) design$draw())
  rows <- parallel::mclapply(seq_len(n), function(i) {
    x <- series[[i]]
    t0 <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(bibinom_fit(x, design$size, model = design$fit))
    t_fit <- proc.time()[["elapsed"]] - t0
    t0 <- proc.time()[["elapsed"]]
    invisible(suppressWarnings(bibinom_fit(x, design$size)))
    t_plain <- proc.time()[["elapsed"]] - t0
    ref <- reference_maximum(design, x, 100 + i)
    data.frame(series = i, fit = fit$loglik, reference = ref, gap = ref - fit$loglik,
               at_best = if (is.null(fit$starts)) NA else fit$starts[["at_best"]],
               tried = if (is.null(fit$starts)) NA else fit$starts[["tried"]],
               seconds = t_fit, plain_seconds = t_plain)
  }, mc.cores = cores)
  do.call(rbind, rows)
}

summary_rows <- lapply(names(models), function(name) {
  r <- run_model(name)
  cat(sprintf("\n%s: %d series, %d-start reference\n", name, nrow(r), reference_starts))
  print(format(r, digits = 8), row.names = FALSE)
  data.frame(model = name, series = nrow(r), reached = sum(r$gap <= 1e-6), worst_gap = signif(max(r$gap), 3),
             above_reference = sum(r$gap < -1e-6), median_starts_at_best = median(r$at_best),
             starts_tried = median(r$tried), median_fit_s = signif(median(r$seconds), 3),
             cost_vs_plain = signif(median(r$seconds / r$plain_seconds), 3))
})
cat("\nglobal-maximum rate (fits within 1e-6 of the reference maximum); timings on a loaded machine\n")
print(do.call(rbind, summary_rows), row.names = FALSE)
