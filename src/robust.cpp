// The outward walk of the robust sums, out of line so that the long double
// sum stays in a register.
#include "robust.h"

namespace marlinstat_kernel {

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

}  // namespace marlinstat_kernel
