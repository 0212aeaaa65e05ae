// The robust evaluation: a pair as the convolution of two binomials in long
// double, Loader's saddle-point form for the largest term and exact ratios
// outward from it.
#ifndef MARLINSTAT_ROBUST_H
#define MARLINSTAT_ROBUST_H

#include "kernel_base.h"

namespace marlinstat_kernel {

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
inline Real stirling_error(Count n) {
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
inline Real deviance(Real x, Real np) {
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
inline Real log_binomial(Count x, Count size, Real p, Real q) {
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

inline RobustParams robust_params(double prob, double assoc) {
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
                                    Count available, Real largest, Real sum);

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

}  // namespace marlinstat_kernel

#endif  // MARLINSTAT_ROBUST_H
