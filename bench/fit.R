# Fitting the models: speed per model at two sizes, against the ways users
# fit them by hand, and the coverage of the Wald intervals.
# Run from the repository root after `make install`:
#   R_LIBS=.lib Rscript bench/fit.R
# Compared fits are timed in alternation in one run; ratios are medians of
# the per-round ratios.
suppressPackageStartupMessages(library(marlinstat))
# the fit of before, which the package no longer has
source("bench/previous-path.R")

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
    -sum(dbibinom(x[-1], x[-length(x)], size, p[1], p[2], log = TRUE))
  }
  fit <- optim(c(0, 0), nll, method = "BFGS")
  optimHess(fit$par, nll)
  to_params(fit$par)
}

# The models' thinning probabilities, written independently of the package,
# for the by-hand fits below.
by_hand_thinning <- list(
  bar = function(p, u, z) { a <- p[2]; list(alpha = (p[1] + a) / (1 + a), beta = p[1] / (1 + a)) },
  density = function(p, u, z) list(alpha = plogis(p[1] + p[2] * u), beta = plogis(p[3] + p[4] * u)),
  inarch = function(p, u, z) { q <- p[1] + p[2] * u; list(alpha = q, beta = q) },
  xreg = function(p, u, z) { q <- drop(plogis(p[1] + z %*% p[2:3])); list(alpha = (q + p[4]) / (1 + p[4]), beta = q / (1 + p[4])) })
# optim (numerical gradient) over a dbinom convolution per transition
by_hand_model <- function(x, size, thinning, start, z = NULL) {
  from <- x[-length(x)]; to <- x[-1]
  nll <- function(p) {
    th <- thinning(p, from / size, z)
    if (any(!is.finite(c(th$alpha, th$beta)) | th$alpha < 0 | th$alpha > 1 | th$beta < 0 | th$beta > 1)) return(1e300)
    -sum(log(mapply(function(u, v, a, b) sum(dbinom(0:u, u, a) * dbinom(v - 0:u, size - u, b)),
                    from, to, th$alpha, th$beta)))
  }
  fit <- optim(start, nll, method = "BFGS")
  optimHess(fit$par, nll)
  fit$par
}

# The fit of before this engine (text keys, one path for the whole fit,
# the routine through pmf_one_set(), BFGS for INARCH) and the current one,
# timed in alternation: 3 rounds, 1 where the old fit takes over 2 s.
before_after <- function(f, rounds = 3) {
  t <- NULL
  for (round in seq_len(rounds)) {
    before <- elapsed(function() old_fit <<- with_previous_path(f))
    after <- elapsed(function() new_fit <<- f())
    t <- cbind(t, c(before, after))
    if (before > 2) break
  }
  list(before = median(t[1, ]), after = median(t[2, ]), speedup = median(t[1, ] / t[2, ]),
       old = old_fit, new = new_fit)
}

set.seed(1)
cat("bibinom_fit() per model: 10^4 transitions (prob 0.3, assoc 0.5 data, default start), before and after\n",
    "the per-group paths (medians of up to 3 alternating rounds; over_plain against the plain fit of the same column)\n")
rows <- list()
for (size in c(20, 1000)) {
  x <- rbibinom_series(1e4 + 1, size, 0.3, 0.5)
  t <- seq_along(x)
  # harmonics of the month repeat exactly, so steps of one month share
  # their routine calls; a trend gives every step its own
  month <- (t - 1) %% 12
  season <- cbind(sin = sin(2 * pi * month / 12), cos = cos(2 * pi * month / 12))
  trend <- cbind(trend = t / length(t))
  cases <- list(list("bar", NULL, "bar"), list("density", NULL, "density"), list("inarch", NULL, "inarch"),
                list("bar", season, "bar + seasonal xreg"), list("bar", trend, "bar + trend xreg"),
                list("setbar", NULL, "setbar (threshold profiled)"), list("ingarch", NULL, "ingarch"),
                list("bar", NULL, "bar, order = 2", list(order = 2)))
  plain <- NULL
  for (case in cases) {
    r <- before_after(function() do.call(bibinom_fit, c(list(x, size, model = case[[1]], xreg = case[[2]]),
                                                         if (length(case) > 3) case[[4]])))
    if (case[[3]] == "bar") plain <- r
    rows[[length(rows) + 1]] <- data.frame(
      model = case[[3]], size = size, before_s = round(r$before, 3), after_s = round(r$after, 3),
      speedup = round(r$speedup, 1), before_over_plain = round(r$before / plain$before, 1),
      after_over_plain = round(r$after / plain$after, 1), evaluations = r$new$optim$counts[["function"]],
      loglik = round(r$new$loglik, 2), loglik_change = signif(r$new$loglik - r$old$loglik, 2),
      coef_change = signif(max(abs(coef(r$new) - coef(r$old)) / pmax(abs(coef(r$old)), 1e-3), na.rm = TRUE), 2),
      converged = r$new$converged)
  }
}
print(do.call(rbind, rows), row.names = FALSE)
cat("(coef_change: the largest change of a coefficient relative to its size, at least 1e-3)\n")

