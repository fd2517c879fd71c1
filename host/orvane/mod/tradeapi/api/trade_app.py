"""Stand-in for the package's outside trade-app module
`orvane.mod.tradeapi.api.trade_app`: the broker trade-API base `TradeAPI`, the
attribute-readable map `NameDict`, its logger `system_log`, the exception
`TradeException` and the call-rate decorator `rate_limit`.

The RPC object is a recording double: a test scripts its answers (a reply map,
or an exception to raise) and reads back the requests it was sent.  The rate
limiter reads the module-level `clock`, which a test may replace."""
import collections
import copy
import functools
import logging
import re
import time

clock = time.monotonic


class TradeException(Exception):
    """Failure of a broker trade-API call."""


class NameDict(dict):
    """A map whose keys also read as attributes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name)


class SystemLog(object):
    """The trade-app logger: each call writes one record (key and `extra`
    map) to the standard logging module and keeps it in `records` as
    (level, key, extra)."""

    def __init__(self):
        self.records = []
        self.logger = logging.getLogger("trade_app.system_log")

    def _write(self, level, key, extra):
        self.records.append((level, key, copy.deepcopy(extra)))
        self.logger.log(getattr(logging, level.upper().replace("WARN", "WARNING")), "%s %r", key, extra)

    def info(self, key, extra=None):
        self._write("info", key, extra)

    def warn(self, key, extra=None):
        self._write("warn", key, extra)

    def error(self, key, extra=None):
        self._write("error", key, extra)


system_log = SystemLog()


class RecordingRPC(object):
    """The RPC object of one account: `call_rpc_json` records a deep copy of
    each request and answers with the next scripted item (a reply map is
    returned, an exception instance is raised); with nothing scripted it
    answers {"result": None}."""

    def __init__(self):
        self.requests = []
        self.script = collections.deque()

    def answer(self, *items):
        self.script.extend(items)
        return self

    def call_rpc_json(self, request):
        self.requests.append(copy.deepcopy(request))
        item = self.script.popleft() if self.script else {"result": None}
        if isinstance(item, BaseException):
            raise item
        return item


def rate_limit(calls, period, raise_message):
    """Admits at most `calls` calls of the wrapped function in any `period`
    seconds (one limiter per wrapped function, counted when a call is
    admitted); a call that comes sooner raises TradeException(raise_message)
    without running."""

    def decorator(func):
        admitted = collections.deque()

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            now = clock()
            while admitted and now - admitted[0] >= period:
                admitted.popleft()
            if len(admitted) >= calls:
                raise TradeException(raise_message)
            admitted.append(now)
            return func(*args, **kwargs)

        wrapper.limiter = admitted
        return wrapper

    return decorator


class TradeAPI(object):
    """Base of the broker trade-API objects of one account."""

    # Account tokens by account id; a test may set its own.
    tokens = {}

    class MARKET(object):
        """Exchange suffixes of security codes."""

        re_convert = {}

        @classmethod
        def revert(cls, code):
            code = str(code)
            if re.match(r"^(6|5|9)", code):
                return "XSHG"
            if re.match(r"^(0|1|2|3)", code):
                return "XSHE"
            return None

    class SIDE(object):
        """Order sides of the broker."""

        table = {"1": "BUY", "2": "SELL"}

        @classmethod
        def revert(cls, value):
            return cls.table[str(value)]

    def __init__(self, account_id):
        self.account_id = account_id
        self._trader_rpc = RecordingRPC()

    def _get_account_token(self):
        return self.tokens.get(self.account_id, "token-%s" % (self.account_id,))
