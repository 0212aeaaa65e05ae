// What a bit-identical evaluation of the pairs cannot avoid: one Rf_choose
// for every distinct binomial coefficient the pairs use (C(k, l) and
// C(k, k - l) being one), one pow for every distinct power of each base, and
// one term of the long double sum for every term of every distinct pair.
// The counts, and the unit cost of each, timed in this process.
#include <Rcpp.h>
#include <Rmath.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using Count = std::int64_t;

struct Pair {
    Count c1, c2, lo, hi;
};

std::vector<Pair> distinct_pairs(int ntrials, const Rcpp::IntegerVector& y1, const Rcpp::IntegerVector& y2) {
    std::vector<Pair> pairs;
    for (R_xlen_t i = 0; i < y1.size(); ++i) {
        const Count c1 = y1[i], c2 = y2[i];
        const Count lo = std::max<Count>(0, c1 + c2 - ntrials), hi = std::min(c1, c2);
        if (c1 < 0 || c2 < 0 || c1 > ntrials || c2 > ntrials || hi < lo) continue;
        pairs.push_back(Pair{c1, c2, lo, hi});
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const Pair& a, const Pair& b) { return a.c1 != b.c1 ? a.c1 < b.c1 : a.c2 < b.c2; });
    pairs.erase(std::unique(pairs.begin(), pairs.end(),
                            [](const Pair& a, const Pair& b) { return a.c1 == b.c1 && a.c2 == b.c2; }),
                pairs.end());
    return pairs;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The counts, and the seconds the floor takes: every distinct entry computed
// once, row by row in increasing order (the fastest of `rounds` runs), plus
// the terms at the cost of one term of the long double sum of six-factor
// products.
// [[Rcpp::export]]
Rcpp::NumericVector floor_estimate(int ntrials, Rcpp::IntegerVector y1, Rcpp::IntegerVector y2,
                                   double prob, double assoc, int rounds = 5) {
    const Count n = ntrials;
    std::vector<Count> choose;
    std::vector<std::vector<char>> power(4, std::vector<char>(static_cast<std::size_t>(n + 1), 0));
    double terms = 0;
    for (const Pair& p : distinct_pairs(ntrials, y1, y2)) {
        terms += static_cast<double>(p.hi - p.lo + 1);
        for (Count j = p.lo; j <= p.hi; ++j) {
            const Count k2 = n - p.c1;
            choose.push_back(p.c1 * (n + 1) + std::min(j, p.c1 - j));
            choose.push_back(k2 * (n + 1) + std::min(p.c2 - j, k2 - (p.c2 - j)));
            power[0][static_cast<std::size_t>(j)] = 1;
            power[1][static_cast<std::size_t>(p.c1 - j)] = 1;
            power[2][static_cast<std::size_t>(p.c2 - j)] = 1;
            power[3][static_cast<std::size_t>(n - p.c1 - p.c2 + j)] = 1;
        }
    }
    std::sort(choose.begin(), choose.end());
    choose.erase(std::unique(choose.begin(), choose.end()), choose.end());
    std::vector<double> k, l;
    for (const Count key : choose) {
        k.push_back(static_cast<double>(key / (n + 1)));
        l.push_back(static_cast<double>(key % (n + 1)));
    }
    const double bases[4] = {assoc + prob, 1 - prob, prob, assoc + (1 - prob)};
    std::vector<double> base, exponent;
    for (int t = 0; t < 4; ++t)
        for (Count j = 0; j <= n; ++j)
            if (power[t][static_cast<std::size_t>(j)]) {
                base.push_back(bases[t]);
                exponent.push_back(static_cast<double>(j));
            }
    const std::size_t count = static_cast<std::size_t>(std::max(terms, 1.0));
    std::vector<double> f(std::min<std::size_t>(count, 1 << 16) + 6, 0.999);
    volatile double sink = 0;
    double choose_s = 1e300, pow_s = 1e300, term_s = 1e300;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < k.size(); ++i) sink = sink + Rf_choose(k[i], l[i]);
        choose_s = std::min(choose_s, seconds_since(start));
        start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < base.size(); ++i) sink = sink + std::pow(base[i], exponent[i]);
        pow_s = std::min(pow_s, seconds_since(start));
        start = std::chrono::steady_clock::now();
        long double sum = 0;
        const std::size_t span = f.size() - 6;
        for (std::size_t t = 0, at = 0; t < count; ++t, at = at + 1 == span ? 0 : at + 1) {
            double term = f[at];
            term *= f[at + 1];
            term *= f[at + 2];
            term *= f[at + 3];
            term *= f[at + 4];
            term *= f[at + 5];
            sum += term;
        }
        sink = sink + static_cast<double>(sum);
        term_s = std::min(term_s, seconds_since(start));
    }
    return Rcpp::NumericVector::create(
        Rcpp::Named("choose") = static_cast<double>(k.size()), Rcpp::Named("pow") = static_cast<double>(base.size()),
        Rcpp::Named("terms") = terms, Rcpp::Named("floor_s") = choose_s + pow_s + term_s);
}
