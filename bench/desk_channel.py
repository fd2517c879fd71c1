"""Desktop-client receiver: the native session's receiver thread against a
pure-Python reference receiver of the same rules (exact reads of header and
body, marker check, length cap, packet-type lookup, NameDict record, queue
by type, debug record per frame), both fed by one loopback fake desktop
client that sends a burst of push frames and ends its side. Times from
connecting until the receiver has filed every frame and met the end of the
stream; median of repeats. The fake runs in a process of its own.

    python bench/desk_channel.py [--frames N] [--size BYTES] [--repeats R]
"""
import argparse
import os
import platform
import queue
import socket
import statistics
import subprocess
import struct
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for p in (os.path.join(ROOT, "build", "pkg"), os.path.join(ROOT, "host")):
    if p not in sys.path:
        sys.path.insert(0, p)

from orvane.mod.tradeapi.sdk import desk_channel  # noqa: E402
from orvane.mod.tradeapi.sdk.common.desk_enums import PacketType  # noqa: E402
from orvane.mod.tradeapi.sdk.utils import NameDict  # noqa: E402
from orvane.utils.logger import system_log  # noqa: E402

GONE = "服务端连接断开。"


class RefSession(object):
    """The reference receiver: what a plain-Python session does per frame."""

    def __init__(self, ip, port, begin=b"\xaa", packet_queue=None):
        self.begin = begin
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        self._socket.connect((ip, port))
        self._closed = False
        self.packet_queue = packet_queue if packet_queue is not None else {}
        self.logger = system_log
        self._queue = queue.SimpleQueue()
        self.max_frame = 64 * 1024 * 1024
        self._recv_d = threading.Thread(target=self._recv_data)
        self._recv_d.start()

    def _read(self, n):
        buf = self._socket.recv(n)
        if not buf:
            return None
        while len(buf) < n:
            more = self._socket.recv(n - len(buf))
            if not more:
                return None
            buf += more
        return buf

    def _recv_data(self):
        try:
            while not self._closed:
                header = self._read(12)
                if header is None:
                    break
                if not header[:4].startswith(self.begin):
                    continue
                ptype, n = struct.unpack("<II", header[4:])
                if n > self.max_frame:
                    break
                body = self._read(n + 1)
                if body is None:
                    break
                try:
                    member = PacketType(ptype)
                except ValueError:
                    continue
                record = NameDict({"packet_type": member, "data": body.rstrip(b"\x00")})
                self.packet_queue.get(member, self._queue).put((ptype, record))
                self.logger.debug("recv_data", extra={"length": n, "packet_type": ptype})
        except OSError:
            pass
        self._queue.put((-1, GONE))

    def close(self):
        self._closed = True
        try:
            self._socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._socket.close()


def serve(port_file, frames, size):
    """The fake desktop client, run in a process of its own so that its
    sending never competes with the receivers for the interpreter lock: every
    connection gets the whole burst, then the end of the stream."""
    data = frame(size) * frames
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    server.settimeout(60)
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            return
        conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)
        conn.settimeout(60)
        try:
            conn.recv(1)  # until the receiver closes
        except OSError:
            pass
        conn.close()


def frame(size):
    body = b'{"push":"' + b"x" * (size - 12 - 1 - 11) + b'"}'
    one = b"\xaa\x00\x00\x00" + struct.pack("<II", 4, len(body)) + body + b"\x00"
    assert len(one) == size
    return one


def run(session_class, port, frames):
    pushes = queue.SimpleQueue()
    t = time.perf_counter()
    s = session_class("127.0.0.1", port, packet_queue={PacketType.Push: pushes})
    # The fake ends its side after the burst: the receiver files every frame,
    # meets the end of the stream and stops.
    s._recv_d.join()
    elapsed = time.perf_counter() - t
    s.close()
    assert pushes.qsize() >= frames
    return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=200000)
    ap.add_argument("--size", type=int, default=300, help="bytes per frame, header and terminator included")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--serve", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.serve:
        return serve(a.serve, a.frames, a.size)
    tmp = tempfile.mkdtemp(prefix="desk-bench-")
    port_file = os.path.join(tmp, "port")
    fake = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", port_file, "--frames",
                             str(a.frames), "--size", str(a.size)])
    try:
        for _ in range(600):
            if os.path.exists(port_file):
                break
            time.sleep(0.05)
        with open(port_file) as f:
            port = int(f.read())
        native, ref = [], []
        for _ in range(a.repeats):
            native.append(run(desk_channel.PelloraSession, port, a.frames))
            ref.append(run(RefSession, port, a.frames))
    finally:
        fake.kill()
        fake.wait()
    tn, tr = statistics.median(native), statistics.median(ref)
    print("CPython %s, %d push frames of %d bytes, median of %d" % (platform.python_version(), a.frames, a.size,
                                                                   a.repeats))
    print("receiver       native %6.3fs  reference %6.3fs  ratio %5.1fx (target >= 3x)" % (tn, tr, tr / tn))


if __name__ == "__main__":
    main()
