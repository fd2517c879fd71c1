"""Web-API remote operations: dispatch, the request, retries and the
decoding of replies (restricted unpickling included)."""
import copy
import datetime
import decimal
import inspect
import os
import pickle
import struct
import sys
import warnings
import zlib

import msgpack
import numpy as np
import pandas as pd
import pytest
import requests

from kv import reply_kinds
from kv.fake_api import Body, Payload, SDK_VERSION, plain_loads, wrap_payload
from orvane.utils.exception import APIException

TABLE = {
    "api_usage": None, "instruments": None, "trading_dates": None, "side_hdf_cache": None,
    "brennic_request": None, "data_array": None, "all_api": 30, "run_api": 30, "trade_api": 30,
    "upload_file": 30, "download_file": 30, "get_fundamentals": 60,
}


def test_operation_table(kvrpc):
    expected = {}
    for name, timeout in TABLE.items():
        params = {"_method": "POST", "_path": "api/sdk_" + name}
        if timeout:
            params["_timeout"] = timeout
        expected[name] = params
    methods = kvrpc.APIClient.request_methods
    assert methods == expected and list(methods) == list(TABLE)
    assert [list(p) for p in methods.values()] == [list(p) for p in expected.values()]


# ---- dispatch


def test_attribute_gives_a_new_callable_and_sends_nothing(fake_api, client):
    a, b = client.get_fundamentals, client.get_fundamentals
    assert a is not b and a.keywords == {"_method": "POST", "_path": "api/sdk_get_fundamentals", "_timeout": 60}
    assert fake_api.requests == []
    assert a(q=1)["op"] == "get_fundamentals"
    assert fake_api.calls()[0].path == "/sdk/api/sdk_get_fundamentals"


def test_unknown_name_raises_api_exception_even_for_hasattr(client):
    for probe in (lambda: client.no_such_op, lambda: hasattr(client, "no_such_op")):
        with pytest.raises(APIException) as info:
            probe()
        assert info.value.error == "该方法(no_such_op)暂不支持."


def test_attribute_names_that_are_no_text(client):
    with pytest.raises(TypeError, match="attribute name must be string"):
        client.__getattr__(1)
    with pytest.raises(APIException) as info:
        getattr(client, "no\udc80")
    assert info.value.error == "该方法(no\udc80)暂不支持."


def test_dunder_names_are_missing_so_copy_pickle_and_inspect_work(client):
    with pytest.raises(AttributeError):
        client.__xyz__
    assert not hasattr(client, "__deepcopy_me__")
    for other in (copy.copy(client), copy.deepcopy(client), pickle.loads(pickle.dumps(client))):
        assert vars(other) == vars(client)
    names = dict(inspect.getmembers(client))
    assert "login" in names and "base_url" in names


# ---- the request


def test_request_headers_and_body(fake_api, client):
    client.brennic_request(service="quote", url="/q?a=1", data={"k": [1, 2.5, None, True, b"x"]})
    request = fake_api.calls("brennic_request")[0]
    keys = [k.lower() for k in request.headers]
    ours = ["serialize-type", "x-consumer-sdk-version", "authorization"]
    assert [k for k in keys if k in ours] == ours
    assert request.headers["serialize-type"] == "0"
    assert request.headers["x-consumer-sdk-version"] == SDK_VERSION
    assert request.headers["Authorization"] == "Bearer " + client._get_token()
    assert request.body == pickle.dumps({"service": "quote", "url": "/q?a=1", "data": {"k": [1, 2.5, None, True, b"x"]}},
                                        protocol=4)
    assert "content-type" not in keys


def test_call_without_keywords_sends_the_empty_map(fake_api, client):
    assert client.trade_api()["kwargs"] == {}
    assert fake_api.calls()[0].body == pickle.dumps({}, protocol=4)


def test_control_keywords_are_not_sent_and_replace_the_entry(fake_api, client):
    reply = client.instruments(_path="api/sdk_trading_dates", _headers={"serialize-type": "1"}, day=3)
    assert reply["op"] == "trading_dates" and reply["kwargs"] == {"day": 3}
    assert fake_api.calls()[0].headers["serialize-type"] == "1"


def test_authorization_header_can_be_replaced(fake_api, client):
    with pytest.raises(APIException) as info:
        client.instruments(_headers={"Authorization": "Bearer forged"})
    assert info.value.error == "认证失败"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda c: c.instruments(1), TypeError),
        (lambda c: c.instruments(_headers=None), TypeError),
        (lambda c: c.instruments(_headers=[("a", "b")]), TypeError),
        (lambda c: c.instruments(value=lambda: 0), (pickle.PicklingError, AttributeError)),
    ],
)
def test_bad_calls_send_nothing(fake_api, client, call, error):
    client._get_token()
    with pytest.raises(error):
        call(client)
    assert fake_api.calls() == []


