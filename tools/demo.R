library(marlinstat)
ntrials <- 5L
prob <- 0.3
assoc <- 0.5
grid <- expand.grid(y2 = 0:ntrials, y1 = 0:ntrials)
p <- dbibinom_g(ntrials, grid$y1, grid$y2, prob, assoc)
table <- matrix(p, ntrials + 1, dimnames = list(y2 = 0:ntrials, y1 = 0:ntrials))
cat(sprintf("P(y2 | y1) for ntrials = %d, prob = %g, assoc = %g\n", ntrials, prob, assoc))
print(round(table, 5))
cat("column sums:", format(colSums(table), digits = 15), "\n")
