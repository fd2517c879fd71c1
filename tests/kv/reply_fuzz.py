"""Mutated web-API replies and SQL-cache entries, and a worker that decodes
them one after another.

Used by the bounded fuzz tests (tests/kv/test_kv_decode_safety.py) and by
scripts/fuzz-replies, which runs the same worker for as long as asked. A
worker writes each case to `current` before decoding it, so whoever started
it can keep the case that took the process down.

    python -m kv.reply_fuzz replies SEED COUNT CURRENT_FILE
    python -m kv.reply_fuzz cache SEED COUNT CURRENT_FILE WORK_FOLDER
"""
import datetime
import decimal
import pickle
import random
import sys
import zlib

import msgpack
import numpy as np
import pandas as pd


def _frames():
    frame = pd.DataFrame(
        {"a": [1, 2, 3], "b": [1.5, np.nan, 3.0], "s": ["x", None, "zz"],
         "t": pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"])},
        index=pd.Index(["r1", "r2", "r3"], name="row"),
    )
    return [
        frame,
        frame.set_index("t"),
        frame.set_index(["a", "s"]),
        pd.DataFrame({"c": pd.Categorical(["u", "v"]), "i": pd.array([1, None], dtype="Int64")}),
        pd.Series([1.0, 2.0, 4.0], index=pd.date_range("2024-01-01", periods=3, freq="B"), name="close"),
        pd.Series(["a", "bb", None], name="names"),
        pd.Index(["p", "q"]),
        pd.RangeIndex(3, 9, 2),
    ]


def _plain():
    return [
        np.array(["a", "b", None], dtype=object),
        np.array([(1, 2.0, "a"), (3, 4.0, "b")], dtype=[("x", "i4"), ("y", "f8"), ("z", "U3")]),
        np.array([(1, "a"), (2, None)], dtype=[("x", "i4"), ("o", "O")]),
        np.arange(6, dtype="i8").reshape(2, 3),
        np.ma.masked_array([1.0, 2.0, 3.0], mask=[False, True, False]),
        [pd.Timestamp("2024-01-01", tz="UTC"), pd.NaT, pd.Timedelta("1h"), np.float32(1.5),
         np.datetime64("2024-01-01")],
        {"when": datetime.datetime(2024, 1, 2, 3, 4, tzinfo=datetime.timezone.utc), "day": datetime.date(2024, 1, 2),
         "amount": decimal.Decimal("1.25"), "tags": {1, 2}, "frozen": frozenset("a"), "c": 1 + 2j},
        [list(range(20)), ("t", 1, 2.5), {"k": [None, True]}],
    ]


def _msgpack_values():
    return [
        {"name": "x", "blob": b"\x00\xff", 7: [1, 2.5], "n": None},
        [{"code": "000001.XSHE", "price": 10.5, "vol": 1200}] * 5,
        {"nested": {"a": [1, [2, [3, [4]]]], "s": "文本"}},
    ]


def seeds():
    """The decompressed payloads that mutation starts from."""
    out = []
    for value in _frames() + _plain():
        for protocol in (2, 4, 5):
            out.append(pickle.dumps(value, protocol=protocol))
    # A byte array as protocol 5 writes it (BYTEARRAY8), spelled out: pickling
    # one through the host leaves an export on it that is reported at exit.
    out.append(b"\x80\x05\x96" + (3).to_bytes(8, "little") + b"abc\x94.")
    out += [pickle.dumps([bytearray(b"abc"), 1], protocol=protocol) for protocol in (2, 4)]
    for value in _msgpack_values():
        out.append(msgpack.packb(value, use_bin_type=True))
    return out


_OPERAND_OPS = {  # opcode: operand width in bytes (integers and lengths)
    b"K": 1, b"M": 2, b"J": 4, b"q": 1, b"r": 4, b"h": 1, b"j": 4, b"C": 1, b"B": 4, b"X": 4, b"\x8c": 1,
    b"\x8d": 8, b"\x8e": 8, b"\x96": 8, b"\x95": 8, b"U": 1, b"T": 4, b"\x8a": 1, b"\x8b": 4,
}


def _mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.choice((1, 1, 1, 2, 3))):
        if not data:
            break
        kind = rng.randrange(7)
        at = rng.randrange(len(data))
        if kind == 0:  # flip bits
            data[at] ^= 1 << rng.randrange(8)
        elif kind == 1:  # a random byte
            data[at] = rng.randrange(256)
        elif kind == 2:  # an interesting number into an operand
            ops = [i for i in range(len(data)) if bytes(data[i:i + 1]) in _OPERAND_OPS]
            if ops:
                i = rng.choice(ops)
                width = _OPERAND_OPS[bytes(data[i:i + 1])]
                value = rng.choice((0, 1, 2, 7, 0x7F, 0xFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 2 ** 40, 2 ** 63 - 1,
                                    rng.randrange(1 << (8 * width))))
                raw = (value % (1 << (8 * width))).to_bytes(width, "little")
                data[i + 1:i + 1 + width] = raw
        elif kind == 3:  # cut
            del data[at:]
        elif kind == 4:  # delete a run
            del data[at:at + rng.randrange(1, 9)]
        elif kind == 5:  # duplicate a run
            run = data[at:at + rng.randrange(1, 17)]
            data[at:at] = run
        else:  # small shift of one byte
            data[at] = (data[at] + rng.choice((-2, -1, 1, 2))) % 256
    return bytes(data)


