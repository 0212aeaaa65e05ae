// The bivariate binomial kernel.
//
// Every pair is first evaluated as the sum is written: binomial coefficients
// from Rf_choose, powers from pow, six factors multiplied left to right, the
// terms added in long double. Inside the model's range that evaluation is
// checked as it goes; a pair whose evaluation leaves the range of doubles
// (overflow, NaN, or underflow of a nonzero value) is evaluated instead as the
// convolution of two binomials in long double (see RobustPair below).
//
// Entries are computed only when a pair needs them and shared by the pairs of
// one first count, so the cost follows the pairs, not ntrials^2.
#include <Rmath.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "marlinstat.h"

namespace {

using Count = std::int64_t;

// std::vector<double>'s maximum size with a 64-bit ptrdiff_t. A full
// (ntrials + 1)^2 binomial table is never built, but calls that would need one
// larger than this keep failing as they always have.
constexpr Count kMaxTableEntries = (Count{1} << 60) - 1;

constexpr const char* kLengthError = "cannot create std::vector larger than max_size()";

constexpr double kNotComputed = std::numeric_limits<double>::quiet_NaN();

// Polls for a user interrupt once every `interval` units of work (about one
// term or entry each), so that a long call stops within a fraction of a
// second while the polling costs next to nothing.
class InterruptPoll {
   public:
    explicit InterruptPoll(Count interval) : interval_(interval), budget_(interval) {}
    void spend(Count work) {
        budget_ -= work;
        if (budget_ <= 0) {
            budget_ = interval_;
            Rcpp::checkUserInterrupt();
        }
    }

   private:
    Count interval_;
    Count budget_;
};

constexpr Count kInterruptInterval = Count{1} << 20;

// Raises an R warning through Rcpp's unwind protection: should R turn it into
// an error, the jump becomes a C++ exception and every frame is unwound.
void warn_protected(const std::string& message) {
    Rcpp::unwindProtect([&message]() -> SEXP {
        Rf_warning("%s", message.c_str());
        return R_NilValue;
    });
}

// A table of `size` entries, each computed by `compute(index)` on first use.
// Entries not yet computed hold NaN; an entry whose value is NaN is simply
// computed again, which gives the same value. The storage is allocated on
// first use and `reset` forgets only the entries that were touched.
template <typename Compute>
class LazyTable {
   public:
    explicit LazyTable(Compute compute) : compute_(compute) {}

    // Forgets the computed entries; from now on entries come from `compute`.
    void reset(Count size, Compute compute) {
        compute_ = compute;
        if (size > static_cast<Count>(values_.size())) {
            values_.clear();
            touched_lo_ = 0;
            touched_hi_ = -1;
        } else if (touched_lo_ <= touched_hi_) {
            std::fill(values_.begin() + touched_lo_, values_.begin() + touched_hi_ + 1,
                      kNotComputed);
            touched_lo_ = 0;
            touched_hi_ = -1;
        }
        size_ = size;
    }

    bool allocated() const { return !values_.empty(); }

    double operator()(Count index, InterruptPoll& poll) {
        if (values_.empty()) {
            poll.spend(size_);
            values_.assign(static_cast<std::size_t>(size_), kNotComputed);
        }
        double& value = values_[static_cast<std::size_t>(index)];
        if (std::isnan(value)) {
            value = compute_(index);
            touched_lo_ = touched_hi_ < touched_lo_ ? index : std::min(touched_lo_, index);
            touched_hi_ = std::max(touched_hi_, index);
        }
        return value;
    }

    double compute(Count index) const { return compute_(index); }

