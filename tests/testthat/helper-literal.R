# The literal evaluation (full binomial table, every term), compiled on first
# use: dbibinom_literal(ntrials, y1, y2, prob, assoc, check = TRUE) returns
# list(value, in_range), in_range telling whether each pair's evaluation
# stayed within the range of doubles.
literal_oracle <- local({
  oracle <- NULL
  function() {
    if (is.null(oracle)) {
      env <- new.env()
      Rcpp::sourceCpp(testthat::test_path("literal.cpp"), env = env)
      oracle <<- env$dbibinom_literal
    }
    oracle
  }
})

in_model_range <- function(prob, assoc) {
  is.finite(prob) && is.finite(assoc) && prob >= 0 && prob <= 1 && assoc >= max(-prob, prob - 1)
}

# The exact value (or its log), summed in 256-bit arithmetic over the terms
# that matter.
exact_density <- function(ntrials, y1, y2, prob, assoc, bits = 256, log = FALSE) {
  P <- Rmpfr::mpfr(prob, bits)
  A <- Rmpfr::mpfr(assoc, bits)
  S <- 1 + A
  logs <- log(c((P + A) / S, (1 - P) / S, P / S, (1 - P + A) / S))
  p_joint <- (prob + assoc) / (1 + assoc)
  p_new <- prob / (1 + assoc)
  mapply(function(c1, c2) {
    jlo <- max(0, c1 + c2 - ntrials)
    jhi <- min(c1, c2)
    # the terms are those of P(J = j, K = c2 - j); keep j within 40 sd of the centre
    c1 <- as.numeric(c1)
    centre <- c2 * c1 * p_joint / max(c1 * p_joint + (ntrials - c1) * p_new, 1e-300)
    width <- 40 * sqrt(c2 + 1) + 50
    j <- Rmpfr::mpfr(seq(max(jlo, floor(centre - width)), min(jhi, ceiling(centre + width))), bits)
    lg <- function(x) lgamma(x + 1)
    l <- lg(Rmpfr::mpfr(c1, bits)) - lg(j) - lg(c1 - j) +
      lg(Rmpfr::mpfr(ntrials - c1, bits)) - lg(c2 - j) - lg(ntrials - c1 - c2 + j) +
      j * logs[1] + (c1 - j) * logs[2] + (c2 - j) * logs[3] + (ntrials - c1 - c2 + j) * logs[4]
    Rmpfr::asNumeric(if (log) base::log(sum(exp(l))) else sum(exp(l)))
  }, y1, y2)
}
