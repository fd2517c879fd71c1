"""The research module over fakes: until the data source module is built,
a placeholder stands in for it so the module can be imported; tests that
need data put a FakeProxy in place of `data_proxy`."""
import importlib.util
import sys
import types

import pytest


def _placeholder_source():
    try:
        if importlib.util.find_spec("orvane.mod.stock.data.rapid_feed") is not None:
            return
    except ImportError:
        pass
    mod = types.ModuleType("orvane.mod.stock.data.rapid_feed")

    class FastDataSource(object):
        """Placeholder: the research functions reach it only through fakes."""

    mod.FastDataSource = FastDataSource
    sys.modules[mod.__name__] = mod


@pytest.fixture(scope="session")
def q():
    _placeholder_source()
    from orvane.mod.stock import quest_api

    return quest_api


@pytest.fixture
def fake(q, monkeypatch):
    """Installs a FakeProxy as `data_proxy`: fake(source, **proxy_kwargs)."""
    from quest_fakes import FakeProxy

    def install(source, **kwargs):
        proxy = FakeProxy(source, **kwargs)
        monkeypatch.setattr(q, "data_proxy", proxy)
        return proxy

    return install


class Recorder(object):
    """A stand-in research function that records its calls and answers
    from `answer(*args, **kwargs)`."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer(*args, **kwargs)


@pytest.fixture
def record(q, monkeypatch):
    """record(name, answer) replaces the module's `name` with a Recorder."""

    def install(name, answer):
        r = Recorder(answer)
        monkeypatch.setattr(q, name, r)
        return r

    return install
