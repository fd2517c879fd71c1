"""FastDataSource over the sample bundle."""
import inspect
import math
import types

import numpy as np
import pandas as pd
import pytest

T = pd.Timestamp


@pytest.fixture
def feed_cls(sample_info_path):
    from orvane.mod.stock.data.rapid_feed import FastDataSource

    if hasattr(FastDataSource, "_instance"):
        del FastDataSource._instance
    yield FastDataSource
    if hasattr(FastDataSource, "_instance"):
        del FastDataSource._instance


@pytest.fixture
def src(feed_cls):
    return feed_cls()


def inst(src, oid):
    return src.instrument_dict[oid]


def test_single_object_and_wiring(feed_cls, sample_info_path, tmp_path, monkeypatch):
    with pytest.raises(TypeError):
        feed_cls("a", "b")
    assert not hasattr(feed_cls, "_instance")
    s = feed_cls()
    assert feed_cls("other") is s and s._path.endswith("stock")
    assert list(s._frequncy_bars) == ["stock_d", "stock_m", "stock_k", "futures_d", "futures_m", "fund_d", "fund_m",
                                      "repo_d", "repo_m", "option_d", "option_m"]
    assert list(s._frequncy_loader) == list(s._frequncy_bars)
    assert s._frequncy_bars["stock_m"] is not s._frequncy_bars["fund_m"]
    assert {id(l._dividends) for l in s._frequncy_loader.values()} == {id(s._dividends)}
    assert len(s._extra_reader) == 8
    d, m = s._frequncy_dt_normal["d"], s._frequncy_dt_normal["m"]
    assert d("2020-01-02 14:35") == d("2020-01-02") and m("2020-01-02 14:35") - d("2020-01-02") == (14 * 60 + 35) * 60 * 10**9
    assert s.instrument_dict is s.instrument_dict
    with pytest.raises(AttributeError, match="Can't set read-only attribute."):
        s.instrument_dict = {}
    assert str(inspect.signature(feed_cls.history_bars)) == (
        "(self, instrument, bar_count, frequency, fields, dt, skip_suspended=False, include_now=False, "
        "adjust_type=None, adjust_orig=None)")


def test_folder_is_made(feed_cls, tmp_path, monkeypatch):
    from orvane.mod.kelvra import setting

    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path / "a" / "b"))
    s = feed_cls(path="elsewhere")
    assert (tmp_path / "a" / "b" / "elsewhere").is_dir() and s._trading_dates.dataset == "elsewhere"
    with pytest.raises(FileNotFoundError, match="trading_dates.bcolz"):
        s.get_trading_calendar()


def test_calendar(src):
    assert src.get_pre_trade_date(T("2021-03-08 10:00")) == T("2021-03-05")
    assert src.get_after_trade_date(T("2021-03-05 23:00")) == T("2021-03-08")
    cal = src.get_trading_calendar()
    assert src.get_pre_trade_date(cal[0]) is None and src.get_pre_trade_date(cal[1]) == cal[0]
    assert src.get_pre_trade_date(cal[-1] + pd.Timedelta(days=30)) == cal[-1]
    assert src.get_after_trade_date(cal[-1]) is None and src.get_after_trade_date(T("2000-01-01")) == cal[0]
    with pytest.raises(TypeError):
        src.get_pre_trade_date(T("2021-03-08").date())
    assert src.trading_calendar_nano is src.trading_calendar_nano and src.trading_calendar_nano[0] == cal[0].value


@pytest.mark.parametrize("moment, day", [
    ("2021-03-05 20:00:00", "2021-03-05"), ("2021-03-05 20:00:59", "2021-03-05"),
    ("2021-03-05 20:01:00", "2021-03-08"), ("2021-03-05 23:59", "2021-03-08"),
    # A Friday night session past midnight falls on Saturday: Monday's.
    ("2021-03-06 01:30", "2021-03-08"), ("2021-03-08 09:00", "2021-03-08"),
])
def test_trading_date(src, moment, day):
    assert src.get_trading_date(T(moment)) == T(day).date()


def test_trading_date_past_the_calendar(src):
    with pytest.raises(ValueError):
        src.get_trading_date(src.get_trading_calendar()[-1] + pd.Timedelta(hours=21))


