import base64
import logging
import socket
import threading
import xml.etree.ElementTree as ET

import pytest
import requests

from gate.fake_auth import AUTH_CODE, USER, FakeKvApi
from gate.fake_sites import BROKERS, SITE, directory


# ---- broker directory and sites

def test_directory_is_downloaded_once(gl, sites):
    first = gl.GatewayClient.get_qs_info()
    assert list(first) == [b["qsname"] for b in BROKERS]
    assert first["中信期货"] == BROKERS[1]
    assert gl.GatewayClient.get_qs_info() is first
    assert len(sites.requests) == 1


def test_directory_entries_later_name_wins_nameless_skipped(gl, sites):
    sites.set_directory(directory({"qsname": "A", "qsid": "1"}, {"qsid": "9"}, {"qsname": "B", "qsid": "2"},
                                  {"qsname": "A", "qsid": "3", "extra": "x"}))
    info = gl.GatewayClient.get_qs_info()
    assert list(info) == ["A", "B"]
    assert info["A"] == {"qsname": "A", "qsid": "3", "extra": "x"}


@pytest.mark.parametrize("status,body,error", [
    (200, b"<brokers><broker qsname=", ET.ParseError),
    (200, b"\xff\xfe<brokers/>", UnicodeDecodeError),
    (503, directory(*BROKERS), requests.HTTPError),
])
def test_directory_failures_cache_nothing(gl, sites, status, body, error):
    sites.set_directory(body, status)
    with pytest.raises(error):
        gl.GatewayClient.get_qs_info()
    assert gl.GatewayClient._qs_info == {}
    sites.set_directory(directory(*BROKERS))
    assert len(gl.GatewayClient.get_qs_info()) == 3


def test_empty_directory_refuses_every_selection_and_downloads_again(gl, sites):
    sites.set_directory(directory())
    for _ in range(2):
        with pytest.raises(ValueError, match="^未匹配到支持的券商: 华泰$"):
            gl.GatewayClient.select_site_auto("华泰")
    assert len(sites.requests) == 2


def test_unset_service_address_is_a_clear_error(gl, monkeypatch):
    monkeypatch.setattr(gl.GatewayClient, "_qs_info", {})
    monkeypatch.setattr(gl.GatewayClient, "qs_info_url", None)
    with pytest.raises(ValueError, match="address is not set"):
        gl.GatewayClient.get_qs_info()