def test_request_can_be_called_directly_with_positional_controls(fake_api, client):
    assert client._request("post", "api/sdk_whatever", {}, 5, 0, a=1)["op"] == "whatever"
    assert client._request(_path="api/sdk_whatever", _timeout_retry=0, a=1)["op"] == "whatever"
    for call, message in [
        (lambda: client._request("post", "p", {}, 5, 0, 1), "_request() takes from 1 to 6 positional arguments but "
                                                            "7 were given"),
        (lambda: client._request("post", _method="get"), "_request() got multiple values for argument '_method'"),
        (lambda: client.login("alice"), "login() missing 1 required positional argument: 'password'"),
        (lambda: client._compose_url("a", "b"), "_compose_url() takes 2 positional arguments but 3 were given"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


# ---- time-outs and retries


@pytest.mark.parametrize("retry, slow, sent, ok", [(0, 1, 1, False), (1, 1, 2, True), (1, 2, 2, False),
                                                    (2, 2, 3, True), (-1, 1, 1, False)])
def test_read_timeout_is_retried_back_to_back(fake_api, client, retry, slow, sent, ok):
    client._get_token()
    fake_api.arm("slow", times=slow, seconds=2)
    if ok:
        assert client.instruments(_timeout=0.3, _timeout_retry=retry)["op"] == "instruments"
    else:
        with pytest.raises(requests.exceptions.ReadTimeout):
            client.instruments(_timeout=0.3, _timeout_retry=retry)
    calls = fake_api.calls()
    assert len(calls) == sent
    assert len({c.body for c in calls}) == 1 and len({c.headers["Authorization"] for c in calls}) == 1


def test_other_transport_errors_are_not_retried(fake_api, client):
    client._get_token()
    fake_api.arm("drop")
    with pytest.raises(requests.exceptions.ConnectionError):
        client.instruments(_timeout_retry=3)
    assert len(fake_api.calls()) == 1


def test_dead_server_gives_a_connection_error(kvrpc, root):
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    client = kvrpc.APIClient(base_url="http://127.0.0.1:%d/sdk/" % port)
    client._refresh_token = "t"
    with pytest.raises(requests.exceptions.ConnectionError):
        client.instruments()


# ---- replies


@pytest.mark.parametrize("code, body, text", [(201, b"created", "created"), (500, b"", ""),
                                              (503, "维护中".encode(), "维护中"), (404, b"gone", "gone")])
def test_non_200_reply_raises_with_the_body_text(fake_api, client, code, body, text):
    fake_api.arm("status", code=code, body=body)
    with pytest.raises(APIException) as info:
        client.instruments()
    assert info.value.error == text


def test_non_200_body_is_read_in_the_client_encoding(fake_api, kvrpc, root):
    fake_api.arm("status", times=2, code=500, body="维护中".encode("gbk"))
    client = kvrpc.APIClient("gbk", fake_api.url)
    client._refresh_token = fake_api.issue_refresh_token()
    with pytest.raises(APIException) as info:
        client.instruments()
    assert info.value.error == "维护中"
    client.encoding = "utf-8"
    with pytest.raises(UnicodeDecodeError):
        client.instruments()


def test_msgpack_reply(fake_api, client):
    fake_api.on("data_array", lambda kw: {"name": "x", "blob": b"\x00\xff", 7: [1, 2.5], "n": None})
    assert client.data_array() == {"name": "x", "blob": b"\x00\xff", 7: [1, 2.5], "n": None}


FRAME = pd.DataFrame(
    {"a": [1, 2], "b": [1.5, np.nan], "s": ["x", None], "t": pd.to_datetime(["2024-01-02", "2024-01-03"])},
    index=pd.Index(["r1", "r2"], name="row"),
)


@pytest.mark.parametrize(
    "value",
    [
        FRAME,
        FRAME.set_index("t"),
        FRAME.set_index(["a", "s"]),
        pd.DataFrame({"c": pd.Categorical(["u", "v"]), "i": pd.array([1, None], dtype="Int64"),
                      "z": pd.to_datetime(["2024-01-02", None]).tz_localize("Asia/Shanghai"),
                      "d": pd.to_timedelta([1, 2], unit="s"), "p": pd.period_range("2024-01", periods=2, freq="M")}),
        pd.Series([1.0, 2.0], index=pd.date_range("2024-01-01", periods=2, freq="B"), name="close"),
        pd.RangeIndex(3, 9, 2),
        np.array([(1, 2.0, "a")], dtype=[("x", "i4"), ("y", "f8"), ("z", "U3")]),
        np.arange(6, dtype="i8").reshape(2, 3),
        [pd.Timestamp("2024-01-01", tz="UTC"), pd.NaT, pd.Timedelta("1h"), np.float32(1.5), np.datetime64("2024-01-01")],
        {"when": datetime.datetime(2024, 1, 2, 3, 4, tzinfo=datetime.timezone.utc), "day": datetime.date(2024, 1, 2),
         "amount": decimal.Decimal("1.25"), "tags": {1, 2}, "frozen": frozenset("a"), "c": 1 + 2j},
    ],
    ids=["frame", "time-index", "multi-index", "extension-types", "series", "range", "structured", "array", "scalars",
         "plain"],
)
def test_pickled_payload_of_frames_and_plain_data(fake_api, client, value):
    fake_api.fmt = "pickle"
    fake_api.on("all_api", lambda kw: value)
    got = client.all_api()
    if isinstance(value, (pd.DataFrame, pd.Series, pd.Index)):
        assert type(got) is type(value) and got.equals(value)
    elif isinstance(value, np.ndarray):
        assert got.dtype == value.dtype and (got == value).all()
    elif isinstance(value, list):
        assert got[0] == value[0] and got[1] is pd.NaT and got[2:] == value[2:]
    else:
        assert got == value


def _same(got, want):
    """One type, and one pickle once both are read."""
    return type(got) is type(want) and pickle.dumps(got, protocol=4) == pickle.dumps(want, protocol=4)


KINDS = reply_kinds.kinds()


@pytest.mark.parametrize("protocol", reply_kinds.PROTOCOLS)
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_every_kind_reads_as_the_plain_reader_reads_it(fake_api, client, kind, protocol):
    data = pickle.dumps(KINDS[kind], protocol=protocol)
    fake_api.on("all_api", lambda kw: Payload(data))
    assert _same(client.all_api(), pickle.loads(data))


def _fixture_cases():
    for path in reply_kinds.fixture_paths():
        with open(path, "rb") as f:
            fixture = plain_loads(f.read())
        for key, data in sorted(fixture["pickles"].items()):
            yield pytest.param(data, id="%s/%s" % (fixture["releases"], key))


@pytest.mark.parametrize("data", list(_fixture_cases()))
def test_pickles_of_every_release_set_read_as_the_plain_reader_reads_them(fake_api, client, data):
    """The kinds as NumPy 1 / pandas 2 and NumPy 2 / pandas 3 pickle them:
    what the running releases can read at all, the reply reader reads the
    same; what they cannot, it fails on as the plain reader does, with no
    refusal of its own."""
    fake_api.on("all_api", lambda kw: Payload(data))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # older releases' names, deprecated by newer ones
        try:
            want = pickle.loads(data)
        except Exception as e:
            with pytest.raises(type(e)):
                client.all_api()
        else:
            assert _same(client.all_api(), want)


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
@pytest.mark.parametrize("size, tail", [(10, b""), (5000, b""), (10, b"trailing bytes")])
def test_envelope_of_any_protocol(fake_api, client, protocol, size, tail):
    value = {"blob": os.urandom(size)}  # does not compress: long sizes take the 4-byte length form
    body = pickle.dumps(zlib.compress(msgpack.packb(value)), protocol=protocol) + tail
    fake_api.on("all_api", lambda kw: Body(body))
    assert client.all_api() == value


def test_protocol_2_pickles_are_read(fake_api, client):
    fake_api.on("all_api", lambda kw: Body(pickle.dumps(zlib.compress(pickle.dumps(FRAME, protocol=2)), protocol=2)))
    assert client.all_api().equals(FRAME)


def _call(module, name, *args):
    """A protocol-4 pickle that calls module.name(*args) when loaded."""
    out = b"\x80\x04"
    for text in (module, name):
        raw = text.encode()
        out += b"\x8c" + bytes([len(raw)]) + raw
    out += b"\x93("  # STACK_GLOBAL, MARK
    for arg in args:
        raw = arg.encode()
        out += b"\x8c" + bytes([len(raw)]) + raw
    return out + b"tR."  # TUPLE, REDUCE, STOP


@pytest.mark.parametrize(
    "module, name",
    [("os", "system"), ("posix", "system"), ("builtins", "eval"), ("builtins", "getattr"), ("subprocess", "getoutput"),
     ("pandas.core.frame", "DataFrame.to_csv"), ("pandas", "read_pickle"), ("numpy", "load"),
     ("pandas._libs.tslibs.offsets", "to_offset"), ("copyreg", "_reconstructor"), ("pandas", "eval"),
     ("pandas", "read_csv"), ("pyarrow.lib", "foreign_buffer"), ("zoneinfo", "ZoneInfo.from_file")],
)
def test_forbidden_global_is_refused_and_nothing_runs(fake_api, client, tmp_path, module, name):
    marker = tmp_path / "ran"
    fake_api.on("all_api", lambda kw: Payload(_call(module, name, "touch " + str(marker))))
    with pytest.raises(APIException) as info:
        client.all_api()
    assert info.value.error == "unsafe reply refused: it names %s.%s" % (module, name)
    assert not marker.exists()


def _getattr_call(getattr_module, owner, attribute, arg):
    """getattr(owner, attribute)(arg) at protocol 2; `owner` is "module name",
    or "module name()" for an instance made with no arguments."""
    def text(t):
        raw = t.encode()
        return b"X" + struct.pack("<I", len(raw)) + raw

    made = owner.endswith("()")
    owner = owner[:-2] if made else owner
    return (b"\x80\x02c" + getattr_module.encode() + b"\ngetattr\nc" + owner.replace(" ", "\n").encode() + b"\n" +
            (b")R" if made else b"") + text(attribute) + b"\x86R" + text(arg) + b"\x85R.")


@pytest.mark.parametrize("module", ["builtins", "__builtin__"])
@pytest.mark.parametrize("owner, attribute", [
    ("pandas DataFrame()", "to_csv"), ("collections OrderedDict()", "update"), ("pandas DataFrame", "_unpickle"),
    pytest.param("zoneinfo ZoneInfo", "from_file", marks=pytest.mark.skipif(sys.version_info < (3, 9), reason="no zoneinfo")),
])
def test_getattr_gives_only_the_zone_unpickler(fake_api, client, tmp_path, module, owner, attribute):
    # Zone-aware times of newer releases name zoneinfo's unpickler through
    # getattr; every other lookup is refused before it is made.
    marker = tmp_path / "written"
    fake_api.on("all_api", lambda kw: Payload(_getattr_call(module, owner, attribute, str(marker))))
    with pytest.raises(APIException) as info:
        client.all_api()
    assert info.value.error == "unsafe reply refused: it names %s.getattr" % module
    assert not marker.exists()


def test_forbidden_global_in_the_envelope_is_refused(fake_api, client, tmp_path):
    marker = tmp_path / "ran"
    fake_api.on("all_api", lambda kw: Body(_call("os", "system", "touch " + str(marker))))
    with pytest.raises(APIException):
        client.all_api()
    assert not marker.exists()


@pytest.mark.parametrize(
    "body, error",
    [
        (b"\x00 not a pickle", APIException),
        (pickle.dumps("text, not bytes", protocol=4), APIException),
        (pickle.dumps(b"not a zlib stream", protocol=4), zlib.error),
        (wrap_payload(b"\xc1 neither msgpack nor pickle"), APIException),
        (wrap_payload(pickle.dumps(FRAME, protocol=4)[:-20]), APIException),
        (wrap_payload(pickle.dumps({"k": 1}, protocol=2)[:-1]), EOFError),
    ],
    ids=["not-pickle", "envelope-not-bytes", "not-zlib", "payload-garbage", "payload-cut-in-an-operand",
         "payload-without-stop"],
)
def test_malformed_replies_raise(fake_api, client, body, error):
    fake_api.arm("malformed", body=body)
    with pytest.raises(error):
        client.instruments()
    # The client is unchanged: the same call works again.
    assert client.instruments()["op"] == "instruments"


def test_msgpack_reading_that_leaves_bytes_falls_back_to_pickle(fake_api, client):
    # A protocol-2 pickle starts 0x80: MessagePack reads an empty map and
    # leaves the rest, so the payload is read as a pickle.
    payload = pickle.dumps({"k": (1, 2)}, protocol=2)
    assert msgpack.unpackb(payload[:1]) == {}
    fake_api.on("run_api", lambda kw: Payload(payload))
    assert client.run_api() == {"k": (1, 2)}
    fake_api.on("run_api", lambda kw: Payload(msgpack.packb([1, 2]) + struct.pack(">B", 0xC0)))
    with pytest.raises(APIException):
        client.run_api()
