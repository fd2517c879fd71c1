"""Fixtures of the platform client and local store tests: the fake web API,
and clients whose token files live in a temporary folder."""
import pytest

from kv.fake_api import fake_api  # noqa: F401  (fixture)


@pytest.fixture
def root(tmp_path, monkeypatch):
    """A temporary ROOT_PATH: clients made now keep auth and notice there."""
    from orvane.mod.kelvra import setting

    folder = tmp_path / "dot_trovex"
    folder.mkdir()
    monkeypatch.setattr(setting, "ROOT_PATH", str(folder))
    return folder


@pytest.fixture
def kvrpc():
    from orvane.mod.kelvra.utils import kvrpc

    return kvrpc


@pytest.fixture
def make_client(fake_api, root, kvrpc):
    """Makes clients of the fake API; logged_in gives one a refresh token as
    a stored login would (no login exchange)."""

    def make(logged_in=True, user="alice"):
        client = kvrpc.APIClient(base_url=fake_api.url)
        if logged_in:
            client._refresh_token = fake_api.issue_refresh_token(user)
        return client

    return make


@pytest.fixture
def client(make_client):
    return make_client()
