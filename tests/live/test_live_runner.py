"""The quote runner: range normalising, records, retries and cache hooks."""
import json

import pandas as pd
import pytest

from live.conftest import Recorder

T = pd.Timestamp


class FakeRequest(object):
    """A request whose handlers answer from `outcomes` in turn (a frame, None,
    or an exception to raise)."""

    symbol = "SZ(000001)"
    type = "stock"

    def __init__(self, *outcomes):
        self.outcomes = list(outcomes)
        self.calls = []
        self.start_date = self.end_dates = None

    def set_start(self, start):
        self.calls.append(("set_start", start))
        self.start_date = start

    def set_end(self, end):
        self.calls.append(("set_end", end))
        self.end_dates = end

    def _answer(self, kind):
        self.calls.append((kind,))
        out = self.outcomes.pop(0)
        if isinstance(out, BaseException):
            raise out
        return out

    def handle_daily(self):
        return self._answer("daily")

    def handle_minute(self):
        return self._answer("minute")


FRAME = pd.DataFrame({"trade_date": [T("2019-08-21 10:30")], "close": [1.0]})


@pytest.mark.parametrize("kind, start, end, want_start, want_end", [
    ("minute", "2019-08-21 09:30", "2019-08-22 00:00:00", "20190821093000", "20190822235900"),
    ("minute", "2019-08-21 09:30", "2019-08-22 00:00:30", "20190821093000", "20190822235930"),
    ("minute", "2019-08-21 09:30", "2019-08-22 00:01", "20190821093000", "20190822000100"),
    ("daily", "2019-08-21 09:30", "2019-08-21 15:12:45", "20190821093000", "20190821000045"),
    ("daily", "2019-08-21", "2019-08-21 00:00", "20190821000000", "20190821000000"),
])
def test_range_and_start_record(lq, kind, start, end, want_start, want_end):
    log, req = Recorder(), FakeRequest(FRAME)
    out = lq.RealData(log, req).get_live_quotes(T(start), T(end), kind)
    assert out is FRAME
    assert req.calls == [("set_start", want_start), ("set_end", want_end), (kind,)]
    [(level, key, extra)] = log.records
    assert (level, key) == ("info", "get_data_real_start")
    assert extra == {"freType": kind, "tradeType": "stock", "getDataWay": "http", "symbol": "SZ(000001)",
                     "start": want_start, "end": want_end}
    assert list(extra) == ["freType", "tradeType", "getDataWay", "symbol", "start", "end"]


def test_retry_then_success(lq):
    log, req = Recorder(), FakeRequest(ValueError("first"), FRAME)
    assert lq.RealData(logger=log, request=req).get_live_quotes(T("2019-08-21"), T("2019-08-21 15:00"),
                                                                "minute") is FRAME
    assert log.records[1] == ("warn", "get_live_quotes_retry", {"times": 1, "reason": "first", "tradeType": "stock"})
    assert len(log.records) == 2


def test_three_failures_raise_the_last(lq):
    errors = [ValueError("a"), KeyError("b"), RuntimeError()]
    log, req = Recorder(), FakeRequest(*errors)
    with pytest.raises(RuntimeError) as info:
        lq.RealData(log, req).get_live_quotes(T("2019-08-21"), T("2019-08-21 15:00"), "daily")
    assert info.value is errors[2]
    assert [(e["times"], e["reason"]) for _, _, e in log.records[1:]] == [(1, "a"), (2, "'b'"), (3, "")]
    assert [c for c in req.calls if c == ("daily",)] == [("daily",)] * 3


def test_interrupt_is_not_retried(lq):
    log, req = Recorder(), FakeRequest(KeyboardInterrupt(), FRAME)
    with pytest.raises(KeyboardInterrupt):
        lq.RealData(log, req).get_live_quotes(T("2019-08-21"), T("2019-08-21 15:00"), "minute")
    assert log.keys() == ["get_data_real_start"]


@pytest.mark.parametrize("answer", [None, pd.DataFrame(), pd.DataFrame({"trade_date": []})])
def test_empty_answers(lq, answer):
    log = Recorder()
    out = lq.RealData(log, FakeRequest(answer)).get_live_quotes(T("2019-08-21"), T("2019-08-21"), "minute")
    assert out.shape == (0, 0) and out is not answer and log.keys() == ["get_data_real_start"]


def test_unknown_frequency(lq):
    log, req = Recorder(), FakeRequest()
    with pytest.raises(NotImplementedError):
        lq.RealData(log, req).get_live_quotes(T("2019-08-21"), T("2019-08-21 00:00"), "1d")
    assert [e["reason"] for _, _, e in log.records[1:]] == ["", "", ""]
    assert log.records[0][2]["freType"] == "1d" and req.end_dates == "20190821000000"


def test_unreadable_bound(lq):
    log = Recorder()
    with pytest.raises(ValueError):
        lq.RealData(log, FakeRequest(FRAME)).get_live_quotes(pd.NaT, T("2019-08-21"), "minute")
    assert log.records == []


def test_cache_hooks(lq):
    class Cache(object):
        def __init__(self):
            self.stored = []

        def load(self, key):
            return "loaded " + key

        def store(self, key, data):
            self.stored.append((key, data))

    stock = lq.RealData(Recorder(), FakeRequest())
    assert stock.key_format == "real_{date_type}_{symbol}"
    assert stock.get_cache_data("k") is None
    futures = lq.RealData(Recorder(), FakeRequest())
    futures.request.type = "futures"
    assert futures.get_cache_data("k") is None  # no cache attached: a miss
    futures.set_cache_data("k", FRAME)  # and nothing to write to
    futures.cache_support = Cache()
    assert futures.get_cache_data(key="k") == "loaded k"
    futures.set_cache_data("k", None)
    futures.set_cache_data("k", pd.DataFrame())
    futures.set_cache_data("k", FRAME)
    assert futures.cache_support.stored == [("k", FRAME)]
    assert lq.RealData.get_cache_data.__doc__ == "\n        :return: str(json format) {'date': {'field': data}}\n        "


def test_transfer_data(lq):
    frame = pd.DataFrame({"trade_date": [T("2019-08-21 10:30"), T("2019-08-21 10:31")], "close": [1.0, float("nan")]},
                         index=[T("2019-01-01"), T("2019-01-02")])
    out = lq.RealData(Recorder(), FakeRequest()).transfer_data(frame)
    assert out == ('[{"trade_date": "20190821103000", "close": 1.0}, '
                   '{"trade_date": "20190821103100", "close": NaN}]').encode("utf-8")
    assert json.loads(out)[0]["trade_date"] == "20190821103000"
    assert frame["trade_date"].iloc[0] == T("2019-08-21 10:30")
    with pytest.raises(KeyError):
        lq.RealData(Recorder(), FakeRequest()).transfer_data(pd.DataFrame({"close": [1.0]}))
