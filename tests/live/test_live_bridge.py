"""The live bar entry point and its six fetchers, over the real quote
requests with an in-process web-API double."""
import numpy as np
import pandas as pd
import pytest

from live.conftest import ApiDouble, json_reply, make_instrument, xml_reply
from orvane.mod.stock import model

T = pd.Timestamp


def ns(text):
    return T(text).value


@pytest.fixture
def api(monkeypatch, lq):
    def install(*replies):
        double = ApiDouble(*replies)
        monkeypatch.setattr(lq, "kv_api", double)
        return double

    return install


STOCK = make_instrument("000001.XSHE", "SZ", "000001", "stock")
FUTURE = make_instrument("RB2010", "SHFE", "rb2010", model.INSTRUMENT_TYPE.FUTURES.value)
OPTION = make_instrument("10003001.XSHG", "SHO", "10003001", "option")


def stock_minutes(*bars):
    """bars: (HHMM, close, volume)"""
    return xml_reply([("000001", [[("1", "290821" + hm), ("11", str(c)), ("8", str(c)), ("9", str(c)),
                                   ("13", str(v)), ("19", str(c * v))] for hm, c, v in bars])])


def test_stock_minutes(lb, api, syslog):
    api(stock_minutes(("0930", 10.0, 100), ("0931", 10.1, 200), ("0932", 10.2, 0)))
    fields = ["trade_date", "close", "high_limit", "prev_close", "is_paused", "turnover_rate"]
    last = np.array([[ns("2019-08-20 15:00"), 10.0, 11.0, 9.9, 0.0, 1.5]])
    out = lb.quotation_get_remote(STOCK, "2019-08-21 09:30", "2019-08-21 15:00", last, "1m", fields)
    assert fields == ["trade_date", "close", "high_limit", "prev_close", "is_paused", "turnover_rate"]
    assert out.shape == (3, 6) and (out[0] == last[0]).all()
    assert out[1:, 0].tolist() == [ns("2019-08-21 09:31"), ns("2019-08-21 09:32")]  # 09:30 dropped
    assert out[1, 1:].tolist() == [10.1, 11.0, 10.0, 0.0, 1.5 * 200]
    assert out[2, 3:5].tolist() == [10.1, 0.0]  # previous record's close; traded in the previous record
    assert syslog.keys("error") == []


def test_stock_daily_with_factor_and_prev_close(lb, api, syslog, monkeypatch):
    asked = []
    monkeypatch.setattr(lb, "_real_factor", lambda s: asked.append(("factor", s)) or 0)
    monkeypatch.setattr(lb, "_real_pre_field", lambda s: asked.append(("pre", s)) or (lambda x: x - 1))
    double = api(xml_reply([("000001", [[("1", "20190821"), ("11", "10.5"), ("13", "5")]])]))
    fields = ["trade_date", "close", "factor", "prev_close"]
    last = np.array([[ns("2019-08-20"), 10.0, 1.25, 9.0]])
    out = lb.quotation_get_remote(STOCK, T("2019-08-21"), T("2019-08-21 15:00"), last, "1d", fields)
    assert asked == [("factor", "000001.XSHE"), ("pre", "000001.XSHE")]
    assert out[1].tolist() == [ns("2019-08-21"), 10.5, 1.25, 9.0]
    assert double.calls[0]["data"]["datetime"] == "16384(20190821-20190821)"


def test_daily_bars_land_on_midnight(lb, api, syslog):
    api(json_reply([{"1": "2019-08-21 15:00:00", "11": 3500}]))
    last = np.array([[ns("2019-08-20")]])
    field = ["trade_date"]
    out = lb.futures_daily_quotation_get(FUTURE, "2019-08-21", "2019-08-21", field, last)
    assert out.tolist() == [[ns("2019-08-20")], [ns("2019-08-21")]] and field == ["trade_date"]
    api(json_reply([]))
    assert lb.futures_daily_quotation_get(FUTURE, "2019-08-21", "2019-08-21", field, last) is last


def test_futures_minutes(lb, api, syslog):
    table = [{"1": "2019-08-20 21:00:00", "11": 1}, {"1": "2019-08-20 21:01:00", "11": 2},
             {"1": "2019-08-21 09:00:00", "11": 3}]
    api(json_reply(table))
    last = np.array([[ns("2019-08-20 15:00"), 0.5, 0.0]])
    out = lb.quotation_get_remote(FUTURE, "2019-08-20 21:00", "2019-08-21 15:00", last, "1m",
                                  ["trade_date", "close", "pos_change"])
    assert out[1:, 0].tolist() == [ns("2019-08-20 21:01"), ns("2019-08-21 09:00")]  # only the first open dropped


