import json
import logging
import queue
import struct
import threading
import types

import pytest

from desk.fake_desk import PUSH, REQUEST, RESPONSE, frame, take, wait_for
from orvane.mod.tradeapi.sdk.common.desk_enums import PacketType

GONE = "服务端连接断开。"


# ---- frames and bodies

def test_request_frames_on_the_wire(open_session, desk):
    s = open_session()
    s.send_packet(PacketType.Request, {"a": 1})
    s.send_packet(PacketType.Push, {"msg": "认证"})
    conn = desk.conn()
    assert wait_for(lambda: len(conn.raw) == 2)
    header, body = conn.raw[0]
    assert header + body + b"\x00" == bytes.fromhex("AA000000 01000000 07000000 7B2261223A317D 00".replace(" ", ""))
    header, body = conn.raw[1]
    assert header[4:] == b"\x04\x00\x00\x00\x16\x00\x00\x00" and body == b'{"msg":"\\u8ba4\\u8bc1"}'


@pytest.mark.parametrize("value,body", [
    ({"b": 1, "a": [1.5, None, True]}, b'{"b":1,"a":[1.5,null,true]}'),
    ("𝄞", b'"\\ud834\\udd1e"'),
    ([float("nan"), float("inf"), -float("inf")], b"[NaN,Infinity,-Infinity]"),
])
def test_encode_json_data(open_session, value, body):
    assert open_session()._encode_json_data(value) == body


@pytest.mark.parametrize("value", [b"bytes", {1, 2}, object()])
def test_encode_refuses_what_json_cannot_hold(open_session, value):
    s = open_session()
    with pytest.raises(TypeError):
        s.send_packet(PacketType.Request, value)
    with pytest.raises(AttributeError):
        s.send_packet(2, {})


@pytest.mark.parametrize("value", [-1, 2 ** 32, 2 ** 70, "1", None])
def test_packet_type_value_outside_the_header_field(open_session, desk, value):
    s = open_session()
    with pytest.raises(struct.error):
        s.send_packet(types.SimpleNamespace(value=value), {})
    s.send_packet(PacketType.Request, {"ok": 1})
    conn = desk.conn()
    assert wait_for(lambda: conn.raw) and conn.raw[0][1] == b'{"ok":1}'  # nothing written before it


@pytest.mark.parametrize("body,value", [
    (b"", b""),
    (b"\x00\x00", b"\x00\x00"),
    (b"[1,2]", [1, 2]),
    ('{"m":"中文"}'.encode("gbk"), {"m": "中文"}),
    (b'{"m":"\\u4e2d"}\x00', {"m": "中"}),
])
def test_decode_json_data(open_session, body, value):
    got = open_session()._decode_json_data(body)
    assert got == value
    if not value:
        assert got is body


@pytest.mark.parametrize("body,error", [(b"\x80\x20", UnicodeDecodeError), (b"{nope", json.JSONDecodeError)])
def test_decode_errors(open_session, body, error):
    with pytest.raises(error):
        open_session()._decode_json_data(body)


# ---- receiver

def test_frames_are_filed_in_order_whatever_the_chunking(open_session, desk):
    s = open_session()
    conn = desk.conn()
    one, two = frame(PUSH, {"n": 1}), frame(RESPONSE, {"n": 2})
    conn.send(one + two)
    code, record = take(s._queue)
    assert code == 4 and record.packet_type is PacketType.Push and record.data == b'{"n": 1}'
    assert take(s._queue)[0] == 2
    conn.send(one[:5])
    with pytest.raises(queue.Empty):  # half a header files nothing
        s._queue.get(timeout=0.05)
    conn.send(one[5:])
    assert take(s._queue)[1].data == b'{"n": 1}'


def test_marker_unknown_type_and_trailing_zeros(open_session, desk):
    s = open_session()
    conn = desk.conn()
    conn.send(frame(PUSH, b"x", marker=b"\xbb\x00\x00\x00")[:12])  # a foreign header alone
    conn.send(frame(3, {"unknown": True}))  # read whole, then dropped
    conn.send(frame(PUSH, b'{"k":1}\x00\x00', marker=b"\xaa\xff\xff\xff"))
    conn.send(frame(PUSH, b""))
    code, record = take(s._queue)
    assert (code, record.data) == (4, b'{"k":1}')
    code, record = take(s._queue)
    assert (code, record.data) == (4, b"")


def test_per_type_queues(open_session, desk):
    by_int = {4: queue.SimpleQueue()}
    s = open_session(packet_queue=by_int)
    assert s.packet_queue is by_int
    conn = desk.conn()
    conn.push({"n": 1})
    assert take(s._queue)[0] == 4
    push_q = queue.SimpleQueue()
    s.update_packet_queue({PacketType.Push: push_q})
    conn.push({"n": 2})
    conn.send(frame(RESPONSE, {"id": "0"}))
    assert take(push_q)[1].data == b'{"n": 2}'
    assert take(s._queue)[0] == 2
    assert by_int[4].empty()


@pytest.mark.parametrize("cut", [0, 7, 15])
def test_peer_gone_posts_the_notice_and_later_waits_fail_at_once(open_session, desk, cut):
    s = open_session()
    conn = desk.conn()
    conn.send(frame(PUSH, {"partial": 1})[:cut])
    conn.close()
    s._recv_d.join(5)
    assert not s._recv_d.is_alive() and s._closed is False
    for packet_type in (None, PacketType.Response, None):
        with pytest.raises(RuntimeError, match="^%s$" % GONE):
            s.recv_packet(packet_type)
    with pytest.raises(RuntimeError, match=GONE):
        s.request_json({"ReqType": 1})


