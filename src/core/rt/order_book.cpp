#include "rt/order_book.hpp"

#include <algorithm>
#include <numeric>

namespace orvane::rt {

std::vector<size_t> time_order(const std::vector<int64_t>& times) {
    std::vector<size_t> idx(times.size());
    std::iota(idx.begin(), idx.end(), size_t{0});
    // Logs are written in time order as a rule: skip the sort then.
    if (std::is_sorted(times.begin(), times.end())) return idx;
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return times[a] < times[b]; });
    return idx;
}

}  // namespace orvane::rt
