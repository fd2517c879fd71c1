/*
 * Drives the host through its run days and, apart from that, replays points already past. The day
 * loop keeps two positions: the midnight of the day being served and the walk time inside its
 * window. The walk time may run past midnight, and it then decides which day is served next.
 */
#include "rt/schedule.hpp"

#include "rt/timefmt.hpp"

#include <algorithm>
#include <stdexcept>

namespace orvane::rt {

namespace {

int64_t resume_time(ScheduleHost& host, const Resume& r) { return r.fixed ? *r.fixed : host.now(); }

// A walk time `step` after `t`. The step is the service's setting: a time
// beyond the nanosecond range is refused as the host's time arithmetic
// refuses it (OverflowError), never wrapped round.
int64_t later(int64_t t, int64_t step) {
    int64_t r;
    if (__builtin_add_overflow(t, step, &r))
        throw std::overflow_error("the next run time is out of bounds of nanosecond timestamps");
    return r;
}

}  // namespace

void day_loop(ScheduleHost& host, const Resume& resume, bool by_points, int64_t step) {
    host.started();
    int64_t run_date = floor_day(resume_time(host, resume));
    for (;;) {
        if (run_date > host.now()) return;
        if (!host.is_trading_day(run_date)) {
            run_date += kDay;
            continue;
        }
        const auto [start_dt, end_dt] = host.window(run_date);
        std::vector<int64_t> targets;
        if (by_points) targets = host.due_points(run_date);
        while (host.now() < start_dt) host.sleep_ns(kSecond);
        // A resume at 09:31:20 starts the walk at 09:31:00; one before the window starts at the
        // window's first minute.
        int64_t dt = floor_minute(std::max(resume_time(host, resume), start_dt));
        int64_t fir_dt = dt;
        while (dt <= end_dt) {
            if (!by_points || std::find(targets.begin(), targets.end(), dt) != targets.end()) host.pass(dt);
            dt = later(dt, step);
            // The window may cross midnight: the walk enters the new day only if that is a trading
            // day.
            if (day_of_month(dt) != day_of_month(fir_dt)) {
                if (!host.is_trading_day(floor_day(dt))) break;
                fir_dt = dt;
            }
            int64_t t = host.now();
            // A late walk does not sleep, so missed times are passed back to back until it catches
            // up.
            if (dt > t) host.sleep_ns(dt - t);
        }
        // If the walk already stands in another day, that day is next; adding a day there would
        // skip it.
        run_date = day_of_month(dt) != day_of_month(run_date) ? floor_day(dt) : floor_day(later(dt, kDay));
    }
}

// The clock is read again for each point, since time moves on during the passes.
void catch_up(ScheduleHost& host, const std::vector<int64_t>& points, int64_t before) {
    for (int64_t dt : points)
        if (dt < before && dt < host.now()) host.pass(dt);
}

}  // namespace orvane::rt