cat("\nsmall sizes: 10^4 and 10^5 transitions at size 20, before and after (medians of 5 alternating rounds;",
    "growth: the fit at 10^5 over the fit at 10^4, which the set-up's passes over every step drive)\n")
rows <- list()
x5 <- rbibinom_series(1e5 + 1, 20, 0.3, 0.5)
for (model in c("bar", "density", "inarch")) {
  small <- before_after(function() bibinom_fit(x5[1:(1e4 + 1)], 20, model = model), rounds = 5)
  large <- before_after(function() bibinom_fit(x5, 20, model = model), rounds = 5)
  rows[[length(rows) + 1]] <- data.frame(
    model = model, before_1e4_s = round(small$before, 3), before_1e5_s = round(large$before, 3),
    before_growth = round(large$before / small$before, 1), after_1e4_s = round(small$after, 3),
    after_1e5_s = round(large$after, 3), after_growth = round(large$after / small$after, 1))
}
print(do.call(rbind, rows), row.names = FALSE)

cat("\nINARCH(1) against its GLM and peers: 10^4 transitions, medians of 3 alternating rounds (seconds; ratio to",
    "\nbibinom_fit after); glm() fits the same likelihood, glarma and tscount (where installed) other ones\n")
rows <- list()
for (size in c(20, 1000)) {
  x <- rbibinom_series(1e4 + 1, size, 0.3, 0.5)
  frame <- data.frame(y = x[-1], u = x[-length(x)] / size)
  fits <- list(
    `bibinom_fit after` = function() bibinom_fit(x, size, model = "inarch"),
    `bibinom_fit before` = function() with_previous_path(function() bibinom_fit(x, size, model = "inarch")),
    `glm(identity link)` = function() glm(cbind(y, size - y) ~ u, binomial(link = "identity"), data = frame,
                                         start = c(0.2, 0.3)))
  if (requireNamespace("glarma", quietly = TRUE))
    fits$`glarma (logit, Bin)` <- function() glarma::glarma(cbind(frame$y, size - frame$y), cbind(1, frame$u),
                                                          type = "Bin", phiLags = 1)
  if (requireNamespace("tscount", quietly = TRUE))
    fits$`tscount (Poisson INGARCH)` <- function() tscount::tsglm(x, model = list(past_obs = 1), distr = "poisson")
  t <- vapply(1:3, function(r) vapply(fits, function(f) elapsed(function() try(f(), silent = TRUE)), 0),
              numeric(length(fits)))
  t <- matrix(t, length(fits))
  a <- bibinom_fit(x, size, model = "inarch")
  g <- glm(cbind(y, size - y) ~ u, binomial(link = "identity"), data = frame, start = c(0.2, 0.3),
           control = glm.control(epsilon = 1e-14, maxit = 100))
  rows[[length(rows) + 1]] <- data.frame(
    size = size, fit = names(fits), median_s = signif(apply(t, 1, median), 3),
    over_bibinom_fit = signif(apply(t, 1, median) / median(t[1, ]), 3),
    coef_vs_glm = c(signif(max(abs(coef(a) - coef(g))), 2), rep(NA, length(fits) - 1L)))
}
print(do.call(rbind, rows), row.names = FALSE)

cat("\nthe several starts of the multimodal models: the default fit against one start from the same moment start,",
    "\n10^4 transitions, 3 alternating rounds\n")
rows <- list()
for (size in c(20, 1000)) {
  x <- rbibinom_series(1e4 + 1, size, 0.3, 0.5)
  month <- (seq_along(x) - 1) %% 12
  season <- cbind(sin = sin(2 * pi * month / 12), cos = cos(2 * pi * month / 12))
  for (case in list(list("density", NULL, "density"), list("betabinomial", NULL, "betabinomial"),
                    list("ingarch", NULL, "ingarch"))) {
    m <- marlinstat:::make_model(case[[1]], marlinstat:::fit_data(x, size, case[[2]]))
    moment <- m$coef(m$start())
    t <- vapply(1:3, function(r) c(
      elapsed(function() several <<- bibinom_fit(x, size, model = case[[1]], xreg = case[[2]])),
      elapsed(function() one <<- bibinom_fit(x, size, model = case[[1]], xreg = case[[2]], start = moment))), numeric(2))
    rows[[length(rows) + 1]] <- data.frame(
      model = case[[3]], size = size, several_s = round(median(t[1, ]), 3), one_s = round(median(t[2, ]), 3),
      ratio = round(median(t[1, ] / t[2, ]), 2), several_loglik = round(several$loglik, 4),
      one_loglik = round(one$loglik, 4), starts = paste(several$starts, collapse = "/"))
  }
}
print(do.call(rbind, rows), row.names = FALSE)
cat("(starts: tried / run to convergence / reaching the best value)\n")