@pytest.fixture
def silent_server():
    """A server that accepts connections and never answers; it lets them go
    after a while, so a download without a time-out fails instead of hanging."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    held = []

    def hold():
        server.settimeout(20)
        try:
            held.append(server.accept()[0])
        except OSError:
            pass

    t = threading.Thread(target=hold, daemon=True)
    t.start()
    yield "http://127.0.0.1:%d" % server.getsockname()[1]
    server.close()
    t.join(30)
    for s in held:
        s.close()


@pytest.mark.parametrize("attr,call", [
    ("qs_info_url", lambda cls: cls.get_qs_info()),
    ("qs_site_url", lambda cls: cls.get_qs_site("1001")),
])
def test_downloads_time_out(gl, sites, silent_server, monkeypatch, attr, call):
    monkeypatch.setattr(gl, "QS_TIMEOUT", 0.2)
    monkeypatch.setattr(gl.GatewayClient, attr, silent_server + "/x?q={}")
    with pytest.raises(requests.Timeout):
        call(gl.GatewayClient)


def test_site_list_flattens_list_values_of_the_first_element(gl, sites):
    a, b, c = ({"ip": "h%d" % i, "port": i} for i in range(3))
    sites.set_sites("q%201", b'{"code": 0, "data": [{"x": [%s, %s], "y": "text", "z": [%s]}, {"w": [%s]}]}' % tuple(
        __import__("json").dumps(s).encode() for s in (a, b, c, a)))
    assert gl.GatewayClient.get_qs_site("q 1") == [a, b, c]
    assert sites.requests[-1].endswith("qsidList=q%201")
    sites.set_sites("q2", b'{"code": 0, "data": [{"y": 1}]}')
    assert gl.GatewayClient.get_qs_site("q2") == []


@pytest.mark.parametrize("body,error", [
    (b'{"code": 0, "data": []}', ValueError),
    (b'{"code": 1, "data": [{"a": [1]}]}', ValueError),
    (b'{"code": "0", "data": [{"a": [1]}]}', ValueError),
    (b'{"data": []}', KeyError),
    (b'{"code": 0}', KeyError),
    (b"not json", ValueError),
])
def test_site_list_refusals(gl, sites, body, error):
    sites.set_sites("1001", body)
    with pytest.raises(error) as info:
        gl.GatewayClient.get_qs_site("1001")
    if error is ValueError and body.startswith(b"{"):
        assert str(info.value) == "该券商无可用站点!"


@pytest.mark.parametrize("wanted,qsname", [
    ("中信期货", "中信期货"),     # exact, although also inside 中信建投期货
    ("华泰", "华泰期货"),         # the one name that contains it
    ("建投", "中信建投期货"),
])
def test_selection_matches_exactly_then_by_unique_substring(gl, sites, wanted, qsname):
    entry, address = gl.GatewayClient.select_site_auto(wanted)
    assert entry is gl.GatewayClient.get_qs_info()[qsname]
    assert address == {"ip": SITE["ip"], "port": int(SITE["port"])}


@pytest.mark.parametrize("wanted", ["中信", "期货", "", "国泰君安", "华泰期货x", 1001, "华泰\ud800"])
def test_selection_refuses_ambiguous_and_weak_names(gl, sites, wanted):
    with pytest.raises(ValueError) as info:
        gl.GatewayClient.select_site_auto(wanted)
    assert str(info.value) == "未匹配到支持的券商: {}".format(wanted)
    assert not any("qsidList" in r for r in sites.requests)


def test_selection_without_sites_fails(gl, sites):
    sites.set_sites("1001", b'{"code": 0, "data": [{"y": 1}]}')
    with pytest.raises(IndexError):
        gl.GatewayClient.select_site_auto("华泰")


# ---- construction and terminal information

class Probe(object):
    def __init__(self, data):
        self.data = data

    def get_system_info(self):
        return self.data


@pytest.fixture
def terminal(gl, monkeypatch):
    import uuid

    monkeypatch.setattr(gl, "sysinfo_probe", Probe(b"os=test"))
    monkeypatch.setattr(uuid, "getnode", lambda: 0x0123456789AB)


@pytest.mark.parametrize("password,size", [("", 12), ("pass1234", 24), ("交易密码", 24)])
def test_construction_seals_the_password(gl, terminal, password, size):
    from orvane.mod.tradeapi.sdk.common.encryption import EncryptionDesBase64

    c = gl.GatewayClient("华泰", "8800123", password)
    assert len(c.password) == size and isinstance(c.password, str)
    assert EncryptionDesBase64.decode(c.password, gl.PASSWORD_KEY) == password.encode()
    assert c.init_args == (None, None, None, c.password)
    assert (c.broker_id, c.account_id) == ("华泰", "8800123")
    assert (c._investor_key, c._channel_key, c._service_type) == (0, "", 0)


def test_password_key_is_a_setting(gl, terminal, monkeypatch):
    from orvane.mod.tradeapi.sdk.common.encryption import EncryptionDesBase64

    assert gl.PASSWORD_KEY == "k%W2p7Rz"
    monkeypatch.setattr(gl, "PASSWORD_KEY", "12345678")
    c = gl.GatewayClient("x", "1", "pw")
    assert EncryptionDesBase64.decode(c.password, "12345678") == b"pw"
    monkeypatch.setattr(gl, "PASSWORD_KEY", "short")
    with pytest.raises(ValueError):
        gl.GatewayClient("x", "1", "pw")


def test_terminal_information(gl, terminal, monkeypatch):
    import platform
    import uuid

    import orvane

    info = gl.GatewayClient.get_system_info()
    assert list(info) == ["collect_info", "client_info"]
    assert info["collect_info"] == base64.b64encode(b"os=test").decode()
    assert info["client_info"] == "mac=01:23:45:67:89:ab|osv=%s|clientver=%s" % (platform.platform(),
                                                                                  orvane.__version__)
    monkeypatch.setattr(gl, "sysinfo_probe", Probe(b""))
    monkeypatch.setattr(uuid, "getnode", lambda: 0x42)
    info = gl.GatewayClient.get_system_info()
    assert info["collect_info"] == "" and info["client_info"].startswith("mac=00:00:00:00:00:42|")


@pytest.mark.parametrize("node,mac", [(2 ** 48 + 0x42, "00:00:00:00:00:42"), (-1, "ff:ff:ff:ff:ff:ff")])
def test_hardware_address_is_the_low_six_bytes(gl, terminal, monkeypatch, node, mac):
    import uuid

    monkeypatch.setattr(uuid, "getnode", lambda: node)
    assert gl.GatewayClient.get_system_info()["client_info"].startswith("mac=%s|" % mac)


# ---- session and login

@pytest.fixture
def client(gl, terminal, sites, kv, session_class):
    return gl.GatewayClient("华泰", "8800123", "pass1234")


def test_make_session_logs_in(gl, client, kv, session_class, caplog):
    caplog.set_level(logging.INFO, logger="orvane.user")
    session = client._make_session(timeout=3)
    assert session_class.sessions == [session]
    assert kv.calls == [{"atype": "futures"}]
    assert (session.ip, session.port, session.begin, session.kwargs) == ("10.0.0.1", 41205, b"\x0f", {"timeout": 3})
    names = [c[0] for c in session.calls]
    assert names == ["__init__", "protocol_comfirm", "protocol_auth", "client_auth", "client_login", "request_json"]
    assert session.calls[3][2] == {"auth_code": AUTH_CODE}
    assert session.calls[4][1] == (USER, "orvane")
    request = session.calls[5][2]
    assert request["meta"] == {"service_name": "rpc.account", "method_name": "login"}
    args = request["args"]
    assert list(args) == ["client_id", "qsid", "wtid", "login"]
    assert (args["client_id"], args["qsid"], args["wtid"]) == (USER, "1001", "w1")
    assert list(args["login"]) == ["investor_id", "trade_password", "collect_info", "client_info", "is_auto_confirm"]
    assert args["login"]["trade_password"] == client.password and args["login"]["is_auto_confirm"] is True
    assert client.qsinfo is gl.GatewayClient._qs_info["华泰期货"]
    assert client.site == {"ip": "10.0.0.1", "port": 41205}
    assert (client._investor_key, client._channel_key, client._service_type) == (123456, "1234", 2 ** 23)
    assert not session.closed
    assert [r.getMessage() for r in caplog.records if r.name == "orvane.user"] == ["登录券商[华泰期货]账号[8800123]成功"]
    assert "pass1234" not in caplog.text


@pytest.mark.parametrize("investor_key,channel_key,service_type", [
    (4200, "42", 4), (100000, "1000", 1), (19900, "199", 2 ** 99), (-123456, "-1235", 2 ** 12),
    (10 ** 20, "1000000000000000000", 1), (2 ** 70, "11805916207174113034", 2 ** 18),
    (-(10 ** 20), "-1000000000000000000", 2 ** 10)])
def test_investor_key_derivations(client, session_class, investor_key, channel_key, service_type):
    from orvane.mod.tradeapi.sdk.client import Meta

    session_class.reply = (Meta(), {"login": {"investor_key": investor_key}})
    client._make_session()
    assert (client._investor_key, client._channel_key, client._service_type) == (investor_key, channel_key,
                                                                                 service_type)


def refused(meta_code=0, text=b"", key=999):
    from orvane.mod.tradeapi.sdk.client import Meta

    return (Meta(meta_code, text), {"login": {"investor_key": key}})


@pytest.mark.parametrize("reply,error,match", [
    (refused(3, "密码错误".encode()), ValueError, "^登录失败: 密码错误$"),
    (refused(key=999), ValueError, "999"),
    (refused(key="123456"), TypeError, "investor_key"),
    ((refused()[0], {"login": {}}), KeyError, "investor_key"),
])
def test_failed_login_keeps_earlier_keys_and_closes_the_session(client, session_class, reply, error, match):
    client._make_session()
    session_class.reply = reply
    with pytest.raises(error, match=match):
        client._make_session()
    assert session_class.sessions[-1].closed
    assert (client._investor_key, client._channel_key, client._service_type) == (123456, "1234", 2 ** 23)


@pytest.mark.parametrize("step", ["protocol_auth", "client_login"])
def test_refused_handshake_closes_the_session(client, session_class, step):
    session_class.fail_at = step
    with pytest.raises(ConnectionError):
        client._make_session()
    session = session_class.sessions[-1]
    assert session.closed and session.calls[-2][0] == step


def test_expiry_without_utf8_bytes_fails_and_closes_the_session(client, session_class, kv):
    kv.reply["exp"] = "2026-12-31\udc80"
    with pytest.raises(UnicodeEncodeError):
        client._make_session()
    assert session_class.sessions[-1].closed


def test_empty_auth_code_reaches_client_auth_unchanged(client, session_class, monkeypatch):
    from orvane.mod.kelvra.utils import kvrpc

    monkeypatch.setattr(kvrpc, "kv_api", FakeKvApi(code=b""))
    client._make_session()
    assert session_class.sessions[-1].calls[3][2] == {"auth_code": ""}


@pytest.mark.parametrize("fault,kwargs,error", [
    ("lower_hex", {}, ValueError),
    (None, {"ip": "1.2.3.4"}, TypeError),
    (None, {"begin": b"x"}, TypeError),
])
def test_failures_before_the_session_is_opened(client, session_class, monkeypatch, fault, kwargs, error):
    from orvane.mod.kelvra.utils import kvrpc

    if fault == "lower_hex":
        monkeypatch.setattr(kvrpc, "kv_api", FakeKvApi(hex_upper=False))
    with pytest.raises(error):
        client._make_session(**kwargs)
    assert session_class.sessions == []


def test_auth_code_from_the_platform_web_api(client, session_class, monkeypatch, tmp_path):
    """The auth code comes through the real web-API client (kvrpc) from the
    fake platform API, reached through the module that owns kv_api."""
    from kv.fake_api import FakeAPI
    from orvane.mod.kelvra.utils import kvrpc

    with FakeAPI() as api:
        api.on("trade_api", lambda kwargs: dict(FakeKvApi().reply, atype=kwargs["atype"]))
        web = kvrpc.APIClient(base_url=api.url)
        web._refresh_token = api.issue_refresh_token()
        monkeypatch.setattr(kvrpc, "kv_api", web)
        client._make_session()
        assert [r.kwargs for r in api.calls("trade_api")] == [{"atype": "futures"}]
    assert session_class.sessions[-1].calls[3][2] == {"auth_code": AUTH_CODE}


# ---- trader calls

def test_call_rpc_carries_the_login_values(client, session_class):
    client._make_session()
    client.call_rpc("query_account")
    client.call_rpc("order", {"a": 1, "investor_key": 7}, True, service_name="rpc.x")
    sent = [c[2] for c in session_class.sessions[-1].calls if c[0] == "request_json"][1:]
    assert sent[0]["meta"] == {"service_name": "rpc.trader.futures", "method_name": "query_account",
                               "channel_key": "1234", "service_type": 2 ** 23, "stream": False}
    assert sent[0]["args"] == {"investor_key": 123456}
    assert list(sent[1]["args"].items()) == [("investor_key", 7), ("a", 1)]
    assert sent[1]["meta"]["service_name"] == "rpc.x" and sent[1]["meta"]["stream"] is True
    with pytest.raises(TypeError):
        client.call_rpc("x", None)


@pytest.mark.parametrize("code,text,success,msg", [(0, b"", True, ""), (3, "错误".encode(), False, "错误")])
def test_make_return(client, code, text, success, msg):
    from orvane.mod.tradeapi.sdk.client import Meta

    result = {"rows": []}
    reply = client.make_return(Meta(code, text), result)
    assert list(reply) == ["success", "msg", "result"]
    assert (reply["success"], reply["msg"]) == (success, msg) and reply["result"] is result


def test_terminal_information_whose_key_hash_refills_it_logs_in_with_what_it_held(run_fresh):
    # The terminal information goes into the login as the host's dict.update
    # takes it: a key whose hash refills the map frees nothing taken from it.
    proc = run_fresh("""
        from gate.fake_auth import USER, FakeKvApi
        from orvane.mod.kelvra.utils import kvrpc, paths
        from orvane.mod.tradeapi.sdk import client
        from orvane.mod.tradeapi.sdk.gateway_link import GatewayClient

        class Key(str):
            def __hash__(self):
                if armed and "late" not in info:
                    info.clear()
                    info.update(late=[3.0], later=[4.0], latest=[5.0])
                return str.__hash__(self)
            __eq__ = str.__eq__

        paths.get_user_id = lambda: USER
        kvrpc.kv_api = FakeKvApi()
        client.GatewaySession.reply = (client.Meta(), {"login": {"investor_key": 123456}})
        GatewayClient.select_site_auto = classmethod(
            lambda cls, broker: ({"qsid": "1001", "wtid": "w1", "qsname": "q"}, {"ip": "10.0.0.1", "port": 1}))
        c = GatewayClient.__new__(GatewayClient)
        c.broker_id, c.account_id, c.password = "q", "8800123", "sealed"
        armed, info = False, {}
        info["collect_info"] = [float(i) for i in range(8)]
        info[Key("client_info")] = [1.5]
        c.system_info, armed = info, True
        session = c._make_session()
        login = session.calls[-1][2]["args"]["login"]
        print(sorted(login), login["collect_info"], login["client_info"])
    """)
    assert proc.stdout.split("\n")[0] == (
        "['client_info', 'collect_info', 'investor_id', 'is_auto_confirm', 'trade_password'] "
        "[0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0] [1.5]")