   private:
    Compute compute_;
    std::vector<double> values_;
    Count size_ = 0;
    Count touched_lo_ = 0;
    Count touched_hi_ = -1;
};

struct BinomialEntry {
    Count row;
    double operator()(Count column) const {
        return Rf_choose(static_cast<double>(row), static_cast<double>(column));
    }
};

struct PowerEntry {
    double base;
    double operator()(Count exponent) const {
        return std::pow(base, static_cast<double>(exponent));
    }
};

// The range checks of the literal evaluation, for the non-negative values that
// arise inside the model's range: no overflow, no NaN, and no underflow of a
// nonzero exact result (a zero from a zero base or factor is exact).
inline bool power_in_range(double value, double base) {
    return value <= DBL_MAX && (value >= DBL_MIN || (value == 0 && base == 0));
}

inline bool product_in_range(double product, double left, double right) {
    return product <= DBL_MAX && (product >= DBL_MIN || (product == 0 && (left == 0 || right == 0)));
}

// The derived bases of the sum, rounded to doubles as the sum is written.
struct Bases {
    double joint, fail, prob, rest;
};

// The six factors of term j, in the order they are multiplied.
struct Term {
    double factor[6];
};

// Multiplies the six factors left to right. With `checked`, returns false as
// soon as an entry or a partial product leaves the range of doubles.
template <bool checked>
inline bool multiply(const Term& t, const Bases& bases, double& product) {
    if (checked) {
        const double power_bases[4] = {bases.joint, bases.fail, bases.prob, bases.rest};
        if (!(t.factor[0] <= DBL_MAX) || !(t.factor[1] <= DBL_MAX)) return false;
        for (int k = 0; k < 4; ++k)
            if (!power_in_range(t.factor[k + 2], power_bases[k])) return false;
    }
    double value = t.factor[0];
    for (int k = 1; k < 6; ++k) {
        const double next = value * t.factor[k];
        if (checked && !product_in_range(next, value, t.factor[k])) return false;
        value = next;
    }
    product = value;
    return true;
}

// ---------------------------------------------------------------------------
// The robust evaluation. Given the first count c1, the second count is J + K
// with J ~ Bin(c1, p1) and K ~ Bin(ntrials - c1, p2) independent, where
// p1 = (prob + assoc) / (1 + assoc) and p2 = prob / (1 + assoc). Each term is
// a product of two binomial probabilities; the largest term is evaluated in
// long double with Loader's saddle-point form (Stirling remainders and the
// deviance bd0), which keeps its relative accuracy at any size, and the others
// by the exact ratio of neighbouring terms, outward from the largest, until
// what is left cannot change the sum.

using Real = long double;

constexpr Real kLog2Pi = 1.837877066409345483560659472811235279722794947275566825634L;
constexpr Real kNegligible = 0x1p-66L;

// log(n!) - log(sqrt(2 pi n) (n / e)^n), the error of Stirling's formula.
Real stirling_error(Count n) {
    const Real x = static_cast<Real>(n);
    if (n <= 15) return std::lgamma(x + 1) - (x + 0.5L) * std::log(x) + x - kLog2Pi / 2;
    const Real inv2 = 1 / (x * x);
    // Stirling's series to the term in n^-13; the next term is below 1e-19 here.
    return (1.0L / 12 -
            inv2 * (1.0L / 360 -
                    inv2 * (1.0L / 1260 -
                            inv2 * (1.0L / 1680 -
                                    inv2 * (1.0L / 1188 -
                                            inv2 * (691.0L / 360360 - inv2 / 156)))))) /
           x;
}

// x log(x / np) + np - x, without cancellation when x is close to np.
Real deviance(Real x, Real np) {
    const Real diff = x - np;
    if (std::fabs(diff) < 0.1L * (x + np)) {
        Real v = diff / (x + np);
        Real sum = diff * v;
        Real power = 2 * x * v;
        v *= v;
        for (int j = 1; j < 200; ++j) {
            power *= v;
            const Real next = sum + power / (2 * j + 1);
            if (next == sum) break;
            sum = next;
        }
        return sum;
    }
    return x * std::log(x / np) + np - x;
}

// log P(X = x) for X ~ Bin(size, p), q = 1 - p, both given; 0 <= x <= size.
Real log_binomial(Count x, Count size, Real p, Real q) {
    if (p == 0) return x == 0 ? 0 : -std::numeric_limits<Real>::infinity();
    if (q == 0) return x == size ? 0 : -std::numeric_limits<Real>::infinity();
    const Real n = static_cast<Real>(size);
    if (x == 0) return n * std::log(q);
    if (x == size) return n * std::log(p);
    const Real k = static_cast<Real>(x);
    const Real lc = stirling_error(size) - stirling_error(x) - stirling_error(size - x) -
                    deviance(k, n * p) - deviance(n - k, n * q);
    const Real lf = kLog2Pi + std::log(k) + std::log1p(-k / n);
    return lc - lf / 2;
}

struct RobustParams {
    Real p1, q1, p2, q2;
    Real odds;  // p1 q2 / (q1 p2), the odds ratio of the two binomials
};

RobustParams robust_params(double prob, double assoc) {
    const Real scale = 1 + static_cast<Real>(assoc);
    const Real joint = static_cast<Real>(prob) + assoc;
    const Real fail = 1 - static_cast<Real>(prob);
    const Real rest = fail + assoc;
    RobustParams r;
    r.p1 = joint / scale;
    r.q1 = fail / scale;
    r.p2 = prob / scale;
    r.q2 = rest / scale;
    r.odds = (joint * rest) / (fail * prob);
    return r;
}

class RobustPair {
   public:
    RobustPair(Count ntrials, const RobustParams& params, InterruptPoll& poll)
        : ntrials_(ntrials), r_(params), poll_(poll) {}

