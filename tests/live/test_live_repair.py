"""Bar repairs of stocks, futures and options, checked against the reference
rules and against the figures the exchanges publish."""
import math

import numpy as np
import pandas as pd
import pytest

from live import live_reference as ref

T = pd.Timestamp
NAN = float("nan")


def same(a, b):
    assert list(a) == list(b)
    for k in a:
        x, y = a[k], b[k]
        if isinstance(x, float) and math.isnan(x):
            assert isinstance(y, float) and math.isnan(y), k
        else:
            assert x == y and type(x) in (type(y), float, np.float64), (k, x, y)


def bar(hm="1031", **fields):
    row = {"ticker": "000001", "trade_date": T("2019-08-21 %s:%s" % (hm[:2], hm[2:]))}
    row.update(fields)
    return row


LAST = {"close": 10.0, "high_limit": 11.0, "order_book_id": "000001.XSHE", "volume": 200.0, "turnover_rate": 2.0,
        "is_paused": 0.0, "factor": 1.25, "is_st": 0.0, "avg_price": 9.9}
STOCK_CASES = [
    (bar(close=10.5, high=10.6, low=10.1, volume=50.0, turnover=520.0), LAST, {}),
    (bar(close=10.5, high=10.6, low=10.1, volume=0.0), LAST, {"close": 10.2, "volume": 0.0, "avg_price": 10.1}),
    (bar(close=10.5, volume=0.0), LAST, {"close": 10.2, "volume": 30.0, "turnover_rate": 0.3}),
    (bar(close=10.5), {}, {}),  # no previous values at all
    (bar(close=10.5, volume=None), dict(LAST, is_paused=np.float64(1.0)), {}),
    (bar(ticker="300750", close=1.0), dict(LAST, order_book_id="300750.XSHE"), {}),
    (bar(ticker="300750", close=1.0), dict(LAST, order_book_id="830000.BJ"), {}),
    (bar(ticker="688981", close=1.0), dict(LAST, is_st=1.0), {}),
    (bar(close=1.0), dict(LAST, is_st=1.0), {}),
    (bar(close=1.0), dict(LAST, high_limit=0.0), {}),
    (bar(close=1.0), dict(LAST, high_limit=NAN), {}),
    (bar(close=1.0, high=2.0, low=1.0), dict(LAST, close=0.0), {"close": 0.0}),
    ({k: np.float64(v) if isinstance(v, float) else v for k, v in bar(close=10.5, volume=5.0).items()},
     {k: np.float64(v) if isinstance(v, float) else v for k, v in LAST.items()}, {}),
]


@pytest.mark.parametrize("record, last, prev", STOCK_CASES)
@pytest.mark.parametrize("rm", [None, ["0930"]])
def test_stock_repair_matches_reference(lb, record, last, prev, rm):
    args = {} if rm is None else {"rm_mins": rm}
    mine = dict(record)
    out = lb._data_fix(mine, dict(last), dict(prev), **args)
    assert out is mine
    same(out, ref.data_fix(dict(record), dict(last), dict(prev), **args))


@pytest.mark.parametrize("close, pct, high, low", [
    (10.0, "main", 11.0, 9.0), (10.0, "st", 10.5, 9.5), (1.15, "main", 1.27, 1.04), (8.45, "main", 9.3, 7.61),
    (3.35, "st", 3.52, 3.18), (12.345, "growth", 14.81, 9.88),
])
def test_limits_rounded_half_up_on_the_decimal_product(lb, close, pct, high, low):
    last = dict(LAST, close=close, is_st=1.0 if pct == "st" else 0.0)
    ticker = "300750" if pct == "growth" else "000001"
    out = lb._data_fix(bar(ticker=ticker, close=close), last, {})
    assert (out["high_limit"], out["low_limit"]) == (high, low)


def test_missing_bases_give_nan(lb):
    out = lb._data_fix(bar(close=10.0, high=10.0, low=9.0, volume=0.0), {"high_limit": 1.0, "order_book_id": "x"}, {})
    assert all(math.isnan(out[k]) for k in ("high_limit", "low_limit", "quote_rate", "amp_rate"))
    assert out["is_paused"] == 1.0  # no paused flag among the fields: kept, paused
    fut = lb._data_future_fix(bar(close=3.0, high=3.5, low=2.5), {})
    assert all(math.isnan(fut[k]) for k in ("change", "change1", "amp_rate", "quote_rate"))
    assert (fut["prev_close"], fut["prev_settle"], fut["settle"]) == (0, 0, 3.0)
    opt = lb._data_option_fix(bar(close=0.3), {}, {})
    assert all(math.isnan(opt[k]) for k in ("change", "change1", "quote", "quote_rate"))


