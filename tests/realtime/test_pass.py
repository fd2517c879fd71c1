"""One engine pass (`run_one`) through the engine entry's stand-in, and
`RunTime`."""
import os
import sys

import pandas as pd
import pytest

T = pd.Timestamp
DT = T("2024-01-03 09:30:00")


@pytest.fixture
def service(make_service, clock, system_log, engine):
    clock.t = DT
    return make_service("pass1")


def task(**extra):
    record = {"_id": "pass1", "user_id": "u1", "benchmark": "000300.XSHG", "non_init": True}
    record.update(extra)
    return record


def test_pass_configuration(service, engine):
    from trovex.utils import config as engine_config

    backtest = task()
    service.run_one(DT, backtest)
    assert backtest == {"benchmark": "000300.XSHG", "non_init": True}
    handed = engine_config.calls[-1][0]
    assert list(handed) == ["base", "extra", "mod"]
    assert list(handed["base"].items())[:8] == [
        ("frequency", "1d"), ("start_date", DT), ("end_date", DT), ("benchmark", "000300.XSHG"),
        ("current_dt", DT), ("resume_mode", True), ("persist", True), ("persist_mode", "on_normal_exit"),
    ]
    assert handed["base"]["accounts"] == {"stock": 100000}
    assert handed["extra"] == {"force_run_init_when_pt_resume": True}
    assert list(handed["mod"])[:2] == ["kelvra", "realtime"]
    assert handed["mod"]["kelvra"]["enable_stream_sink"] is False
    assert handed["mod"]["realtime"] == {"enabled": True, "priority": 110, "persist_path": service.persist_path,
                                         "trade_api": None, "signal_mode": True}
    assert engine.runs[-1]["source_code"] == service.source_code
    assert engine.runs[-1]["config"]["base"]["source_code"] == service.source_code


@pytest.mark.parametrize("frequency, engine_frequency", [("MINUTE", "1m"), ("WEEKLY", None)])
def test_frequency_of_the_pass(make_service, clock, system_log, engine, frequency, engine_frequency):
    from trovex.utils import config as engine_config

    s = make_service("pass1")
    s.frequency = frequency
    s.run_one(DT, task(non_init=False, benchmark=None))
    assert engine_config.calls[-1][0]["base"]["frequency"] == engine_frequency
    assert engine_config.calls[-1][0]["extra"] == {"force_run_init_when_pt_resume": False}


def test_successful_pass_logs_and_records(service, clock, system_log, engine):
    engine.on_pass = lambda env: clock.advance(seconds=12.5)
    service.run_one(DT, task())
    assert system_log.calls[:2] == [
        ("info", "start run realtime(pass1, 2024-01-03 09:30:00, u1)", None),
        ("info", "end run realtime(pass1, 2024-01-03 09:30:00, u1)", None),
    ]
    level, key, record = system_log.calls[2]
    assert (level, key, len(system_log.calls)) == ("info", "realtime_run_time_delta", 3)
    assert record == {
        "run_delta": 12.5, "run_target_dt": "2024-01-03 09:30:00", "run_end_dt": "2024-01-03 09:30:12.500000",
        "backtest_id": "pass1", "usetime": 12.5, "user_id": "u1", "market": "STOCK", "frequency": "DAILY",
        "status": "success",
    }
    assert list(record) == ["run_delta", "run_target_dt", "run_end_dt", "backtest_id", "usetime", "user_id",
                            "market", "frequency", "status"]


@pytest.mark.parametrize("make_fail", ["engine", "no_non_init"])
def test_failing_pass_logs_and_raises(service, system_log, engine, make_fail):
    backtest = task()
    if make_fail == "engine":
        engine.fail_with = RuntimeError("engine down")
        expected = RuntimeError
    else:
        del backtest["non_init"]
        expected = KeyError
    with pytest.raises(expected):
        service.run_one(T("2024-01-03 09:20:00"), backtest)
    (l1, start, _), (l2, fail, _), (l3, tb, _), (l4, key, record) = system_log.calls
    assert (l1, l2, l3, l4) == ("info", "info", "warn", "info")
    assert fail == "fail run realtime(pass1, 2024-01-03 09:20:00, u1)"
    assert tb.rstrip().splitlines()[-1].startswith(expected.__name__ + ":")
    assert make_fail != "engine" or tb.startswith("Traceback (most recent call last):")
    assert record["status"] == "fail" and record["run_delta"] == 600.0


@pytest.mark.parametrize("failing", ["fail run", "Traceback"])
def test_failure_branch_that_fails_still_writes_the_record(service, system_log, engine, failing):
    """The record is written with status "start"; the branch's own error
    leaves, the pass's error as its context."""
    engine.fail_with = RuntimeError("engine down")
    log_down = OSError("log down")
    info, warn = system_log.info, system_log.warn

    def refuse(write):
        def logged(msg, extra=None):
            if msg.startswith(failing):
                raise log_down
            write(msg, extra)
        return logged

    system_log.info, system_log.warn = refuse(info), refuse(warn)
    with pytest.raises(OSError) as caught:
        service.run_one(DT, task())
    assert caught.value is log_down and caught.value.__context__ is engine.fail_with
    level, key, record = system_log.calls[-1]
    assert (level, key, record["status"]) == ("info", "realtime_run_time_delta", "start")


def test_record_without_id_fails_before_anything(service, system_log, engine):
    with pytest.raises(KeyError, match="user_id"):
        service.run_one(DT, {"_id": "x"})
    assert system_log.calls == [] and engine.runs == []


def test_run_time(realtime, user_root, tmp_path, monkeypatch):
    from orvane.mod.kelvra.utils import paths

    monkeypatch.chdir(str(tmp_path))
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p != ""])
    monkeypatch.setattr(realtime, "WORK_DIR", str(tmp_path))
    (user_root.parent / "u2").mkdir(parents=True)
    rt = realtime.RunTime("u2")
    assert paths.User.user_id == "u2"
    with rt:
        assert os.getcwd() == str(user_root.parent / "u2")
        assert sys.path[0] == ""
    with pytest.raises(ZeroDivisionError):
        with rt:
            1 / 0
    assert os.getcwd() == str(tmp_path)
    assert sys.path.count("") == 1


def test_run_time_over_a_search_path_that_is_no_list(realtime, user_root, tmp_path, monkeypatch):
    import collections

    user_root.mkdir(parents=True)
    monkeypatch.chdir(str(tmp_path))
    monkeypatch.setattr(sys, "path", collections.UserList(p for p in sys.path if p != ""))
    with realtime.RunTime("u1"):
        assert sys.path[0] == "" and sys.path.count("") == 1
