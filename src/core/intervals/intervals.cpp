/*
 * Reads date texts and builds period rows with plain integer arithmetic. Weeks are stepped in day
 * ordinals, through day_ordinal and from_ordinal, months in a running month count, and years
 * directly. The three interval functions share one order: test the oldest period, add the full
 * periods from oldest to newest, then add the period cut at the date. row() formats both bounds
 * and takes the day count from their ordinals.
 */
#include "intervals/intervals.hpp"

#include <cstdio>

namespace orvane::intervals {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// The first `count` characters (code points) of a UTF-8 text.
std::string_view first_chars(std::string_view s, int count) {
    std::size_t i = 0;
    for (int n = 0; i < s.size() && n < count; ++n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

// Alternatives in the order the host's pattern tries them; each returns the
// length matched at `p` (0: no match).
int match_month(std::string_view s, std::size_t p, int alt, int& value) {
    // A position past the end reads as a zero byte, which no pattern accepts, so short texts need
    // no length checks.
    auto at = [&](std::size_t i) { return i < s.size() ? s[i] : '\0'; };
    const char a = at(p), b = at(p + 1);
    switch (alt) {
    case 0:  // 1[0-2]
        if (a == '1' && b >= '0' && b <= '2') { value = 10 + (b - '0'); return 2; }
        return 0;
    case 1:  // 0[1-9]
        if (a == '0' && b >= '1' && b <= '9') { value = b - '0'; return 2; }
        return 0;
    default:  // [1-9]
        if (a >= '1' && a <= '9') { value = a - '0'; return 1; }
        return 0;
    }
}

int match_day(std::string_view s, std::size_t p, int& value) {
    auto at = [&](std::size_t i) { return i < s.size() ? s[i] : '\0'; };
    const char a = at(p), b = at(p + 1);
    // Two-digit forms come before the single digit: "31" is day 31, while "35" falls through to
    // day 3 and leaves the "5" unread.
    if (a == '3' && (b == '0' || b == '1')) { value = 30 + (b - '0'); return 2; }   // 3[01]
    if ((a == '1' || a == '2') && digit(b)) { value = (a - '0') * 10 + (b - '0'); return 2; }  // [12]\d
    if (a == '0' && b >= '1' && b <= '9') { value = b - '0'; return 2; }              // 0[1-9]
    if (a >= '1' && a <= '9') { value = a - '0'; return 1; }                           // [1-9]
    if (a == ' ' && b >= '1' && b <= '9') { value = b - '0'; return 2; }              // ' '[1-9]
    return 0;
}

std::string stamp(long long year, int month, int day, const char* clock) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %s", year, month, day, clock);
    return buf;
}

// The count is last minus first, so a full Monday-to-Sunday week gives 6 and a one-day period
// gives 0.
Row row(const Date& first, const Date& last) {
    return Row{stamp(first.year, first.month, first.day, "00:00:00"),
               stamp(last.year, last.month, last.day, "23:59:59"),
               day_ordinal(last) - day_ordinal(first)};
}

[[noreturn]] void year_out_of_range(long long year) {
    throw RangeError(false, "year " + std::to_string(year) + " is out of range");
}

constexpr long long kMinYear = 1;

}  // namespace

bool is_leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_length(long long year, int month) {
    switch (month) {
    case 4: case 6: case 9: case 11: return 30;
    case 2: return is_leap(year) ? 29 : 28;
    default: return 31;
    }
}

long long day_ordinal(const Date& d) {
    static constexpr int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const long long y = d.year - 1;
    // Days of the full years before this one, leap days included, then the earlier months and the
    // day. For 2024-03-01 that is 738885 + 59 + 1, and the leap day below makes it 738946.
    long long n = y * 365 + y / 4 - y / 100 + y / 400 + before[d.month - 1] + d.day;
    if (d.month > 2 && is_leap(d.year)) ++n;
    return n;
}

Date from_ordinal(long long ordinal) {
    // Whole 400-, 100-, 4- and 1-year cycles, as the host's datetime counts them.
    long long n = ordinal - 1;
    const long long n400 = n / 146097; n %= 146097;
    long long n100 = n / 36524; n %= 36524;
    const long long n4 = n / 1461; n %= 1461;
    long long n1 = n / 365; n %= 365;
    long long year = n400 * 400 + n100 * 100 + n4 * 4 + n1 + 1;
    // The last day of a 4- or 400-year cycle overshoots into a fifth part: ordinal 1461 gives n1 =
    // 4 and year 5, but is 31 December of year 4.
    if (n1 == 4 || n100 == 4) return Date{static_cast<int>(year - 1), 12, 31};
    int month = 1;
    while (n >= month_length(year, month)) n -= month_length(year, month++);
    return Date{static_cast<int>(year), month, static_cast<int>(n) + 1};
}

int iso_weekday(const Date& d) { return static_cast<int>((day_ordinal(d) + 6) % 7) + 1; }

Date parse_date_text(std::string_view utf8) {
    const std::string_view s = first_chars(utf8, 8);
    const std::string text(s);
    const auto no_match = [&]() {
        return DateTextError(DateTextError::NoMatch, text,
                             "time data '" + text + "' does not match format '%Y%m%d'");
    };
    if (s.size() < 4 || !digit(s[0]) || !digit(s[1]) || !digit(s[2]) || !digit(s[3])) throw no_match();
    const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    int month = 0, day = 0;
    std::size_t end = 0;
    // A month that leaves no day is given up for the next alternative: "202411" first reads month
    // 11, finds no day, then settles on month 1, day 1. The first pair that fits ends the search,
    // even if text is left over.
    for (int alt = 0; alt < 3 && end == 0; ++alt) {
        const int ml = match_month(s, 4, alt, month);
        if (!ml) continue;
        const int dl = match_day(s, 4 + ml, day);
        if (dl) end = 4 + ml + dl;
    }
    if (end == 0) throw no_match();
    if (end != s.size()) {
        const std::string rest(s.substr(end));
        throw DateTextError(DateTextError::Unconverted, rest, "unconverted data remains: " + rest);
    }
    // Tested before the day, so the year error wins when both are wrong.
    if (year < kMinYear)
        throw DateTextError(DateTextError::YearRange, text, "year " + std::to_string(year) + " is out of range");
    if (day > month_length(year, month))
        throw DateTextError(DateTextError::DayRange, text, "day is out of range for month");
    return Date{year, month, day};
}

std::vector<Row> week_intervals(const Date& d, long long n) {
    const long long ord = day_ordinal(d);
    const int w = iso_weekday(d);
    std::vector<Row> rows;
    if (n >= 2) {
        // Oldest week first: its Sunday lies w + 7(n-2) days back and must
        // still be a day of the calendar (and its Monday with it).
        const long long k = n - 2;
        // Solves ord - w - 7k - 6 >= 1 for k, so a huge n is refused without a product that could
        // overflow. ord and w agree modulo 7, so the division is exact; in the calendar's first
        // week it gives -1, and even n = 2 is refused.
        if (k > (ord - w - 7) / 7) throw RangeError(true, "date value out of range");
        rows.reserve(static_cast<std::size_t>(n));
        for (long long j = k; j >= 0; --j) {
            const long long sunday = ord - (w + 7 * j);
            rows.push_back(row(from_ordinal(sunday - 6), from_ordinal(sunday)));
        }
    }
    rows.push_back(row(from_ordinal(ord - (w - 1)), d));
    return rows;
}

std::vector<Row> month_intervals(const Date& d, long long n) {
    // Months are numbered from January of year 0, so January of year 1 is 12, and c / 12 and c %
    // 12 give back the year and the zero-based month.
    const long long count = 12LL * d.year + (d.month - 1);
    std::vector<Row> rows;
    if (n >= 2) {
        const long long k = n - 1;
        if (k > count - 12 * kMinYear) {
            // The oldest month's year, the month count divided by 12 rounding down.
            const long long c = count - k;
            // Integer division rounds toward zero, so negative counts are rounded down by hand: c
            // = -1 lies in year -1, not 0.
            year_out_of_range(c >= 0 ? c / 12 : -((-c + 11) / 12));
        }
        // Reserved after the range check, which by then has bounded n by the length of the
        // calendar.
        rows.reserve(static_cast<std::size_t>(n));
        for (long long j = k; j >= 1; --j) {
            const long long c = count - j;
            const int year = static_cast<int>(c / 12), month = static_cast<int>(c % 12) + 1;
            rows.push_back(row(Date{year, month, 1}, Date{year, month, month_length(year, month)}));
        }
    }
    rows.push_back(row(Date{d.year, d.month, 1}, d));
    return rows;
}

std::vector<Row> year_intervals(const Date& d, long long n) {
    std::vector<Row> rows;
    if (n >= 2) {
        const long long k = n - 2;
        // The oldest year lies k + 1 years back: for 2024 and n = 3, k is 1 and the rows start at
        // 2022.
        if (k > d.year - 1 - kMinYear) year_out_of_range(d.year - k - 1);
        rows.reserve(static_cast<std::size_t>(n));
        for (long long j = k; j >= 0; --j) {
            const int y = static_cast<int>(d.year - j - 1);
            rows.push_back(row(Date{y, 1, 1}, Date{y, 12, 31}));
        }
    }
    rows.push_back(row(Date{d.year, 1, 1}, d));
    return rows;
}

}  // namespace orvane::intervals
