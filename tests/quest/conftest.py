"""The research module, imported once over the sample data bundle (its
`data_proxy` reads the bundle); tests that fix their data row by row put a
FakeProxy in its place. Where the data source module is not built, a
placeholder stands in for it and the sample-bundle tests are skipped."""
import importlib.util
import sys
import types

import pytest

from sample_data import sample_bundle  # noqa: F401


def has_data_source():
    try:
        return importlib.util.find_spec("orvane.mod.stock.data.rapid_feed") is not None
    except (ImportError, ValueError):  # ValueError: the placeholder is loaded
        return False


def _placeholder_source():
    mod = types.ModuleType("orvane.mod.stock.data.rapid_feed")

    class FastDataSource(object):
        """Placeholder: the research functions reach it only through fakes."""

    mod.FastDataSource = FastDataSource
    sys.modules[mod.__name__] = mod


@pytest.fixture(scope="session")
def q(tmp_path_factory):
    if "orvane.mod.stock.quest_api" in sys.modules:
        return sys.modules["orvane.mod.stock.quest_api"]
    if not has_data_source():
        _placeholder_source()
        from orvane.mod.stock import quest_api

        return quest_api
    from orvane.mod.kelvra import setting
    from orvane.mod.stock.data.rapid_feed import FastDataSource
    from sample_data import bundle_for

    info = bundle_for(tmp_path_factory)["info_path"]
    saved = setting.INFO_PATH
    setting.INFO_PATH = info
    try:
        if "_instance" in FastDataSource.__dict__:
            delattr(FastDataSource, "_instance")
        from orvane.mod.stock import quest_api
    finally:
        setting.INFO_PATH = saved
        if "_instance" in FastDataSource.__dict__:
            delattr(FastDataSource, "_instance")
    return quest_api


@pytest.fixture
def bundle(q, request):
    """The sample bundle's description, for tests that read it through the
    module's own data_proxy."""
    if not has_data_source():
        pytest.skip("the data source module is not built")
    return request.getfixturevalue("sample_bundle")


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
