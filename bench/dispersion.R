# The dispersion test under the plain model: the simulated null variance of
# sqrt(T) (I - 1) against the formula, and the test's level; and the speed
# of the beta-binomial fit.
# Run from the repository root after `make install`:
#   R_LIBS=.lib Rscript bench/dispersion.R
suppressPackageStartupMessages(library(marlinstat))
set.seed(2026)
size <- 17
rho <- 0.75
assoc <- rho / (1 - rho)
prob <- 0.4

index_of <- function(x) size * var(x) / (mean(x) * (size - mean(x)))
statistics <- replicate(2000, {
  x <- rbibinom_series(2000, size, prob, assoc)
  sqrt(2000) * (index_of(x) - 1)
})
formula <- 2 * (1 - 1 / size) * (1 + rho^2) / (1 - rho^2)
cat(sprintf("null variance of sqrt(T) (I - 1), T = 2000, rho = 0.75, size 17, 2000 series: simulated %.2f, formula %.2f\n",
            var(statistics), formula))

cat("\nlevel of the 5% two-sided test (2000 series each)\n")
rows <- lapply(c(100, 1000), function(steps) {
  p <- replicate(2000, dispersion_test(rbibinom_series(steps, size, prob, assoc), size)$p.value)
  data.frame(steps = steps, rejected = mean(p < 0.05))
})
print(do.call(rbind, rows), row.names = FALSE)

cat("\nbeta-binomial AR(1) fits: 10^3 transitions (prob 0.3, assoc 0.5, dispersion 0.1)\n")
rows <- lapply(c(20, 1000), function(n) {
  x <- rbibinom_model(1001, n, c(prob = 0.3, assoc = 0.5, dispersion = 0.1), "betabinomial")
  seconds <- system.time(fit <- bibinom_fit(x, n, model = "betabinomial"))[["elapsed"]]
  data.frame(size = n, seconds = round(seconds, 3), evaluations = fit$optim$counts[["function"]],
             dispersion = signif(coef(fit)[["dispersion"]], 3), converged = fit$converged)
})
print(do.call(rbind, rows), row.names = FALSE)
