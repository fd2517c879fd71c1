"""Fixtures of the real-time run tests: the current user's folder in a
temporary folder, a clock whose sleep advances it, a calendar of our own,
recording engine loggers and the engine entry's stand-in reset per test."""
import pandas as pd
import pytest

from rt_doubles import Clock, RecordingLogger


@pytest.fixture
def user_root(tmp_path, monkeypatch):
    from orvane.mod.kelvra.utils import paths

    monkeypatch.setattr(paths, "USER_ROOT", str(tmp_path / "users"))
    monkeypatch.setattr(paths.User, "user_id", "u1")
    return tmp_path / "users" / "u1"


@pytest.fixture
def realtime(user_root):
    from orvane.mod.realtime import realtime

    return realtime


@pytest.fixture
def clock(realtime, monkeypatch):
    c = Clock("2024-01-03 10:00:00")
    monkeypatch.setattr(realtime, "_now", c.now)
    monkeypatch.setattr(realtime, "_sleep", c.sleep)
    return c


@pytest.fixture
def calendar(monkeypatch):
    """Trading days: the weekdays of January 2024 but Jan 1 (a holiday)."""
    from orvane.mod.kelvra.research import quest_api

    days = pd.DatetimeIndex([d for d in pd.bdate_range("2024-01-01", "2024-01-31") if d.day != 1])
    monkeypatch.setattr(quest_api, "TRADE_DAYS", days)
    return days


@pytest.fixture
def system_log(realtime, monkeypatch):
    log = RecordingLogger()
    monkeypatch.setattr(realtime, "basic_system_log", log)
    return log


@pytest.fixture
def engine(monkeypatch):
    """The engine entry's stand-in, with its records cleared."""
    from trovex import main
    from trovex.environment import Environment
    from trovex.utils import config

    monkeypatch.setattr(main, "runs", [])
    monkeypatch.setattr(main, "fail_with", None)
    monkeypatch.setattr(main, "on_pass", None)
    monkeypatch.setattr(config, "calls", [])
    saved = Environment._env
    yield main
    Environment._env = saved


@pytest.fixture
def make_service(realtime, calendar):
    def make(name="demo", market="STOCK", frequency="DAILY", **kwargs):
        kwargs.setdefault("source_code", "def init(context): pass")
        kwargs.setdefault("capital_base", 100000)
        kwargs.setdefault("benchmark", None)
        return realtime.realtime_trade(market, frequency, True, name=name, **kwargs)

    return make
