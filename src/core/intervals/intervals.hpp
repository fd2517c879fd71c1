// Calendar periods that end with a given date: the last n weeks (Monday to
// Sunday), calendar months or calendar years, oldest first, the period that
// holds the date last and cut at the date.  Each row bounds its period to the
// second ("%Y-%m-%d %H:%M:%S", start at 00:00:00, end at 23:59:59) and counts
// the whole days between the two bounds.  Proleptic Gregorian calendar
// throughout, years 1 to 9999 as the host's datetime has them.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::intervals {

struct Date {
    int year = 1;
    int month = 1;
    int day = 1;
};

struct Row {
    std::string start;  // first day, 00:00:00
    std::string end;    // last day (or the date itself in the last row), 23:59:59
    long long days = 0; // whole days of end minus start
};

// A date text that does not read as "%Y%m%d" the way the host's strptime
// reads it.  what() is the host's wording; `kind` lets a binding quote the
// text its own way (the host quotes it with repr()).
class DateTextError : public std::invalid_argument {
public:
    enum Kind {
        NoMatch,      // "time data '...' does not match format '%Y%m%d'"
        Unconverted,  // "unconverted data remains: <rest>"
        DayRange,     // "day is out of range for month"
        YearRange,    // "year 0 is out of range"
    };
    DateTextError(Kind kind, std::string text, const std::string& message)
        : std::invalid_argument(message), kind(kind), text(std::move(text)) {}
    Kind kind;
    std::string text;  // the (cut) text that was read; for Unconverted, the rest
};

// A count that reaches before 1 January of the year 1.  The host raises an
// overflow error for weeks ("date value out of range") and a value error for
// months and years ("year -3 is out of range"); `overflow` says which.
class RangeError : public std::out_of_range {
public:
    RangeError(bool overflow, const std::string& message)
        : std::out_of_range(message), overflow(overflow) {}
    bool overflow;
};

// Reads the first eight characters of a UTF-8 text (the whole text when it is
// shorter) with the host's strptime rules for "%Y%m%d": four digits, then a
// month of one or two digits, then a day of one or two digits (or a blank and
// one digit), the first way that matches, and nothing left over.
// Throws DateTextError.
Date parse_date_text(std::string_view utf8);

// The rows for the last n periods; n below 1 acts as 1.  Throws RangeError
// (before building any row) when the oldest period would start before year 1.
std::vector<Row> week_intervals(const Date& d, long long n);
std::vector<Row> month_intervals(const Date& d, long long n);
std::vector<Row> year_intervals(const Date& d, long long n);

// Calendar helpers the rows are made of.
bool is_leap(long long year);
int month_length(long long year, int month);
long long day_ordinal(const Date& d);  // 0001-01-01 is 1
Date from_ordinal(long long ordinal);
int iso_weekday(const Date& d);         // Monday 1 .. Sunday 7

}  // namespace orvane::intervals
