// The bivariate binomial kernel.
#include "marlinstat.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// std::vector<double>'s maximum size with a 64-bit ptrdiff_t; the binomial
// table's boundary is kept at this value on every platform.
constexpr std::int64_t kMaxTableEntries = (std::int64_t{1} << 60) - 1;

constexpr const char* kLengthError =
    "cannot create std::vector larger than max_size()";

// Polls for a user interrupt once every `interval` units of work, so that a
// long call can be stopped while the polling itself costs next to nothing.
class InterruptPoll {
   public:
    explicit InterruptPoll(std::int64_t interval) : interval_(interval), budget_(interval) {}
    void spend(std::int64_t work) {
        budget_ -= work;
        if (budget_ <= 0) {
            budget_ = interval_;
            Rcpp::checkUserInterrupt();
        }
    }

   private:
    std::int64_t interval_;
    std::int64_t budget_;
};

constexpr std::int64_t kInterruptInterval = std::int64_t{1} << 20;

// Raises an R warning through Rcpp's unwind protection: should R turn it into
// an error, the jump becomes a C++ exception and every frame is unwound.
void warn_protected(const std::string& message) {
    Rcpp::unwindProtect([&message]() -> SEXP {
        Rf_warning("%s", message.c_str());
        return R_NilValue;
    });
}

// y2[i], or R's missing integer (with a warning) when i is past its end.
int second_count(const Rcpp::IntegerVector& y2, R_xlen_t i) {
    const R_xlen_t size = y2.size();
    if (i < size) return y2[i];
    warn_protected("subscript out of bounds (index " + std::to_string(i) +
                   " >= vector size " + std::to_string(size) + ")");
    return NA_INTEGER;
}

std::vector<double> power_table(double base, std::int64_t entries) {
    std::vector<double> table(static_cast<std::size_t>(entries));
    for (std::int64_t j = 0; j < entries; ++j)
        table[static_cast<std::size_t>(j)] = std::pow(base, static_cast<double>(j));
    return table;
}

}  // namespace

Rcpp::NumericVector dbibinom_g(int ntrials, Rcpp::IntegerVector y1,
                               Rcpp::IntegerVector y2, double prob,
                               double assoc) {
    const R_xlen_t n = y1.size();
    Rcpp::NumericVector result(n);
    if (n == 0) return result;

    // Sizes are checked before anything is allocated.
    const std::int64_t entries = std::int64_t{ntrials} + 1;
    if (entries < 0 || entries > std::numeric_limits<int>::max() ||
        entries * entries > kMaxTableEntries)
        throw std::length_error(kLengthError);

    const double norm_factor = std::pow(assoc + 1, -static_cast<double>(ntrials));
    const double fail = 1 - prob;
    const double joint = assoc + prob;
    const double rest = assoc + fail;

    InterruptPoll poll(kInterruptInterval);
    std::vector<double> pow_joint, pow_fail, pow_prob, pow_rest, binom_table;
    if (entries > 0) {
        pow_joint = power_table(joint, entries);
        pow_fail = power_table(fail, entries);
        pow_prob = power_table(prob, entries);
        pow_rest = power_table(rest, entries);
        binom_table.resize(static_cast<std::size_t>(entries * entries));
        for (std::int64_t k = 0; k < entries; ++k) {
            for (std::int64_t l = 0; l < entries; ++l)
                binom_table[static_cast<std::size_t>(k * entries + l)] =
                    Rf_choose(static_cast<double>(k), static_cast<double>(l));
            poll.spend(entries);
        }
    }
    const auto binom = [&](std::int64_t k, std::int64_t l) {
        return binom_table[static_cast<std::size_t>(k * entries + l)];
    };
    const auto at = [](const std::vector<double>& table, std::int64_t j) {
        return table[static_cast<std::size_t>(j)];
    };

    const std::int64_t trials = ntrials;
    for (R_xlen_t i = 0; i < n; ++i) {
        const std::int64_t c1 = y1[i];
        const std::int64_t c2 = second_count(y2, i);
        const std::int64_t jlo = std::max<std::int64_t>(0, c1 + c2 - trials);
        const std::int64_t jhi = std::min(c1, c2);
        long double sum = 0;
        for (std::int64_t j = jlo; j <= jhi; ++j) {
            double term = binom(c1, j);
            term *= binom(trials - c1, c2 - j);
            term *= at(pow_joint, j);
            term *= at(pow_fail, c1 - j);
            term *= at(pow_prob, c2 - j);
            term *= at(pow_rest, trials - c1 - c2 + j);
            sum += term;
        }
        result[i] = static_cast<double>(sum) * norm_factor;
        poll.spend(jhi >= jlo ? jhi - jlo + 1 : 1);
    }
    return result;
}
