// The literal evaluation: the sum as written, its range checks, and the
// windows of powers and binomial coefficients that pairs share.
#ifndef MARLINSTAT_LITERAL_H
#define MARLINSTAT_LITERAL_H

#include "kernel_base.h"

namespace marlinstat_kernel {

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

inline void binomial_coefficients(Count k, Count lo, Count hi, double* out) {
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

// The terms multiplied and added as written, with nothing watched. Kept out of
// line: inside a large function compilers tend to keep the long double sum in
// memory, and every addition then waits for the previous one's store.
[[gnu::noinline]] long double plain_sum(const double* binom_first, const double* binom_second,
                                       const double* joint, const double* fail,
                                       const double* prob, const double* rest, Count count);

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
                                         const double* prob, const double* rest, Count count);

}  // namespace marlinstat_kernel

#endif  // MARLINSTAT_LITERAL_H
