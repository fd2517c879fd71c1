import pytest

from gate.fake_auth import USER


@pytest.fixture
def stock(kv, session_class):
    from orvane.mod.tradeapi.sdk.stock_link import GatewayClient

    return GatewayClient


def test_construction_and_session(stock, session_class):
    account = object()
    c = stock(account)
    assert c.account_id is account and c.init_args == (None, None, None, None)
    session = c._make_session(timeout=2)
    assert (session.ip, session.port, session.begin, session.kwargs) == ("127.0.0.1", 9999, None, {"timeout": 2})
    assert [(n, a, k) for n, a, k in session.calls[1:]] == [
        ("protocol_comfirm", (), {}), ("protocol_auth", (), {}), ("client_auth", (), {}),
        ("client_login", (USER, "orvane"), {})]
    assert not session.closed


def test_fixed_address_collision_and_refused_step(stock, session_class):
    c = stock("1")
    with pytest.raises(TypeError):
        c._make_session(port=1)
    assert session_class.sessions == []
    session_class.fail_at = "protocol_auth"
    with pytest.raises(ConnectionError):
        c._make_session()
    session = session_class.sessions[-1]
    assert [n for n, _, _ in session.calls] == ["__init__", "protocol_comfirm", "protocol_auth", "close"]
