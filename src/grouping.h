// Ordering and grouping of the pairs: by first count, with the columns each
// group needs, so that pairs of one first count share their entries.
#ifndef MARLINSTAT_GROUPING_H
#define MARLINSTAT_GROUPING_H

#include "kernel_base.h"

namespace marlinstat_kernel {

// The pairs of one first count, and the entries they need.
struct Group {
    Count c1;
    std::size_t begin, end;                        // into the ordered pairs
    Count first_lo, first_hi, second_lo, second_hi;  // columns of rows c1 and ntrials - c1
};

// The second counts: y2 itself, or when it is shorter than y1 a copy in
// `storage`, where each index past its end gets a warning and R's missing
// integer, which gives an empty summation range.
const int* second_counts(const Rcpp::IntegerVector& y2, R_xlen_t n, std::vector<int>& storage);

// Orders `order` by first count, then second count (both in 0..ntrials for
// pairs with a nonempty range): two counting sorts when the counts are dense.
void order_pairs(std::vector<R_xlen_t>& order, const int* first, const int* second, Count ntrials);

// The pairs with a nonempty range, into `order` by first count (in their own
// order within one), and the groups of each first count with the columns
// they need, from one counting pass over the pairs and one placing pass;
// every other pair gets `empty`. For calls whose counts fit a table of
// ntrials + 1 groups.
std::vector<Group> group_by_first(const int* first, const int* second, R_xlen_t n, Count ntrials,
                                  double empty, double* values, std::vector<R_xlen_t>& order);

}  // namespace marlinstat_kernel

#endif  // MARLINSTAT_GROUPING_H
