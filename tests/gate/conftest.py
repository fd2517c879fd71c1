"""Fixtures of the trading-gateway tests: the fake directory services with
the futures client pointed at them, the recording gateway session of the
host stand-in, and a web-API stand-in that hands out auth codes."""
import base64
import hashlib
import json

import pytest

from gate.fake_sites import INFO_PATH, SITE_PATH, FakeSites, directory, site_reply

BROKERS = [
    {"qsname": "华泰期货", "qsid": "1001", "wtid": "w1"},
    {"qsname": "中信期货", "qsid": "1002", "wtid": "w2"},
    {"qsname": "中信建投期货", "qsid": "1003", "wtid": "w3"},
]
SITE = {"ip": "10.0.0.1", "port": "41205", "name": "main"}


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


USER = "u-42"
EXP = "2026-12-31 23:59:59"
AUTH_CODE = b"auth-code-0001"


def auth_key(user=USER, exp=EXP):
    import orvane

    return hashlib.md5((user + exp + orvane.__version__).encode()).hexdigest()[8:16]


class FakeKvApi(object):
    """Stands in for kv_api: trade_api returns an auth reply whose code is
    sealed under the key the platform derives for USER and EXP."""

    def __init__(self, code=AUTH_CODE, hex_upper=True):
        from orvane.mod.tradeapi.sdk.common.encryption import EncryptionDesBase64

        sealed = EncryptionDesBase64.encode(code, auth_key()).decode() if code else ""
        data = base64.b16encode(json.dumps({"auth_code": sealed}).encode()).decode()
        self.reply = {"data": data if hex_upper else data.lower(), "exp": EXP}
        self.calls = []

    def trade_api(self, **kwargs):
        self.calls.append(kwargs)
        return self.reply


@pytest.fixture
def kv(monkeypatch):
    from orvane.mod.kelvra.utils import kvrpc, paths

    monkeypatch.setattr(paths, "get_user_id", lambda: USER)
    fake = FakeKvApi()
    monkeypatch.setattr(kvrpc, "kv_api", fake)
    return fake
