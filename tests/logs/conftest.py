"""Fixtures of the run-log and strategy-API tests: a run environment of the
engine stand-in, and recording fakes of the engine loggers."""
import pytest

from trovex.environment import Environment
from trovex.utils.attr_dict import AttrDict


class RecordingLogger(object):
    """Stands in for one engine logger: keeps every call as
    (level, args, kwargs)."""

    def __init__(self):
        self.calls = []

    def _record(self, level):
        def method(*args, **kwargs):
            self.calls.append((level, args, kwargs))

        return method

    def __getattr__(self, level):
        if level.startswith("_"):
            raise AttributeError(level)
        return self._record(level)

    def messages(self, level=None):
        return [args[0] for lv, args, _ in self.calls if level in (None, lv)]


@pytest.fixture
def recorder():
    from orvane.mod.kelvra.utils import recorder

    return recorder


def fake_logger(monkeypatch, module, name):
    """Puts a recording fake in place of the logger `name` of `module`."""
    fake = RecordingLogger()
    monkeypatch.setattr(module, name, fake)
    return fake


@pytest.fixture
def user_log(recorder, monkeypatch):
    """The engine's user_normal_log, as the run loggers see it. The
    process-wide loggers write for the test as on the research platform,
    whatever other tests left in them."""
    for logger in (recorder.log, recorder.in_log):
        for name, value in (("key", b""), ("limited", 0), ("has_error", False)):
            monkeypatch.setattr(logger, name, value)
    return fake_logger(monkeypatch, recorder, "user_normal_log")


@pytest.fixture
def system_log(recorder, monkeypatch):
    return fake_logger(monkeypatch, recorder, "system_log")


@pytest.fixture
def api(recorder):
    from orvane.mod.kelvra.api import api_shared

    return api_shared


@pytest.fixture
def in_log(api, monkeypatch):
    """The internal run logger as the strategy API sees it."""
    return fake_logger(monkeypatch, api, "in_log")


@pytest.fixture
def make_env():
    """Builds the current run environment; none is left after the test."""

    def make(resume_mode=False, **attrs):
        env = Environment(AttrDict(base={"resume_mode": resume_mode}, extra={}))
        env.__dict__.update(attrs)
        return env

    yield make
    Environment._env = None


@pytest.fixture
def env(make_env):
    return make_env()
