"""A fake of the desktop trading client: a real TCP server on 127.0.0.1.

It speaks the channel's frame (12-byte header: marker, u32 LE packet type,
u32 LE body length; GBK JSON body; one zero byte). Every connection is
served by a thread of its own that reads frames and answers `Request`
frames: the authentication request (ReqType 594176) with
`auth_answer(msg)` (default {"id", "result": {"Permission": permission}}),
any other with `answer(msg)` (default {"id", "echo": msg}); an answer is a
JSON-able value or raw body bytes, None sends nothing. Tests reach the
connection through `conn(i)` to send pushes or raw bytes, or to close it.

Sockets carry time-outs and threads are daemons, so nothing outlives a test
for long even when a test fails half way.
"""
import json
import socket
import struct
import threading
import time

REQUEST, RESPONSE, PUSH = 1, 2, 4
AUTH_REQ_TYPE = 594176
TIMEOUT = 5.0


def frame(packet_type, body, marker=b"\xaa\x00\x00\x00"):
    """One frame; `body` is a JSON-able value or raw bytes."""
    if not isinstance(body, bytes):
        body = json.dumps(body, ensure_ascii=False).encode("gbk")
    return marker + struct.pack("<II", packet_type, len(body)) + body + b"\x00"


class Conn(object):
    def __init__(self, fake, sock):
        self.fake = fake
        self.sock = sock
        self.received = []  # decoded request messages, in order
        self.raw = []  # (header, body) of every frame read
        self.closed = threading.Event()
        self.lock = threading.Lock()

    def send(self, data):
        with self.lock:
            self.sock.sendall(data)

    def push(self, body, packet_type=PUSH):
        self.send(frame(packet_type, body))

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def _read(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def serve(self):
        try:
            while True:
                header = self._read(12)
                ptype, n = struct.unpack("<II", header[4:])
                body = self._read(n + 1)[:-1]
                self.raw.append((header, body))
                if ptype != REQUEST:
                    continue
                msg = json.loads(body.decode("gbk"))
                self.received.append(msg)
                if msg.get("ReqType") == AUTH_REQ_TYPE:
                    reply = self.fake.auth_answer(msg)
                else:
                    reply = self.fake.answer(msg)
                if reply is not None:
                    self.send(frame(RESPONSE, reply))
        except (EOFError, OSError, ValueError):
            pass
        finally:
            self.closed.set()


class FakeDesk(object):
    def __init__(self, permission=True):
        self.permission = permission
        self.answer = lambda msg: {"id": msg.get("id"), "echo": msg}
        self.auth_answer = lambda msg: {"id": msg["id"], "result": {"Permission": self.permission}}
        self.conns = []
        self._new_conn = threading.Condition()
        self._server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._server.bind(("127.0.0.1", 0))
        self._server.listen(8)
        self._server.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)

    @property
    def port(self):
        return self._server.getsockname()[1]

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        try:
            self._server.shutdown(socket.SHUT_RDWR)  # wakes the pending accept
        except OSError:
            pass
        self._thread.join(TIMEOUT)
        for c in list(self.conns):
            c.close()
        self._server.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _accept(self):
        while not self._stop.is_set():
            try:
                sock, _ = self._server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.settimeout(TIMEOUT)
            conn = Conn(self, sock)
            with self._new_conn:
                self.conns.append(conn)
                self._new_conn.notify_all()
            threading.Thread(target=conn.serve, daemon=True).start()

    def conn(self, i=0, timeout=TIMEOUT):
        """The i-th accepted connection, waiting for it to arrive."""
        with self._new_conn:
            self._new_conn.wait_for(lambda: len(self.conns) > i, timeout)
        return self.conns[i]


def wait_for(predicate, timeout=TIMEOUT, step=0.005):
    """Polls `predicate` until it holds (True) or the time is up (False)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def take(q, timeout=TIMEOUT):
    """The next item of a receiver queue, bounded in time."""
    return q.get(timeout=timeout)
