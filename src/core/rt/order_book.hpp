// Ordering of fill-log rows by time: rows kept within inclusive bounds, in
// time order, rows of equal times in file order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace orvane::rt {

struct Bounds {
    std::optional<int64_t> start, end;
    bool keeps(int64_t t) const { return !(start && t < *start) && !(end && t > *end); }
};

// Indices of `times` in time order (stable).
std::vector<size_t> time_order(const std::vector<int64_t>& times);

}  // namespace orvane::rt
