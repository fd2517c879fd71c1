// Rules of the backtest data source over plain values: the trading calendar
// (int64 nanosecond keys of trading days at 00:00), the trading minutes of a
// day, instrument code completion, the share factor of corporate actions and
// the offset-bar position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::feed {

constexpr std::int64_t kNsPerMinute = 60LL * 1000000000LL;
constexpr std::int64_t kNsPerDay = 1440LL * kNsPerMinute;

// The latest trading day strictly before `day` (a midnight key), or none.
std::optional<std::int64_t> pre_trade_day(const std::vector<std::int64_t>& days, std::int64_t day);
// The earliest trading day strictly after `day`, or none.
std::optional<std::int64_t> after_trade_day(const std::vector<std::int64_t>& days, std::int64_t day);

// The trading day of a moment given its own day and its time of day in
// minutes: from 20:01 on it is the next trading day after its day; a day that
// is no trading day also moves on to the next trading day. None when the
// calendar has no such day.
std::optional<std::int64_t> trading_day_of(const std::vector<std::int64_t>& days, std::int64_t day,
                                           int minute_of_day);

// The minute-bar times of a trading day: `times` ascending; `day_key` the
// day's own key (its time of day kept in the bounds, only hour and minute
// replaced); `prev_day` the previous trading day, if any.
// `times` is read in place (n values); an ascending array (the stores'
// contract) is cut by binary search, any other is filtered in order.
std::vector<std::int64_t> trading_minutes(const std::int64_t* times, std::size_t n, std::int64_t day_key,
                                          std::optional<std::int64_t> prev_day, bool fill_miss);

// Where the code number of an instrument code lies: the first run of ASCII
// letters and commas followed by decimal digits ("[a-z,A-Z]*\d+"), as
// [begin, end) over the code's `n` characters; none when the code has no
// digit. `at(i)` gives character i, `is_digit` says which are decimal digits
// (any script's, as the host's patterns read \d).
template <class At, class IsDigit>
std::optional<std::pair<std::size_t, std::size_t>> code_number(std::size_t n, At at, IsDigit is_digit) {
    auto is_lead = [](char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ','; };
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i;
        while (j < n && is_lead(at(j))) ++j;
        if (j < n && is_digit(at(j))) {
            std::size_t k = j;
            while (k < n && is_digit(at(k))) ++k;
            return std::make_pair(i, k);
        }
        // No start inside the letters just passed can match either.
        i = (j == i) ? i + 1 : j;
    }
    return std::nullopt;
}

// Candidate ids, packed for substring search: ids joined by '\n' (an id holds
// no newline; one that does is never found).
struct IdTable {
    std::string packed;
    std::vector<std::size_t> starts;  // start of each id in `packed`
    void add(std::string_view id);
    // Index of the first id containing `needle`, or -1.
    long first_containing(std::string_view needle) const;
};

// Share factor of one ex-day: 1 / split_ratio for a split, plus the bonus
// ratio (plus 1 when there is no split) for a stock dividend; 0 means none.
// Throws std::domain_error for a split ratio of 0.
double share_factor(std::optional<double> split_ratio, std::optional<double> dividend_ratio);

}  // namespace orvane::feed