def test_stock_drops(lb):
    with pytest.raises(ValueError, match="useless value."):
        lb._data_fix(bar("0930"), LAST, {}, ["0930"])
    daily = lb._data_fix(bar("0930", close=1.0), LAST, {})  # no removal list: kept
    assert daily["prev_close"] == 10.0
    record = bar(close=1.0)
    with pytest.raises(KeyError):
        lb._data_fix(record, {"high_limit": 1.0}, {})  # no order_book_id
    assert record == bar(close=1.0)  # left as it was
    with pytest.raises(TypeError):
        lb._data_fix(bar(close="x"), LAST, {})
    with pytest.raises(KeyError):
        lb._data_fix({"close": 1.0}, LAST, {})


def test_stock_previous_close(lb):
    minute = lb._data_fix(bar(close=1.0), LAST, {"close": 9.5}, rm_mins=["0930"])
    assert minute["prev_close"] == 9.5
    daily = lb._data_fix(bar(close=1.0), dict(LAST, pre_field_fn=lambda x: x / 2), {"close": 9.5})
    assert daily["prev_close"] == 5.0


FUTURE_LAST = {"close": 3500.0, "settle": 3490.0, "open_interest": 1000.0, "main_contract": 1.0,
               "buy_margin": 0.1, "d3_sell_margin": 0.2}
FUTURE_CASES = [
    (bar("1031", close=3510.0, high=3520.0, low=3480.0, settle=0.0, open_interest=1100.0), FUTURE_LAST),
    (bar("1031", close=3510.0, settle=3505.0), FUTURE_LAST),
    (bar("1031", close=3510.0), {"close": 3500.0}),
    (bar("1031", close=3510.0), dict(FUTURE_LAST, settle=0.0)),
]


@pytest.mark.parametrize("record, last", FUTURE_CASES)
def test_future_repair_matches_reference(lb, record, last):
    same(lb._data_future_fix(dict(record), dict(last)), ref.data_future_fix(dict(record), dict(last)))


def test_future_opening_bar(lb):
    last = {}
    with pytest.raises(ValueError, match="useless value."):
        lb._data_future_fix(bar("2100", close=1.0), last)
    assert last == {"rm_before_dt": True}
    assert lb._data_future_fix(bar("0900", close=1.0), last)["close"] == 1.0
    assert math.isnan(lb._data_future_fix(bar("1000", close=1.0), {})["high_limit"])


OPTION_CASES = [
    (bar(close=0.3, settle=0.31, volume=10.0, turnover=52000.0, delta=0.5), {"close": 0.25, "settle": 0.26}, {}),
    (bar(close=0.3, volume=0.0), {"close": 0.25}, {"avg_price": 0.4}),
    (bar(close=0.3, volume=0.0), {"close": 0.25}, {}),
    (bar(close=0.3, implied_volatility=0.2, exercise_amount=3.0, volume_num=7.0), {"settle": 0.2}, {}),
]


@pytest.mark.parametrize("record, last, prev", OPTION_CASES)
def test_option_repair_matches_reference(lb, record, last, prev):
    got = lb._data_option_fix(dict(record), dict(last), last_symbol_dict=dict(prev))
    same(got, ref.data_option_fix(dict(record), dict(last), dict(prev)))
    assert got["date"] == record["trade_date"]


def test_option_figures(lb):
    out = lb._data_option_fix(bar(close=0.3, volume=10.0, turnover=52000.0), {}, {})
    assert out["avg_price"] == 0.52 and out["delta"] == 0
    with pytest.raises(ValueError, match="useless value."):
        lb._data_option_fix(bar("0930"), {}, {})


def test_repair_of_other_mappings(lb):
    import collections

    last = collections.UserDict({"settle": 2.0})
    with pytest.raises(ValueError):
        lb._data_future_fix(collections.UserDict(bar("2100", close=3.0)), last)
    assert last["rm_before_dt"] is True
    record = collections.UserDict(bar("2101", close=3.0))
    assert lb._data_future_fix(record, last) is record and record["change"] == 1.0


@pytest.mark.parametrize("call", [
    lambda lb: lb._data_future_fix(bar(close=1.0), None),
    lambda lb: lb._data_future_fix(None, {}),
    lambda lb: lb._data_option_fix(bar(close=1.0), {}, None),
    lambda lb: lb._data_option_fix(bar(close=1.0), 5, {}),
    lambda lb: lb._data_fix(bar(close=1.0), None, {}),
    lambda lb: lb._data_fix(bar(close=1.0), {}, object()),
])
def test_repair_of_a_non_mapping_fails_plainly(lb, call):
    with pytest.raises(TypeError):
        call(lb)
