// The literal evaluation of the bivariate binomial sum, kept as a test oracle:
// full (ntrials + 1)^2 binomial table, every term, left-to-right products.
// Besides the value it reports, for every pair, whether each table entry,
// partial product, term, rounded sum and final product stayed in range
// (finite, not NaN from non-NaN operands, and not underflowed from a nonzero
// exact result).
#include <Rcpp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

bool entry_ok(double value, double base) {
    if (std::isnan(value) || std::isinf(value)) return false;
    return value == 0 ? base == 0 : std::fabs(value) >= DBL_MIN;
}

bool product_ok(double z, double x, double y) {
    if (std::isnan(z) || std::isinf(z)) return false;
    if (z == 0) return x == 0 || y == 0;
    return std::fabs(z) >= DBL_MIN;
}

}  // namespace

// With `check` false only the value is computed, as the plain evaluation does.
// [[Rcpp::export]]
Rcpp::List dbibinom_literal(int ntrials, Rcpp::IntegerVector y1, Rcpp::IntegerVector y2,
                            double prob, double assoc, bool check = true) {
    const R_xlen_t n = y1.size();
    Rcpp::NumericVector value(n);
    Rcpp::LogicalVector in_range(n);
    if (n == 0) return Rcpp::List::create(value, in_range);
    const std::int64_t entries = std::int64_t{ntrials} + 1;
    const double norm_factor = std::pow(assoc + 1, -static_cast<double>(ntrials));
    const double fail = 1 - prob;
    const double joint = assoc + prob;
    const double rest = assoc + fail;
    const double bases[4] = {joint, fail, prob, rest};
    std::vector<double> powers[4];
    std::vector<double> binom(static_cast<std::size_t>(entries * entries));
    for (int t = 0; t < 4; ++t)
        for (std::int64_t j = 0; j < entries; ++j)
            powers[t].push_back(std::pow(bases[t], static_cast<double>(j)));
    for (std::int64_t k = 0; k < entries; ++k)
        for (std::int64_t l = 0; l < entries; ++l)
            binom[k * entries + l] = Rf_choose(static_cast<double>(k), static_cast<double>(l));

    const std::int64_t trials = ntrials;
    for (R_xlen_t i = 0; i < n; ++i) {
        const std::int64_t c1 = y1[i];
        const std::int64_t c2 = i < y2.size() ? y2[i] : NA_INTEGER;
        const std::int64_t jlo = std::max<std::int64_t>(0, c1 + c2 - trials);
        const std::int64_t jhi = std::min(c1, c2);
        long double sum = 0;
        bool ok = true;
        if (!check) {
            for (std::int64_t j = jlo; j <= jhi; ++j) {
                double term = binom[c1 * entries + j];
                term *= binom[(trials - c1) * entries + c2 - j];
                term *= powers[0][j];
                term *= powers[1][c1 - j];
                term *= powers[2][c2 - j];
                term *= powers[3][trials - c1 - c2 + j];
                sum += term;
            }
            value[i] = static_cast<double>(sum) * norm_factor;
            continue;
        }
        for (std::int64_t j = jlo; j <= jhi; ++j) {
            const double b1 = binom[c1 * entries + j];
            const double b2 = binom[(trials - c1) * entries + c2 - j];
            const std::int64_t index[4] = {j, c1 - j, c2 - j, trials - c1 - c2 + j};
            ok = ok && entry_ok(b1, 1) && entry_ok(b2, 1);
            double term = b1 * b2;
            ok = ok && product_ok(term, b1, b2);
            for (int t = 0; t < 4; ++t) {
                const double factor = powers[t][index[t]];
                ok = ok && entry_ok(factor, bases[t]);
                const double next = term * factor;
                ok = ok && product_ok(next, term, factor);
                term = next;
            }
            sum += term;
        }
        const double rounded = static_cast<double>(sum);
        ok = ok && !std::isinf(rounded) && !std::isnan(rounded) &&
             (sum == 0 || std::fabs(rounded) >= DBL_MIN);
        value[i] = rounded * norm_factor;
        // a scale factor that underflowed (or overflowed) is not exact
        const bool norm_ok = rounded == 0 || entry_ok(norm_factor, 1);
        in_range[i] = ok && norm_ok && product_ok(value[i], rounded, norm_factor);
    }
    return Rcpp::List::create(Rcpp::Named("value") = value, Rcpp::Named("in_range") = in_range);
}
