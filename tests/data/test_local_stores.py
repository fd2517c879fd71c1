"""The host's local market-data stores over real bcolz files, and the
sample bundle written through them."""
import os
import pickle

import numpy as np
import pandas as pd
import pytest

from orvane.mod.kelvra.data.extra_bcolz_store import ExtraDataStore, write_extra
from orvane.mod.kelvra.data.instrument_store import InstrumentStore, write_instruments
from orvane.mod.kelvra.data.trading_dates_store import TradingDatesStore, write_trading_dates
from orvane.mod.stock.data.dividend_store import DividendStore, write_dividends
from orvane.mod.stock.data.history_loader import HistoryLoader
from orvane.mod.stock.data.stock_bar_data_store import StockBarDataStore, StockTickDataStore, write_bars
from orvane.mod.stock.model import INST_TYPE_IN_FUTURE_ACCOUNT, INSTRUMENT_TYPE, Instrument

T = pd.Timestamp


def key(text):
    return T(text).value


@pytest.fixture
def root(tmp_path):
    return str(tmp_path / "stock")


def daily(root, oid, days, closes, **extra):
    cols = {"trade_date": pd.DatetimeIndex(days).as_unit("ns").asi8, "close": closes, "open": closes, "high": closes,
            "low": closes, "prev_close": np.r_[closes[0], closes[:-1]], "volume": np.full(len(days), 100.0)}
    cols.update(extra)
    write_bars("daily", oid, cols, root=root)
    return StockBarDataStore("daily", None, root=root)


# ---- calendar and instruments


def test_calendar_round_trip_and_missing_file(root):
    path = os.path.join(root, "trading_dates.bcolz")
    with pytest.raises(FileNotFoundError) as info:
        TradingDatesStore(path, "stock").get_trading_calendar()
    assert path in str(info.value)
    write_trading_dates(path, ["2020-01-03 14:00", "2020-01-02", "2020-01-03"])
    store = TradingDatesStore(path, "stock")
    cal = store.get_trading_calendar()
    assert list(cal) == [T("2020-01-02"), T("2020-01-03")] and cal.dtype == "datetime64[ns]"
    assert store.get_trading_calendar() is cal and T("2020-01-03") in cal


def test_instruments_are_plain_records(root):
    path = os.path.join(root, "instruments.pk")
    with pytest.raises(FileNotFoundError) as info:
        InstrumentStore(path, "stock", Instrument)
    assert path in str(info.value)
    write_instruments(path, [{"order_book_id": "A", "type": "stock", "listed_date": T("2020-01-02"), "x": None},
                             Instrument(order_book_id="B", type="FUTURE", listed_date="2020-02-03")])
    recs = InstrumentStore(path, "stock", Instrument).get_all_instruments()
    assert [r.order_book_id for r in recs] == ["A", "B"] and isinstance(recs[0], Instrument)
    assert recs[0].listed_date == T("2020-01-02") and recs[1].listed_date == T("2020-02-03") and recs[0].x is None
    with pytest.raises(TypeError):
        write_instruments(path, [{"order_book_id": "C", "bad": object()}])
    assert len(InstrumentStore(path).get_all_instruments()) == 2  # the failed write left the file alone


def test_instrument_file_with_a_global_is_refused(root):
    os.makedirs(root)
    path = os.path.join(root, "instruments.pk")
    with open(path, "wb") as f:
        pickle.dump([{"order_book_id": "A", "when": pd.Timestamp("2020-01-02")}], f)
    with pytest.raises(pickle.UnpicklingError, match="only plain records"):
        InstrumentStore(path, "stock", Instrument)


def test_kind_texts_of_the_model():
    assert INSTRUMENT_TYPE.FUTURES.value == "FUTURE" and INSTRUMENT_TYPE.INDEX.value == "INDX"
    assert "FUTURE" in [m.value for m in INST_TYPE_IN_FUTURE_ACCOUNT]
    assert Instrument(type="futures").enum_type is INSTRUMENT_TYPE.FUTURES  # older text still read


# ---- bars


