/*
 * Does the calendar arithmetic on nanosecond times without any time zone. Text is split into
 * fields, the fields are checked and turned into a day count, and that count is scaled to
 * nanoseconds. The floor functions go the other way, and round down before 1970 as well.
 */
#include "rt/timefmt.hpp"

namespace orvane::rt {

namespace {

// C++ division truncates toward zero, so a negative inexact quotient is lowered by one: -1 ns
// falls in day -1, not day 0.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years, or 146097 days. For 1970-01-01, era 4 and doe 135080 give 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of days_from_civil, keeping only the day: z = 0 gives doy 306 and mp 10, hence day 1.
unsigned day_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    return doy - (153 * mp + 2) / 5 + 1;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Takes exactly n digits, with no sign or blank; out is written only on success.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

int64_t floor_day(int64_t t) { return floor_div(t, kDay) * kDay; }
int64_t floor_minute(int64_t t) { return floor_div(t, kMinute) * kMinute; }
int day_of_month(int64_t t) { return static_cast<int>(day_from_days(floor_div(t, kDay))); }

std::optional<int64_t> civil_to_ns(int year, int month, int day, int hour, int minute, int second, int64_t nanos) {
    // The month is tested first because days_in_month uses it as a table index.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    // The int64 nanosecond range covers 1677-09-21 to 2262-04-11.
    if (year < 1678 || year > 2261) return std::nullopt;
    int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return ((days * 24 + hour) * 60 + minute) * 60 * kSecond + second * kSecond + nanos;
}

std::optional<int64_t> parse_time_text(std::string_view s) {
    int y, mo, d, h = 0, mi = 0, sec = 0;
    // The length test must come first: it keeps the fixed positions read here inside the text.
    if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d)) return std::nullopt;
    int64_t nanos = 0;
    if (s.size() > 10) {
        if ((s[10] != ' ' && s[10] != 'T') || s.size() < 16 || s[13] != ':') return std::nullopt;
        if (!digits(s, 11, 2, h) || !digits(s, 14, 2, mi)) return std::nullopt;
        size_t at = 16;
        if (s.size() > at) {
            if (s[at] != ':' || !digits(s, at + 1, 2, sec)) return std::nullopt;
            at += 3;
            if (s.size() > at) {
                // After the point, one to nine digits must follow.
                if (s[at] != '.' || s.size() == at + 1 || s.size() > at + 10) return std::nullopt;
                // The first digit counts tenths of a second, so ".5" gives 5 * 100000000 =
                // 500000000 ns.
                int64_t scale = 100000000;
                for (size_t i = at + 1; i < s.size(); ++i, scale /= 10) {
                    char c = s[i];
                    if (c < '0' || c > '9') return std::nullopt;
                    nanos += (c - '0') * scale;
                }
            }
        }
    }
    return civil_to_ns(y, mo, d, h, mi, sec, nanos);
}

}  // namespace orvane::rt