def test_catalogue_and_codes(src):
    assert src.get_symbol_type_rough("RB2010") == "futures" and src.get_symbol_type_rough("10003001.XSHG") == "option"
    assert src.get_symbol_type_rough("510050.XSHG") == "fund" and src.get_symbol_type_rough("204001.XSHG") == "repo"
    assert src.get_symbol_type_rough("000300.XSHG") == "stock"
    with pytest.raises(KeyError):
        src.get_symbol_type_rough("nope")
    assert src.normalize_instryment("600000") == "600000.XSHG"
    assert src.normalize_instryment("RB2010") == "RB2010"  # futures are not candidates by default
    assert src.normalize_instryment("rb2010", "FUTURE") == "rb2010"
    assert src.normalize_instryment("X2010.abc", "FUTURE") == "X2010.abc"
    assert src.normalize_instryment("IF2103", "FUTURE") == "IF2103"
    with pytest.raises(ValueError):
        src.normalize_instryment("abc")
    info = src.get_futures_info("AU", None)
    assert list(info) == ["symbol", "name", "commission", "margin_rate", "contract_multiplier", "exchange", "unit"]
    assert info["contract_multiplier"] == 1000 and src.get_futures_info("au", None) is None
    assert src._get_de_list_date(T("2200-01-01")) == T("2200-01-01")
    assert src._get_de_list_date(T("2021-03-08")) == T("2021-03-05")
    assert src._convert_int({"a": "12", "b": 7.9, "c": "1.5", "d": float("nan")}, {"a": 0, "b": 0, "c": -1, "d": -2}) == \
        {"a": 12, "b": 7, "c": -1, "d": -2}
    assert src._convert_percentage({"a": "12.5", "b": "n/a"}, {"a": (0, 100), "b": (0, 100)}) == {"a": 0.125, "b": 0}
    with pytest.raises(KeyError):
        src._convert_int({}, {"a": 0})


def test_bars_and_routing(src):
    rb = inst(src, "RB2010")
    bar = src.get_bar(rb, T("2020-06-01 14:00"), "1d")
    assert bar["date"] == T("2020-06-01").value
    for freq in ("1k", "1x", ""):
        with pytest.raises(NotImplementedError):
            src.get_bar(rb, T("2020-06-01"), freq)
    res = src.history_bars(rb, 3, "1d", ["trade_date", "close"], T("2020-06-01 14:30"))
    assert res["index"][-1] == T("2020-06-01").value and len(res["index"]) == 3
    with pytest.raises(TypeError):
        src.history_bars(inst(src, "600000.XSHG"), 3, "1k", ["current"], T("2021-03-05"))
    with pytest.raises(ValueError):
        src.history_bars(rb, 3, "xd", ["close"], T("2020-06-01"))
    rng = src.date_range_bars(rb, T("2020-05-25"), T("2020-06-01 10:00"), "1d", ["close"])
    assert rng["index"][0] >= T("2020-05-25").value and rng["index"][-1] == T("2020-06-01").value
    frame = src.history_window("600000.XSHG", T("2021-03-05").value, 3, "1d", ["close", "volume"], False, None)
    assert list(frame.columns) == ["close", "volume"] and frame.index[-1] == T("2021-03-05")
    five = src.history_window("600000.XSHG", T("2021-03-05 15:00").value, 2, "5m", ["close"], False, None)
    assert list(five.index) == [T("2021-03-05 14:55"), T("2021-03-05 15:00")]
    assert src.is_live_quotes(T.now() - pd.Timedelta(seconds=1)) and not src.is_live_quotes(T.now() + pd.Timedelta(days=1))


def test_offset_bars(src):
    day = T("2020-06-01").value
    rows = src._frequncy_bars["futures_d"].get_bars("RB2010")
    at = int(np.searchsorted(rows[:, 0], day))
    close = src._frequncy_bars["futures_d"].field_index("close")
    assert src.get_offset_bars("RB2010", day, "1d")["close"] == rows[at, close]
    assert src.get_offset_bars("RB2010", day, "1d", -1)["close"] == rows[at - 1, close]
    assert src.get_offset_bars("RB2010", day + 3600 * 10**9, "1d", -1)["close"] == rows[at, close]
    assert src.get_offset_bars("RB2010", day, "1d", 10**6)["close"] == rows[-1, close]
    assert src.get_offset_bars("RB2010", 0, "1d", 2)["close"] == rows[1, close]