def wrap(payload, protocol=4):
    return pickle.dumps(zlib.compress(payload), protocol=protocol)


def reply_cases(seed, count):
    """`count` mutated reply bodies, reproducible from `seed`: mostly the
    payload is mutated (then wrapped as a valid envelope), sometimes the
    envelope itself."""
    rng = random.Random(seed)
    base = seeds()
    for _ in range(count):
        payload = rng.choice(base)
        if rng.random() < 0.85:
            yield wrap(_mutate(payload, rng), rng.choice((2, 4, 5)))
        else:
            yield _mutate(wrap(payload, rng.choice((2, 4, 5))), rng)


class Response(object):
    """What the client reads of a reply (requests.Response's fields)."""

    status_code = 200

    def __init__(self, content):
        self.content = content


def cache_seed_file(path):
    import pyarrow.feather as feather

    frame = pd.DataFrame({"code": ["000001.XSHE", "600000.XSHG", None], "v": [1.5, 2.5, np.nan],
                          "n": [1, 2, 3], "name": ["平安", "浦发", "x" * 40]})
    feather.write_feather(frame, path)


def cache_cases(seed, count, template):
    rng = random.Random(seed)
    for _ in range(count):
        yield _mutate(template, rng)


def _run(kind, seed, count, current, work=None):
    counts = {"decoded": 0, "refused": 0}
    if kind == "replies":
        from orvane.mod.kelvra.utils import kvrpc

        client = kvrpc.APIClient(base_url="http://127.0.0.1:9/")
        cases = reply_cases(seed, count)

        def decode(case):
            return client._handle_response(Response(case))
    else:
        import os

        from orvane.mod.kelvra.data import side_hdf_cache

        os.makedirs(work, exist_ok=True)
        template = os.path.join(work, "template.feather")
        cache_seed_file(template)
        with open(template, "rb") as f:
            raw = f.read()
        cache = side_hdf_cache.SideHDFCache()
        cache.path = work
        sql = "select 1"
        entry = os.path.join(work, _cache_key(sql))
        cases = cache_cases(seed, count, raw)

        def decode(case):
            with open(entry, "wb") as f:
                f.write(case)
            return cache.read(sql)

    for case in cases:
        with open(current, "wb") as f:
            f.write(case)
        try:
            decode(case)
            counts["decoded"] += 1
        except (KeyboardInterrupt, SystemExit):
            raise
        except Exception:
            counts["refused"] += 1
    print("decoded %(decoded)d refused %(refused)d" % counts)


def _cache_key(sql):
    import base64
    import hashlib

    return hashlib.md5(base64.b64encode(sql.encode("utf-8"))).hexdigest()


if __name__ == "__main__":
    args = sys.argv[1:]
    _run(args[0], int(args[1]), int(args[2]), args[3], *(args[4:5]))
