// Declarations shared by the R bridge and the probability kernel.
#ifndef MARLINSTAT_H
#define MARLINSTAT_H

#include <Rcpp.h>

// P(second count = y2[i] | first count = y1[i]) for every i, out of
// `ntrials` paired trials with parameters `prob` and `assoc`.
Rcpp::NumericVector dbibinom_g(int ntrials, Rcpp::IntegerVector y1,
                               Rcpp::IntegerVector y2, double prob,
                               double assoc);

#endif  // MARLINSTAT_H
