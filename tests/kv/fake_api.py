"""A fake of the platform's web API: a real HTTP server on 127.0.0.1.

It speaks what the client sends and reads:
- POST <root>login, JSON {"passport", "action"}: "login" takes the Base64 text
  of a pickled (user, password) tuple, "refresh" a refresh token; the reply is
  {"meta": {"code", "message"}, "data": {"token", "notice"}} or a refusal.
- POST <root>api/sdk_<name>: a pickled map of keyword arguments, with the
  headers serialize-type, x-consumer-sdk-version and "Authorization: Bearer
  <token>" checked; a 200 reply is a pickled byte string holding a zlib
  stream of MessagePack (or, for values MessagePack cannot hold, a pickle).

Faults are armed per request (`arm`): a slow reply (the client's read
time-out), a dropped connection, a non-200 reply and a malformed body; a
refused refresh is the switch `refuse_refresh`.

Other suites use it too (quote requests, the SQL result cache, gateway auth
codes): register an operation with `on(name, handler)`; a handler gets the
decoded keyword map and returns the value to send back (or a `Payload` /
`Body` for raw bytes); an error it raises becomes a 500 reply with its text.
An operation without a handler echoes {"op", "kwargs", "user"}. For code
run in a fresh process, `seed_home` stores a login in a home folder. Use as a context manager or through the `fake_api`
fixture (import it into a conftest), and point a client at `url`.
"""
import base64
import http.server
import io
import json
import os
import pickle
import socket
import threading
import zlib
from collections import deque

import msgpack
import orvane
import pytest

SDK_VERSION = orvane.__version__  # what the client sends as its SDK version


class Payload(bytes):
    """A reply payload sent as is (compressed and wrapped, not encoded)."""


class Body(bytes):
    """A whole 200 reply body sent as is (no wrapping at all)."""


class _PlainUnpickler(pickle.Unpickler):
    # The fake decodes request bodies of plain data only.
    def find_class(self, module, name):
        raise pickle.UnpicklingError("global %s.%s in a request body" % (module, name))


def plain_loads(data):
    return _PlainUnpickler(io.BytesIO(data)).load()


def encode_payload(value, fmt="auto"):
    """The decompressed reply payload for `value`: MessagePack when it can
    hold the value (fmt "auto" or "msgpack"), else a protocol-4 pickle."""
    if fmt in ("auto", "msgpack"):
        try:
            return msgpack.packb(value, use_bin_type=True)
        except (TypeError, ValueError, OverflowError):
            if fmt == "msgpack":
                raise
    return pickle.dumps(value, protocol=4)


def wrap_payload(payload):
    """The 200 reply body that carries `payload`."""
    return pickle.dumps(zlib.compress(payload), protocol=4)


class Request(object):
    """One request the fake received."""

    def __init__(self, path, headers, body):
        self.path = path
        self.headers = headers
        self.body = body
        self.kwargs = None
        self.json = None

    @property
    def op(self):
        marker = "api/sdk_"
        return self.path.split(marker, 1)[1] if marker in self.path else None


