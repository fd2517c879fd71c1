"""Stand-in for the host's gateway client base `orvane.mod.tradeapi.sdk.client`.

`GatewaySession` opens nothing: it records how it was built and every call
made on it (`calls`, a list of (name, args, kwargs)), answers `request_json`
from `reply` and raises at the step named in `fail_at`. Tests set the class
attributes (or assign a subclass to this module's `GatewaySession`); every
session made is appended to `GatewaySession.sessions`.

`GatewayClient` keeps its four constructor arguments as `init_args`, opens
its session on first use through the subclass hook `_make_session` and sends
`call_rpc_json` calls as `request_json` on it, shaped by `make_return` when
the subclass has one.
"""


class Meta(object):
    """RPC reply meta: `error_code` (0 for success), `error_text` (UTF-8 bytes)."""

    def __init__(self, error_code=0, error_text=b""):
        self.error_code = error_code
        self.error_text = error_text


class GatewaySession(object):
    sessions = []
    reply = (Meta(), {"login": {"investor_key": 123456}})
    fail_at = None  # name of the step that raises ConnectionError

    def __init__(self, ip, port, begin=None, **kwargs):
        self.ip = ip
        self.port = port
        self.begin = begin
        self.kwargs = kwargs
        self.calls = []
        self.closed = False
        type(self).sessions.append(self)
        self._step("__init__", (ip, port), dict(kwargs, begin=begin))

    def _step(self, name, args=(), kwargs=None):
        self.calls.append((name, tuple(args), dict(kwargs or {})))
        if self.fail_at == name:
            raise ConnectionError("gateway refused %s" % name)

    def protocol_comfirm(self):
        self._step("protocol_comfirm")

    def protocol_auth(self):
        self._step("protocol_auth")

    def client_auth(self, **kwargs):
        self._step("client_auth", (), kwargs)

    def client_login(self, user_id, product):
        self._step("client_login", (user_id, product))

    def request_json(self, meta, args):
        self._step("request_json", (), {"meta": meta, "args": args})
        reply = self.reply
        return reply(meta, args) if callable(reply) else reply

    def close(self):
        self.closed = True
        self.calls.append(("close", (), {}))


class GatewayClient(object):
    def __init__(self, a, b, c, password):
        self.init_args = (a, b, c, password)
        self._session = None

    def get_session(self, **kwargs):
        if self._session is None:
            self._session = self._make_session(**kwargs)
        return self._session

    def call_rpc_json(self, service_name, method_name, request, stream=False, channel_key=None, service_type=None):
        meta = {"service_name": service_name, "method_name": method_name}
        if channel_key is not None:
            meta["channel_key"] = channel_key
        if service_type is not None:
            meta["service_type"] = service_type
        meta["stream"] = stream
        reply_meta, data = self.get_session().request_json(meta=meta, args=request)
        make_return = getattr(self, "make_return", None)
        return make_return(reply_meta, data) if make_return else data
