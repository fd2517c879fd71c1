"""Gateway RPC frame: native `encode`/`decode` against a pure-Python
reference of the same frame (u32 LE name length + 1, full name, zero byte,
serialized message), over 10^6 small messages of the gateway's own
authentication types, in one run; median of repeats. A native builtin
called the same way (`len`) shows the floor of one call.

    python bench/rpc_codec.py [--messages N] [--repeats R]
"""
import argparse
import os
import platform
import statistics
import struct
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for p in (os.path.join(ROOT, "build", "pkg"), os.path.join(ROOT, "host")):
    if p not in sys.path:
        sys.path.insert(0, p)

from orvane.mod.tradeapi.sdk.protogen import logon_pb2 as pb  # noqa: E402
from orvane.mod.tradeapi.sdk.protogen import rpc_codec  # noqa: E402


def ref_encode(s):
    body = s.SerializeToString()
    name = s.DESCRIPTOR.full_name.encode("utf-8")
    return struct.pack("<I", len(name) + 1) + name + b"\x00" + body


def ref_decode(s):
    count = int.from_bytes(s[:4], "little")
    return s[4 + count:]


def messages(n):
    """n small messages over the six types (a thousand distinct ones)."""
    pool = []
    for i in range(1000):
        kind = i % 4
        if kind == 0:
            pool.append(pb.ProtocolAuthRsp(code=i, message="ok"))
        elif kind == 1:
            pool.append(pb.ClientAuthRsp(code=0, message="", socket_id=10 ** 6 + i))
        elif kind == 2:
            pool.append(pb.ProtocolAuthReq(content_pwd="pwd%04d" % i))
        else:
            pool.append(pb.ProtocolConfirmRsp(protocol_type=1, protocol_content="k%d" % i, compress_type=0,
                                              encryption_type=3))
    return (pool * (n // len(pool) + 1))[:n]


def timed(fn, items):
    t = time.perf_counter()
    [fn(x) for x in items]
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=10 ** 6)
    ap.add_argument("--repeats", type=int, default=5)
    a = ap.parse_args()
    msgs = messages(a.messages)
    frames = [rpc_codec.encode(m) for m in msgs]
    assert frames[:1000] == [ref_encode(m) for m in msgs[:1000]]
    assert [rpc_codec.decode(f) for f in frames[:1000]] == [ref_decode(f) for f in frames[:1000]]
    runs = {k: [] for k in ("enc", "ref_enc", "dec", "ref_dec", "noop")}
    for _ in range(a.repeats):
        runs["enc"].append(timed(rpc_codec.encode, msgs))
        runs["ref_enc"].append(timed(ref_encode, msgs))
        runs["dec"].append(timed(rpc_codec.decode, frames))
        runs["ref_dec"].append(timed(ref_decode, frames))
        runs["noop"].append(timed(len, frames))
    m = {k: statistics.median(v) for k, v in runs.items()}
    print("CPython %s, %d messages, median of %d" % (platform.python_version(), a.messages, a.repeats))
    for name, nat, ref in (("encode", m["enc"], m["ref_enc"]), ("decode", m["dec"], m["ref_dec"]),
                           ("encode+decode", m["enc"] + m["dec"], m["ref_enc"] + m["ref_dec"])):
        print("%-14s native %6.3fs  reference %6.3fs  ratio %5.1fx (target >= 5x)" % (name, nat, ref, ref / nat))
    print("native no-op (len, same loop): %6.3fs" % m["noop"])


if __name__ == "__main__":
    main()
