"""Replies and SQL-cache entries that are damaged give an ordinary error,
never a crash of the host, a read of memory the reply does not own, or an
allocation the reply cannot back."""
import copyreg
import json
import os
import pickle
import subprocess
import sys

import msgpack
import numpy as np
import pyarrow
import pyarrow.lib as arrow
import pytest

from child_env import fresh_env
from kv import reply_fuzz
from kv.fake_api import Body, Payload
from orvane.utils.exception import APIException

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
# NumPy's own unpickling functions, wherever the running release keeps them.
_reconstruct = np.zeros(0).__reduce__()[0]
_scalar = np.float64(0).__reduce__()[0]


class _Forged(object):
    """Pickles as the call and state it is given, as a damaged reply would."""

    def __init__(self, *reduce):
        self.reduce = reduce

    def __reduce__(self):
        return self.reduce


def _array(state, cls=np.ndarray):
    return _Forged(_reconstruct, (cls, (0,), b"b"), state)


def _dtype(typestr, state):
    return _Forged(np.dtype, (typestr, False, True), state)


PAIR = np.dtype([("x", "i4"), ("o", "O")])
FORGED = {
    "objects-short": (_array((1, (5,), np.dtype(object), False, ["a", "b"])), "of 5 elements carries 2"),
    "objects-long": (_array((1, (2,), np.dtype(object), False, ["a", "b", "c"])), "of 2 elements carries 3"),
    "objects-as-bytes": (_array((1, (1,), np.dtype(object), False, b"\x00" * 8)), "carries no element list"),
    "bytes-short": (_array((1, (3,), np.dtype("f8"), False, b"x" * 16)), "of 3 items of 8 bytes carries 16 bytes"),
    "negative-shape": (_array((1, (-1,), np.dtype("f8"), False, b"")), "no tuple of counts"),
    "huge-shape": (_array((1, (2 ** 40, 2 ** 40), np.dtype("f8"), False, b"")), "no tuple of counts"),
    "structured-short": (_array((1, (3,), PAIR, False, [(1, "a")])), "of 3 elements carries 1"),
    "structured-flags": (
        _array((1, (1,), _dtype("V12", (3, "|", None, ("x", "o"), dict(PAIR.fields), 12, 1, 2)), False, [(1, "a")])),
        "a dtype state does not describe its items"),
    "field-past-item": (_dtype("V8", (3, "|", None, ("x",), {"x": (np.dtype("f8"), 4)}, 8, 1, 16)),
                        "a dtype state does not describe its items"),
    "object-overlaps": (
        _dtype("V8", (3, "|", None, ("x", "o"), {"x": (np.dtype("i4"), 0), "o": (np.dtype("O"), 0)}, 8, 1, 27)),
        "a dtype state does not describe its items"),
    "masked-mask-short": (
        _Forged(np.ma.core._mareconstruct, (np.ma.MaskedArray, np.ndarray, (0,), "b"),
                (1, (3,), np.dtype("f8"), False, b"\x00" * 24, b"\x00", 1e20)),
        "a masked array's mask of 3 items of 1 bytes carries 1 bytes"),
    "scalar-short": (_Forged(_scalar, (np.dtype("f8"), b"abc")), "a scalar of 8 bytes"),
    # A few bytes of reply that would have the host allocate a terabyte.
    "bytes-by-size": (_Forged(bytes, (2 ** 40,)), "a byte string is given by its size, not its bytes"),
    "bytearray-by-size": (_Forged(bytearray, (2 ** 40,)), "a byte string is given by its size, not its bytes"),

    # A sized type whose state gives no size: newer NumPy takes the -1 as given.
    "sized-without-size": (_Forged(_scalar, (_dtype("S4", (3, "|", None, None, None, -1, -1, 0)),
                                                               b"abcd")), "a dtype state does not describe its items"),
}


@pytest.mark.parametrize("name", sorted(FORGED))
def test_array_states_are_checked_before_numpy_builds_them(fake_api, client, name):
    value, message = FORGED[name]
    for protocol in (2, 4):
        fake_api.on("all_api", lambda kw: Payload(pickle.dumps(value, protocol=protocol)))
        with pytest.raises(APIException) as info:
            client.all_api()
        assert message in info.value.error


OFFSETS = lambda *offsets: arrow.py_buffer(np.array(offsets, dtype="<i8").tobytes())  # noqa: E731
TEXT = arrow.large_string()


def _restore(dtype, length, nulls, buffers, children=()):
    """pyarrow's array rebuild, as pandas' text arrays pickle through it."""
    return _Forged(arrow._restore_array, ((dtype, length, nulls, 0, list(buffers), list(children), None),))