cat("\nat size 10^6: 1000 transitions (prob 0.3, assoc 0.5), fit and predict(n.ahead = 10)\n")
x <- rbibinom_series(1001, 1e6, 0.3, 0.5)
newton <- elapsed(function() fit <<- bibinom_fit(x, 1e6))
# BFGS scaled by the curvature at the start, the way these fits ran before
objective <- marlinstat:::fit_objective(fit$model, fit$data, TRUE)
start <- fit$model$start()
curvature <- diag(stats::optimHess(start, objective$value, objective$gradient))
bfgs <- elapsed(function() old <<- bibinom_fit(x, 1e6, control = list(parscale = 1 / sqrt(curvature))))
forecast <- elapsed(function() predict(fit, n.ahead = 10))
rho <- coef(fit)[["assoc"]] / (1 + coef(fit)[["assoc"]])
single <- elapsed(function() for (h in 1:10) dbibinom(0:1e6, x[1001], 1e6, coef(fit)[["prob"]], rho^h / (1 - rho^h)))
print(data.frame(
  call = c("bibinom_fit (Newton on the coefficients)", "bibinom_fit (BFGS on the logits, scaled)",
           "predict(n.ahead = 10)", "ten rows of single values (dbibinom)"),
  seconds = round(c(newton, bfgs, forecast, single), 2),
  evaluations = c(sum(fit$optim$counts), sum(old$optim$counts), NA, NA),
  loglik = c(round(fit$loglik, 4), round(old$loglik, 4), NA, NA),
  ratio = round(c(1, bfgs / newton, 1, single / forecast), 1)), row.names = FALSE)

