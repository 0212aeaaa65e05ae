# R/model-zibar.R: the zero- and size-inflated binomial AR(1) model against
# its transition matrix written from the formula, w0 1{y = 0} + wn 1{y = n}
# + (1 - w0 - wn) times the dbinom() convolution of the plain model.

zibar_matrix <- function(size, cf) {
  a <- (cf[["prob"]] + cf[["assoc"]]) / (1 + cf[["assoc"]])
  b <- cf[["prob"]] / (1 + cf[["assoc"]])
  x <- 0:size
  # P(J + K = y | x) = sum_j P(J = j) P(K = y - j), column by column of j
  J <- outer(x, x, function(m, j) dbinom(j, m, a))
  K <- outer(size - x, x, function(m, k) dbinom(k, m, b))
  conv <- matrix(0, size + 1, size + 1)
  for (j in x) {
    k <- 0:(size - j)
    conv[, j + k + 1] <- conv[, j + k + 1] + J[, j + 1] * K[, k + 1, drop = FALSE]
  }
  P <- (1 - cf[["zero"]] - cf[["full"]]) * conv
  P[, 1] <- P[, 1] + cf[["zero"]]
  P[, size + 1] <- P[, size + 1] + cf[["full"]]
  P
}

# The log-likelihood of a series with gaps, conditional on its first count:
# each observed count from the last observed one k steps before by P^k.
zibar_log_lik <- function(x, size, cf) {
  P <- zibar_matrix(size, cf)
  seen <- which(!is.na(x))
  lags <- diff(seen)
  powers <- lapply(seq_len(max(lags)), function(k) Reduce(`%*%`, rep(list(P), k)))
  from <- x[seen[-length(seen)]] + 1
  to <- x[seen[-1]] + 1
  sum(vapply(unique(lags), function(k) sum(log(powers[[k]][cbind(from, to)[lags == k, , drop = FALSE]])), 0))
}

zibar_series <- function() {
  set.seed(3)
  x <- rbibinom_model(300, 10, c(prob = 0.3, assoc = 1, zero = 0.05, full = 0.02), "zibar")
  x[c(100, 101, 200)] <- NA
  x
}

test_that("the zibar fit is the maximum of its likelihood from the formula over many starts, across gaps", {
  x <- zibar_series()
  fit <- bibinom_fit(x, 10, model = "zibar")
  expect_true(fit$converged)
  expect_equal(fit$loglik, zibar_log_lik(x, 10, coef(fit)), tolerance = 1e-12)
  # the formula on its own scale: logits of alpha and beta, a softmax of
  # the weights, maximised from 20 starts by Nelder-Mead then BFGS
  coef_of <- function(u) {
    a <- plogis(u[1]); b <- plogis(u[2]); w <- exp(u[3:4]) / (1 + sum(exp(u[3:4])))
    c(prob = b / (1 - a + b), assoc = (a - b) / (1 - a + b), zero = w[1], full = w[2])
  }
  nll <- function(u) { v <- -zibar_log_lik(x, 10, coef_of(u)); if (is.finite(v)) v else 1e300 }
  set.seed(17)
  starts <- cbind(runif(20, -3, 3), runif(20, -3, 3), runif(20, -6, 0), runif(20, -6, 0))
  best <- -Inf
  for (i in seq_len(nrow(starts))) {
    opt <- optim(starts[i, ], nll, method = "Nelder-Mead", control = list(maxit = 2000, reltol = 1e-10))
    opt <- optim(opt$par, nll, method = "BFGS", control = list(maxit = 1000, reltol = 1e-15))
    if (-opt$value > best) { best <- -opt$value; par <- opt$par }
  }
  expect_lt(abs(fit$loglik - best), 1e-6)
  expect_equal(unname(coef(fit)), unname(coef_of(par)), tolerance = 1e-4)
  expect_identical(names(coef(fit)), c("prob", "assoc", "zero", "full"))
})