def test_day_prices(src):
    rb = inst(src, "RB2010")
    bar = src.get_bar(rb, T("2020-06-01"), "1d")
    assert src.get_settle_price(rb, T("2020-06-01")) == bar["settle"]
    assert src.get_pre_settle_price(rb, T("2020-06-01")) == bar["prev_settle"]
    assert math.isnan(src.get_settle_price(rb, T("2018-06-01")))
    stock = inst(src, "600000.XSHG")
    assert src.get_pre_close_price(stock, T("2021-03-08")) == src.get_close_price(stock, T("2021-03-05"))
    assert math.isnan(src.get_close_price(stock, T("2021-03-06")))


def test_close_fallback_walks_back_without_recursion(src, monkeypatch):
    stock = inst(src, "600000.XSHG")
    cal = src.get_trading_calendar()
    real = src._frequncy_bars["stock_d"].get_bar

    def no_close(oid, key):
        bar = real(oid, key)
        if bar is not None and key > cal[3].value:
            bar["close"] = float("nan")
        return bar

    monkeypatch.setattr(src._frequncy_bars["stock_d"], "get_bar", no_close)
    assert src.get_close_price(stock, cal[-1]) == real("600000.XSHG", cal[3].value)["close"]


def test_status_and_corporate_actions(src):
    assert src.is_suspended("300750.XSHE", ["2020-03-02", T("2020-03-09 10:00")]) == (1.0, 0.0)
    assert src.is_suspended("300750.XSHE", []) == ()
    assert src.is_st("000004.XSHE", T("2020-05-06 10:00")) == 1.0
    with pytest.raises(ValueError, match="300750.XSHE"):
        src.is_suspended("300750.XSHE", ["2020-03-07"])
    assert src.get_split("000001.XSHE", T("2020-05-28")) == 2.0 and src.get_split("000001.XSHE", T("2020-05-29")) is None
    assert src.get_split("600519.XSHG", T("2020-06-24")) == pytest.approx(1.1)
    assert src.get_dividend("600000.XSHG", T("2020-07-23"))[0].amount == 0.5


def test_ticks(src):
    stock = inst(src, "600000.XSHG")
    frame = src.get_ticks(stock, T("2021-03-05 10:00"), T("2021-03-05 10:00:09"), ["current"])
    assert len(frame) == 4
    tail = src.history_ticks(stock, 2, ["current"], T("2021-03-05 10:00"))
    assert list(tail["trade_date"]) == [T("2021-03-05 09:59:57"), T("2021-03-05 10:00")]
    assert src.history_ticks(stock, 0, ["current"], T("2021-03-05 10:00")).empty
    merged = src.get_merge_ticks(["600000.XSHG", "000001.XSHE"], T("2021-03-05"), T("2021-03-05 14:59:57"))
    assert list(merged["order_book_id"]) == ["000001.XSHE", "600000.XSHG"] * 2 and list(merged.index) == [0, 1, 2, 3]
    assert merged.columns[-1] == "order_book_id"
    assert src.get_merge_ticks([], T("2021-03-05")).shape == (0, 0)
    assert src.get_merge_ticks(["600000.XSHG"], T("2021-03-06")).shape == (0, 0)
    with pytest.raises(NotImplementedError):
        src.get_ticks(inst(src, "RB2105"), None, None, None)


def test_extra_tables(src):
    frame = src.extra_bars("mtss", "600000.XSHG")
    assert "date" not in frame.columns and len(frame.columns) == 9 and frame.index[0] == T("2019-01-02")
    assert list(src.extra_bars("mtss", "600000.XSHG", ["fin_value", "cost"]).columns) == ["fin_value", "cost"]
    assert len(src.extra_bars("mtss", "600000.XSHG", ("fin_value",)).columns) == 9
    with pytest.raises(NotImplementedError):
        src.extra_bars("MTSS", None, None)
    with pytest.raises(TypeError):
        src.extra_history_bars("mtss", "600000.XSHG", ("cost",), 2, "2020-01-10")
    h = src.extra_history_bars("fund_net_value", "510050.XSHG", ["unit_net_value"], 2, "2020-01-10")
    assert list(h.index) == [T("2020-01-09"), T("2020-01-10")]
    r = src.extra_date_range_bars("index_stocks", "000300.XSHG", ["stock_symbols"], "2019-01-01", "2019-06-01")
    assert "600000.XSHG" in r["stock_symbols"].iloc[0]
    assert src.extra_bar("mtss", "600000.XSHG", "2020-01-02")["date"] == T("2020-01-02").value


