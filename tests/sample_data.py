"""The sample market-data bundle for tests, written once per test session.

In a suite's conftest.py:

    from sample_data import sample_bundle, sample_info_path  # noqa: F401

`sample_bundle` (session) is the description that `write_bundle` returns,
plus "info_path"; `sample_info_path` (per test) points `INFO_PATH` of the
setting module at the bundle for the test and gives that folder. The bundle
is shared: tests must not write into it."""
import pytest

_BUNDLES = {}


def bundle_for(tmp_path_factory, seed=0):
    """The bundle of a seed, written on first use in this session."""
    if seed not in _BUNDLES:
        from sample_bundle import write_bundle

        info = tmp_path_factory.mktemp("sample_info")
        desc = write_bundle(str(info), seed=seed)
        desc["info_path"] = str(info)
        _BUNDLES[seed] = desc
    return _BUNDLES[seed]


@pytest.fixture(scope="session")
def sample_bundle(tmp_path_factory):
    return bundle_for(tmp_path_factory)


@pytest.fixture
def sample_info_path(sample_bundle, monkeypatch):
    from orvane.mod.kelvra import setting

    monkeypatch.setattr(setting, "INFO_PATH", sample_bundle["info_path"])
    return sample_bundle["info_path"]
