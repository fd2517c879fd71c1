// New time labels for minute candles: a candle labelled with the minute of
// its last one-minute bar is relabelled with the minute at which it closes.
// Labels are naive int64 nanoseconds since the epoch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::quest {

constexpr int64_t kNsPerSecond = 1000000000LL;
constexpr int64_t kNsPerMinute = 60 * kNsPerSecond;
constexpr int64_t kNsPerDay = 86400 * kNsPerSecond;
// The missing time (NaT): it has no minute or hour and keeps its place.
constexpr int64_t kNaT = INT64_MIN;

// Calendar parts of a naive time key.
int64_t day_start(int64_t t);   // midnight of t's day
int hour_of(int64_t t);
int minute_of(int64_t t);
inline bool at_1459(int64_t t) { return hour_of(t) == 14 && minute_of(t) == 59; }

// The labels to reindex on.  Candle mode (oneminute false): a label other
// than the last whose minute ends in 4 or 9 moves to its closing minute
// (14:59 to 15:00:00, 11:29 to 11:30:00, any other one minute on); the last
// label moves to 15:00:00 only when at 14:59 and `end_admits` (asked for
// only then: the request's end has an hour other than 14 and a minute
// other than 59).  One-minute mode: the labels unchanged, plus 15:00:00 after a
// final 14:59 label when the end admits it.
template <class EndAdmits>
std::vector<int64_t> relabel(const int64_t* labels, size_t n, bool oneminute, EndAdmits&& end_admits) {
    std::vector<int64_t> out;
    out.reserve(n + 1);
    for (size_t i = 0; i < n; ++i) {
        int64_t v = labels[i];
        const bool last = i + 1 == n;
        if (v == kNaT) {
            out.push_back(v);
            continue;
        }
        if (oneminute) {
            if (last && at_1459(v) && end_admits()) {
                out.push_back(v);
                v = day_start(v) + 15 * 60 * kNsPerMinute;
            }
            out.push_back(v);
            continue;
        }
        if (!last) {
            const int m = minute_of(v) % 10;
            if (m == 4 || m == 9) {
                const int h = hour_of(v);
                if (h == 14 && minute_of(v) == 59)
                    v = day_start(v) + 15 * 60 * kNsPerMinute;
                else if (h == 11 && minute_of(v) == 29)
                    v = day_start(v) + (11 * 60 + 30) * kNsPerMinute;
                else
                    v += kNsPerMinute;
            }
        } else if (at_1459(v) && end_admits()) {
            v = day_start(v) + 15 * 60 * kNsPerMinute;
        }
        out.push_back(v);
    }
    return out;
}

// Trading dates of bar times, one host call per distinct answer: a time
// whose hour and minute lie after 20:00 (20:01:00 on) belongs to the next
// trading day, any other to its own day, so rows of one day on one side of
// that line share an answer.
struct DateGroups {
    std::vector<int32_t> code;      // per row, the group
    std::vector<size_t> first_row;  // per group, a row to ask for
};
DateGroups trading_date_groups(const int64_t* t, size_t n);

}  // namespace orvane::quest
