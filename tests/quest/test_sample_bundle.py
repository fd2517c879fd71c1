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


@pytest.mark.parametrize("step", ["1d", "1m"])
def test_fields_none_over_the_stores(q, bundle, step):
    # The standard field lists name what the stores hold.
    oid = alive(bundle, "RB", pd.Timestamp("2021-03-05"))[0]
    frame = q.get_price_future(oid, "2021-03-04", "2021-03-05 15:00", step)
    standard = q.FUTURES_DAILY_FIELDS if step == "1d" else q.FUTURES_MINUTE_FIELDS
    assert list(frame.columns) == [f for f in standard if f != "trade_date"] and len(frame) > 0
    assert not frame.isna().all().any()


@pytest.mark.parametrize("code", ["RB", "600000.XSHG"])
@pytest.mark.parametrize("step", ["week", "month"])
def test_period_candles_without_fields(q, bundle, code, step):
    if code == "RB":
        code = alive(bundle, "RB", pd.Timestamp("2021-03-05"))[0]
    out = q.get_candle_stick_future(code, "20210305", step, bar_count=2)
    assert len(out) == 2 and {"open", "close", "volume"} <= set(out.columns)


def test_volume_halving_before_2020(q, bundle):
    # Forward-adjusted bars of the named exchanges before 2020-01-02 carry
    # half their volume-type figures; other exchanges and other fq keep them.
    halved = {"RB": True, "M": True, "IF": False}
    for product, expected in halved.items():
        oid = alive(bundle, product, pd.Timestamp("2019-12-31"))[-1]
        plain = q.get_price_future(oid, "2019-12-30", "2020-01-03", "1d")
        pre = q.get_price_future(oid, "2019-12-30", "2020-01-03", "1d", fq="pre")
        early = pre.index < "2020-01-02"
        assert early.any() and (~early).any()
        for field in ("volume", "turnover", "open_interest"):
            factor = 0.5 if expected else 1.0
            assert list(pre.loc[early, field]) == [v * factor for v in plain.loc[early, field]], (product, field)
            assert list(pre.loc[~early, field]) == list(plain.loc[~early, field])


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


@pytest.mark.parametrize("product, date", [("RB", "2021-03-04"), ("AU", "2021-03-10")])
def test_dominant_contract(q, bundle, product, date):
    day = pd.Timestamp(date)
    mains = bundle["main_contracts"][product]
    main = mains[day] if day in mains else mains[str(day.date())]
    assert q.get_futures_dominate(product, date) == main
    contracts = alive(bundle, product, day)
    ranked = [q.get_futures_dominate(product, day.strftime("%Y%m%d"), s) for s in range(len(contracts) + 1)]
    # The main contract, then the others by volume over the five trading days
    # up to the date, largest first.
    window = q.get_trade_days(end_date=day, count=5)
    others = [c for c in contracts if c != main]
    totals = {c: q.get_price(c, window[0], window[-1], "1d", ["volume"], False, None)["volume"].sum() for c in others}
    assert len(set(totals.values())) == len(others) > 1
    assert ranked == [main] + sorted(others, key=lambda c: -totals[c]) + [None]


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
