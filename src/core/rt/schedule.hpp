// The day loop of a real-time run: wait for the day's run window, walk it
// minute by minute (passes at due points) or step by step (a pass at every
// step), sleep until each next walk time, and go on to the next trading day
// until the next day to serve lies in the future. Times are local
// wall-clock nanoseconds (timefmt.hpp); the clock, the calendar and the
// passes are the host's.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace orvane::rt {

class ScheduleHost {
public:
    virtual ~ScheduleHost() = default;
    virtual int64_t now() = 0;
    virtual void sleep_ns(int64_t ns) = 0;
    virtual bool is_trading_day(int64_t midnight) = 0;
    // Start and end of the run window of the day at `midnight`.
    virtual std::pair<int64_t, int64_t> window(int64_t midnight) = 0;
    // The day's due points (only asked when walking due points).
    virtual std::vector<int64_t> due_points(int64_t midnight) = 0;
    virtual void pass(int64_t dt) = 0;
    virtual void started() = 0;
};

// The time to resume from: the current time at each reading, or a fixed one.
struct Resume {
    std::optional<int64_t> fixed;
};

// Runs the day loop; `by_points` walks minute by minute and passes at due
// points, else a pass at every `step`. Returns when the next day to serve is
// later than the current time. A walk time beyond the int64 range throws
// std::overflow_error.
void day_loop(ScheduleHost& host, const Resume& resume, bool by_points, int64_t step);

// Catch-up of a late start: a pass for each of `points` (in order) that is
// earlier than both `before` and the current time.
void catch_up(ScheduleHost& host, const std::vector<int64_t>& points, int64_t before);

}  // namespace orvane::rt
