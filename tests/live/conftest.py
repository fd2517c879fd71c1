"""Fixtures of the live quote and live bar tests: reply builders (GB2312 XML,
JSON), an in-process web-API double, instruments and a log recorder."""
import json
import sys
import types

import pytest

from kv.fake_api import fake_api  # noqa: F401  (fixture)
from orvane.mod.stock.model import Instrument


def xml_reply(codes, encoding="gb2312", head='<?xml version="1.0" encoding="GB2312"?>'):
    """codes: [(code or None, [record, ...])]; a record is a list of
    (id, text) items, text None for an item without a Value child."""
    out = [head, "<Root><DataResult>"]
    for code, records in codes:
        out.append("<CodeIndex>" if code is None else '<CodeIndex Code="%s">' % code)
        for record in records:
            out.append("<Record>")
            for fid, text in record:
                attr = "" if fid is None else ' Id="%s"' % fid
                out.append("<Item%s/>" % attr if text is None else "<Item%s><Value>%s</Value></Item>" % (attr, text))
            out.append("</Record>")
        out.append("</CodeIndex>")
    out.append("</DataResult></Root>")
    return "".join(out).encode(encoding)


def json_reply(table, code="RB2010", error=None, **top):
    doc = {"error": error, "result": {"data": [{"4": code, "table": table}]}}
    doc.update(top)
    return json.dumps(doc)


class ApiDouble(object):
    """Stands in for kv_api on a request: answers brennic_request from
    `replies` (bytes, text, or an exception to raise), in turn; the last
    one repeats."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.calls = []

    def brennic_request(self, **kwargs):
        self.calls.append(kwargs)
        reply = self.replies[min(len(self.calls), len(self.replies)) - 1]
        if isinstance(reply, BaseException):
            raise reply
        return reply


class Recorder(object):
    """A structured logger: keeps (level, key, extra)."""

    def __init__(self):
        self.records = []

    def _add(self, level, msg, extra=None):
        self.records.append((level, msg, extra))

    def info(self, msg, extra=None):
        self._add("info", msg, extra)

    def warn(self, msg, extra=None):
        self._add("warn", msg, extra)

    def error(self, msg, extra=None):
        self._add("error", msg, extra)

    def keys(self, level=None):
        return [k for lv, k, _ in self.records if level is None or lv == level]


@pytest.fixture
def lq():
    from orvane.mod.stock.data import live_quotes

    return live_quotes


@pytest.fixture
def lb():
    from orvane.mod.stock.data import live_bridge

    return live_bridge


@pytest.fixture
def syslog(monkeypatch, lq, lb):
    """The engine's system_log as both modules use it, recorded."""
    rec = Recorder()
    monkeypatch.setattr(lq, "system_log", rec)
    monkeypatch.setattr(lb, "system_log", rec)
    return rec


OMIT = object()  # an attribute the instrument lacks


def make_instrument(order_book_id="000001.XSHE", market_hq="SZ", symbol_hq="000001", type="stock", **more):
    fields = {"order_book_id": order_book_id, "type": type}
    if market_hq is not OMIT:
        fields["market_hq"] = market_hq
    if symbol_hq is not OMIT:
        fields["symbol_hq"] = symbol_hq
    fields.update(more)
    return Instrument(fields)


@pytest.fixture
def dividends(monkeypatch):
    """A stand-in data source module with a settable corporate-action store:
    `records` maps symbol to the rows get_pre_with_symbol returns."""
    calls = []
    records = {}

    class Store(object):
        def get_pre_with_symbol(self, symbol, start, end):
            calls.append((symbol, start, end))
            return records.get(symbol, [])

    class FastDataSource(object):
        _instance = None

        def __new__(cls):
            if cls._instance is None:
                cls._instance = object.__new__(cls)
                cls._instance._dividends = Store()
            return cls._instance

    module = types.ModuleType("orvane.mod.stock.data.rapid_feed")
    module.FastDataSource = FastDataSource
    monkeypatch.setitem(sys.modules, "orvane.mod.stock.data.rapid_feed", module)
    store = types.SimpleNamespace(records=records, calls=calls)
    return store