def test_daily_bar_at_any_instant_of_its_day(root):
    store = daily(root, "A", ["2020-01-02", "2020-01-03"], np.array([10.0, 11.0]))
    for when in ("2020-01-03", "2020-01-03 14:59:59", key("2020-01-03 23:59")):
        bar = store.get_bar("A", when)
        assert bar["close"] == 11.0 and bar["date"] == key("2020-01-03") and bar["trade_date"] == bar["date"]
        # Stock bars carry the fields that position models read.
        assert bar["settle"] == 11.0 and bar["prev_settle"] == 10.0 and bar["is_st"] == 0.0
    assert store.get_bar("A", "2020-01-04 10:00") is None
    assert store.get_bar("unknown", "2020-01-03") is None
    assert store.get_bar("A", "2020-01-02") is not store.get_bar("A", "2020-01-02")


def test_bar_tables(root):
    store = daily(root, "A", ["2020-01-02", "2020-01-03"], np.array([10.0, 11.0]))
    rows = store.get_bars("A", key("2020-01-02"))
    assert rows.dtype == "f8" and rows.shape == (2, len(store.fields)) and store.fields[0] == "trade_date"
    times = store.get_bars("A", key("2020-01-02"), ["trade_date"])
    assert times.dtype == "i8" and times.tolist() == [key("2020-01-02"), key("2020-01-03")]
    assert store.get_bars("none").shape == (0, len(store.fields))


@pytest.mark.parametrize("columns, error", [
    ({"trade_date": [1, 1], "close": [1.0, 2.0]}, ValueError),
    ({"trade_date": [1], "colse": [1.0]}, KeyError),
    ({"close": [1.0]}, ValueError),
])
def test_bad_bar_writes(root, columns, error):
    with pytest.raises(error):
        write_bars("daily", "A", columns, root=root)


@pytest.mark.parametrize("oid", ["", "..", "a/b", ".hidden"])
def test_ids_that_are_not_one_folder(root, oid):
    with pytest.raises(ValueError):
        write_bars("daily", oid, {"trade_date": [1]}, root=root)
    with pytest.raises(ValueError):
        StockBarDataStore("daily", None, root=root).get_bar(oid, 1)


def test_minute_bar_of_its_minute(root):
    write_bars("minute", "A", {"trade_date": [key("2020-01-02 09:31"), key("2020-01-02 09:32")],
                               "close": [1.0, 2.0]}, root=root)
    store = StockBarDataStore("minute", None, root=root)
    assert store.get_bar("A", "2020-01-02 09:32:00")["close"] == 2.0
    assert store.get_bar("A", "2020-01-02 09:32:40")["close"] == 2.0
    assert store.get_bar("A", "2020-01-02 09:33") is None


def test_ticks_by_range_and_count(root):
    t = [key("2020-01-02 09:30:03") + 3 * 10**9 * i for i in range(5)]
    write_bars("tick", "A", {"trade_date": t, "current": [1.0, 2.0, 3.0, 4.0, 5.0]}, root=root)
    store = StockTickDataStore("tick", None, root=root)
    frame = store.get_ticks("A", t[1], t[3], ["current"])
    assert list(frame.columns) == ["trade_date", "current"] and frame["current"].tolist() == [2.0, 3.0, 4.0]
    assert frame["trade_date"].iloc[0] == T("2020-01-02 09:30:06")
    assert store.get_ticks("A", None, t[3], ["current"], bar_count=2)["current"].tolist() == [3.0, 4.0]
    assert store.get_ticks("A", None, t[3], ["current"], bar_count=0).empty
    assert len(store.get_ticks("A", None, None).columns) == len(store.fields)


# ---- history loader


@pytest.fixture
def split_stock(root):
    days = pd.bdate_range("2020-01-06", periods=6).as_unit("ns")
    store = daily(root, "A", days, np.array([10.0, 10.0, 5.0, 5.0, 6.0, 6.0]),
                  is_paused=np.array([0, 0, 0, 1, 0, 0.0]))
    write_dividends("A", [{"ex_date": days[2], "split_ratio": 0.5}, {"ex_date": days[4], "amount": 1.0}],
                    root=root)
    return days, HistoryLoader(store, DividendStore(root=root))


def test_window_by_count_and_by_range(split_stock):
    days, loader = split_stock
    res = loader.history("A", days[4].value, 3, 1, ["trade_date", "close"], False, None)
    assert res["index"].tolist() == list(days[2:5].asi8) and res["data"]["close"].tolist() == [5.0, 5.0, 6.0]
    assert res["data"]["trade_date"].dtype == "i8"
    res = loader.history("A", days[3].value, None, 1, ["close"], False, None, days[1].value)
    assert res["data"]["close"].tolist() == [10.0, 5.0, 5.0]
    assert loader.history("A", days[5].value, 2, 1, "close", True, None)["data"].tolist() == [6.0, 6.0]
    skipped = loader.history("A", days[5].value, 4, 1, ["close"], True, None)
    assert skipped["index"].tolist() == [days[1].value, days[2].value, days[4].value, days[5].value]


