"""The due-point scheduler, on a clock of our own (its sleep advances it)
and a calendar of our own (January 2024, weekdays but New Year's day).
The pass itself is replaced by a recorder that notes its due time, the
clock when it ran and the stored last run time at that moment."""
import pandas as pd
import pytest

T = pd.Timestamp


@pytest.fixture
def passes():
    return []


@pytest.fixture
def service(make_service, clock, system_log, passes):
    def make(frequency="DAILY", duration=None, fail_at=None, **kwargs):
        s = make_service("sched", frequency=frequency, **kwargs)

        def run_one(dt, backtest):
            passes.append((dt, clock.now(), s.attrs["last_run_dt"], backtest))
            if duration:
                clock.advance(seconds=duration(dt))
            if fail_at is not None and dt == T(fail_at):
                raise RuntimeError("pass failed")

        s.run_one = run_one
        return s

    return make


def start(realtime, service, recover_dt=False):
    """Starts as realtime_trade does: the market's due points, and the
    mode."""
    points = [pd.Timedelta(p) for p in realtime.runtime_conf[service.stock_market][service.frequency][2]]
    return service.start(points, recover_dt)


def due(passes):
    return [str(p[0]) for p in passes]


ON_TIME = ["2024-01-03 15:15:00", "2024-01-03 15:30:00"]
MORNING = ["2024-01-03 04:00:00", "2024-01-03 09:00:00", "2024-01-03 09:01:00", "2024-01-03 09:26:00"]


@pytest.mark.parametrize(
    "now, mode, stored, expected, late",
    [
        # mode False inside the window: the walk starts at the current minute
        ("2024-01-03 10:17:42", False, None, ON_TIME, 0),
        # before the window: the clock is polled until 04:00, every point runs on time
        ("2024-01-03 03:00:00", False, None,
         MORNING + ["2024-01-03 09:30:00", "2024-01-03 09:31:00"] + ON_TIME, 0),
        # after the window, and on a day that is no trading day: nothing
        ("2024-01-03 16:00:00", False, None, [], 0),
        ("2024-01-06 10:00:00", False, None, [], 0),
        # mode True resumes one minute after the stored pass: the missed ones run at once
        ("2024-01-03 10:00:00", True, "2024-01-02 15:15:00",
         ["2024-01-02 15:30:00"] + MORNING + ["2024-01-03 09:30:00", "2024-01-03 09:31:00"] + ON_TIME, 7),
        ("2024-01-03 10:17:42", True, None, ON_TIME, 0),
        # mode "today": today's points before 09:30 are caught up
        ("2024-01-03 09:45:00", "today", None, MORNING + ON_TIME, 4),
        ("2024-01-03 08:00:00", "today", None,
         MORNING + ["2024-01-03 09:30:00", "2024-01-03 09:31:00"] + ON_TIME, 1),
        ("2024-01-03 09:45:00", "today", "2024-01-03 04:00:00", ON_TIME, 0),
        # an explicit time before the window, and one inside it
        ("2024-01-03 10:00:00", "2024-01-03 02:00:00",
         None, MORNING + ["2024-01-03 09:30:00", "2024-01-03 09:31:00"] + ON_TIME, 6),
        ("2024-01-03 10:00:00", T("2024-01-03 09:05:30"), None,
         ["2024-01-03 09:26:00", "2024-01-03 09:30:00", "2024-01-03 09:31:00"] + ON_TIME, 3),
    ],
)
def test_start_modes(realtime, service, clock, system_log, passes, now, mode, stored, expected, late):
    s = service()
    if stored:
        s.attrs["last_run_dt"] = stored
    clock.t = T(now)
    assert start(realtime, s, mode) is s
    assert due(passes) == expected
    # passes whose due time had passed run at once, the others on time
    assert sum(ran > dt for dt, ran, _, _ in passes) == late
    assert all(ran >= dt for dt, ran, _, _ in passes)
    # the stored last run time names the pass in progress, already while it runs
    assert all(str(dt) == stored_then for dt, _, stored_then, _ in passes)
    if passes:
        assert s.last_run_dt == T(expected[-1])
        assert clock.now() >= T("2024-01-03 15:31:00")
    assert system_log.messages().count("start listen realtime service.") == 1