def test_extra_text_dates_are_read_as_integers(src, monkeypatch):
    reader = src._extra_reader["mtss"]
    big = 1577836800000000123  # not exact in float64
    monkeypatch.setattr(reader, "get_bars", lambda oid, fields: {"date": np.array([str(big)]), "cost": np.array([1.0])})
    assert src.extra_bars("mtss", "x", ["cost"]).index[0].value == big


def test_trading_minutes(src):
    au = next(o for o in src.instrument_dict if o.startswith("AU") and src._frequncy_bars["futures_m"].get_bars(o).size)
    mins = src.get_trading_minutes_for(inst(src, au), T("2021-03-08"))
    assert T("2021-03-05 21:01") in mins and T("2021-03-06 02:30") in mins and T("2021-03-08 15:00") in mins
    assert T("2021-03-05 15:00") not in mins and max(mins) == T("2021-03-08 15:00")
    stock = src.get_trading_minutes_for(inst(src, "600000.XSHG"), T("2021-03-05"))
    assert len(stock) == 240 and min(stock) == T("2021-03-05 09:31")
    filled = src.get_trading_minutes_for(inst(src, "600000.XSHG"), T("2021-03-09"), True)
    assert len(filled) == 240 and min(filled) == T("2021-03-09 09:31")


@pytest.mark.parametrize("method", ["get_pre_trade_date", "get_after_trade_date", "get_trading_date"])
@pytest.mark.parametrize("value", [pd.NaT, None, float("nan"), np.datetime64("NaT")])
def test_no_calendar_date_is_refused(src, method, value):
    with pytest.raises((ValueError, TypeError)):
        getattr(src, method)(value)


def test_bar_counts(src):
    rb = inst(src, "RB2010")
    end, start = T("2020-06-01"), T("2020-05-25")
    for count in (0, -1, -(2**70)):
        assert len(src.history_bars(rb, count, "1d", ["close"], end)["index"]) == 0
        assert src.history_window("RB2010", end.value, count, "1d", ["close"], False, None).empty
    everything = src.history_bars(rb, None, "1d", ["close"], end)["index"]
    assert everything[-1] == end.value and len(everything) > 100
    # With a start, a count of 0 leaves the two times to bound the window.
    ranged = src.history_window("RB2010", end.value, 0, "1d", ["close"], False, None, start.value)
    assert ranged.index[0] >= start and ranged.index[-1] == end and len(ranged) == 6
    assert len(src.history_window("RB2010", end.value, 2, "1d", ["close"], False, None, start.value)) == 2


def test_status_routes_before_any_day(src):
    with pytest.raises(KeyError, match="unknown id"):
        src.is_suspended("unknown id", [])


@pytest.mark.parametrize("offset", [2**31 - 1, 2**31, 2**40, 2**70])
def test_offset_bars_far_moves(src, offset):
    rows = src._frequncy_bars["futures_d"].get_bars("RB2010")
    close = src._frequncy_bars["futures_d"].field_index("close")
    day = T("2020-06-01").value
    assert src.get_offset_bars("RB2010", day, "1d", offset)["close"] == rows[-1, close]
    assert src.get_offset_bars("RB2010", day, "1d", -offset - 1)["close"] == rows[0, close]
    assert src.get_offset_bars("RB2010", day + 1, "1d", -offset - 1)["close"] == rows[0, close]


def test_code_number_digits_of_any_script(src):
    src.instruments_df = pd.DataFrame({"order_book_id": ["600000.XSHG", "A٦٠٠٠٠٠.X", "RB２０１０"],
                                       "type": ["CS", "CS", "CS"]})
    assert src.normalize_instryment("٦٠٠٠٠٠") == "A٦٠٠٠٠٠.X"
    assert src.normalize_instryment("２０１０.Z") == "RB２０１０"
    assert src.normalize_instryment("２００１") == "２００１"
    with pytest.raises(ValueError):
        src.normalize_instryment("ＲＢ")
    with pytest.raises(TypeError):
        src.normalize_instryment(600000)


