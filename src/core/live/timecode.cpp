/*
 * Converts bar times between calendar fields, nanosecond stamps, two integer codes and text, and
 * reads plain numbers. Fields is the common form: the text and decimal readers pass theirs through
 * valid_fields before returning them, while unpack, pack and to_ns leave that check to the caller.
 * Text that the strict readers do not accept comes back as nullopt, not as a guess. Nothing here
 * keeps state between calls.
 */
#include "live/timecode.hpp"

#include <charconv>
#include <cstdlib>

namespace orvane::live {

// Counts years from March, so the leap day falls at the end of a year and month lengths follow one
// formula. For 1970-01-01 y is 1969, era 4, yoe 369, doy 306 and doe 135080, and the sum comes to
// 0.
int64_t days_from_civil(int year, int month, int day) {
    // Howard Hinnant's days_from_civil.
    int64_t y = year - (month <= 2);
    // Integer division truncates toward zero; taking off 399 first makes it round down, so year -1
    // lands in era -1 and yoe stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The month must be 1 to 12, as it indexes the table directly; valid_fields tests the month before
// it calls this.
int days_in_month(int year, int month) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2) return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 29 : 28;
    return d[month - 1];
}

bool valid_fields(const Fields& f) {
    // 1678 to 2261: whole years inside the nanosecond time stamp's range.
    return f.year >= 1678 && f.year <= 2261 && f.month >= 1 && f.month <= 12 && f.day >= 1 &&
           f.day <= days_in_month(f.year, f.month) && f.hour >= 0 && f.hour <= 23 && f.minute >= 0 &&
           f.minute <= 59 && f.second >= 0 && f.second <= 59;
}

// Does no checking: fields outside the years valid_fields accepts can overflow the 64-bit result.
int64_t to_ns(const Fields& f) {
    int64_t secs = days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
    return secs * 1000000000LL;
}

Fields from_ns(int64_t ns) {
    int64_t secs = ns / 1000000000LL;
    // Rounds down for times before 1970, so -1 ns belongs to second -1 and reads as 1969-12-31
    // 23:59:59. Any fraction of a second is dropped.
    if (ns % 1000000000LL < 0) --secs;
    int64_t days = secs / 86400, rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // civil_from_days
    int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes the leap days out of doe before dividing by 365; without these terms the last days of
    // a leap cycle would count as a further year.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
    // next calendar year; the year line below therefore needs f.month already set.
    const int64_t mp = (5 * doy + 2) / 153;
    Fields f;
    f.day = int(doy - (153 * mp + 2) / 5 + 1);
    f.month = int(mp < 10 ? mp + 3 : mp - 9);
    f.year = int(yoe + era * 400 + (f.month <= 2));
    f.hour = int(rem / 3600);
    f.minute = int(rem / 60 % 60);
    f.second = int(rem % 60);
    return f;
}

// Masks bits without judging them: a minute of 63 or a month of 0 can come out, so the result
// needs valid_fields before it is used as a date. Seconds stay 0.
Fields unpack(int64_t code) {
    Fields f;
    f.minute = int(code & 63);
    f.hour = int((code >> 6) & 31);
    f.day = int((code >> 11) & 31);
    f.month = int((code >> 16) & 15);
    f.year = kPackedBaseYear + int((code >> 20) & 255);
    return f;
}

// Tests the year alone; another field too wide for its bits would spill into its neighbour.
// 2024-03-05 09:30 has offset 124 and packs to 130230878. Seconds are lost.
std::optional<int64_t> pack(const Fields& f) {
    const int off = f.year - kPackedBaseYear;
    if (off < 0 || off > 255) return std::nullopt;
    return (int64_t(off) << 20) | (int64_t(f.month) << 16) | (int64_t(f.day) << 11) | (int64_t(f.hour) << 6) |
           int64_t(f.minute);
}

// "3403050930" splits into year 34, "0305" and "0930" and gives "20240305 0930". The last eight
// characters are copied unchecked, and year_out must not be null; it is written only when the year
// part parses.
std::optional<std::string> decimal_text(std::string_view digits, int64_t* year_out) {
    if (digits.size() <= 8) return std::nullopt;
    std::string_view year = digits.substr(0, digits.size() - 8);
    // The year part is read as an integer (a sign allowed, as the digits of
    // a negative code hold one).
    auto y = parse_plain_int(year);
    if (!y) return std::nullopt;
    *year_out = *y + kDecimalBaseYear;
    std::string text = std::to_string(*year_out);
    text.append(digits.substr(digits.size() - 8, 4));
    text.push_back(' ');
    text.append(digits.substr(digits.size() - 4));
    return text;
}

