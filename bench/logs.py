"""User-facing run log `log.info` against a pure-Python reference of the
same rules (time keyword from the environment, level filter, text join,
counted cap, write only while the backtest key is empty).

    python bench/logs.py [--calls N] [--repeats R]

Two workloads of N calls each: with a backtest key set (nothing is written;
the counted cap is on, as in a run), and with an empty key, the cap off and
a counting logger as the engine's user_normal_log (every call writes).
Prints the median time of each, the reference/native ratio, and a native
no-op method called the same way (the floor of one call).
"""
import argparse
import datetime
import os
import platform
import statistics
import sys
import time
from functools import wraps

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for p in (os.path.join(ROOT, "build", "pkg"), os.path.join(ROOT, "host")):
    if p not in sys.path:
        sys.path.insert(0, p)

from trovex.environment import Environment  # noqa: E402
from trovex.utils.attr_dict import AttrDict  # noqa: E402

from orvane.mod.kelvra.utils import recorder  # noqa: E402


# ---- pure-Python reference -------------------------------------------------


class Counter(object):
    """The engine's user_normal_log, counting what it is given."""

    def __init__(self):
        self.count = 0

    def info(self, text):
        self.count += 1


user_normal_log = Counter()


def logtime_support(dt_field):
    def decorator(func):
        @wraps(func)
        def wrapper(*args, **kwargs):
            kw = dict(kwargs)
            if "datetime" not in kw:
                try:
                    kw["datetime"] = getattr(Environment._env, dt_field)
                except AttributeError:
                    kw["datetime"] = None
            func(*args, **kw)

        return wrapper

    return decorator


class RefLog(object):
    LIMIT_MSG = {"ALL": 0, "INFO": 1, "WARN": 2, "ERROR": 3}
    LOG_LIMIT_NUM = 10000

    def __init__(self):
        self.key = b""
        self.limited = self.LIMIT_MSG["ALL"]
        self.log_num = 0
        self.is_limit = True

    def set_key(self, key):
        self.log_num = 0
        self.is_limit = True
        self.key = key

    def set_limited(self, values, is_limit=True):
        values = values.lower()
        self.is_limit = is_limit
        if values == "info":
            self.limited = self.LIMIT_MSG["INFO"]


class RefShowLog(RefLog):
    @logtime_support("trading_dt")
    def info(self, *args, **kwargs):
        if self.limited > self.LIMIT_MSG["INFO"]:
            return
        text = " ".join(str(a) for a in args)
        if self.is_limit:
            if self.log_num > self.LOG_LIMIT_NUM:
                return
            if self.log_num == self.LOG_LIMIT_NUM:
                self.log_num += 1
                text = "日志条数超过限制,以下日志省略"
            else:
                self.log_num += 1
        if self.key == b"":
            user_normal_log.info(text)


# ---- workloads -------------------------------------------------------------


def calls(logger, n):
    start = time.perf_counter()
    for _ in range(n):
        logger.info("order filled")
    return time.perf_counter() - start


def keyed(cls, n):
    logger = cls()
    logger.set_key(b"backtest-1")
    return calls(logger, n)


def counted(cls, n):
    logger = cls()
    logger.set_limited("info", False)
    before = user_normal_log.count
    elapsed = calls(logger, n)
    assert user_normal_log.count - before == n
    return elapsed


class NoOp(object):
    # A native method taking one argument, looked up and called the same way.
    info = frozenset().__contains__


def noop(n):
    return calls(NoOp(), n)


def median(fn, repeats):
    return statistics.median(fn() for _ in range(repeats))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=10 ** 6)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    n, r = args.calls, args.repeats

    Environment(AttrDict(base={"resume_mode": False}, extra={})).trading_dt = datetime.datetime(2024, 1, 2, 9, 31)
    recorder.user_normal_log = user_normal_log

    floor = median(lambda: noop(n), r)
    print("CPython %s, median of %d repeats, %d calls each" % (platform.python_version(), r, n))
    for name, workload in (("log.info, backtest key set", keyed), ("log.info, counting logger", counted)):
        native = median(lambda: workload(recorder.ShowLog, n), r)
        ref = median(lambda: workload(RefShowLog, n), r)
        print("%-30s native %6.3fs  reference %6.3fs  ratio %5.1fx (target >= 3x)  native no-op %6.3fs"
              % (name, native, ref, ref / native, floor))


if __name__ == "__main__":
    main()