def test_close_price_comparison_error_reaches_the_caller(sample_info_path, tmp_path):
    # A close whose comparison raises once killed the interpreter.
    import subprocess
    import sys

    from child_env import fresh_env

    code = (
        "import decimal, pandas as pd\n"
        "from orvane.mod.kelvra import setting\n"
        "setting.INFO_PATH = %r\n"
        "from orvane.mod.stock.data.rapid_feed import FastDataSource\n"
        "s = FastDataSource()\n"
        "s._frequncy_bars['stock_d'].get_bar = lambda oid, key: {'close': decimal.Decimal('sNaN')}\n"
        "stock = s.instrument_dict['600000.XSHG']\n"
        "for f in (s.get_close_price, s.get_pre_close_price):\n"
        "    try:\n"
        "        f(stock, pd.Timestamp('2021-03-05'))\n"
        "    except decimal.InvalidOperation:\n"
        "        print('InvalidOperation')\n" % sample_info_path)
    out = subprocess.run([sys.executable, "-c", code], env=fresh_env(tmp_path), capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["InvalidOperation"] * 2


@pytest.mark.parametrize("call, message", [
    (lambda s: s.get_bar(), "get_bar() missing 3 required positional arguments: 'instrument', 'dt', and 'frequency'"),
    (lambda s: s.is_st("x", 1, 2), "is_st() takes 3 positional arguments but 4 were given"),
    (lambda s: s.get_offset_bars("x", 1, "1d", offset=0, step=1), "get_offset_bars() got an unexpected keyword "
                                                                   "argument 'step'"),
    (lambda s: type(s).__new__(), "__new__() missing 1 required positional argument: 'cls'"),
])
def test_wrong_calls_get_the_hosts_words(src, call, message):
    with pytest.raises(TypeError) as info:
        call(src)
    assert str(info.value) == message


@pytest.mark.parametrize("answer, error", [(["x"], ValueError), (None, TypeError)])
def test_trading_minutes_of_an_unreadable_store_answer(src, monkeypatch, answer, error):
    monkeypatch.setattr(src._frequncy_bars["stock_m"], "get_bars", lambda *a: answer)
    with pytest.raises(error):
        src.get_trading_minutes_for(inst(src, "600000.XSHG"), T("2021-03-05"))


@pytest.mark.parametrize("unit", ["s", "us"])
def test_calendar_of_another_time_unit(src, monkeypatch, unit):
    """Days that pandas keeps in another unit (newer pandas keeps the one
    the days were made in) still give nanosecond keys."""
    cal = src.get_trading_calendar()
    coarse = cal.as_unit(unit)
    monkeypatch.setattr(src._trading_dates, "get_trading_calendar", lambda: coarse)
    assert src.get_pre_trade_date(T("2021-03-08 10:00")) == T("2021-03-05")
    assert src.get_trading_date(T("2021-03-05 21:00")) == T("2021-03-08").date()
    assert src.trading_calendar_nano.tolist() == cal.asi8.tolist()


def test_calendar_that_is_no_sequence_of_days(src, monkeypatch):
    grid = types.SimpleNamespace(values=pd.DatetimeIndex(["2021-03-05"]).values.reshape(1, 1))
    monkeypatch.setattr(src._trading_dates, "get_trading_calendar", lambda: grid)
    with pytest.raises(TypeError, match="no sequence of days"):
        src.get_pre_trade_date(T("2021-03-08"))


def test_init_whose_loader_empties_the_store_map(sample_info_path, run_fresh):
    # A history loader that empties the store map being walked gets the
    # host's error for a map changed during its walk.
    proc = run_fresh("""
        import orvane.mod.stock.data.history_loader as history_loader
        from orvane.mod.kelvra import setting
        setting.INFO_PATH = %r
        armed = []

        class Loader(object):
            def __init__(self, store, dividends):
                if armed:
                    src._frequncy_bars.clear()

        history_loader.HistoryLoader = Loader
        from orvane.mod.stock.data.rapid_feed import FastDataSource
        src = FastDataSource()
        armed.append(1)
        try:
            src._init("stock")
        except RuntimeError as e:
            print(e)
    """ % sample_info_path)
    assert proc.stdout.strip() == "dictionary changed size during iteration"