    double operator()(Count c1, Count c2, Count jlo, Count jhi) {
        const Count m2 = ntrials_ - c1;
        // One of the two binomials is a point mass: a single term.
        if (r_.p1 == 0 || c1 == 0) return single(c2, m2, r_.p2, r_.q2);
        if (r_.q1 == 0) return single(c2 - c1, m2, r_.p2, r_.q2);
        if (r_.p2 == 0 || m2 == 0) return single(c2, c1, r_.p1, r_.q1);
        if (r_.q2 == 0) return single(c2 - m2, c1, r_.p1, r_.q1);

        c1_ = c1;
        c2_ = c2;
        d_ = m2 - c2;
        const Count mode = largest_term(jlo, jhi);
        const Real log_mode = log_binomial(mode, c1, r_.p1, r_.q1) +
                              log_binomial(c2 - mode, m2, r_.p2, r_.q2);
        Real sum = 1;
        Real term = 1;
        for (Count j = mode; j < jhi; ++j) {
            const Real ratio = ratio_up(j);
            term *= ratio;
            sum += term;
            if (negligible(term, ratio, sum)) break;
        }
        term = 1;
        for (Count j = mode; j > jlo; --j) {
            const Real ratio = 1 / ratio_up(j - 1);
            term *= ratio;
            sum += term;
            if (negligible(term, ratio, sum)) break;
        }
        poll_.spend(64);
        return static_cast<double>(std::exp(log_mode + std::log(sum)));
    }

   private:
    static double single(Count x, Count size, Real p, Real q) {
        if (x < 0 || x > size) return 0;
        return static_cast<double>(std::exp(log_binomial(x, size, p, q)));
    }

    // T(j + 1) / T(j) for the terms T of the convolution.
    Real ratio_up(Count j) const {
        poll_.spend(1);
        return r_.odds * (static_cast<Real>(c1_ - j) * static_cast<Real>(c2_ - j)) /
               (static_cast<Real>(j + 1) * static_cast<Real>(d_ + j + 1));
    }

    // The terms fall off geometrically from the largest (they are log-concave),
    // so once term * ratio / (1 - ratio) is negligible next to the sum, so is
    // everything further out.
    static bool negligible(Real term, Real ratio, Real sum) {
        return ratio < 1 && term * ratio < (1 - ratio) * sum * kNegligible;
    }

