// The bivariate binomial kernel.
//
// Every pair is first evaluated as the sum is written: binomial coefficients
// from Rf_choose, powers from pow, six factors multiplied left to right, the
// terms added in long double. Inside the model's range that evaluation is
// checked as it goes; a pair whose evaluation leaves the range of doubles
// (overflow, NaN, or underflow of a nonzero value) is evaluated instead as the
// convolution of two binomials in long double (see RobustPair below).
//
// Entries are computed only over the columns that pairs need, row by row for
// the pairs of one first count, and equal pairs share one evaluation, so the
// cost follows the pairs, not ntrials^2, and the extra memory stays
// O(ntrials + pairs).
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

constexpr double kNotComputed = std::numeric_limits<double>::quiet_NaN();  // a failed check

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

// How the terms of a pair are watched.
enum class Check {
    none,      // nothing can leave the range, or the arithmetic stands as it is
    products,  // the factors are in range and none is zero: watch the partial products
    exact      // every factor and product, with exact zeros allowed
};

// Multiplies the six factors left to right, checking every factor and
// partial product; a zero is exact when it comes from a zero factor.
inline double multiply_checked(const Term& t, const Bases& bases, bool& in_range) {
    in_range = in_range && t.factor[0] <= DBL_MAX && t.factor[1] <= DBL_MAX &&
               power_in_range(t.factor[2], bases.joint) && power_in_range(t.factor[3], bases.fail) &&
               power_in_range(t.factor[4], bases.prob) && power_in_range(t.factor[5], bases.rest);
    double value = t.factor[0];
    for (int k = 1; k < 6; ++k) {
        const double next = value * t.factor[k];
        in_range = in_range && product_in_range(next, value, t.factor[k]);
        value = next;
    }
    return value;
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

// The range of j in the sum for the pair (c1, c2): J = j of the first count
// and K = c2 - j of the rest. Empty (lo > hi) for every count outside
// 0..ntrials.
inline Count summation_lo(Count c1, Count c2, Count ntrials) { return std::max<Count>(0, c1 + c2 - ntrials); }
inline Count summation_hi(Count c1, Count c2) { return std::min(c1, c2); }
inline bool has_terms(Count c1, Count c2, Count ntrials) {
    return summation_lo(c1, c2, ntrials) <= summation_hi(c1, c2);
}

// Adds the products first[t] * second[-t] for t = step, 2 step, ... up to
// `available` terms to `sum`, eight at a time, and stops once the ratio of
// the last two (which bounds every later one, the terms being log-concave)
// shows that the rest is negligible. Out of line for the same reason as
// plain_sum: the long double sum then stays in a register.
struct Walk {
    Real sum;
    bool stopped;
    Count steps;
};

[[gnu::noinline]] Walk walk_outward(const Real* first, const Real* second, std::ptrdiff_t step,
                                    Count available, Real largest, Real sum) {
    Real next = largest;
    Count t = 0;
    while (t < available) {
        const Count chunk_end = std::min(available, t + 8);
        Real before = next;
        for (; t < chunk_end; ++t) {
            before = next;
            next = first[(t + 1) * step] * second[-(t + 1) * step];
            sum += next;
        }
        if (next < before && next * next < (before - next) * sum * kNegligible) return Walk{sum, true, t};
    }
    return Walk{sum, false, t};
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

    // The pairs (c1, c2) for the distinct, increasing second counts `c2s`,
    // into `out`, as operator() gives them but with the probabilities of J
    // and K computed once for the row, so that a term is one product. False
    // where a point mass or the size of the shared entries rules this out; a
    // pair whose terms matter beyond the shared entries is left NaN.
    bool row(Count c1, const std::vector<Count>& c2s, std::vector<double>& out) {
        const Count m2 = ntrials_ - c1;
        if (r_.p1 == 0 || r_.q1 == 0 || r_.p2 == 0 || r_.q2 == 0 || c1 == 0 || m2 == 0) return false;
        const std::size_t count = c2s.size();
        std::vector<Count> mode(count), lo(count), hi(count);
        Count first = c1, last = 0, terms = 0;
        for (std::size_t k = 0; k < count; ++k) {
            c1_ = c1;
            c2_ = c2s[k];
            d_ = m2 - c2_;
            const Count jlo = summation_lo(c1, c2_, ntrials_), jhi = summation_hi(c1, c2_);
            mode[k] = largest_term(jlo, jhi);
            // the log of the terms has curvature about -(1/(c1 - j) + 1/(c2 - j)
            // + 1/(j + 1) + 1/(d + j + 1)) at the largest: 12 sd either side
            const Real j = static_cast<Real>(mode[k]);
            const Real curvature = 1 / (c1 - j + 1) + 1 / (c2_ - j + 1) + 1 / (j + 1) + 1 / (d_ + j + 1);
            const Count reach = static_cast<Count>(12 / std::sqrt(curvature)) + 16;
            lo[k] = std::max(jlo, mode[k] - reach);
            hi[k] = std::min(jhi, mode[k] + reach);
            first = std::min(first, lo[k]);
            last = std::max(last, hi[k]);
            terms += hi[k] - lo[k] + 1;
        }
        const Count kmin = std::max<Count>(0, c2s.front() - last), kmax = std::min(m2, c2s.back() - first);
        // the shared entries must not outnumber the terms they serve
        if ((last - first + 1) + (kmax - kmin + 1) > terms) return false;
        std::vector<Real> first_part(static_cast<std::size_t>(last - first + 1));
        std::vector<Real> second_part(static_cast<std::size_t>(kmax - kmin + 1));
        for (Count j = first; j <= last; ++j)
            first_part[static_cast<std::size_t>(j - first)] = std::exp(log_binomial(j, c1, r_.p1, r_.q1));
        for (Count k = kmin; k <= kmax; ++k)
            second_part[static_cast<std::size_t>(k - kmin)] = std::exp(log_binomial(k, m2, r_.p2, r_.q2));
        poll_.spend(64 * (last - first + kmax - kmin + 2));
        out.assign(count, kNotComputed);
        for (std::size_t k = 0; k < count; ++k) {
            const Count c2 = c2s[k];
            const Count jlo = summation_lo(c1, c2, ntrials_), jhi = summation_hi(c1, c2);
            const auto term = [&](Count j) {
                return first_part[static_cast<std::size_t>(j - first)] *
                       second_part[static_cast<std::size_t>(c2 - j - kmin)];
            };
            const Real largest = term(mode[k]);
            if (!(largest > 0)) continue;
            Real sum = largest;
            // outward from the largest term, as far as the terms matter
            const Real* at_first = first_part.data() + (mode[k] - first);
            const Real* at_second = second_part.data() + (c2 - mode[k] - kmin);
            const Walk up = walk_outward(at_first, at_second, 1, hi[k] - mode[k], largest, sum);
            const Walk down = walk_outward(at_first, at_second, -1, mode[k] - lo[k], largest, up.sum);
            sum = down.sum;
            poll_.spend(up.steps + down.steps);
            const bool complete = (up.stopped || hi[k] == jhi) && (down.stopped || lo[k] == jlo);
            if (complete) out[k] = static_cast<double>(sum);
        }
        return true;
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

// Entries lo..hi of one row of a table, stored contiguously, with what the
// range checks need to know about them.
class Window {
   public:
    // The entry at `index`, which must lie in lo..hi; pointers into the
    // window may be stepped in either direction within it.
    const double* at(Count index) const { return values_.data() + (index - lo_); }
    bool in_range() const { return in_range_; }
    double low() const { return low_; }
    double high() const { return high_; }

   protected:
    void start(Count lo, Count hi) {
        lo_ = lo;
        values_.resize(static_cast<std::size_t>(std::max<Count>(hi - lo + 1, 0)));
        low_ = DBL_MAX;
        high_ = 0;
        in_range_ = true;
    }
    void set(Count index, double value, bool in_range) {
        values_[static_cast<std::size_t>(index - lo_)] = value;
        low_ = std::min(low_, value);
        high_ = std::max(high_, value);
        in_range_ &= in_range;
    }

   private:
    std::vector<double> values_;
    Count lo_ = 0;
    double low_ = DBL_MAX, high_ = 0;
    bool in_range_ = true;
};

// Entries pow(base, j) for j = lo..hi.
class PowerWindow : public Window {
   public:
    explicit PowerWindow(double base) : base_(base) {}
    void include(Count lo, Count hi) {
        want_lo_ = std::min(want_lo_, lo);
        want_hi_ = std::max(want_hi_, hi);
    }
    void fill(InterruptPoll& poll) {
        if (want_hi_ < want_lo_) return;
        start(want_lo_, want_hi_);
        for (Count j = want_lo_; j <= want_hi_; ++j) {
            const double value = std::pow(base_, static_cast<double>(j));
            set(j, value, power_in_range(value, base_));
        }
        poll.spend(want_hi_ - want_lo_ + 1);
    }

   private:
    double base_;
    Count want_lo_ = std::numeric_limits<Count>::max();
    Count want_hi_ = std::numeric_limits<Count>::min();
};

// Rf_choose(k, m) for m = lo..hi, where hi <= k / 2, into `out`, by the same
// arithmetic as Rf_choose so that every bit agrees. Below 30 it forms the
// product k (k - 1) / 2 (k - 2) / 3 ... left to right and rounds it to an
// integer; each entry extends the previous product by one factor, where
// Rf_choose would run the whole loop again. From 30 on it is
// exp(-log(k + 1) - lbeta(k - m + 1, m + 1)), rounded.
constexpr Count kShortProductBelow = 30;

void binomial_coefficients(Count k, Count lo, Count hi, double* out) {
    const double n = static_cast<double>(k);
    Count m = lo;
    if (m == 0 && m <= hi) {
        *out++ = 1;
        ++m;
    }
    if (m < kShortProductBelow && m <= hi) {
        double product = n;  // the product for m = 1
        const auto extend = [&product, n](Count j) {
            const double factor = static_cast<double>(j);
            product *= (n - factor + 1) / factor;
        };
        for (Count j = 2; j < m; ++j) extend(j);
        for (; m <= hi && m < kShortProductBelow; ++m) {
            if (m >= 2) extend(m);
            *out++ = std::nearbyint(product);
        }
    }
    for (; m <= hi; ++m) {
        const double factor = static_cast<double>(m);
        *out++ = std::nearbyint(std::exp(-std::log(n + 1.) - Rf_lbeta(n - factor + 1., factor + 1.)));
    }
}

// Entries Rf_choose(k, l) for l = lo..hi of row k. Rf_choose(k, l) and
// Rf_choose(k, k - l) are the same computation, so each is computed once.
class BinomialRow : public Window {
   public:
    void fill(Count k, Count lo, Count hi, InterruptPoll& poll) {
        start(lo, hi);
        if (hi < lo) return;
        const Count half = k / 2;
        // the folded range {min(l, k - l) : lo <= l <= hi}
        const Count fold_lo = std::min(lo, k - hi);
        // l and k - l fold onto the same entry; below the middle the window
        // folds onto itself, above it onto k - hi..k - lo
        const Count fold_hi = hi < half ? hi : (lo > k - half ? k - lo : half);
        folded_.resize(static_cast<std::size_t>(fold_hi - fold_lo + 1));
        binomial_coefficients(k, fold_lo, fold_hi, folded_.data());
        for (Count l = lo; l <= hi; ++l) {
            const double value = folded_[static_cast<std::size_t>(std::min(l, k - l) - fold_lo)];
            set(l, value, value <= DBL_MAX);
        }
        poll.spend(fold_hi - fold_lo + 1);
    }

   private:
    std::vector<double> folded_;
};

bool in_model_range(double prob, double assoc) {
    return std::isfinite(prob) && std::isfinite(assoc) && prob >= 0 && prob <= 1 &&
           assoc >= std::max(-prob, prob - 1);
}

// Above this many trials the central binomial coefficients overflow, so most
// pairs leave the range at their first term; checking that term alone first
// spares building entries for them.
constexpr Count kProbeFrom = 1024;

// From this many distinct second counts of one first count on, robust pairs
// share the probabilities of J and K across the row.
constexpr std::size_t kRowFrom = 32;

// The pairs of one first count, and the entries they need.
struct Group {
    Count c1;
    std::size_t begin, end;                        // into the ordered pairs
    Count first_lo, first_hi, second_lo, second_hi;  // columns of rows c1 and ntrials - c1
};

// The terms multiplied and added as written, with nothing watched. Kept out of
// line: inside a large function compilers tend to keep the long double sum in
// memory, and every addition then waits for the previous one's store.
[[gnu::noinline]] long double plain_sum(const double* binom_first, const double* binom_second,
                                       const double* joint, const double* fail,
                                       const double* prob, const double* rest, Count count) {
    long double sum = 0;
    for (Count t = 0; t < count; ++t) {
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

// As plain_sum, for factors that are all in [DBL_MIN, DBL_MAX]: also returns
// the smallest partial product and the largest term. An overflow turns the
// term into infinity (every later factor is positive and finite), so the
// largest term reveals it; an underflow shows in the smallest partial product.
struct WatchedSum {
    long double sum;
    double lowest_product, highest_term;
};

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
        low = std::min(low, std::min(std::min(p2, p3), std::min(std::min(p4, p5), term)));
        high = std::max(high, term);
        sum += term;
    }
    return WatchedSum{sum, low, high};
}

class Kernel {
   public:
    Kernel(int ntrials, double prob, double assoc, const int* first, const int* second)
        : ntrials_(ntrials),
          first_(first),
          second_(second),
          bases_{assoc + prob, 1 - prob, prob, assoc + (1 - prob)},
          norm_factor_(std::pow(assoc + 1, -static_cast<double>(ntrials))),
          norm_in_range_(norm_factor_ >= DBL_MIN && norm_factor_ <= DBL_MAX),
          checked_(in_model_range(prob, assoc)),
          zero_base_(bases_.joint == 0 || bases_.fail == 0 || bases_.prob == 0 || bases_.rest == 0),
          probe_(checked_ && ntrials_ > kProbeFrom),
          // a scale factor outside the normal range fails every literal sum
          // that is not an exact zero, and only a zero base gives those
          all_robust_(checked_ && !norm_in_range_ && !zero_base_),
          poll_(kInterruptInterval),
          pow_joint_(bases_.joint),
          pow_fail_(bases_.fail),
          pow_prob_(bases_.prob),
          pow_rest_(bases_.rest),
          robust_(ntrials, robust_params(prob, assoc), poll_) {}

    double empty_pair() const { return static_cast<double>(0.0L) * norm_factor_; }

    // Whether `evaluate` must be given pairs ordered by second count within
    // each first count too; otherwise `evaluate_groups` may take them in any
    // order within a first count.
    bool needs_full_order() const { return all_robust_ || probe_; }

    // Evaluates the pairs `order`, which are ordered by first count, then
    // second count, and have nonempty ranges, into `result`.
    void evaluate(std::vector<R_xlen_t>& order, double* result) {
        if (needs_full_order()) {
            // Pairs that leave the range at their first term need no tables.
            std::size_t kept = 0;
            std::vector<R_xlen_t> robust_pairs;
            for (const R_xlen_t i : order) {
                if (!all_robust_ && first_term_in_range(i))
                    order[kept++] = i;
                else
                    robust_pairs.push_back(i);
            }
            order.resize(kept);
            evaluate_robust(robust_pairs, result);
        }
        evaluate_groups(order, group_pairs(order), true, result);
    }

    // Evaluates the pairs of `groups`, whose ranges index `order`; with
    // `by_second`, the pairs of a group are ordered by second count.
    void evaluate_groups(const std::vector<R_xlen_t>& order, const std::vector<Group>& groups,
                         bool by_second, double* result) {
        for (const Group& g : groups) {
            const Count m2 = ntrials_ - g.c1;
            pow_joint_.include(g.first_lo, g.first_hi);
            pow_fail_.include(g.c1 - g.first_hi, g.c1 - g.first_lo);
            pow_prob_.include(g.second_lo, g.second_hi);
            pow_rest_.include(m2 - g.second_hi, m2 - g.second_lo);
        }
        for (PowerWindow* table : {&pow_joint_, &pow_fail_, &pow_prob_, &pow_rest_}) table->fill(poll_);
        if (!by_second) seen_.assign(static_cast<std::size_t>(ntrials_ + 1), Seen{-1, 0});

        for (const Group& g : groups) {
            first_row_.fill(g.c1, g.first_lo, g.first_hi, poll_);
            second_row_.fill(ntrials_ - g.c1, g.second_lo, g.second_hi, poll_);
            switch (group_check()) {
                case Check::none: evaluate_group<Check::none>(order, g, by_second, result); break;
                case Check::products: evaluate_group<Check::products>(order, g, by_second, result); break;
                case Check::exact: evaluate_group<Check::exact>(order, g, by_second, result); break;
            }
        }
    }

   private:
    Count jlo(Count c1, Count c2) const { return summation_lo(c1, c2, ntrials_); }
    static Count jhi(Count c1, Count c2) { return summation_hi(c1, c2); }

    double robust(R_xlen_t i) {
        const Count c1 = first_[i], c2 = second_[i];
        return robust_(c1, c2, jlo(c1, c2), jhi(c1, c2));
    }

    // The robust values of the ordered pairs `pairs`: row by row where a first
    // count has many distinct second counts, else pair by pair.
    void evaluate_robust(const std::vector<R_xlen_t>& pairs, double* result) {
        std::vector<Count> c2s;
        std::vector<double> values;
        for (std::size_t begin = 0, end = 0; begin < pairs.size(); begin = end) {
            const int c1 = first_[pairs[begin]];
            c2s.clear();
            for (end = begin; end < pairs.size() && first_[pairs[end]] == c1; ++end)
                if (c2s.empty() || c2s.back() != second_[pairs[end]]) c2s.push_back(second_[pairs[end]]);
            const bool by_row = c2s.size() >= kRowFrom && robust_.row(c1, c2s, values);
            std::size_t k = 0;
            for (std::size_t p = begin; p < end; ++p) {
                const R_xlen_t i = pairs[p];
                if (!by_row) {
                    result[i] = shared_robust(i);
                    continue;
                }
                while (c2s[k] != second_[i]) ++k;
                result[i] = std::isnan(values[k]) ? shared_robust(i) : values[k];
            }
        }
    }

    // robust(i), shared by consecutive equal pairs (the pairs are ordered)
    double shared_robust(R_xlen_t i) {
        if (first_[i] != last_robust_c1_ || second_[i] != last_robust_c2_) {
            last_robust_c1_ = first_[i];
            last_robust_c2_ = second_[i];
            last_robust_ = robust(i);
        }
        return last_robust_;
    }

    // The pairs of one group; equal pairs share one evaluation.
    template <Check check>
    void evaluate_group(const std::vector<R_xlen_t>& order, const Group& g, bool by_second,
                        double* result) {
        Count previous_c2 = -1;
        double value = 0;
        for (std::size_t k = g.begin; k < g.end; ++k) {
            const R_xlen_t i = order[k];
            const Count c2 = second_[i];
            if (by_second) {
                if (c2 == previous_c2) {
                    result[i] = value;
                    continue;
                }
                previous_c2 = c2;
            } else {
                // the value last found for this second count, if in this group
                const Seen& seen = seen_[static_cast<std::size_t>(c2)];
                if (seen.c1 == g.c1) {
                    result[i] = seen.value;
                    continue;
                }
            }
            value = literal<check>(g.c1, c2);
            if (checked_ && std::isnan(value)) value = robust(i);
            result[i] = value;
            if (!by_second) seen_[static_cast<std::size_t>(c2)] = Seen{g.c1, value};
        }
    }

    std::vector<Group> group_pairs(const std::vector<R_xlen_t>& order) const {
        std::vector<Group> groups;
        for (std::size_t k = 0; k < order.size(); ++k) {
            const Count c1 = first_[order[k]], c2 = second_[order[k]];
            const Count lo = jlo(c1, c2), hi = jhi(c1, c2);
            if (groups.empty() || groups.back().c1 != c1)
                groups.push_back(Group{c1, k, k, lo, hi, c2 - hi, c2 - lo});
            Group& g = groups.back();
            g.end = k + 1;
            g.first_lo = std::min(g.first_lo, lo);
            g.first_hi = std::max(g.first_hi, hi);
            g.second_lo = std::min(g.second_lo, c2 - hi);
            g.second_hi = std::max(g.second_hi, c2 - lo);
        }
        return groups;
    }

    // How the terms of the current group must be watched. When every factor
    // lies in [low, high] with the bounds below, no partial product can leave
    // the range and only the sum and the final product need checking.
    Check group_check() const {
        if (!checked_) return Check::none;
        const Window* factors[6] = {&first_row_, &second_row_, &pow_joint_,
                                    &pow_fail_,  &pow_prob_,   &pow_rest_};
        bool factors_in_range = true;
        for (const Window* table : factors) factors_in_range &= table->in_range();
        if (zero_base_ || !factors_in_range) return Check::exact;
        // Bounds of every partial product, in long double so that they cannot
        // themselves overflow; the margin covers the rounding of the products.
        long double low = 1, high = 1;
        for (const Window* table : factors) {
            low *= std::min(table->low(), 1.0);
            high *= std::max(table->high(), 1.0);
        }
        return (low >= 2 * static_cast<long double>(DBL_MIN) && high <= DBL_MAX / 2) ? Check::none
                                                                                    : Check::products;
    }

    bool first_term_in_range(R_xlen_t i) const {
        const Count c1 = first_[i], c2 = second_[i], j = jlo(c1, c2);
        const auto power = [](double base, Count exponent) {
            return std::pow(base, static_cast<double>(exponent));
        };
        const Term t{{Rf_choose(static_cast<double>(c1), static_cast<double>(j)),
                      Rf_choose(static_cast<double>(ntrials_ - c1), static_cast<double>(c2 - j)),
                      power(bases_.joint, j), power(bases_.fail, c1 - j), power(bases_.prob, c2 - j),
                      power(bases_.rest, ntrials_ - c1 - c2 + j)}};
        bool in_range = true;
        multiply_checked(t, bases_, in_range);
        return in_range;
    }

    // The sum as written; when checked, NaN if anything leaves the range.
    template <Check check>
    double literal(Count c1, Count c2) {
        const Count lo = jlo(c1, c2), count = jhi(c1, c2) - lo + 1;
        // Going up in j, the first and third factors step forward, the others back.
        const double* binom_first = first_row_.at(lo);
        const double* binom_second = second_row_.at(c2 - lo);
        const double* joint = pow_joint_.at(lo);
        const double* fail = pow_fail_.at(c1 - lo);
        const double* prob = pow_prob_.at(c2 - lo);
        const double* rest = pow_rest_.at(ntrials_ - c1 - c2 + lo);
        long double sum = 0;
        if (check == Check::none) {
            sum = plain_sum(binom_first, binom_second, joint, fail, prob, rest, count);
        } else if (check == Check::products) {
            const WatchedSum watched = watched_sum(binom_first, binom_second, joint, fail, prob, rest, count);
            if (!(watched.lowest_product >= DBL_MIN && watched.highest_term <= DBL_MAX)) return kNotComputed;
            sum = watched.sum;
        } else {
            for (Count t = 0; t < count; ++t) {
                const Term factors{{binom_first[t], binom_second[-t], joint[t], fail[-t], prob[-t], rest[t]}};
                bool in_range = true;
                const double term = multiply_checked(factors, bases_, in_range);
                if (!in_range) return kNotComputed;
                sum += term;
            }
        }
        poll_.spend(count);
        const double rounded = static_cast<double>(sum);
        const double value = rounded * norm_factor_;
        // a scale factor that underflowed is not an exact zero
        if (checked_ && (!(rounded <= DBL_MAX) || (sum != 0 && rounded < DBL_MIN) ||
                         (rounded != 0 && !norm_in_range_) ||
                         !product_in_range(value, rounded, norm_factor_)))
            return kNotComputed;
        return value;
    }

    Count ntrials_;
    const int* first_;
    const int* second_;
    Bases bases_;
    double norm_factor_;
    bool norm_in_range_;  // (1 + assoc)^-ntrials is a normal double
    bool checked_;    // inside the model's range: results are checked
    bool zero_base_;  // a base is zero, so zeros among the factors are exact
    bool probe_;
    bool all_robust_;
    int last_robust_c1_ = -1, last_robust_c2_ = -1;
    double last_robust_ = 0;
    // per second count, the value of the last group that evaluated it
    struct Seen {
        Count c1;
        double value;
    };
    std::vector<Seen> seen_;
    InterruptPoll poll_;
    PowerWindow pow_joint_, pow_fail_, pow_prob_, pow_rest_;
    BinomialRow first_row_, second_row_;
    RobustPair robust_;
};

// The second counts: y2 itself, or when it is shorter than y1 a copy in
// `storage`, where each index past its end gets a warning and R's missing
// integer, which gives an empty summation range.
const int* second_counts(const Rcpp::IntegerVector& y2, R_xlen_t n, std::vector<int>& storage) {
    if (y2.size() >= n) return INTEGER(y2);
    storage.assign(INTEGER(y2), INTEGER(y2) + y2.size());
    storage.resize(static_cast<std::size_t>(n), NA_INTEGER);
    for (R_xlen_t i = y2.size(); i < n; ++i)
        warn_protected("subscript out of bounds (index " + std::to_string(i) +
                       " >= vector size " + std::to_string(y2.size()) + ")");
    return storage.data();
}

// Stable counting sort of `order` by key[i], for keys in 0..max_key.
void counting_sort(std::vector<R_xlen_t>& order, const int* key, Count max_key) {
    std::vector<std::size_t> start(static_cast<std::size_t>(max_key + 2), 0);
    for (const R_xlen_t i : order) ++start[static_cast<std::size_t>(key[i]) + 1];
    for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    std::vector<R_xlen_t> sorted(order.size());
    for (const R_xlen_t i : order) sorted[start[static_cast<std::size_t>(key[i])]++] = i;
    order.swap(sorted);
}

// Orders `order` by first count, then second count (both in 0..ntrials for
// pairs with a nonempty range): two counting sorts when the counts are dense.
void order_pairs(std::vector<R_xlen_t>& order, const int* first, const int* second, Count ntrials) {
    if (ntrials + 1 > 4 * static_cast<Count>(order.size()) + 1024) {
        std::sort(order.begin(), order.end(), [first, second](R_xlen_t a, R_xlen_t b) {
            return first[a] != first[b] ? first[a] < first[b] : second[a] < second[b];
        });
        return;
    }
    counting_sort(order, second, ntrials);
    counting_sort(order, first, ntrials);
}

// The pairs with a nonempty range, into `order` by first count (in their own
// order within one), and the groups of each first count with the columns
// they need, from one counting pass over the pairs and one placing pass;
// every other pair gets `empty`. For calls whose counts fit a table of
// ntrials + 1 groups.
std::vector<Group> group_by_first(const int* first, const int* second, R_xlen_t n, Count ntrials,
                                  double empty, double* values, std::vector<R_xlen_t>& order) {
    const auto nonempty = [first, second, ntrials](R_xlen_t i) { return has_terms(first[i], second[i], ntrials); };
    // The pairs of a first count and the range of their second counts: the
    // ends of the summation range rise with the second count, so the
    // columns a group needs follow from its smallest and largest.
    struct Tally {
        R_xlen_t count;
        int low, high;
    };
    std::vector<Tally> tally(static_cast<std::size_t>(ntrials + 1),
                             Tally{0, std::numeric_limits<int>::max(), -1});
    R_xlen_t kept = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        if (!nonempty(i)) {
            values[i] = empty;
            continue;
        }
        Tally& t = tally[static_cast<std::size_t>(first[i])];
        ++t.count;
        t.low = std::min(t.low, second[i]);
        t.high = std::max(t.high, second[i]);
        ++kept;
    }
    std::vector<Group> groups;
    std::size_t begin = 0;
    for (Count c1 = 0; c1 <= ntrials; ++c1) {
        Tally& t = tally[static_cast<std::size_t>(c1)];
        if (t.count == 0) continue;
        const Count low = t.low, high = t.high, end = static_cast<Count>(begin) + t.count;
        groups.push_back(Group{c1, begin, static_cast<std::size_t>(end), summation_lo(c1, low, ntrials),
                               summation_hi(c1, high), low - summation_hi(c1, low),
                               high - summation_lo(c1, high, ntrials)});
        t.count = static_cast<R_xlen_t>(begin);  // the next place of the group from here on
        begin = static_cast<std::size_t>(end);
    }
    order.resize(static_cast<std::size_t>(kept));
    for (R_xlen_t i = 0; i < n; ++i)
        if (nonempty(i)) order[static_cast<std::size_t>(tally[static_cast<std::size_t>(first[i])].count++)] = i;
    return groups;
}

}  // namespace

Rcpp::NumericVector dbibinom_g(int ntrials, Rcpp::IntegerVector y1, Rcpp::IntegerVector y2,
                               double prob, double assoc) {
    const R_xlen_t n = y1.size();
    if (n == 0) return Rcpp::NumericVector(0);

    // Sizes are checked before anything is allocated.
    const Count entries = Count{ntrials} + 1;
    if (entries < 0 || entries > std::numeric_limits<int>::max() ||
        entries * entries > kMaxTableEntries)
        throw std::length_error(kLengthError);

    std::vector<int> storage;
    const int* second = second_counts(y2, n, storage);
    const int* first = INTEGER(y1);
    Rcpp::NumericVector result(Rcpp::no_init(n));  // every value is written below
    double* values = REAL(result);
    const auto empty = [first, second, ntrials](R_xlen_t i) { return !has_terms(first[i], second[i], ntrials); };
    if (entries * entries <= static_cast<Count>(n)) {
        // Few possible pairs next to the pairs given: each distinct pair is
        // evaluated once. A dense table of (first, second) cells marks the
        // pairs present, which then come out of it in order, with no sorting;
        // the marking pass only stores, so no pair waits for another.
        const auto cell = [&](R_xlen_t i) { return static_cast<std::size_t>(first[i] * entries + second[i]); };
        std::vector<int> distinct_of_cell(static_cast<std::size_t>(entries * entries), 0);
        for (R_xlen_t i = 0; i < n; ++i)
            if (!empty(i)) distinct_of_cell[cell(i)] = 1;
        std::vector<int> distinct_first, distinct_second;
        for (std::size_t c = 0; c < distinct_of_cell.size(); ++c) {
            if (!distinct_of_cell[c]) continue;
            distinct_of_cell[c] = static_cast<int>(distinct_first.size());
            distinct_first.push_back(static_cast<int>(c / static_cast<std::size_t>(entries)));
            distinct_second.push_back(static_cast<int>(c % static_cast<std::size_t>(entries)));
        }
        std::vector<R_xlen_t> distinct(distinct_first.size());
        for (std::size_t k = 0; k < distinct.size(); ++k) distinct[k] = static_cast<R_xlen_t>(k);
        std::vector<double> distinct_values(distinct.size());
        Kernel kernel(ntrials, prob, assoc, distinct_first.data(), distinct_second.data());
        kernel.evaluate(distinct, distinct_values.data());
        const double empty_value = kernel.empty_pair();
        for (R_xlen_t i = 0; i < n; ++i)
            values[i] = empty(i) ? empty_value : distinct_values[static_cast<std::size_t>(distinct_of_cell[cell(i)])];
        return result;
    }
    Kernel kernel(ntrials, prob, assoc, first, second);
    std::vector<R_xlen_t> order;
    if (!kernel.needs_full_order()) {
        const std::vector<Group> groups = group_by_first(first, second, n, ntrials, kernel.empty_pair(), values, order);
        kernel.evaluate_groups(order, groups, false, values);
        return result;
    }
    order.reserve(static_cast<std::size_t>(n));
    for (R_xlen_t i = 0; i < n; ++i) {
        if (empty(i))
            values[i] = kernel.empty_pair();
        else
            order.push_back(i);
    }
    order_pairs(order, first, second, ntrials);
    kernel.evaluate(order, values);
    return result;
}
