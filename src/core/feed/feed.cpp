#include "feed/feed.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace orvane::feed {

std::optional<std::int64_t> pre_trade_day(const std::vector<std::int64_t>& days, std::int64_t day) {
    auto it = std::lower_bound(days.begin(), days.end(), day);
    if (it == days.begin()) return std::nullopt;
    return *(it - 1);
}

std::optional<std::int64_t> after_trade_day(const std::vector<std::int64_t>& days, std::int64_t day) {
    auto it = std::upper_bound(days.begin(), days.end(), day);
    if (it == days.end()) return std::nullopt;
    return *it;
}

std::optional<std::int64_t> trading_day_of(const std::vector<std::int64_t>& days, std::int64_t day,
                                           int minute_of_day) {
    if (minute_of_day <= 20 * 60 && std::binary_search(days.begin(), days.end(), day)) return day;
    return after_trade_day(days, day);
}

namespace {
// The key with its hour and minute replaced, seconds and below kept; the
// move within the day is added last, so a key of the first or last day the
// keys can hold never passes through a midnight they cannot.
std::int64_t at_hm(std::int64_t key, int hour, int minute) {
    std::int64_t in_day = key % kNsPerDay;
    if (in_day < 0) in_day += kNsPerDay;
    const std::int64_t move = (hour * 60LL + minute) * kNsPerMinute + in_day % kNsPerMinute - in_day;
    std::int64_t out;
    if (__builtin_add_overflow(key, move, &out)) return move < 0 ? INT64_MIN : INT64_MAX;
    return out;
}
}  // namespace

namespace {
// Appends the values within [lo, hi], plus `shift`, in array order.
void take_range(const std::int64_t* t, std::size_t n, bool sorted, std::int64_t lo, std::int64_t hi,
                std::int64_t shift, std::vector<std::int64_t>& out) {
    if (sorted) {
        const std::int64_t* a = std::lower_bound(t, t + n, lo);
        const std::int64_t* b = std::upper_bound(a, t + n, hi);
        for (; a < b; ++a) out.push_back(*a + shift);
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (lo <= t[i] && t[i] <= hi) out.push_back(t[i] + shift);
}
}  // namespace

std::vector<std::int64_t> trading_minutes(const std::int64_t* times, std::size_t n, std::int64_t day_key,
                                          std::optional<std::int64_t> prev_day, bool fill_miss) {
    const bool sorted = std::is_sorted(times, times + n);
    const std::int64_t start = prev_day ? at_hm(*prev_day, 20, 0) : at_hm(day_key, 9, 0);
    const std::int64_t end = at_hm(day_key, 15, 30);
    std::vector<std::int64_t> out;
    take_range(times, n, sorted, start, end, 0, out);
    if (fill_miss && prev_day) {
        const std::int64_t prev_end = at_hm(*prev_day, 15, 30);
        const std::int64_t shift = end - prev_end;
        // From the last kept minute (the latest, the times being ascending).
        const std::int64_t prev_start = out.empty() ? start - kNsPerDay : out.back() - shift;
        take_range(times, n, sorted, prev_start, prev_end, shift, out);
    }
    return out;
}

void IdTable::add(std::string_view id) {
    starts.push_back(packed.size());
    packed.append(id.data(), id.size());
    packed.push_back('\n');
}

long IdTable::first_containing(std::string_view needle) const {
    if (needle.empty()) return starts.empty() ? -1 : 0;
    if (needle.find('\n') != std::string_view::npos) return -1;
    const std::size_t at = std::string_view(packed).find(needle);
    if (at == std::string_view::npos) return -1;
    // The id whose span holds the match; a match never crosses a newline.
    auto it = std::upper_bound(starts.begin(), starts.end(), at);
    return static_cast<long>((it - starts.begin()) - 1);
}

double share_factor(std::optional<double> split_ratio, std::optional<double> dividend_ratio) {
    double factor = 0.0;
    if (split_ratio) {
        if (*split_ratio == 0.0) throw std::domain_error("float division by zero");
        factor += 1.0 / *split_ratio;
    }
    if (dividend_ratio) factor += *dividend_ratio + (split_ratio ? 0.0 : 1.0);
    return factor;
}

}  // namespace orvane::feed