    // The first j in [jlo, jhi] with T(j + 1) <= T(j); the ratio falls with j.
    Count largest_term(Count lo, Count hi) const {
        while (lo < hi) {
            const Count mid = lo + (hi - lo) / 2;
            if (ratio_up(mid) <= 1)
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    }

    Count ntrials_;
    RobustParams r_;
    InterruptPoll& poll_;
    Count c1_ = 0, c2_ = 0, d_ = 0;
};

// ---------------------------------------------------------------------------

bool in_model_range(double prob, double assoc) {
    return std::isfinite(prob) && std::isfinite(assoc) && prob >= 0 && prob <= 1 &&
           assoc >= std::max(-prob, prob - 1);
}

// The second counts, read once in order: an index past the end of y2 gets a
// warning and R's missing integer, which gives an empty summation range.
std::vector<int> second_counts(const Rcpp::IntegerVector& y2, R_xlen_t n) {
    std::vector<int> counts(static_cast<std::size_t>(n));
    const R_xlen_t size = y2.size();
    for (R_xlen_t i = 0; i < n; ++i) {
        if (i < size) {
            counts[static_cast<std::size_t>(i)] = y2[i];
        } else {
            warn_protected("subscript out of bounds (index " + std::to_string(i) +
                           " >= vector size " + std::to_string(size) + ")");
            counts[static_cast<std::size_t>(i)] = NA_INTEGER;
        }
    }
    return counts;
}

// The indices of the pairs with first count in 0..ntrials, ordered by it.
std::vector<R_xlen_t> order_by_first_count(const Rcpp::IntegerVector& y1, Count ntrials) {
    const R_xlen_t n = y1.size();
    std::vector<R_xlen_t> order;
    order.reserve(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0; i < n; ++i)
        if (y1[i] >= 0 && y1[i] <= ntrials) order.push_back(i);
    if (ntrials + 1 <= 4 * static_cast<Count>(order.size()) + 1024) {
        // counting sort: linear in ntrials + n
        std::vector<R_xlen_t> start(static_cast<std::size_t>(ntrials + 2), 0);
        for (R_xlen_t i : order) ++start[static_cast<std::size_t>(y1[i]) + 1];
        for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
        std::vector<R_xlen_t> sorted(order.size());
        for (R_xlen_t i : order) sorted[static_cast<std::size_t>(start[static_cast<std::size_t>(y1[i])]++)] = i;
        return sorted;
    }
    std::stable_sort(order.begin(), order.end(), [&y1](R_xlen_t a, R_xlen_t b) { return y1[a] < y1[b]; });
    return order;
}

class Kernel {
   public:
    Kernel(int ntrials, double prob, double assoc)
        : ntrials_(ntrials),
          bases_{assoc + prob, 1 - prob, prob, assoc + (1 - prob)},
          norm_factor_(std::pow(assoc + 1, -static_cast<double>(ntrials))),
          checked_(in_model_range(prob, assoc)),
          degenerate_(bases_.joint == 0 || bases_.fail == 0 || bases_.prob == 0 || bases_.rest == 0),
          poll_(kInterruptInterval),
          pow_joint_(PowerEntry{bases_.joint}),
          pow_fail_(PowerEntry{bases_.fail}),
          pow_prob_(PowerEntry{bases_.prob}),
          pow_rest_(PowerEntry{bases_.rest}),
          first_row_(BinomialEntry{0}),
          second_row_(BinomialEntry{0}),
          robust_(ntrials, robust_params(prob, assoc), poll_) {
        const Count entries = ntrials_ + 1;
        pow_joint_.reset(entries, PowerEntry{bases_.joint});
        pow_fail_.reset(entries, PowerEntry{bases_.fail});
        pow_prob_.reset(entries, PowerEntry{bases_.prob});
        pow_rest_.reset(entries, PowerEntry{bases_.rest});
    }

    double empty_pair() const { return static_cast<double>(0.0L) * norm_factor_; }

    // Starts the pairs whose first count is c1.
    void start_group(Count c1) {
        c1_ = c1;
        // Both rows keep room for ntrials + 1 entries, so that after the first
        // group only the entries a group touched are forgotten.
        first_row_.reset(ntrials_ + 1, BinomialEntry{c1});
        second_row_.reset(ntrials_ + 1, BinomialEntry{ntrials_ - c1});
    }