def test_held_bars_are_not_given_twice(lb, api, syslog):
    api(json_reply([{"1": "2019-08-21 10:30:00", "11": 1}, {"1": "2019-08-21 10:31:00", "11": 2}]))
    last = np.array([[ns("2019-08-21 10:30"), 1.0]])
    out = lb.futures_minute_quotation_get(FUTURE, "2019-08-21 10:00", "2019-08-21 15:00", ["trade_date", "close"],
                                          last)
    assert out[:, 0].tolist() == [ns("2019-08-21 10:30"), ns("2019-08-21 10:31")]
    api(json_reply([{"1": "2019-08-21 10:30:00", "11": 1}]))
    assert lb.futures_minute_quotation_get(FUTURE, "2019-08-21", "2019-08-21", ["trade_date", "close"], last) is last
    # a held time that is not a number bounds nothing
    api(json_reply([{"1": "2019-08-21 10:30:00", "11": 1}]))
    out = lb.futures_minute_quotation_get(FUTURE, "2019-08-21", "2019-08-21", ["trade_date", "close"],
                                          np.array([[np.nan, 1.0]]))
    assert out[1].tolist() == [ns("2019-08-21 10:30"), 1.0]
    # without a time column nothing is dropped
    api(json_reply([{"1": "2019-08-21 10:30:00", "11": 1}]))
    out = lb.futures_minute_quotation_get(FUTURE, "2019-08-21", "2019-08-21", ["close"], np.array([[1.0]]))
    assert out.tolist() == [[1.0], [1.0]]


def minutes(day, first, last):
    return list(pd.date_range(day + " " + first, day + " " + last, freq="min"))


NIGHT = minutes("2019-08-20", "21:00", "23:00")


@pytest.mark.parametrize("held, fetched, new", [
    # nothing of today held: 09:00 is the opening bar dropped, 09:30 stays
    ([T("2019-08-20 15:00")], minutes("2019-08-21", "09:00", "09:40"), minutes("2019-08-21", "09:01", "09:40")),
    # a day-only contract whose 09:00 is held: 09:30 still stays
    (minutes("2019-08-21", "09:01", "09:15"), minutes("2019-08-21", "09:00", "09:40"), minutes("2019-08-21", "09:16", "09:40")),
    # the night session held: 09:00 of the day session stays
    (NIGHT, NIGHT + minutes("2019-08-21", "09:00", "09:40"), minutes("2019-08-21", "09:00", "09:40")),
])
def test_first_opening_bar_dropped_whether_held_or_not(lb, api, syslog, held, fetched, new):
    api(json_reply([{"1": str(t), "11": 1} for t in fetched]))
    last = np.array([[t.value, 1.0] for t in held])
    out = lb.futures_minute_quotation_get(FUTURE, fetched[0], fetched[-1], ["trade_date", "close"], last)
    assert out[len(held):, 0].tolist() == [t.value for t in new]


def option_reply(*bars):
    return xml_reply([("SHO(10003001)", [[("1", t), ("11", str(c)), ("13", "10"), ("19", "52000")]
                                          for t, c in bars])])


def test_option_daily(lb, api, syslog):
    api(option_reply(("20190820", 0.1), ("20190821", 0.3)))
    last = np.array([[ns("2019-08-20"), 0.2]])
    out = lb.quotation_get_remote(OPTION, "2019-08-21", "2019-08-21", last, "1d", ["date", "close"])
    assert out.tolist() == [[ns("2019-08-20"), 0.2], [ns("2019-08-21"), 0.3]]
    api(option_reply(("20190821", 0.3)))
    only = lb.option_daily_quotation_get(OPTION, "2019-08-21", "2019-08-21", ["date"], np.array([[ns("2019-08-20")]]))
    assert only.tolist() == [[ns("2019-08-20")], [ns("2019-08-21")]]


def test_option_minutes(lb, api, syslog):
    api(option_reply(("2908210930", 0.1), ("2908210931", 0.3)))
    last = np.array([[ns("2019-08-20 15:00"), ns("2019-08-20 15:00"), 0.2, 0.0]])
    out = lb.option_minute_quotation_get(OPTION, "2019-08-21", "2019-08-21", ["trade_date", "date", "close",
                                                                               "avg_price"], last)
    assert out[1].tolist() == [ns("2019-08-21 09:31"), ns("2019-08-21 09:31"), 0.3, 0.52]


