"""The research functions over the sample data bundle, through the module's
own data_proxy and the real data source."""
import datetime

import numpy as np
import pandas as pd
import pytest

from trovex.environment import Environment


@pytest.fixture(autouse=True)
def no_run(bundle):
    saved = Environment._env
    Environment._env = None
    yield
    Environment._env = saved


def alive(bundle, product, day):
    """The product's contracts listed on the day, in delivery order."""
    q_proxy = __import__("orvane.mod.stock.quest_api", fromlist=["data_proxy"]).data_proxy
    out = []
    for oid in bundle["futures"][product]:
        inst = q_proxy.instruments(oid)
        if inst.listed_date <= day <= inst.maturity_date:
            out.append(oid)
    return out


def test_minute_bars_with_calendar_date(q, bundle):
    start, end, monday = bundle["friday_night"]
    au = alive(bundle, "AU", monday)[0]
    frame = q.get_price_future(au, "2021-03-05 09:00", "2021-03-08 15:00", "1m", ["close", "volume", "calendar_date"])
    assert list(frame.columns) == ["close", "volume", "calendar_date"] and len(frame) > 0
    dates = frame["calendar_date"]
    night = (frame.index > start) & (frame.index <= end)
    assert night.any() and set(dates[night]) == {monday.date()}
    friday_day = (frame.index >= "2021-03-05 09:00") & (frame.index <= "2021-03-05 15:00")
    assert friday_day.any() and set(dates[friday_day]) == {datetime.date(2021, 3, 5)}
    assert all(isinstance(d, datetime.date) for d in dates)


def test_week_candles(q, bundle):
    stock = "600000.XSHG"
    fields = ["open", "high", "low", "close", "volume"]
    out = q.get_candle_stick_future(stock, "20210310", "week", fields, bar_count=3)
    days = q.get_price(stock, "2021-02-22", "2021-03-10", "1d", fields, False, "pre", bar_count=0)
    weeks = [days.loc["2021-02-22":"2021-02-28"], days.loc["2021-03-01":"2021-03-07"], days.loc["2021-03-08":"2021-03-10"]]
    assert list(out.index) == [w.index[-1] for w in weeks]
    for (_, row), w in zip(out.iterrows(), weeks):
        assert row["open"] == w["open"].iloc[0] and row["close"] == w["close"].iloc[-1]
        assert row["high"] == w["high"].max() and row["low"] == w["low"].min()
        assert row["volume"] == pytest.approx(w["volume"].sum())


def test_dominant_contract(q, bundle):
    day = pd.Timestamp("2021-03-04")
    mains = bundle["main_contracts"]["RB"]
    main = mains[day] if day in mains else mains[str(day.date())]
    assert q.get_futures_dominate("RB", "2021-03-04") == main
    contracts = alive(bundle, "RB", day)
    ranked = [q.get_futures_dominate("RB", "20210304", s) for s in range(len(contracts) + 1)]
    assert sorted(ranked[:-1]) == sorted(contracts) and ranked[-1] is None


def test_contract_list(q, bundle):
    day = pd.Timestamp("2021-03-04")
    listed = q.get_future_code("RB", "2021-03-04 14:30")
    assert listed == alive(bundle, "RB", day) and listed
    assert q.get_future_code("XX", day) == []


def test_dividends(q, bundle):
    out = q.get_dividend_information("000001.XSHE", "2019-01-01", "2021-12-31")
    assert list(out.columns) == ["symbol", "cash_dividends", "give_stock", "transfer_stock"]
    assert list(out.index) == list(pd.to_datetime(["2019-06-26", "2020-05-28", "2021-05-14"]))
    split = out.loc["2020-05-28"]
    assert split["transfer_stock"] == pytest.approx(1.0)
    assert (out["cash_dividends"].drop(pd.Timestamp("2020-05-28")) > 0).all()
    both = q.get_dividend_information(["000001.XSHE", "600000.XSHG"], "2020-01-01", None)
    assert list(both["symbol"].unique()) == ["000001.XSHE", "600000.XSHG"]


def test_five_minute_candles(q, bundle):
    oid = alive(bundle, "RB", pd.Timestamp("2021-03-05"))[0]
    out = q.get_candle_stick_future(oid, "20210305 10:07:00", "5m", ["close", "volume"], bar_count=4)
    ones = q.get_price(oid, "2021-03-05 09:51", "2021-03-05 10:07", "1m", ["close", "volume"], False, "pre")
    assert [t.strftime("%H:%M") for t in out.index] == ["09:55", "10:00", "10:05", "10:07"]
    assert out["volume"].iloc[1] == ones.loc["2021-03-05 09:56":"2021-03-05 10:00", "volume"].sum()
    assert out["close"].iloc[-1] == ones["close"].iloc[-1]
