# What users do with the package: simulate a count series, then fit the
# model by maximum likelihood.
library(marlinstat)

set.seed(2026)
size <- 50L
truth <- c(prob = 0.3, assoc = 0.5)
steps <- 500L
x <- integer(steps)
x[1] <- rbinom(1, size, truth[["prob"]])
for (t in 2:steps) x[t] <- rbibinom(1, x[t - 1], size, truth[["prob"]], truth[["assoc"]])
cat(sprintf("simulated %d steps of a series with size %d, prob %g, assoc %g\n",
            steps, size, truth[["prob"]], truth[["assoc"]]))
cat("first values:", head(x, 15), "...\n\n")

# The negative log-likelihood of the transitions x[t-1] -> x[t].
evaluations <- 0L
nll <- function(par) {
  evaluations <<- evaluations + 1L
  -sum(dbibinom(x[-steps], x[-1], size, par[1], par[2], log = TRUE))
}
# optim works on an unconstrained scale: prob in (0, 1), assoc above max(-prob, prob - 1)
to_params <- function(theta) {
  prob <- plogis(theta[1])
  c(prob, max(-prob, prob - 1) + exp(theta[2]))
}
start <- c(prob = 0.5, assoc = 1)
timing <- system.time({
  fit <- optim(c(qlogis(start[1]), log(start[2] - max(-start[1], start[1] - 1))),
               function(theta) nll(to_params(theta)), method = "BFGS")
  estimate <- to_params(fit$par)
  hessian <- optimHess(estimate, nll)
})
se <- sqrt(diag(solve(hessian)))
result <- data.frame(parameter = names(truth), true = unname(truth),
                     estimate = round(estimate, 4), std.error = round(se, 4),
                     z = round((estimate - truth) / se, 2))
print(result, row.names = FALSE)
cat(sprintf("\n%d likelihood evaluations of %d transitions in %.3f s (converged: %s)\n",
            evaluations, steps - 1L, timing[["elapsed"]], fit$convergence == 0))
cat(sprintf("log-likelihood %.3f at the estimate, %.3f at the true values\n",
            -nll(estimate), -nll(unname(truth))))