def test_polls_once_a_second_before_the_window(realtime, service, clock):
    clock.t = T("2024-01-03 03:59:57")
    start(realtime, service())
    assert clock.sleeps[:3] == [1, 1, 1]
    assert clock.sleeps[3] == 60.0


def test_a_pass_that_overruns_delays_the_next_point(realtime, service, clock, passes):
    s = service(duration=lambda dt: 90 if dt == T("2024-01-03 09:30:00") else 0)
    clock.t = T("2024-01-03 09:29:00")
    start(realtime, s)
    assert due(passes)[:2] == ["2024-01-03 09:30:00", "2024-01-03 09:31:00"]
    assert passes[1][1] == T("2024-01-03 09:31:30")


def test_task_record_of_first_and_later_passes(realtime, service, clock, passes):
    clock.t = T("2024-01-03 15:14:00")
    start(realtime, service())
    assert [p[3] for p in passes] == [
        {"_id": "sched", "user_id": "u1", "benchmark": None, "non_init": True},
        {"_id": "sched", "user_id": "u1", "benchmark": None, "non_init": False},
    ]


def test_minute_schedule_passes_at_every_step(realtime, service, clock, passes):
    clock.t = T("2024-01-03 15:27:10")
    start(realtime, service(frequency="MINUTE"))
    assert due(passes) == ["2024-01-03 15:27:00", "2024-01-03 15:28:00", "2024-01-03 15:29:00", "2024-01-03 15:30:00"]


def test_a_day_step_serves_each_trading_day_until_a_day_off(realtime, service, clock, passes):
    s = service()
    clock.t = T("2024-01-04 10:00:00")
    assert s.run("now") is False
    assert due(passes) == ["2024-01-04 10:00:00", "2024-01-05 10:00:00"]


def test_a_step_past_the_last_representable_time_is_refused(realtime, service, clock, passes):
    s = service()
    s.time_delta = pd.Timedelta.max
    asked = s._is_trading_day

    def trading_day(day):
        assert day.year == 2024, "a wrapped walk time: asked about %s" % day
        return asked(day)

    s._is_trading_day = trading_day
    clock.t = T("2024-01-04 10:00:00")
    with pytest.raises(OverflowError):
        s.run("now")
    assert due(passes) == ["2024-01-04 10:00:00"]


def test_a_failing_pass_ends_the_start(realtime, service, clock, passes):
    s = service(fail_at="2024-01-03 15:15:00")
    clock.t = T("2024-01-03 15:00:00")
    with pytest.raises(RuntimeError, match="pass failed"):
        start(realtime, s)
    assert s.last_run_dt == T("2024-01-03 15:15:00")


@pytest.mark.parametrize(
    "mode, error", [(1, TypeError), (0, TypeError), (1.5, TypeError), (None, ValueError), ("", ValueError),
                    ("NaT", ValueError), ("not a time", ValueError)],
)
def test_resume_values_refused_before_any_loop(realtime, service, clock, system_log, passes, mode, error):
    with pytest.raises(error):
        start(realtime, service(), mode)
    assert passes == [] and system_log.calls == [] and clock.sleeps == []


def test_due_points_that_cannot_be_added_fail_before_a_pass(service, clock, passes):
    clock.t = T("2024-01-03 10:00:00")
    with pytest.raises(TypeError):
        service().run_target(["soon"], "now")
    assert passes == []


def test_last_run_dt(service):
    s = service()
    assert s.last_run_dt is None
    s.attrs["last_run_dt"] = "2024-01-03 09:30:00"
    assert s.last_run_dt == T("2024-01-03 09:30:00")


@pytest.mark.parametrize("stored, error", [(None, ValueError), ("garbage", ValueError), ([1], TypeError),
                                           ("2300-01-01 09:30:00", ValueError)])
def test_stored_last_run_dt_that_is_no_time_names_the_file(service, stored, error):
    s = service()
    s.attrs["last_run_dt"] = stored
    for read in (lambda: s.last_run_dt, lambda: s.start([], True)):
        with pytest.raises(error, match=r"last_run_dt .* in .*__attrs__"):
            read()