    double pair(Count c2) {
        const Count c1 = c1_;
        const Count jlo = std::max<Count>(0, c1 + c2 - ntrials_);
        const Count jhi = std::min(c1, c2);
        if (jhi < jlo) return empty_pair();
        if (!checked_) return literal<false>(c2, jlo, jhi);
        // Before any table is allocated, a pair whose first term already leaves
        // the range goes to the robust evaluation without allocating anything.
        if (!degenerate_ && !first_row_.allocated() && !first_term_in_range(c2, jlo))
            return robust_(c1, c2, jlo, jhi);
        const double value = literal<true>(c2, jlo, jhi);
        return std::isnan(value) ? robust_(c1, c2, jlo, jhi) : value;
    }

   private:
    Term term_factors(Count c2, Count j) {
        const Count c1 = c1_;
        return Term{{first_row_(j, poll_), second_row_(c2 - j, poll_), pow_joint_(j, poll_),
                     pow_fail_(c1 - j, poll_), pow_prob_(c2 - j, poll_),
                     pow_rest_(ntrials_ - c1 - c2 + j, poll_)}};
    }

    bool first_term_in_range(Count c2, Count j) const {
        const Count c1 = c1_;
        const Term t{{first_row_.compute(j), second_row_.compute(c2 - j), pow_joint_.compute(j),
                      pow_fail_.compute(c1 - j), pow_prob_.compute(c2 - j),
                      pow_rest_.compute(ntrials_ - c1 - c2 + j)}};
        double product;
        return multiply<true>(t, bases_, product);
    }

    // The sum as written. With `checked`, NaN when anything leaves the range.
    template <bool checked>
    double literal(Count c2, Count jlo, Count jhi) {
        long double sum = 0;
        for (Count j = jlo; j <= jhi; ++j) {
            double term;
            if (!multiply<checked>(term_factors(c2, j), bases_, term)) return kNotComputed;
            sum += term;
            poll_.spend(1);
        }
        const double rounded = static_cast<double>(sum);
        const double value = rounded * norm_factor_;
        if (checked && (!(rounded <= DBL_MAX) || (sum != 0 && rounded < DBL_MIN) ||
                        !product_in_range(value, rounded, norm_factor_)))
            return kNotComputed;
        return value;
    }

    Count ntrials_;
    Bases bases_;
    double norm_factor_;
    bool checked_;
    bool degenerate_;
    InterruptPoll poll_;
    LazyTable<PowerEntry> pow_joint_, pow_fail_, pow_prob_, pow_rest_;
    LazyTable<BinomialEntry> first_row_, second_row_;
    RobustPair robust_;
    Count c1_ = 0;
};

}  // namespace

Rcpp::NumericVector dbibinom_g(int ntrials, Rcpp::IntegerVector y1, Rcpp::IntegerVector y2,
                               double prob, double assoc) {
    const R_xlen_t n = y1.size();
    Rcpp::NumericVector result(n);
    if (n == 0) return result;

    // Sizes are checked before anything is allocated.
    const Count entries = Count{ntrials} + 1;
    if (entries < 0 || entries > std::numeric_limits<int>::max() ||
        entries * entries > kMaxTableEntries)
        throw std::length_error(kLengthError);

    const std::vector<int> c2 = second_counts(y2, n);
    Kernel kernel(ntrials, prob, assoc);
    // Pairs whose first count lies outside 0..ntrials have an empty range.
    for (R_xlen_t i = 0; i < n; ++i)
        if (y1[i] < 0 || y1[i] > ntrials) result[i] = kernel.empty_pair();

    const std::vector<R_xlen_t> order = order_by_first_count(y1, ntrials);
    Count group = -1;
    for (R_xlen_t i : order) {
        if (y1[i] != group) {
            group = y1[i];
            kernel.start_group(group);
        }
        result[i] = kernel.pair(c2[static_cast<std::size_t>(i)]);
    }
    return result;
}