# Values whose reading crashed the host (or would once admitted), each read
# in a fresh interpreter: (value, the refusal, or what it reads as).
CRASHING = {
    # NumPy 2 reads a time type's unit from its state unchecked.
    "time-type-without-unit": (_dtype("m8", (3, "<", None, None, None, -1, -1, 0)),
                               "malformed reply: a dtype state does not describe its items"),
    # A scalar of a type read through its item getter: the getter gets no array.
    "scalar-read-by-getter": (
        _Forged(_scalar, (_dtype("f8", (3, "<", None, None, None, -1, -1, 32)), b"\x00" * 8)),
        "malformed reply: a dtype state does not describe its items"),
    "text": (_restore(TEXT, 2, 1, [arrow.py_buffer(b"\x01"), OFFSETS(0, 1, 1), arrow.py_buffer(b"x")]), ["x", None]),
    "text-offsets-past-data": (_restore(TEXT, 1, 0, [None, OFFSETS(0, 1000), arrow.py_buffer(b"x")]),
                               "malformed reply: an Arrow array's buffers do not hold its items"),
    "text-offsets-backwards": (_restore(TEXT, 2, 0, [None, OFFSETS(0, 1, 0), arrow.py_buffer(b"x")]),
                               "malformed reply: an Arrow array's buffers do not hold its items"),
    "text-offsets-short": (_restore(TEXT, 5, 0, [None, OFFSETS(0, 1), arrow.py_buffer(b"x")]),
                           "malformed reply: an Arrow array's buffers do not hold its items"),
    # An unknown null count (-1) has the bitmap counted.
    "text-bitmap-short": (_restore(TEXT, 20, -1, [arrow.py_buffer(b"\xff"), OFFSETS(*[0] * 21), arrow.py_buffer(b"")]),
                          "malformed reply: an Arrow array's buffers do not hold its items"),
    "no-text": (_restore(arrow.int64(), 1, 0, [None, arrow.py_buffer(b"\x00" * 8)]),
                "malformed reply: an Arrow array that is no text array"),
    "no-buffers": (_restore(arrow.null(), 5, 0, []), "malformed reply: an Arrow array that is no text array"),
    "text-two-buffers": (_restore(TEXT, 0, 0, [None, OFFSETS(0)]), "malformed reply: an Arrow array that is no text array"),
    "text-children": (_restore(TEXT, 0, 0, [None, OFFSETS(0), arrow.py_buffer(b"")],
                               [(arrow.int8(), 0, 0, 0, [None, None], [], None)]),
                      "malformed reply: an Arrow array that is no text array"),
    "text-negative-length": (_restore(TEXT, -1, 0, [None, OFFSETS(0), arrow.py_buffer(b"")]),
                             "malformed reply: an Arrow array that is no text array"),
}


def test_values_that_crashed_the_reader_are_refused(run_fresh, tmp_path):
    cases = tmp_path / "cases"
    cases.write_bytes(pickle.dumps({name: pickle.dumps(value, protocol=4) for name, (value, _) in CRASHING.items()}))
    proc = run_fresh("""
        import json, pickle
        from kv.reply_fuzz import Response, wrap
        from orvane.mod.kelvra.utils import kvrpc
        from orvane.utils.exception import APIException

        client = kvrpc.APIClient(base_url="http://127.0.0.1:9/")
        out = {}
        for name, payload in pickle.load(open(%r, "rb")).items():
            try:
                value = client._handle_response(Response(wrap(payload)))
                out[name] = value.to_pylist() if hasattr(value, "to_pylist") else repr(value)
            except APIException as e:
                out[name] = e.error
            except Exception as e:
                out[name] = "%%s: %%s" %% (type(e).__name__, e)
        print(json.dumps(out))
    """ % str(cases), env={"PYTHONWARNINGS": "ignore"})
    assert json.loads(proc.stdout.splitlines()[-1]) == {name: want for name, (_, want) in CRASHING.items()}


def test_envelope_that_gives_a_byte_string_by_its_size_is_refused(fake_api, client):
    fake_api.on("all_api", lambda kw: Body(pickle.dumps(_Forged(bytes, (2 ** 40,)), protocol=2)))
    with pytest.raises(APIException) as info:
        client.all_api()
    assert info.value.error == "malformed reply: a byte string is given by its size, not its bytes"


def _raw(body):
    return b"\x80\x04" + body


