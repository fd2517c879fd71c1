// Minute time codes of the quote services and the text forms of bar times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::live {

constexpr int kPackedBaseYear = 1900;   // year offset base of the packed code
constexpr int kDecimalBaseYear = 1990;  // year offset base of the decimal code
constexpr int64_t kPackedLimit = int64_t(1) << 28;

struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int year, int month, int day);
int days_in_month(int year, int month);

// True when the fields name a real minute that a nanosecond time stamp holds.
bool valid_fields(const Fields& f);
// Nanoseconds since the epoch of the fields' wall-clock time.
int64_t to_ns(const Fields& f);
// The civil fields of a nanosecond time stamp.
Fields from_ns(int64_t ns);

// Fields of the packed code `code` (bits: minute 6, hour 5, day 5, month 4,
// year offset 8); the caller checks the range 0 to 2^28 - 1 first.
Fields unpack(int64_t code);
// The packed code of a minute; nullopt when the year is outside 1900 to 2155.
std::optional<int64_t> pack(const Fields& f);

// The decimal code's text split as the services write it: year offset
// (everything but the last eight characters), MMDD, HHMM; the text form
// "{year}{MMDD} {HHMM}" follows.  nullopt when the text has eight characters
// or fewer (no year).
std::optional<std::string> decimal_text(std::string_view digits, int64_t* year_out);
// Fields of a non-negative decimal code, when its digits name a valid minute.
std::optional<Fields> decimal_fields(int64_t code);

// Fields of the bar-time texts whose reading is fixed here: YYYYMMDD,
// YYYYMMDDHHMMSS, YYYY-MM-DD, YYYY-MM-DD HH:MM, YYYY-MM-DD HH:MM:SS (a "T"
// also separates); nullopt for any other text (read by the host's parser).
std::optional<Fields> parse_time_text(std::string_view text);

// A number text the way the host's float() reads plain decimals (ASCII
// blanks around, a sign, digits, a point, an exponent); nullopt for any
// other form, which the host then reads itself.
std::optional<double> parse_plain_float(std::string_view text);
// A decimal integer text of at most 18 digits, blanks and a sign allowed.
std::optional<int64_t> parse_plain_int(std::string_view text);

}  // namespace orvane::live