def test_adjustment(split_stock):
    days, loader = split_stock
    end = days[5].value
    raw = loader.history("A", end, None, 1, ["close"], False, "none")["data"]["close"]
    pre = loader.history("A", end, None, 1, ["close"], False, "pre")["data"]["close"]
    post = loader.history("A", end, None, 1, ["close"], False, "post")["data"]["close"]
    cash = (5.0 - 1.0) / 5.0
    np.testing.assert_allclose(pre, [10 * 0.5 * cash, 10 * 0.5 * cash, 5 * cash, 5 * cash, 6, 6])
    np.testing.assert_allclose(post, [10, 10, 10, 10, 12 / cash, 12 / cash])
    assert raw.tolist() == [10.0, 10.0, 5.0, 5.0, 6.0, 6.0]
    # A base before the cash dividend leaves that event out of a pre-adjustment.
    base = loader.history("A", end, None, 1, ["close"], False, "pre", None, days[3].value)["data"]["close"]
    np.testing.assert_allclose(base, [5, 5, 5, 5, 6, 6])
    with pytest.raises(ValueError, match="adjustment"):
        loader.history("A", end, 1, 1, ["close"], False, "forward")


def test_steps(root):
    t0 = key("2020-01-02 09:30")
    write_bars("minute", "A", {"trade_date": [t0 + 60 * 10**9 * i for i in range(1, 8)],
                               "open": np.arange(1, 8.0), "high": np.arange(1, 8.0) + 1, "low": np.arange(1, 8.0) - 1,
                               "close": np.arange(1, 8.0) + 0.5, "volume": np.ones(7)}, root=root)
    loader = HistoryLoader(StockBarDataStore("minute", None, root=root), DividendStore(root=root))
    res = loader.history("A", key("2020-01-02 10:00"), None, 5, ["trade_date", "open", "high", "low", "close",
                                                                   "volume"], False, None)
    d = res["data"]
    # 09:31..09:35 make the bar of 09:35; 09:36, 09:37 the open bar of 09:40, labelled by its last minute.
    assert res["index"].tolist() == [key("2020-01-02 09:35"), key("2020-01-02 09:37")]
    assert d["open"].tolist() == [1.0, 6.0] and d["high"].tolist() == [6.0, 8.0] and d["low"].tolist() == [0.0, 5.0]
    assert d["close"].tolist() == [5.5, 7.5] and d["volume"].tolist() == [5.0, 2.0]
    with pytest.raises(KeyError, match="settle"):
        loader.history("A", None, 1, 1, ["settle"], False, None)


# ---- dividends and extra tables


def test_dividend_records(root):
    write_dividends("A", [{"ex_date": "2020-05-28", "split_ratio": 0.5, "dividend_ratio": 0.3, "amount": 0.2},
                          {"ex_date": "2021-01-04", "amount": 0.1}], root=root)
    store = DividendStore(root=root)
    split = store.get_splits_with_ex_date("A", T("2020-05-28 14:00"))
    assert split.split_ratio == 0.5 and split.ex_date == key("2020-05-28")
    assert store.get_stock_dividends_with_ex_date("A", "2020-05-28").dividend_ratio == 0.3
    assert [r.amount for r in store.get_dividends_with_ex_date("A", "2020-05-28")] == [0.2]
    assert store.get_splits_with_ex_date("A", "2021-01-04") is None
    assert store.get_dividends_with_ex_date("A", "2021-01-05") is None
    rows = store.get_pre_with_symbol("A", key("2021-01-04"), key("2021-01-04"))
    assert rows.shape == (1, 9) and tuple(rows[0])[1] == 0.1 and tuple(rows[0])[3] == 1.0
    assert store.get_pre_with_symbol("B", 0, key("2030-01-01")).shape == (0, 9)
    with pytest.raises(ValueError):
        write_dividends("A", [{"ex_date": "2020-01-02", "split_ratio": 0}], root=root)