@pytest.mark.parametrize(
    "payload, message",
    [
        (_raw(b"Nr" + (10 ** 9).to_bytes(4, "little") + b"."), "memo index 1000000000 beyond the 0 entries stored"),
        (_raw(b"Nq\x00Nq\x02."), "memo index 2 beyond the 1 entries stored"),
        (_raw(b"h\x05."), "memo index 5 names no stored entry"),
        (b"\x80\x05\x96" + (750000000000000000).to_bytes(8, "little") + b"ab.", "runs past the end of the pickle"),
        (_raw(b"\x95" + (10 ** 6).to_bytes(8, "little") + b"N."), "a frame of 1000000 bytes runs past the end"),
        (_raw(b"X\xff\xff\xff\x7fabc."), "a text of 2147483647 bytes runs past the end"),
        (_raw(b"\xff."), "opcode 0xff at byte 2 is no pickle opcode"),
        (b"\x80\x06N.", "pickle protocol 6 is not read"),
        (_raw(b"\x97."), "out-of-band buffers are not read"),
        (_raw(b"\x8c\x03\xed\xa0\x80\x94\x8c\x01x\x94\x93\x94."), "unsafe reply refused: it names \ud800.x"),
        # NEWOBJ_EX: bytes.__new__(bytes, source=2 ** 40).
        (pickle.dumps(_Forged(copyreg.__newobj_ex__, (bytes, (), {"source": 2 ** 40})), protocol=4),
         "a byte string is given by its size, not its bytes"),
    ],
    ids=["long-binput", "put-gap", "binget-missing", "bytearray8-length", "frame-length", "binunicode-length",
         "unknown-opcode", "protocol", "out-of-band", "surrogate-global", "bytes-by-size-keyword"],
)
def test_opcodes_are_scanned_before_the_pickle_is_read(fake_api, client, payload, message):
    fake_api.on("all_api", lambda kw: Payload(payload))
    with pytest.raises(APIException) as info:
        client.all_api()
    assert message in info.value.error


def _nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


@pytest.mark.parametrize("encode", [
    lambda v: msgpack.packb(v),
    lambda v: pickle.dumps(v, protocol=2),
    lambda v: pickle.dumps({"k": v}, protocol=4),
], ids=["msgpack", "pickle-2", "pickle-4"])
def test_replies_nested_beyond_the_bound_are_refused(fake_api, client, encode):
    fake_api.on("all_api", lambda kw: Payload(encode(_nested(201))))
    with pytest.raises(APIException) as info:
        client.all_api()
    assert info.value.error == "malformed reply: values nested deeper than 200 levels"
    fake_api.on("all_api", lambda kw: Payload(encode(_nested(199))))
    assert client.all_api() is not None


@pytest.mark.parametrize("name", ["reply-short-object-array.bin", "reply-mutated-frame.bin", "reply-memo-bomb.bin"])
def test_damaged_replies_are_refused_and_the_client_stays_usable(fake_api, client, name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        body = f.read()
    fake_api.on("all_api", lambda kw: Body(body))
    with pytest.raises(APIException) as info:
        client.all_api()
    assert info.value.error.startswith("malformed reply: ")
    assert client.instruments()["op"] == "instruments"


def test_every_undamaged_fuzz_seed_decodes(client):
    for payload in reply_fuzz.seeds():
        for protocol in (2, 4, 5):
            client._handle_response(reply_fuzz.Response(reply_fuzz.wrap(payload, protocol)))


def test_damaged_cache_entry_gives_the_readers_error(fake_api, client, tmp_path, monkeypatch):
    from orvane.mod.kelvra.data import side_hdf_cache

    monkeypatch.setattr(side_hdf_cache, "kv_api", client)
    store = side_hdf_cache.SideHDFCache()
    store.path = str(tmp_path)
    entry = tmp_path / reply_fuzz._cache_key("select 1")
    with open(os.path.join(FIXTURES, "cache-entry-bad-offsets.feather"), "rb") as f:
        entry.write_bytes(f.read())
    with pytest.raises(pyarrow.ArrowInvalid, match="out of bounds"):
        store.read("select 1")
    assert entry.exists() and fake_api.calls() == []


def test_bounded_fuzz_of_replies_and_cache_entries(tmp_path):
    """A few thousand mutated replies and cache entries, in child processes:
    each decodes or raises an ordinary exception, and the process lives."""
    runs = {
        "replies": ["replies", "20261219", "3000", str(tmp_path / "reply.case")],
        "cache": ["cache", "20261219", "1500", str(tmp_path / "entry.case"), str(tmp_path / "cache")],
    }
    env = fresh_env(tmp_path / "home", PYTHONWARNINGS="ignore")
    os.makedirs(tmp_path / "home", exist_ok=True)
    procs = {name: subprocess.Popen([sys.executable, "-m", "kv.reply_fuzz"] + args, env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for name, args in runs.items()}
    for name, proc in procs.items():
        out, err = proc.communicate(timeout=300)
        case = runs[name][3]
        assert proc.returncode == 0, "%s: the process died (%d) on the case kept in %s\n%s" % (
            name, proc.returncode, case, err[-2000:])
        assert out.startswith("decoded "), out