class FakeAPI(object):
    """The fake server and its state. `users` maps user name to password."""

    def __init__(self, users=None, root="/sdk/", version=SDK_VERSION):
        self.users = dict(users or {"alice": "s3cret", "bob": "hunter2"})
        self.root = root
        self.version = version
        self.notice = None  # notice text sent with each accepted login/refresh
        self.refuse_refresh = False
        self.fmt = "auto"  # reply payload encoding: auto, msgpack or pickle
        self.requests = []
        self._handlers = {}
        self._faults = deque()
        self._refresh_tokens = {}  # token -> user, valid for refresh
        self._bearer = {}  # token -> user, valid as Authorization
        self._serial = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._server = None
        self._thread = None

    # ---- life cycle
    def start(self):
        fake = self

        class Handler(_Handler):
            api = fake

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05})
        self._thread.daemon = True
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(5)
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        """The API root to give the client (ORVANE_URL or base_url)."""
        return "http://127.0.0.1:%d%s" % (self.port, self.root)

    # ---- set-up by tests
    def on(self, name, handler):
        """Answers the operation `name` with handler(kwargs) -> value."""
        self._handlers[name] = handler

    def arm(self, fault, times=1, op=None, **params):
        """Queues a fault for the next `times` matching requests: op None for
        every operation request, "login" for the login/refresh exchange, or an
        operation name. Faults: "slow" (seconds=...), "drop", "status"
        (code=..., body=b"..."), "malformed" (body=b"...")."""
        with self._lock:
            for _ in range(times):
                self._faults.append((fault, op, params))

    def issue_refresh_token(self, user="alice"):
        """A refresh token as a login would store it in the auth file."""
        with self._lock:
            return self._new_token(user, bearer=False)

    def seed_home(self, home, user="alice", token=None):
        """Makes `home` look logged in, as after a login in an earlier
        process (auth file with a refresh token, or `token` as given), and
        returns the environment a fresh process needs to reach the fake."""
        folder = os.path.join(str(home), ".trovex")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "auth"), "w", newline="") as f:
            f.write(self.issue_refresh_token(user) if token is None else token)
        return {"ORVANE_URL": self.url}

    def revoke(self, token):
        with self._lock:
            self._refresh_tokens.pop(token, None)
            self._bearer.pop(token, None)

    # ---- what happened
    def calls(self, op=None):
        """Operation requests received (optionally of one operation)."""
        return [r for r in self.requests if r.op is not None and (op is None or r.op == op)]

    def exchanges(self, action=None):
        """Login/refresh requests received (optionally of one action)."""
        return [r for r in self.requests if r.json is not None and (action is None or r.json.get("action") == action)]

    # ---- internals
    def _new_token(self, user, bearer):
        self._serial += 1
        token = "tk-%s-%d-%s" % (user, self._serial, base64.b32encode(os.urandom(5)).decode().lower())
        self._refresh_tokens[token] = user
        if bearer:
            self._bearer[token] = user
        return token

    def _take_fault(self, request):
        with self._lock:
            for i, (fault, op, params) in enumerate(self._faults):
                kind = "login" if request.op is None else request.op
                if (op is None and request.op is not None) or op == kind:
                    del self._faults[i]
                    return fault, params
        return None, None

    def _accept(self, token):
        data = {"token": token}
        if self.notice is not None:
            data["notice"] = self.notice
        return 200, {"meta": {"code": 200, "message": "ok"}, "data": data}

    def _login(self, request):
        try:
            passport, action = request.json["passport"], request.json["action"]
        except (KeyError, TypeError):
            return 400, "bad login request"
        with self._lock:
            if action == "login":
                try:
                    user, password = plain_loads(base64.b64decode(passport, validate=True))
                except Exception:
                    return 200, {"meta": {"code": 400, "message": "bad passport"}, "data": None}
                if self.users.get(user) != password:
                    return 200, {"meta": {"code": 401, "message": "用户名或密码错误"}, "data": None}
                return self._accept(self._new_token(user, bearer=False))
            if action == "refresh":
                user = self._refresh_tokens.get(passport)
                if user is None or self.refuse_refresh:
                    return 200, {"meta": {"code": 401, "message": "token expired"}, "data": None}
                return self._accept(self._new_token(user, bearer=True))
        return 200, {"meta": {"code": 400, "message": "unknown action"}, "data": None}

    def _operation(self, request):
        h = request.headers
        if h.get("serialize-type") is None:
            return 400, b"missing header serialize-type"
        if h.get("x-consumer-sdk-version") != self.version:
            return 400, b"missing or wrong header x-consumer-sdk-version"
        auth = h.get("Authorization") or ""
        with self._lock:
            user = self._bearer.get(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None
        if user is None:
            return 401, "认证失败".encode("utf-8")
        try:
            request.kwargs = plain_loads(request.body)
        except Exception as exc:
            return 400, ("bad body: %s" % exc).encode("utf-8")
        handler = self._handlers.get(request.op)
        if handler is None:
            value = {"op": request.op, "kwargs": request.kwargs, "user": user}
        else:
            try:
                value = handler(request.kwargs)
            except Exception as exc:  # the platform's own failure: a 500 with its text
                return 500, ("%s: %s" % (type(exc).__name__, exc)).encode("utf-8")
        if isinstance(value, Body):
            return 200, bytes(value)
        payload = bytes(value) if isinstance(value, Payload) else encode_payload(value, self.fmt)
        return 200, wrap_payload(payload)


class _Handler(http.server.BaseHTTPRequestHandler):
    api = None  # the FakeAPI, set by a subclass per server
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        api = self.api
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        path = self.path
        request = Request(path, {k: v for k, v in self.headers.items()}, body)
        api.requests.append(request)
        if not path.startswith(api.root):
            return self._reply(404, b"not found")
        sub = path[len(api.root):]
        if sub == "login":
            try:
                request.json = json.loads(body.decode("utf-8"))
            except ValueError:
                return self._reply(400, b"bad login request")
        elif not sub.startswith("api/sdk_"):
            return self._reply(404, b"not found")
        fault, params = api._take_fault(request)
        if fault == "drop":
            # Close without a reply: the client sees the connection go.
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if fault == "slow":
            api._stop.wait(params.get("seconds", 1.0))
        if fault == "status":
            return self._reply(params.get("code", 500), params.get("body", b"server error"))
        if fault == "malformed":
            return self._reply(200, params.get("body", b"\x00 not a pickle"))
        if sub == "login":
            status, reply = api._login(request)
            if isinstance(reply, dict):
                return self._reply(status, json.dumps(reply).encode("utf-8"), "application/json")
            return self._reply(status, reply.encode("utf-8"))
        status, reply = api._operation(request)
        self._reply(status, reply)

    def _reply(self, status, body, ctype="application/octet-stream"):
        try:
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (read time-out)


@pytest.fixture
def fake_api():
    """A started FakeAPI, stopped after the test."""
    with FakeAPI() as api:
        yield api