def test_extra_table(root):
    days = ["2020-01-02", "2020-01-03", "2020-01-06"]
    write_extra("fund_net_value", "F", {"date": days, "unit_net_value": [1.0, 1.1, 1.2], "acc_net_value": [1, 2, 3],
                                        "pre_net_value": [0, 0, 0], "fund_unit_income": [0, 0, 0],
                                        "seven_day_annual_rate_return": [0, 0, 0], "size": [1, 1, 1]}, root=root)
    store = ExtraDataStore("fund_net_value", root=root)
    assert store.fields[0] == "date"
    out = store.history_bars("F", ["date", "unit_net_value"], 2, key("2020-01-05"))
    assert out["date"].tolist() == [key("2020-01-02"), key("2020-01-03")] and out["unit_net_value"].tolist() == [1.0, 1.1]
    out = store.date_range_bars("F", ["unit_net_value"], key("2020-01-03"), key("2020-01-06"))
    assert list(out) == ["unit_net_value"] and out["unit_net_value"].tolist() == [1.1, 1.2]
    assert store.get_bar("F", key("2020-01-05"))["unit_net_value"] == 1.1 and store.get_bar("F", 0) is None
    assert store.get_bars("none", ["date"])["date"].dtype == "i8"
    write_extra("index_stocks", "I", {"date": days[:1], "stock_symbols": ["A,B"]}, root=root)
    assert ExtraDataStore("index_stocks", root=root).get_bars("I")["stock_symbols"].tolist() == ["A,B"]
    with pytest.raises(KeyError):
        write_extra("index_stocks", "I", {"date": days[:1]}, root=root)


# ---- the sample bundle


def test_bundle_contents(sample_bundle):
    root = sample_bundle["root"]
    cal = TradingDatesStore(os.path.join(root, "trading_dates.bcolz"), "stock").get_trading_calendar()
    assert cal[0] == T("2019-01-02") and T("2019-10-01") not in cal and T("2021-03-06") not in cal
    recs = {r.order_book_id: r for r in InstrumentStore(os.path.join(root, "instruments.pk")).get_all_instruments()}
    kinds = {r.type for r in recs.values()}
    assert {"stock", "INDX", "fund", "repo", "FUTURE", "option"} <= kinds
    store = StockBarDataStore("daily_futures", None, root=root)
    for product, ids in sample_bundle["futures"].items():
        assert len(ids) >= 4
        flags = {}
        for oid in ids:
            r = recs[oid]
            assert cal[0] <= r.listed_date and r.de_listed_date <= cal[-1]
            life = cal[(cal >= r.listed_date) & (cal < r.de_listed_date)]
            rows = store.get_bars(oid)
            assert rows[:, 0].astype("i8").tolist() == list(life.asi8)
            for t, flag in zip(rows[:, 0].astype("i8"), rows[:, store.field_index("main_contract")]):
                flags[t] = flags.get(t, 0) + flag
        assert set(flags.values()) <= {0.0, 1.0} and sum(flags.values()) > 0.9 * len(cal)
    stock = StockBarDataStore("daily", None, root=root)
    oid, first, last = sample_bundle["suspended"]
    assert stock.get_bar(oid, first)["is_paused"] == 1.0 and stock.get_bar(oid, last)["volume"] == 0.0
    assert stock.get_bar("688981.XSHG", "2020-07-15") is None and stock.get_bar("688981.XSHG", "2020-07-16")


def test_bundle_night_session_past_midnight(sample_bundle):
    start, end, day = sample_bundle["friday_night"]
    minute = StockBarDataStore("minute_futures", None, root=sample_bundle["root"])
    au = next(o for o in sample_bundle["futures"]["AU"] if minute.get_bars(o).size)
    times = pd.to_datetime(minute.get_bars(au, None, ["trade_date"]))
    night = times[(times > start) & (times <= end)]
    assert night[0] == T("2021-03-05 21:01") and night[-1] == T("2021-03-06 02:30")
    # The daily bar of Monday opens with the Friday night session.
    first = minute.get_bar(au, night[0])
    assert StockBarDataStore("daily_futures", None, root=sample_bundle["root"]).get_bar(au, day)["open"] == first["open"]


def test_bundle_is_deterministic(tmp_path, sample_bundle):
    from sample_bundle import write_bundle

    other = write_bundle(str(tmp_path), seed=0)
    for kind, oid in (("daily", "600000.XSHG"), ("daily_futures", "RB2010"), ("tick", "000001.XSHE")):
        a = StockBarDataStore if kind != "tick" else StockTickDataStore
        np.testing.assert_array_equal(a(kind, None, root=other["root"]).get_bars(oid),
                                      a(kind, None, root=sample_bundle["root"]).get_bars(oid))