def test_oversized_frame_ends_the_connection(open_session, desk, channel, monkeypatch, caplog):
    monkeypatch.setattr(channel, "MAX_FRAME_SIZE", 64)
    s = open_session()
    conn = desk.conn()
    conn.send(frame(PUSH, {"pad": "x" * 100}))
    s._recv_d.join(5)
    assert not s._recv_d.is_alive()
    with pytest.raises(RuntimeError, match=GONE):
        s.recv_packet()
    assert conn.closed.wait(5)
    assert any(r.getMessage() == "recv_data_oversized" for r in caplog.records)


@pytest.mark.parametrize("cap,error", [(-1, "ValueError"), (2 ** 64, "OverflowError"), ("64", "TypeError")])
def test_unreadable_frame_cap_ends_the_connection(open_session, desk, channel, monkeypatch, caplog, cap, error):
    monkeypatch.setattr(channel, "MAX_FRAME_SIZE", cap)
    s = open_session()
    assert take(s._queue) == (-1, GONE)
    assert desk.conn().closed.wait(5)
    reasons = [r.reason for r in caplog.records if r.getMessage() == "recv_data_fail"]
    assert len(reasons) == 1 and reasons[0].startswith(error + ": ")


def test_disconnection_text_is_the_error_message(open_session):
    q = queue.SimpleQueue()
    q.put((-1, "\udc80 gone"))
    with pytest.raises(RuntimeError) as info:
        open_session().recv_packet(queue=q)
    assert info.value.args == ("\udc80 gone",)


def test_close_ends_the_receiver(open_session, desk):
    s = open_session()
    desk.conn()
    s.close()
    s.close()
    s._recv_d.join(5)
    assert not s._recv_d.is_alive() and s._closed is True
    with pytest.raises(RuntimeError, match=GONE):
        s.recv_packet()
    with pytest.raises(OSError):
        s.send_packet(PacketType.Request, {})


def test_no_listener(channel, desk):
    before = threading.active_count()
    with pytest.raises(OSError):
        channel.PelloraSession("127.0.0.1", 1)
    assert threading.active_count() == before


# ---- requests

def test_ids_count_per_session_and_unmatched_packets_are_dropped(open_session, desk):
    s = open_session()
    conn = desk.conn()

    def answer(msg):
        conn.send(frame(RESPONSE, {"id": "other"}) + frame(PUSH, {"p": 1}) + frame(REQUEST, {"id": msg["id"]}) +
                  frame(RESPONSE, {"id": int(msg["id"])}))
        return {"id": msg["id"], "ok": True}

    desk.answer = answer
    args = {"ReqType": 1, "id": "x"}
    assert s.request_json(args) == {"id": "6", "ok": True}
    assert args == {"ReqType": 1, "id": "x"}
    assert s.request_json({"ReqType": 2})["id"] == "7"
    assert [m["id"] for m in conn.received] == ["6", "7"]
    with pytest.raises(TypeError):
        s.request_json(None)
    assert s._get_context_id() == "9"
    assert open_session()._get_context_id() == "6"


def test_undecodable_response_is_logged_and_raised(open_session, desk, caplog):
    s = open_session()
    desk.answer = lambda msg: None
    conn = desk.conn()
    conn.send(frame(RESPONSE, b"\x81"))
    with caplog.at_level(logging.ERROR, logger="orvane.system"):
        with pytest.raises(UnicodeDecodeError):
            s.recv_packet(PacketType.Response)
    record = [r for r in caplog.records if r.getMessage() == "recv_packet_fail"][0]
    assert "gbk" in record.reason


def test_session_key(open_session):
    a, b = open_session(), open_session()
    for key in (a._key, b._key, a._gen_key()):
        assert len(key) == 8 == len(set(key)) and key.isalnum() and key.isascii()
    assert a._key != b._key


@pytest.mark.parametrize("permission", [False, 0, "", None])
def test_refused_authentication_closes_the_session(open_session, desk, permission):
    desk.permission = permission
    s = open_session()
    with pytest.raises(AssertionError, match="^认证失败，请确认客户端是否开启$"):
        s.client_auth()
    assert s._closed is True and desk.conn().closed.wait(5)
    msg = desk.conn().received[0]
    assert msg == {"ReqType": 594176, "params": {"ProgramName": "pellora_sdk", "ProgramID": "pellora_sdk_" + s._key},
                   "id": "6"}


def test_bodies_are_not_logged(open_session, desk, caplog):
    s = open_session()
    with caplog.at_level(logging.DEBUG, logger="orvane.system"):
        s.request_json({"ReqType": 7, "params": {"password": "hunter2"}})
        # The receiver logs a frame just after filing it.
        assert wait_for(lambda: any(r.getMessage() == "recv_data" for r in caplog.records))
    records = [r for r in caplog.records if r.getMessage() in ("send_packet", "recv_data")]
    assert {r.getMessage() for r in records} == {"send_packet", "recv_data"}
    for r in records:
        assert r.length > 0 and r.packet_type in (1, 2) and not hasattr(r, "data")
    assert "hunter2" not in caplog.text
