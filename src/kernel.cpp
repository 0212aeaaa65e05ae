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
//
// The units: kernel_base.h (counts, limits, interrupts, warnings), literal.*
// (the sum as written and its tables), robust.* (the convolution in long
// double), grouping.* (ordering and grouping the pairs); this file holds the
// dispatch between them and the routine itself.

#include "grouping.h"
#include "literal.h"
#include "marlinstat.h"
#include "robust.h"

namespace marlinstat_kernel {

// Above this many trials the central binomial coefficients overflow, so most
// pairs leave the range at their first term; checking that term alone first
// spares building entries for them.
constexpr Count kProbeFrom = 1024;

// From this many distinct second counts of one first count on, robust pairs
// share the probabilities of J and K across the row.
constexpr std::size_t kRowFrom = 32;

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

Rcpp::NumericVector evaluate_call(int ntrials, const Rcpp::IntegerVector& y1, const Rcpp::IntegerVector& y2,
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

}  // namespace marlinstat_kernel

Rcpp::NumericVector dbibinom_g(int ntrials, Rcpp::IntegerVector y1, Rcpp::IntegerVector y2,
                               double prob, double assoc) {
    return marlinstat_kernel::evaluate_call(ntrials, y1, y2, prob, assoc);
}
