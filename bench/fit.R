# Fitting the binomial AR(1) model: speed at several sizes, against the ways
# users fit it by hand, and the coverage of the Wald intervals.
# Run from the repository root after `make install`:
#   R_LIBS=.lib Rscript bench/fit.R
# Compared fits are timed in alternation in one run; ratios are medians of
# the per-round ratios.
suppressPackageStartupMessages(library(marlinstat))

elapsed <- function(f) {
  start <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - start
}
to_params <- function(theta) {
  a <- plogis(theta[1]); b <- plogis(theta[2])
  c(b / (1 - a + b), (a - b) / (1 - a + b))
}
# how users write it today: optim over a dbinom convolution per pair
by_hand_convolution <- function(x, size) {
  nll <- function(theta) {
    p <- to_params(theta)
    a <- (p[1] + p[2]) / (1 + p[2]); b <- p[1] / (1 + p[2])
    -sum(log(mapply(function(u, v) sum(dbinom(0:u, u, a) * dbinom(v - 0:u, size - u, b)),
                    x[-length(x)], x[-1])))
  }
  fit <- optim(c(0, 0), nll, method = "BFGS")
  optimHess(fit$par, nll)
  to_params(fit$par)
}
# or with dbibinom, numerical gradients and Hessian
by_hand_dbibinom <- function(x, size) {
  nll <- function(theta) {
    p <- to_params(theta)
    -sum(dbibinom(x[-length(x)], x[-1], size, p[1], p[2], log = TRUE))
  }
  fit <- optim(c(0, 0), nll, method = "BFGS")
  optimHess(fit$par, nll)
  to_params(fit$par)
}

set.seed(1)
cat("bibinom_fit() alone (prob 0.3, assoc 0.5, default start)\n")
rows <- list()
for (case in list(c(1e4, 1000), c(1000, 1e6), c(1e4, 20))) {
  x <- rbibinom_series(case[1] + 1, case[2], 0.3, 0.5)
  seconds <- elapsed(function() fit <<- bibinom_fit(x, case[2]))
  rows[[length(rows) + 1]] <- data.frame(
    transitions = case[1], size = case[2], seconds = round(seconds, 3),
    evaluations = fit$optim$counts[["function"]], prob = signif(coef(fit)[[1]], 4),
    assoc = signif(coef(fit)[[2]], 4), converged = fit$converged)
}
print(do.call(rbind, rows), row.names = FALSE)

cat("\nagainst fits by hand: 1000 transitions at size 100, 3 alternating rounds\n")
x <- rbibinom_series(1001, 100, 0.3, 0.5)
t <- vapply(1:3, function(r) c(elapsed(function() bibinom_fit(x, 100)),
                               elapsed(function() by_hand_convolution(x, 100)),
                               elapsed(function() by_hand_dbibinom(x, 100))), numeric(3))
print(data.frame(
  fit = c("bibinom_fit", "optim over a dbinom convolution", "optim over dbibinom, numerical gradient"),
  median_s = signif(apply(t, 1, median), 3),
  slower_than_bibinom_fit = signif(c(1, median(t[2, ] / t[1, ]), median(t[3, ] / t[1, ])), 3)),
  row.names = FALSE)
cat(sprintf("estimates agree to %.1e\n", max(abs(coef(bibinom_fit(x, 100)) - by_hand_convolution(x, 100)))))

cat("\ncoverage of the 95% Wald intervals: 400 series of 300 steps at size 15\n")
set.seed(2)
truth <- c(prob = 0.3, assoc = 0.5)
covered <- replicate(400, {
  fit <- bibinom_fit(rbibinom_series(300, 15, truth[["prob"]], truth[["assoc"]]), 15)
  ci <- confint(fit)
  c(ci[, 1] <= truth & truth <= ci[, 2])
})
print(round(rowMeans(covered), 3))

cat("\nrbibinom_series() against looping rbibinom(), 10^5 steps\n")
loop <- function() {
  x <- integer(1e5); x[1] <- rbinom(1, 50, 0.3)
  for (t in 2:1e5) x[t] <- rbibinom(1, x[t - 1], 50, 0.3, 0.5)
  x
}
t <- c(elapsed(function() rbibinom_series(1e5, 50, 0.3, 0.5)), elapsed(loop))
print(data.frame(series_s = round(t[1], 3), loop_s = round(t[2], 3), ratio = round(t[2] / t[1], 1)),
      row.names = FALSE)