std::optional<Fields> decimal_fields(int64_t code) {
    // A code below this has year offset 0, which matches decimal_text refusing a text without a
    // year part.
    if (code < 100000000LL) return std::nullopt;
    Fields f;
    f.year = int(code / 100000000LL) + kDecimalBaseYear;
    if (code / 100000000LL > 100000) return std::nullopt;
    // For 3403050930 mmdd is 305 and hhmm is 930, which split into 3 and 5, 9 and 30.
    const int mmdd = int(code / 10000 % 10000), hhmm = int(code % 10000);
    f.month = mmdd / 100;
    f.day = mmdd % 100;
    f.hour = hhmm / 100;
    f.minute = hhmm % 100;
    if (!valid_fields(f)) return std::nullopt;
    return f;
}

namespace {

// Reads exactly n ASCII digits at pos; on failure `out` keeps its old value.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view strip(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

}  // namespace

// The length picks the layout, so blanks around the text are not tolerated. Parts the layout lacks
// stay 0, and "20240230" has the right shape but fails valid_fields.
std::optional<Fields> parse_time_text(std::string_view s) {
    Fields f;
    bool ok = false;
    if (s.size() == 8) {
        ok = digits(s, 0, 4, f.year) && digits(s, 4, 2, f.month) && digits(s, 6, 2, f.day);
    } else if (s.size() == 14) {
        ok = digits(s, 0, 4, f.year) && digits(s, 4, 2, f.month) && digits(s, 6, 2, f.day) &&
             digits(s, 8, 2, f.hour) && digits(s, 10, 2, f.minute) && digits(s, 12, 2, f.second);
    } else if ((s.size() == 10 || s.size() == 16 || s.size() == 19) && s[4] == '-' && s[7] == '-') {
        ok = digits(s, 0, 4, f.year) && digits(s, 5, 2, f.month) && digits(s, 8, 2, f.day);
        if (ok && s.size() > 10) {
            ok = (s[10] == ' ' || s[10] == 'T') && digits(s, 11, 2, f.hour) && s[13] == ':' &&
                 digits(s, 14, 2, f.minute);
            if (ok && s.size() == 19) ok = s[16] == ':' && digits(s, 17, 2, f.second);
        }
    }
    if (!ok || !valid_fields(f)) return std::nullopt;
    return f;
}

std::optional<double> parse_plain_float(std::string_view text) {
    std::string_view s = strip(text);
    if (s.empty() || s.size() > 64) return std::nullopt;
    size_t i = 0;
    bool neg = false;
    // The sign is taken off here because from_chars does not accept a leading plus; negating at
    // the end also keeps "-0" as negative zero.
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        ++i;
    }
    // Only digits, one point and an exponent: other forms (nan, inf,
    // underscores, non-ASCII digits) go to the host's own reading.
    size_t ndig = 0;
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++ndig;
    if (j < s.size() && s[j] == '.') {
        ++j;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++ndig;
    }
    if (ndig == 0) return std::nullopt;
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        ++j;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        size_t e0 = j;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        // An exponent mark without digits is refused here, since from_chars would read "1e" as 1
        // and stop before the e.
        if (j == e0) return std::nullopt;
    }
    if (j != s.size()) return std::nullopt;
    std::string_view body = s.substr(i);
    if (body[0] == '.' ) {
        // from_chars reads ".5" as well; kept explicit for clarity.
    }
    double v = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    if (r.ec == std::errc::result_out_of_range) return std::nullopt;  // huge or tiny: the host decides
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
    return neg ? -v : v;
}

std::optional<int64_t> parse_plain_int(std::string_view text) {
    std::string_view s = strip(text);
    if (s.empty()) return std::nullopt;
    size_t i = 0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        ++i;
    }
    // 18 digits always fit in 64 bits, so the loop needs no overflow test. A lone sign is refused
    // too.
    if (i == s.size() || s.size() - i > 18) return std::nullopt;
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
}

}  // namespace orvane::live