cat("\nagainst optim over a dbinom convolution, same data: 1000 transitions at size 20\n")
x <- rbibinom_series(1001, 20, 0.3, 0.5)
month <- (seq_along(x) - 1) %% 12
season <- cbind(sin = sin(2 * pi * month / 12), cos = cos(2 * pi * month / 12))
rows <- list()
for (case in list(list("bar", NULL, "bar", c(0.3, 0.3)), list("density", NULL, "density", c(0, 0, 0, 0)),
                  list("inarch", NULL, "inarch", c(0.3, 0.3)), list("bar", season, "xreg", c(0, 0, 0, 0.3)))) {
  package <- elapsed(function() fit <<- bibinom_fit(x, 20, model = case[[1]], xreg = case[[2]]))
  by_hand <- elapsed(function() by_hand_par <<- by_hand_model(x, 20, by_hand_thinning[[case[[3]]]], case[[4]], season[-1, ]))
  rows[[length(rows) + 1]] <- data.frame(model = case[[3]], package_s = round(package, 3), by_hand_s = round(by_hand, 2),
                                         by_hand_over_package = round(by_hand / package, 1),
                                         max_coef_difference = signif(max(abs(unname(coef(fit)) - by_hand_par)), 2))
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

# ---------------------------------------------------------------------------
# The beta-binomial model

# The beta-binomial likelihood as it was before its tables and the edge
# search (kept here for the comparison only): every evaluation formed each
# pair's terms, their tables by unique() and split(), and summed them by
# rowsum(); the fit searched inside from the moment start.
old_bb_table <- function(trials, mu, phi) {
  ms <- sort(unique(trials))
  offset <- c(0, cumsum(ms + 1))[seq_along(ms)]
  k <- sequence(ms + 1, 0)
  m <- rep.int(ms, ms + 1)
  binomial <- phi < 1e-9 || mu <= 0 || mu >= 1
  lbb <- marlinstat:::log_betabinom
  recurrence <- function(positions, anchor, start, step) {
    value <- numeric(length(anchor))
    value[anchor] <- start
    for (at in positions[-1L]) value[at] <- value[at - 1L] + step[at - 1L]
    value
  }
  if (binomial) {
    log_values <- lbb(k, m, rep.int(mu, length(k)), rep.int(phi, length(k)))
  } else {
    c <- (1 - phi) / phi; a <- mu * c; b <- (1 - mu) * c
    offset_in_block <- k %% 32
    anchor <- offset_in_block == 0
    positions <- split(seq_along(k), offset_in_block)
    log_values <- recurrence(positions, anchor, lbb(k[anchor], m[anchor], rep.int(mu, sum(anchor)), rep.int(phi, sum(anchor))),
      ifelse(k < m, log(pmax(m - k, 1)) + log(k + a) - log(k + 1) - log(pmax(m - k - 1 + b, b)), 0))
  }
  score_table <- function() {
    if (binomial) {
      d_mu <- ifelse(k > 0, k / mu, 0) - ifelse(m > k, (m - k) / (1 - mu), 0)
      return(list(d_mu = d_mu, d_phi = numeric(length(k))))
    }
    psi_a <- recurrence(positions, anchor, digamma(k[anchor] + a), 1 / (k + a))
    psi_b <- recurrence(positions, anchor, digamma(m[anchor] - k[anchor] + b), -1 / (m - k - 1 + b))
    ka <- psi_a - digamma(a); kb <- psi_b - digamma(b)
    d_c <- mu * ka + (1 - mu) * kb - (digamma(m + c) - digamma(c))
    list(d_mu = c * (ka - kb), d_phi = -d_c / phi^2)
  }
  at <- function(kk, mm) offset[match(mm, ms)] + kk + 1
  list(log = function(kk, mm) log_values[at(kk, mm)],
       score = function(kk, mm) { s <- score_table(); i <- at(kk, mm); list(d_mu = s$d_mu[i], d_phi = s$d_phi[i]) })
}
old_bb_transition <- function(x, y, n, alpha, beta, phi) {
  m <- length(x)
  terms <- marlinstat:::convolution_terms(x, y, n)
  step <- terms$step
  part_j <- old_bb_table(x, alpha[1L], phi[1L])
  part_k <- old_bb_table(n - x, beta[1L], phi[1L])
  log_term <- part_j$log(terms$j, terms$xs) + part_k$log(terms$k, terms$rest)
  ends <- cumsum(terms$count); has <- terms$count > 0
  top <- rep(-Inf, m)
  running <- cummax(pmax(log_term, -1e6) + step * 2e6)
  top[has] <- running[ends[has]] - seq_len(m)[has] * 2e6
  shifted <- exp(log_term - top[step]); shifted[!is.finite(shifted)] <- 0
  total <- numeric(m); total[has] <- rowsum(shifted, step, reorder = FALSE)[, 1L]
  weight <- shifted / total[step]
  sj <- part_j$score(terms$j, terms$xs); sk <- part_k$score(terms$k, terms$rest)
  sums <- function(v) { s <- numeric(m); s[has] <- rowsum(weight * v, step, reorder = FALSE)[, 1L]; s }
  list(log_p = ifelse(total > 0, log(total) + top, -Inf), d_alpha = sums(sj$d_mu), d_beta = sums(sk$d_mu),
       d_dispersion = sums(sj$d_phi + sk$d_phi))
}
old_bb_model <- function() {
  model <- bibinom_model_betabinomial()
  model$law$contributions <- function(x, y, n, steps, plan) {
    parts <- old_bb_transition(x, y, n, steps$alpha, steps$beta, steps$dispersion)
    list(log_p = parts$log_p, score = function(weight)
      colSums(weight * parts$d_alpha * steps$d_alpha) + colSums(weight * parts$d_beta * steps$d_beta) +
        colSums(weight * parts$d_dispersion * steps$d_dispersion))
  }
  build <- model$build
  model$build <- function(data) {
    parts <- build(data)
    parts$edge_first <- NULL
    parts$theta_edge <- NULL
    parts
  }
  model
}
# how users write it: optim (numerical gradient) over a beta-binomial
# convolution per pair
by_hand_betabinomial <- function(x, size) {
  lbb <- function(k, m, mu, phi) {
    c <- (1 - phi) / phi
    lchoose(m, k) + lbeta(k + mu * c, m - k + (1 - mu) * c) - lbeta(mu * c, (1 - mu) * c)
  }
  from <- x[-length(x)]; to <- x[-1]
  nll <- function(theta) {
    p <- to_params(theta[1:2]); phi <- plogis(theta[3])
    a <- (p[1] + p[2]) / (1 + p[2]); b <- p[1] / (1 + p[2])
    -sum(mapply(function(u, v) {
      j <- max(0, u + v - size):min(u, v)
      t <- lbb(j, u, a, phi) + lbb(v - j, size - u, b, phi)
      max(t) + log(sum(exp(t - max(t))))
    }, from, to))
  }
  fit <- optim(c(0, 0, qlogis(0.05)), nll, method = "BFGS")
  c(to_params(fit$par[1:2]), plogis(fit$par[3]))
}

cat("\nthe beta-binomial model: 1000 transitions, the fit before (old) and now against the plain model's",
    "\n(bar) on the same data, and a fit by hand; timed in alternation in one run\n")
rows <- list()
for (size in c(20, 1000)) for (dispersion in c(0, 0.1)) {
  set.seed(size + 10 * dispersion)
  x <- if (dispersion == 0) rbibinom_series(1001, size, 0.3, 0.5)
       else rbibinom_model(1001, size, c(prob = 0.3, assoc = 0.5, dispersion = dispersion), "betabinomial")
  t <- c(plain = elapsed(function() plain_fit <<- bibinom_fit(x, size)),
         old = elapsed(function() old_fit <<- bibinom_fit(x, size, model = old_bb_model())),
         new = elapsed(function() new_fit <<- bibinom_fit(x, size, model = "betabinomial")),
         by_hand = elapsed(function() hand <<- by_hand_betabinomial(x, size)))
  rows[[length(rows) + 1]] <- data.frame(
    size = size, dispersion = dispersion, plain_s = round(t[["plain"]], 3), old_s = round(t[["old"]], 2),
    new_s = round(t[["new"]], 3), by_hand_s = round(t[["by_hand"]], 2),
    old_over_plain = round(t[["old"]] / t[["plain"]], 1), new_over_plain = round(t[["new"]] / t[["plain"]], 1),
    by_hand_over_new = round(t[["by_hand"]] / t[["new"]], 1),
    evaluations_old_new = paste(old_fit$optim$counts[["function"]], new_fit$optim$counts[["function"]], sep = "/"),
    new_dispersion = signif(coef(new_fit)[["dispersion"]], 3),
    coef_new_vs_old = signif(max(abs(coef(new_fit) - coef(old_fit)) / pmax(abs(coef(old_fit)), 1e-3)), 2),
    loglik_new_minus_old = signif(new_fit$loglik - old_fit$loglik, 2))
}
print(do.call(rbind, rows), row.names = FALSE)
cat("(coef_new_vs_old: the largest relative difference, against 1e-3 for a dispersion near 0)\n")

cat("\nthe beta-binomial model at size 2e5, 30 counts: fit, pit() and predict(n.ahead = 1)\n")
set.seed(7)
x <- rbibinom_series(30, 2e5, 0.3, 0.5)
t <- c(plain_fit = elapsed(function() plain_fit <<- bibinom_fit(x, 2e5)),
       fit = elapsed(function() f <<- bibinom_fit(x, 2e5, model = "betabinomial")),
       pit = elapsed(function() pit(f)), predict = elapsed(function() predict(f, n.ahead = 1)))
print(data.frame(plain_fit_s = round(t[["plain_fit"]], 2), fit_s = round(t[["fit"]], 2), pit_s = round(t[["pit"]], 2),
                 predict_s = round(t[["predict"]], 2), all_s = round(sum(t[-1]), 2),
                 evaluations = f$optim$counts[["function"]], dispersion = signif(coef(f)[["dispersion"]], 3),
                 converged = f$converged), row.names = FALSE)
cat("(before, the fit alone ran past 100 s; not timed again here)\n")

cat("\nthe same fit with BFGS's far trial points evaluated in full (before) and bounded (after),",
    "\n3 alternating rounds\n")
ns <- asNamespace("marlinstat")
bounded <- get("rejecting_far_points", ns)
in_full <- function(objective, control) objective
t <- vapply(1:3, function(round) {
  utils::assignInNamespace("rejecting_far_points", in_full, ns)
  before <- elapsed(function() old_fit <<- bibinom_fit(x, 2e5, model = "betabinomial"))
  utils::assignInNamespace("rejecting_far_points", bounded, ns)
  c(before, elapsed(function() new_fit <<- bibinom_fit(x, 2e5, model = "betabinomial")))
}, numeric(2))
print(data.frame(before_s = round(median(t[1, ]), 2), after_s = round(median(t[2, ]), 2),
                 speedup = round(median(t[1, ] / t[2, ]), 2),
                 evaluations = paste(old_fit$optim$counts[["function"]], new_fit$optim$counts[["function"]], sep = "/"),
                 same_par = identical(old_fit$optim$par, new_fit$optim$par),
                 loglik_after_minus_before = new_fit$loglik - old_fit$loglik), row.names = FALSE)
