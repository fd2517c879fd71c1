// Local wall-clock times as int64 nanoseconds since the epoch (no zone),
// the form the run service keeps its times in, and the text forms the fill
// log writes ("YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS[.fraction]").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::rt {

constexpr int64_t kSecond = 1000000000LL;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kDay = 86400 * kSecond;

// Midnight of the day holding `t`.
int64_t floor_day(int64_t t);
// `t` with its seconds and everything below them set to zero.
int64_t floor_minute(int64_t t);
// Day of the month (1..31) of `t`.
int day_of_month(int64_t t);

// Nanoseconds of a civil date and time; nullopt when out of range.
std::optional<int64_t> civil_to_ns(int year, int month, int day, int hour, int minute, int second, int64_t nanos);

// Reads a date ("2024-01-02") or a date and time joined by a blank or "T"
// ("2024-01-02 09:31", "2024-01-02 09:31:00", "2024-01-02 09:31:00.5",
// up to nine fraction digits). Anything else (zones, other layouts, invalid
// dates) gives nullopt, for the caller's general parser.
std::optional<int64_t> parse_time_text(std::string_view text);

}  // namespace orvane::rt