test_that("zibar forecasts, fitted values, PIT and scores are the law of the formula", {
  x <- zibar_series()
  fit <- bibinom_fit(x, 10, model = "zibar")
  P <- zibar_matrix(10, coef(fit))
  last <- replace(numeric(11), x[300] + 1, 1)
  expected <- rbind(last %*% P, last %*% P %*% P, last %*% P %*% P %*% P)
  expect_equal(unname(predict(fit, 3)$distribution), unname(expected), tolerance = 1e-12)
  # the one-step transitions (those across gaps are the engine's)
  to <- which(!is.na(x) & !is.na(c(NA, x[-300])))
  rows <- P[x[to - 1] + 1, , drop = FALSE]
  expect_equal(unname(fitted(fit)[to]), drop(rows %*% 0:10), tolerance = 1e-12)
  upto <- vapply(seq_along(to), function(k) sum(rows[k, seq_len(x[to[k]] + 1)]), 0)
  expect_equal(pit(fit)$upto[to], upto, tolerance = 1e-12)
  logs <- scores(fit, which = "logs", individual = TRUE)
  expect_equal(unname(logs[to, "logs"]), -log(rows[cbind(seq_along(to), x[to] + 1)]), tolerance = 1e-12)
})

test_that("zibar draws follow the law, and rolling forecasts and charts run on it", {
  cf <- c(prob = 0.3, assoc = 1, zero = 0.05, full = 0.02)
  P <- zibar_matrix(10, cf)
  set.seed(23)
  long <- rbibinom_model(20000, 10, cf, "zibar")
  # the draws from the most visited count, by a chi-square test with the
  # cells expected fewer than five times pooled
  from <- as.integer(names(which.max(table(long[-20000]))))
  observed <- tabulate(long[-1][long[-20000] == from] + 1, 11)
  expected <- P[from + 1, ]
  keep <- expected * sum(observed) >= 5
  test <- suppressWarnings(chisq.test(c(observed[keep], sum(observed[!keep])), p = c(expected[keep], sum(expected[!keep]))))
  expect_gt(test$p.value, 0.001)
  x <- zibar_series()
  fit <- bibinom_fit(x, 10, model = "zibar")
  sims <- simulate(fit, nsim = 2, seed = 1)
  expect_true(all(unlist(sims) %in% 0:10))
  rolled <- rolling_forecasts(x, 10, models = list(zibar = list(model = "zibar"), bar = list(model = "bar")),
                              origin = 298)
  expect_equal(nrow(rolled$failures), 0)
  expect_equal(nrow(rolled$scores), 4)
  # an origin's forecast is the fit of the series up to it
  by_hand <- predict(bibinom_fit(x[1:298], 10, model = "zibar"), 1)$distribution
  expect_equal(rolled$scores$logs[rolled$scores$model == "zibar" & rolled$scores$origin == 298],
               -log(by_hand[x[299] + 1]), tolerance = 1e-10)
  # a Shewhart chart signalling at 0 and beyond 8: its ARL from the
  # stationary law of P solves (I - Q) N = 1 on the in-control counts
  chart <- control_chart(fit, "shewhart", limits = c(1, 8))
  P <- zibar_matrix(10, coef(fit))
  stationary <- Re(eigen(t(P))$vectors[, 1])
  stationary <- stationary / sum(stationary)
  inside <- 2:9
  N <- solve(diag(8) - P[inside, inside], rep(1, 8))
  expect_equal(run_length(chart)$arl[1], sum(stationary * (1 + P[, inside] %*% N)), tolerance = 1e-8)
  designed <- design_chart(fit, "cusum", arl0 = 100, k = 4)
  expect_gte(designed$design$attained, 100)
})

test_that("anova against the plain model is a chi-bar-square test on the edge zero = full = 0", {
  set.seed(11)
  x <- rbibinom_series(300, 10, 0.3, 0.5)
  plain <- bibinom_fit(x, 10)
  inflated <- bibinom_fit(x, 10, model = "zibar")
  expect_gte(inflated$loglik, plain$loglik - 1e-9)
  table <- anova(plain, inflated)
  lr <- 2 * (inflated$loglik - plain$loglik)
  expect_equal(table$LR[2], lr, tolerance = 1e-9)
  expect_equal(table$`Pr(>Chi)`[2], 0.5 * pchisq(lr, 1, lower.tail = FALSE) + 0.25 * pchisq(lr, 2, lower.tail = FALSE),
               tolerance = 1e-12)
  expect_match(attr(table, "heading")[2], "zero = full = 0 is on the boundary")
  expect_error(anova(inflated, plain), "list the fits from the smaller model to the larger")
  # the full weight is estimated on its edge here, a point the optimiser reaches
  expect_identical(unname(inflated$boundary), c(FALSE, FALSE, FALSE, TRUE))
  expect_lt(coef(inflated)[["full"]], 1e-10)
  expect_error(bibinom_fit(x, 10, model = "zibar", start = c(0.3, 0.5, 0.6, 0.5)), "sum below 1")
})
