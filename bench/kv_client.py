"""Platform client and local store speed: the native reply decoding, SQL
cache hit and store-path check against pure-Python references of the same
rules, on the same inputs in one run; median of repeats. A near no-op native
call (`_compose_url`) shows the cost of a call itself.

    python bench/kv_client.py [--repeats 7]
"""
import argparse
import base64
import hashlib
import io
import os
import pickle
import statistics
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for p in (os.path.join(ROOT, "build", "pkg"), os.path.join(ROOT, "host")):
    if os.path.isdir(p) and p not in sys.path:
        sys.path.insert(0, p)

HOME = tempfile.mkdtemp(prefix="kv-bench-")
os.environ["HOME"] = HOME  # the modules place their files under HOME at import

import msgpack  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pyarrow.feather as feather  # noqa: E402

from orvane.mod.kelvra.data.side_hdf_cache import SideHDFCache  # noqa: E402
from orvane.mod.kelvra.utils.kvbcolz import KvBcolz  # noqa: E402
from orvane.mod.kelvra.utils.kvrpc import kv_api  # noqa: E402


class Reply(object):
    def __init__(self, content):
        self.status_code = 200
        self.content = content


class RefUnpickler(pickle.Unpickler):
    """The reference's restricted reader: an allow-list of (module, name)."""

    allowed = None

    def find_class(self, module, name):
        if (module, name) not in self.allowed:
            raise pickle.UnpicklingError("refused %s.%s" % (module, name))
        return super().find_class(module, name)


class RefEnvelopeUnpickler(RefUnpickler):
    allowed = {("_codecs", "encode"), ("builtins", "bytes"), ("__builtin__", "bytes")}


def ref_handle_response(response):
    envelope = RefEnvelopeUnpickler(io.BytesIO(response.content)).load()
    if type(envelope) is not bytes:
        raise ValueError("no byte string")
    payload = zlib.decompress(envelope)
    try:
        return msgpack.unpackb(payload, raw=False, strict_map_key=False)
    except Exception:
        return RefUnpickler(io.BytesIO(payload)).load()


def ref_read(path, sql):
    encoded = base64.b64encode(sql.encode("utf-8"))
    entry = os.path.join(path, hashlib.md5(encoded).hexdigest())
    with open(entry, "rb") as f:
        return feather.read_feather(f)


def ref_shm_path(path, symbol):
    if not symbol or symbol in (".", "..") or "/" in symbol or "\0" in symbol or symbol.endswith(".lock"):
        raise ValueError(symbol)
    return os.path.join(path, symbol)


def timed(fn, arg, loops, repeats):
    runs = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(loops):
            fn(arg)
        runs.append((time.perf_counter() - t0) / loops)
    return statistics.median(runs)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeats", type=int, default=7)
    a = ap.parse_args()

    frame = pd.DataFrame({"symbol": ["%06d.SH" % i for i in range(2000)], "factor": np.linspace(1, 2, 2000),
                          "date": pd.date_range("2020-01-01", periods=2000, freq="h")})
    # 10^5 rows of numbers and texts: what the pass over a pickle costs.
    big = pd.DataFrame({"code": ["%06d.SZ" % i for i in range(100000)], "close": np.linspace(1, 2, 100000),
                        "volume": np.arange(100000, dtype="i8"), "name": ["名称%d" % (i % 97) for i in range(100000)]})
    small_map = {"code": 0, "data": {str(i): [i, i * 0.5, "x"] for i in range(50)}}
    big_reply = Reply(pickle.dumps(zlib.compress(pickle.dumps(big, protocol=4)), protocol=4))
    frame_reply = Reply(pickle.dumps(zlib.compress(pickle.dumps(frame, protocol=4)), protocol=4))
    map_reply = Reply(pickle.dumps(zlib.compress(msgpack.packb(small_map, use_bin_type=True)), protocol=4))
    seen = set()

    class Recorder(pickle.Unpickler):
        def find_class(self, module, name):
            seen.add((module, name))
            return super().find_class(module, name)

    Recorder(io.BytesIO(pickle.dumps(frame, protocol=4))).load()
    Recorder(io.BytesIO(pickle.dumps(big, protocol=4))).load()
    RefUnpickler.allowed = seen

    store = SideHDFCache()
    with store:
        feather.write_feather(frame, os.path.join(store.path, hashlib.md5(b"c2VsZWN0IDE=").hexdigest()))
    daily = KvBcolz("daily")

    cases = [
        ("decode msgpack map reply", kv_api._handle_response, ref_handle_response, map_reply, 2000),
        ("decode pickled frame reply", kv_api._handle_response, ref_handle_response, frame_reply, 300),
        ("decode 10^5-row frame reply", kv_api._handle_response, ref_handle_response, big_reply, 5),
        ("SQL cache hit (2000 rows)", store.read, lambda s: ref_read(store.path, s), "select 1", 200),
        ("store path of a symbol", daily.shm_path, lambda s: ref_shm_path(daily.path, s), "600000.SH", 20000),
    ]
    noop = timed(kv_api._compose_url, "x", 20000, a.repeats)
    print("native near no-op (_compose_url): %.2f us per call" % (noop * 1e6))
    print("%-30s %12s %12s %8s" % ("case", "native us", "python us", "py/nat"))
    for name, native, ref, arg, loops in cases:
        assert type(native(arg)) is type(ref(arg))
        n = timed(native, arg, loops, a.repeats)
        r = timed(ref, arg, loops, a.repeats)
        print("%-30s %12.2f %12.2f %8.2f" % (name, n * 1e6, r * 1e6, r / n))


if __name__ == "__main__":
    try:
        main()
    finally:
        import shutil

        shutil.rmtree(HOME, ignore_errors=True)
