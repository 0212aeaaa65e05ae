// Shared pieces of the kernel: count types, the size limits, interrupt
// polling, protected warnings and the summation range of a pair.
#ifndef MARLINSTAT_KERNEL_BASE_H
#define MARLINSTAT_KERNEL_BASE_H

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

namespace marlinstat_kernel {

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
inline void warn_protected(const std::string& message) {
    Rcpp::unwindProtect([&message]() -> SEXP {
        Rf_warning("%s", message.c_str());
        return R_NilValue;
    });
}

// The range of j in the sum for the pair (c1, c2): J = j of the first count
// and K = c2 - j of the rest. Empty (lo > hi) for every count outside
// 0..ntrials.
inline Count summation_lo(Count c1, Count c2, Count ntrials) { return std::max<Count>(0, c1 + c2 - ntrials); }
inline Count summation_hi(Count c1, Count c2) { return std::min(c1, c2); }
inline bool has_terms(Count c1, Count c2, Count ntrials) {
    return summation_lo(c1, c2, ntrials) <= summation_hi(c1, c2);
}

inline bool in_model_range(double prob, double assoc) {
    return std::isfinite(prob) && std::isfinite(assoc) && prob >= 0 && prob <= 1 &&
           assoc >= std::max(-prob, prob - 1);
}

}  // namespace marlinstat_kernel

#endif  // MARLINSTAT_KERNEL_BASE_H