@pytest.mark.parametrize("times", [
    pd.DatetimeIndex(["2019-08-21 15:00"]).as_unit("s"),
    pd.DatetimeIndex(["2019-08-21 15:00"]).as_unit("us"),
    ["2019-08-21 15:00"],
], ids=["seconds", "microseconds", "text"])
def test_fetched_times_become_nanosecond_keys(lb, syslog, monkeypatch, times):
    """Whatever unit the quote frame's times carry."""

    class Runner:
        def __init__(self, logger, request):
            pass

        def get_live_quotes(self, start, end, date_type):
            return pd.DataFrame({"trade_date": times, "close": [3500.0]})

    monkeypatch.setattr(lb, "RealData", Runner)
    last = np.array([[ns("2019-08-20"), 1.0]])
    out = lb.futures_daily_quotation_get(FUTURE, "2019-08-21", "2019-08-21", ["trade_date", "close"], last)
    assert out[1].tolist() == [ns("2019-08-21"), 3500.0]


@pytest.mark.parametrize("fre", ["1m", "1D", "1d ", "5m", None, 1])
def test_other_frequencies_take_minutes(lb, api, syslog, fre):
    double = api(json_reply([]))
    last = np.array([[ns("2019-08-20"), 1.0]])
    assert lb.quotation_get_remote(FUTURE, "2019-08-21", "2019-08-21", last, fre, ["trade_date", "close"]) is last
    assert double.calls[0]["data"]["datetime"].startswith("12289(")


def test_dispatch(lb, api, syslog, monkeypatch):
    last = np.array([[1.0]])
    assert lb.quotation_get_remote(make_instrument(type="nothing"), "2019-08-21", "2019-08-21", last, "1d",
                                   ["close"]) is last
    double = api(json_reply([]))
    monkeypatch.setattr(lb, "INST_TYPE_IN_STOCK_ACCOUNT", lb.INST_TYPE_IN_STOCK_ACCOUNT + lb.INST_TYPE_IN_FUTURE_ACCOUNT)
    lb.quotation_get_remote(FUTURE, "2019-08-21", "2019-08-21", last, "1d", ["close"])
    assert double.calls[0]["service"] == "cnfutures.quota"
    assert syslog.keys("error") == []


@pytest.mark.parametrize("last, fields, reason", [
    (np.empty((0, 2)), ["trade_date", "close"], "index -1 is out of bounds"),
    (np.array([[ns("2019-08-20"), 1.0]]), ["trade_date", "volume_x"], "volume_x"),
    (np.array([[ns("2019-08-20"), 1.0, 2.0]]), ["trade_date", "close"], "dimension"),
])
def test_failures_log_and_return_last_data(lb, api, syslog, last, fields, reason):
    api(json_reply([{"1": "2019-08-21 15:00:00", "11": 1}]))
    field = list(fields)
    out = lb.quotation_get_remote(FUTURE, "2019-08-21", T("2019-08-21"), last, "1d", field)
    assert out is last and field == fields
    [(level, key, extra)] = [r for r in syslog.records if r[0] == "error"]
    assert key == "quotation_get_remote_fail"
    assert list(extra) == ["symbol", "start_date", "end_date", "reason"]
    assert extra["symbol"] == "RB2010" and extra["start_date"] == "2019-08-21"
    assert extra["end_date"] == "2019-08-21 00:00:00" and reason in extra["reason"]


def test_failed_stock_fetch_after_three_attempts(lb, api, syslog):
    double = api(b"not xml")
    last = np.array([[ns("2019-08-20"), 1.0]])
    assert lb.quotation_get_remote(STOCK, "2019-08-21", "2019-08-21", last, "1m", ["trade_date", "close"]) is last
    assert len(double.calls) == 3
    assert syslog.keys("warn") == ["get_live_quotes_retry"] * 3 and syslog.keys("error") == [
        "quotation_get_remote_fail"]


def test_log_record_of_a_bare_instrument(lb, syslog):
    class Bare(object):
        pass

    class Unprintable(object):
        def __str__(self):
            raise ValueError("no text")

    last = np.array([[1.0]])
    assert lb.quotation_get_remote(Bare(), Unprintable(), "x", last, "1d", ["close"]) is last
    extra = syslog.records[0][2]
    assert extra["symbol"] is None and extra["start_date"].startswith("<unprintable")


def test_stock_base(lb, api, syslog, lq):
    double = api(xml_reply([]))
    frame = lb.stock_base(STOCK, "2019-08-21 09:30", "2019-08-21 00:00")
    assert frame.shape == (0, 0) and double.calls[0]["data"]["datetime"] == "12289(125348446-125349371)"
    with pytest.raises(TypeError):
        lb.stock_base(STOCK, "2019-08-21", "2019-08-21", bogus=1)
    with pytest.raises(ValueError):
        lb.stock_base(STOCK)
