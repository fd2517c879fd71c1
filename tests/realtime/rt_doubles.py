"""Test doubles of the real-time run tests: a clock, a recording logger and
broker trade-API objects that record their orders."""
import pandas as pd


class Clock(object):
    """Local wall-clock time that only moves when slept on (or when a test
    moves it); keeps every sleep."""

    def __init__(self, start):
        self.t = pd.Timestamp(start)
        self.sleeps = []

    def now(self):
        return self.t

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.t += pd.Timedelta(seconds=seconds)

    def advance(self, **delta):
        self.t += pd.Timedelta(**delta)


class RecordingLogger(object):
    """Stands in for an engine logger: keeps (level, message, extra)."""

    def __init__(self):
        self.calls = []

    def info(self, msg, extra=None):
        self.calls.append(("info", msg, extra))

    def warn(self, msg, extra=None):
        self.calls.append(("warn", msg, extra))

    def messages(self, level=None):
        return [m for lv, m, _ in self.calls if level in (None, lv)]


class Cash(object):
    def __init__(self, available_cash, frozen_cash):
        self.available_cash = available_cash
        self.frozen_cash = frozen_cash


class Holding(object):
    def __init__(self, symbol, amount, cost_basis, frozen_amount=0):
        self.symbol = symbol
        self.amount = amount
        self.cost_basis = cost_basis
        self.frozen_amount = frozen_amount


class TradeApi(object):
    """A broker trade-API object: keeps its orders, answers an order id, or
    refuses with `refuse` (an exception)."""

    def __init__(self, name, refuse=None, cash=None, holdings=()):
        self.name = name
        self.refuse = refuse
        self.orders = []
        self.portfolio = cash or Cash(0, 0)
        self.positions = {h.symbol: h for h in holdings}

    def order(self, *args, **kwargs):
        self.orders.append((args, kwargs))
        if self.refuse is not None:
            raise self.refuse
        return "%s-%d" % (self.name, len(self.orders))

    def __repr__(self):
        return "TradeApi(%r)" % self.name
