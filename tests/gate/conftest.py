"""Fixtures of the trading-gateway tests: the fake directory services with
the futures client pointed at them, the recording gateway session of the
host stand-in, and a web-API stand-in that hands out auth codes."""
import pytest

from gate.fake_auth import USER, FakeKvApi
from gate.fake_sites import BROKERS, INFO_PATH, SITE, SITE_PATH, FakeSites, directory, site_reply


@pytest.fixture
def gl():
    from orvane.mod.tradeapi.sdk import gateway_link

    return gateway_link


@pytest.fixture
def sites(gl, monkeypatch):
    """Fake services with a three-broker directory and one site per broker."""
    with FakeSites() as fake:
        fake.set_directory(directory(*BROKERS))
        for b in BROKERS:
            fake.set_sites(b["qsid"], site_reply([SITE]))
        monkeypatch.setattr(gl.GatewayClient, "qs_info_url", fake.root + INFO_PATH)
        monkeypatch.setattr(gl.GatewayClient, "qs_site_url", fake.root + SITE_PATH)
        monkeypatch.setattr(gl.GatewayClient, "_qs_info", {})
        yield fake


@pytest.fixture
def session_class(monkeypatch):
    """The host's recording session, reset; the same class every client opens."""
    from orvane.mod.tradeapi.sdk import client

    monkeypatch.setattr(client.GatewaySession, "sessions", [])
    monkeypatch.setattr(client.GatewaySession, "fail_at", None)
    monkeypatch.setattr(client.GatewaySession, "reply", (client.Meta(), {"login": {"investor_key": 123456}}))
    return client.GatewaySession


@pytest.fixture
def kv(monkeypatch):
    from orvane.mod.kelvra.utils import kvrpc, paths

    monkeypatch.setattr(paths, "get_user_id", lambda: USER)
    fake = FakeKvApi()
    monkeypatch.setattr(kvrpc, "kv_api", fake)
    return fake
