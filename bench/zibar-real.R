# The zero- and size-inflated BAR(1) model on a real bounded series: the
# number of the 140 districts of Baden-Wuerttemberg reporting influenza each
# week (surveillance::fluBYBW), fitted by the package and by an independent
# maximisation of the likelihood written from its formula (30 starts).
#   R_LIBS=.lib Rscript bench/zibar-real.R
suppressPackageStartupMessages(library(marlinstat))
suppressMessages(library(surveillance))
data(fluBYBW)
x <- as.vector(rowSums(observed(fluBYBW) > 0))   # districts (of 140) with a case, weekly 2001-2008
size <- 140
cat("weeks", length(x), "zeros", sum(x == 0), "at 140", sum(x == size), "max", max(x), "\n")
t0 <- proc.time()
zi <- bibinom_fit(x, size, model = "zibar")
bar <- bibinom_fit(x, size)
print(proc.time() - t0)
print(zi); print(bar)
print(AIC(bar, zi)); print(anova(bar, zi))
print(zi$boundary)

# independent: the formula over the observed pairs, on its own scale
from <- x[-length(x)]; to <- x[-1]
pairs <- unique(data.frame(from, to)); w <- as.vector(table(factor(paste(from, to), levels = paste(pairs$from, pairs$to))))
lo <- pmax(0, pairs$from + pairs$to - size); hi <- pmin(pairs$from, pairs$to)
cnt <- hi - lo + 1; id <- rep(seq_len(nrow(pairs)), cnt); j <- sequence(cnt, lo)
xs <- pairs$from[id]; k <- pairs$to[id] - j
coef_of <- function(u) {
  a <- plogis(u[1]); b <- plogis(u[2]); ew <- exp(u[3:4]); wt <- ew / (1 + sum(ew))
  c(prob = b / (1 - a + b), assoc = (a - b) / (1 - a + b), zero = wt[[1]], full = wt[[2]], a = a, b = b)
}
loglik <- function(u) {
  cf <- coef_of(u)
  conv <- rowsum(dbinom(j, xs, cf[["a"]]) * dbinom(k, size - xs, cf[["b"]]), id, reorder = FALSE)[, 1]
  p <- cf[["zero"]] * (pairs$to == 0) + cf[["full"]] * (pairs$to == size) + (1 - cf[["zero"]] - cf[["full"]]) * conv
  sum(w * log(p))
}
nll <- function(u) { v <- -loglik(u); if (is.finite(v)) v else 1e300 }
set.seed(2024)
starts <- cbind(runif(30, -4, 6), runif(30, -8, 0), runif(30, -6, 1), runif(30, -14, -2))
best <- list(value = Inf)
ends <- numeric(nrow(starts))
for (i in seq_len(nrow(starts))) {
  o <- optim(starts[i, ], nll, method = "Nelder-Mead", control = list(maxit = 4000, reltol = 1e-12))
  o <- optim(o$par, nll, method = "BFGS", control = list(maxit = 2000, reltol = 1e-15))
  ends[i] <- -o$value
  if (o$value < best$value) best <- o
}
cat("independent: 30 starts, best logLik", format(-best$value, digits = 12), "\n")
print(summary(ends)); cat("starts within 1e-4 of the best:", sum(ends > max(ends) - 1e-4), "\n")
print(coef_of(best$par)[1:4])
cat("zibar logLik", format(zi$loglik, digits = 12), " difference", zi$loglik - (-best$value), "\n")
# the independent likelihood at the package's estimate
u <- c(qlogis((zi$coefficients[["prob"]] + zi$coefficients[["assoc"]]) / (1 + zi$coefficients[["assoc"]])),
       qlogis(zi$coefficients[["prob"]] / (1 + zi$coefficients[["assoc"]])),
       log(zi$coefficients[3:4] / (1 - sum(zi$coefficients[3:4]))))
cat("independent logLik at the package's estimate", format(loglik(u), digits = 12), "\n")
