import queue
import threading

import pytest

from desk.fake_desk import PUSH, frame, wait_for
from orvane.mod.tradeapi.sdk.common.desk_enums import PacketType

GONE = "服务端连接断开。"


def live():
    """Threads that would keep the host process alive (the fake's are daemons)."""
    return sum(1 for t in threading.enumerate() if not t.daemon)


def test_default_port_setting_and_request_ids(desk, monkeypatch):
    from orvane.mod.tradeapi.sdk import desk_client

    assert desk_client.DEFAULT_PORT == 9999
    monkeypatch.setattr(desk_client, "DEFAULT_PORT", desk.port)
    c = desk_client.PelloraClient(port=None)
    try:
        assert (c.ip, c.port) == ("127.0.0.1", desk.port)
        conn = desk.conn()
        assert conn.received[0]["id"] == "6" and conn.received[0]["ReqType"] == 594176
        args = {"ReqType": 3, "params": {"code": "600000"}}
        reply = c.call_rpc_json(args)
        assert reply == {"id": "7", "echo": dict(args, id="7")} and "id" not in args
    finally:
        c.close()


def test_push_callbacks(open_client, desk):
    c = open_client()
    conn = desk.conn()
    conn.push({"early": 1})
    first, second = queue.SimpleQueue(), queue.SimpleQueue()
    assert wait_for(lambda: not c.session._queue.empty())  # landed on the default queue
    c.register_callback(lambda t, p: first.put((t, p)))
    conn.push({"n": 1})
    assert first.get(timeout=5) == (PacketType.Push, {"n": 1})
    c.register_callback(lambda t, p: second.put((t, p)))
    conn.send(frame(PUSH, b"\x81bad"))  # undecodable: skipped
    conn.send(frame(PUSH, b""))
    conn.push({"n": 2})
    assert second.get(timeout=5) == (PacketType.Push, b"")
    assert second.get(timeout=5) == (PacketType.Push, {"n": 2})
    assert first.empty()


def test_raising_callback_ends_only_its_thread(open_client, desk):
    c = open_client()
    conn = desk.conn()
    calls = []
    done = threading.Event()

    def boom(t, p):
        calls.append(p)
        done.set()
        raise ValueError("callback fault")

    seen = []
    old_hook = threading.excepthook
    threading.excepthook = lambda args: seen.append(args.exc_type)
    try:
        c.register_callback(boom)
        conn.push({"n": 1})
        assert done.wait(5)
        assert wait_for(lambda: seen == [ValueError])
    finally:
        threading.excepthook = old_hook
    conn.push({"n": 2})
    assert c.call_rpc_json({"ReqType": 1})["id"] == "7"
    assert calls == [{"n": 1}]


def test_close_stops_the_dispatch_threads(open_client, desk):
    before = live()
    c = open_client()
    c.register_callback(lambda t, p: None)
    c.register_callback(lambda t, p: None)
    assert live() == before + 3  # the receiver and two dispatch threads
    c.close()
    c.close()
    assert wait_for(lambda: live() == before)


def test_peer_gone_stops_the_dispatch_threads(open_client, desk):
    before = live()
    c = open_client()
    c.register_callback(lambda t, p: None)
    desk.conn().close()
    assert wait_for(lambda: live() == before)
    with pytest.raises(RuntimeError, match=GONE):
        c.call_rpc_json({"ReqType": 1})


@pytest.mark.parametrize("end", ["close", "peer gone"])
def test_callback_registered_after_the_end_ends_with_it(open_client, desk, end):
    before = live()
    c = open_client()
    if end == "close":
        c.close()
    else:
        desk.conn().close()
    c.session._recv_d.join(5)
    c.register_callback(lambda t, p: None)
    try:
        assert wait_for(lambda: live() == before)
    finally:
        c.session.packet_queue[PacketType.Push].put((-1, GONE))  # never left waiting


def test_refused_authentication(desk):
    from orvane.mod.tradeapi.sdk.desk_client import PelloraClient

    desk.permission = False
    before = live()
    with pytest.raises(AssertionError, match="认证失败，请确认客户端是否开启"):
        PelloraClient(port=desk.port)
    assert desk.conn().closed.wait(5)
    assert wait_for(lambda: live() == before)
    half = PelloraClient.__new__(PelloraClient)
    half.close()  # no session: nothing to do


@pytest.mark.parametrize("answer,error", [
    (lambda m: b"\x81\x20", UnicodeDecodeError),
    (lambda m: {"id": m["id"]}, KeyError),
    (lambda m: {"id": m["id"], "result": {}}, KeyError),
    (lambda m: {"id": m["id"], "result": "granted"}, TypeError),
    (lambda m: [m["id"]], TypeError),
])
def test_unreadable_authentication_reply_closes_the_session(desk, answer, error):
    from orvane.mod.tradeapi.sdk.desk_client import PelloraClient

    desk.auth_answer = answer
    before = live()
    with pytest.raises(error):
        PelloraClient(port=desk.port)
    assert desk.conn().closed.wait(5)
    assert wait_for(lambda: live() == before)


@pytest.mark.parametrize("args,kwargs,text", [
    ((1,), {}, "dispatch() takes 0 positional arguments but 1 was given"),
    ((), {"queue": 1}, "dispatch() got an unexpected keyword argument 'queue'"),
])
def test_dispatch_loop_takes_no_arguments(args, kwargs, text):
    from orvane.mod.tradeapi.sdk.desk_client import PelloraClient

    loop = PelloraClient.__new__(PelloraClient)._get_callback(print, None)
    with pytest.raises(TypeError) as e:
        loop(*args, **kwargs)
    assert str(e.value) == text
