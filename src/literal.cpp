// The literal sums, out of line so that the long double sum stays in a
// register.
#include "literal.h"

namespace marlinstat_kernel {

// Each pointer addresses its factor for t = 0. Binom_second, fail and prob are read backwards, so
// entries down to offset -(count - 1) must exist.
[[gnu::noinline]] long double plain_sum(const double* binom_first, const double* binom_second,
                                       const double* joint, const double* fail,
                                       const double* prob, const double* rest, Count count) {
    long double sum = 0;
    for (Count t = 0; t < count; ++t) {
        // The factors are multiplied as doubles in this fixed order, since regrouping them could
        // change the rounding; only the sum is long double.
        double term = binom_first[t];
        term *= binom_second[-t];
        term *= joint[t];
        term *= fail[-t];
        term *= prob[-t];
        term *= rest[t];
        sum += term;
    }
    return sum;
}

[[gnu::noinline]] WatchedSum watched_sum(const double* binom_first, const double* binom_second,
                                         const double* joint, const double* fail,
                                         const double* prob, const double* rest, Count count) {
    long double sum = 0;
    double low = DBL_MAX, high = 0;
    for (Count t = 0; t < count; ++t) {
        const double p2 = binom_first[t] * binom_second[-t];
        const double p3 = p2 * joint[t];
        const double p4 = p3 * fail[-t];
        const double p5 = p4 * prob[-t];
        const double term = p5 * rest[t];
        // Every partial product counts, not just the term: a p3 of 1e-310 times a factor of 1e5
        // gives 1e-305, back in range but with bits lost.
        low = std::min(low, std::min(std::min(p2, p3), std::min(std::min(p4, p5), term)));
        high = std::max(high, term);
        sum += term;
    }
    return WatchedSum{sum, low, high};
}

}  // namespace marlinstat_kernel
