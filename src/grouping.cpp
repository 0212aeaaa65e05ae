// Ordering and grouping of the pairs.
#include "grouping.h"

namespace marlinstat_kernel {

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
static void counting_sort(std::vector<R_xlen_t>& order, const int* key, Count max_key) {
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

}  // namespace marlinstat_kernel
