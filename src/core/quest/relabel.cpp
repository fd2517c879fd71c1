#include "quest/relabel.hpp"

#include <unordered_map>

namespace orvane::quest {

namespace {
// Floor division, so times before the epoch land in their own day.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
}  // namespace

int64_t day_start(int64_t t) { return floor_div(t, kNsPerDay) * kNsPerDay; }
int hour_of(int64_t t) { return static_cast<int>((t - day_start(t)) / (3600 * kNsPerSecond)); }
int minute_of(int64_t t) { return static_cast<int>(((t - day_start(t)) / kNsPerMinute) % 60); }

DateGroups trading_date_groups(const int64_t* t, size_t n) {
    DateGroups g;
    g.code.resize(n);
    std::unordered_map<int64_t, int32_t> seen;
    int64_t last_key = 0;
    int32_t last_code = -1;
    for (size_t i = 0; i < n; ++i) {
        int64_t key = kNaT;  // a missing time is asked about on its own
        if (t[i] != kNaT) {
            // Hour and minute compared, seconds kept: 20:00:59 is still its own day.
            const bool late = t[i] >= day_start(t[i]) + (20 * 60 + 1) * kNsPerMinute;
            key = floor_div(t[i], kNsPerDay) * 2 + (late ? 1 : 0);
        }
        if (last_code < 0 || key != last_key) {
            auto it = seen.find(key);
            if (it == seen.end()) {
                it = seen.emplace(key, static_cast<int32_t>(g.first_row.size())).first;
                g.first_row.push_back(i);
            }
            last_key = key;
            last_code = it->second;
        }
        g.code[i] = last_code;
    }
    return g;
}

}  // namespace orvane::quest
