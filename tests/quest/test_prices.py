"""Futures and stock prices over a fake data source."""
import datetime

import numpy as np
import pandas as pd
import pytest

from quest_fakes import FakeSource, bar_frame, futures
from trovex.utils.exception import KVInvalidArgument

CAL = ["2019-12-30", "2019-12-31", "2020-01-02", "2020-01-03", "2020-01-06"]


@pytest.fixture
def src(fake):
    """IF2001 (no halving exchange) and M2005 (大连商品交易所) with two days
    of daily bars and night/day minute bars."""
    daily = dict(
        open=[1.0, 2.0], close=[1.5, 2.5], volume=np.array([10, 20], dtype="int64"),
        open_interest=[100.0, 200.0], main_contract=[1, 0],
    )
    bars = {
        "IF2001": bar_frame(["2019-12-31", "2020-01-02"], **daily),
        "M2005": bar_frame(["2019-12-31", "2020-01-02"], **daily),
        "M2005.m": bar_frame(
            ["2019-12-31 14:00", "2019-12-31 21:00", "2020-01-02 09:00", "2020-01-03 20:00"],
            close=[1.0, 2.0, 3.0, 4.0], volume=[10.0, 20.0, 30.0, 40.0],
        ),
    }
    source = FakeSource(bars, calendar=CAL)
    proxy = fake(source, instruments=[futures("IF2001"), futures("M2005", exchange="大连商品交易所")])
    return source, proxy


def test_one_code_a_list_and_a_panel(q, src):
    frame = q.get_price_future("IF2001", "20191231", "20200102", "1d", ["close"])
    assert list(frame.columns) == ["close"] and list(frame["close"]) == [1.5, 2.5]
    as_map = q.get_price_future(["IF2001"], "20191231", "20200102", "1d", ["close"])
    assert list(as_map) == ["IF2001"] and as_map["IF2001"].equals(frame)
    panel = q.get_price_future(["IF2001"], "20191231", "20200102", "1d", ["close"], is_panel=1)
    assert list(panel.minor_axis) == ["IF2001"] and list(panel["close"]["IF2001"]) == [1.5, 2.5]
    assert isinstance(q.get_price_future("IF2001", None, None, "1d", ["close"], is_panel=1), pd.DataFrame)


def test_request_passed_to_the_data_source(q, src):
    source, _ = src
    q.get_price_future("IF2001", "20191231", "", "1d", ["close", "trade_date", "open"], bar_count=3, fq="post")
    assert source.calls == [
        ("IF2001", None, 3, "1d", ["trade_date", "close", "open"],
         False, "post", pd.Timestamp("2019-12-31").value)
    ]


def test_fields_none_asks_the_standard_list(q, src):
    source, _ = src
    source.bars["IF2001"] = source.bars["IF2001"].reindex(columns=q.FUTURES_DAILY_FIELDS)
    frame = q.get_price_future(["IF2001", "IF2001"], None, None, "1d")
    assert source.calls[0][4] is q.FUTURES_DAILY_FIELDS
    assert "trade_date" not in frame["IF2001"].columns


def test_calendar_date_column(q, src):
    source, _ = src
    # Minute bars: 14:00 is its own day, 21:00 the next trading day, 20:00 sharp its own.
    source.bars["M2005"] = source.bars["M2005.m"]
    frame = q.get_price_future("M2005", None, None, "1m", ["close", "calendar_date"])
    assert list(frame.columns) == ["close", "calendar_date"]
    assert list(frame["calendar_date"]) == [
        datetime.date(2019, 12, 31), datetime.date(2020, 1, 2), datetime.date(2020, 1, 2), datetime.date(2020, 1, 3)
    ]
    assert source.calls[0][4] == ["trade_date", "close"]


@pytest.mark.parametrize(
    "times",
    [
        ["2020-01-02 20:00:30", "2020-01-02 21:00:00", "2020-01-03 20:00:59", "2020-01-03 20:01:00"],
        ["2020-01-02 21:00:00", "2020-01-02 20:00:30", "2020-01-03 20:01:00", "2020-01-03 20:00:59"],
    ],
)
def test_calendar_date_compares_hour_and_minute(q, src, times):
    # Seconds after 20:00 keep a bar on its own day, in whichever order the
    # rows come; each row gets the answer the data source gives for it.
    source, _ = src
    source.bars["M2005"] = bar_frame(times, close=[1.0] * len(times))
    frame = q.get_price_future("M2005", None, None, "1m", ["close", "calendar_date"])
    assert list(frame["calendar_date"]) == [source.get_trading_date(pd.Timestamp(t)) for t in times]


def test_calendar_date_of_a_contract_without_rows(q, src):
    source, _ = src
    source.bars["IF2001"] = source.bars["IF2001"].iloc[:0]
    frame = q.get_price_future("IF2001", None, None, "1d", ["close", "calendar_date"])
    assert list(frame.columns) == ["close", "calendar_date"] and len(frame) == 0


def test_volume_halving_before_2020(q, src):
    source, _ = src
    fields = ["volume", "open_interest", "close"]
    frame = q.get_price_future("M2005", None, None, "1d", fields, fq="pre")
    assert list(frame["volume"]) == [5.0, 20.0] and list(frame["open_interest"]) == [50.0, 200.0]
    assert list(frame["close"]) == [1.5, 2.5]
    for other in [q.get_price_future("M2005", None, None, "1d", fields), q.get_price_future("IF2001", None, None, "1d", fields, fq="pre")]:
        assert list(other["volume"]) == [10, 20]
    source.bars["M2005"] = source.bars["M2005.m"]
    minutes = q.get_price_future("M2005", None, None, "1m", ["volume"], fq="pre")
    assert list(minutes["volume"]) == [5.0, 10.0, 30.0, 40.0]


@pytest.mark.parametrize(
    "args, message",
    [
        ((("IF2001",), None, None, "1d"), "Unknown symbol_list type: ('IF2001',)"),
        (("IF2001", None, None, "1D"), "Unsupported fre_step: 1D"),
        (("IF2001", None, None, "5w"), "Unsupported fre_step: 5w"),
        (("IF2001", None, None, "0m"), "Unsupported fre_step: 0m"),
        (("IF2001", None, None, "-1d"), "Unsupported fre_step: -1d"),
        (("IF2001", None, None, "d"), "Unsupported fre_step: d"),
        (("IF2001", None, None, "1.5m"), "Unsupported fre_step: 1.5m"),
        (("IF2001", None, None, "1d", ["close", "nope"]), "Unknown fields: ['nope']"),
        (("IF2001", None, None, "1d", []), "fields can not be empty"),
        (("IF2001", None, None, "1d", ["calendar_date"]), "fields can not be empty"),
        (("XX", None, None, "1d", ["nope"]), "Unknown symbol_list: XX"),
        ((["IF2001", "XX"], None, None, "1d"), "Unknown symbol_list: XX"),
    ],
)
def test_argument_errors(q, src, args, message):
    # The body's own checks, behind the argument checker (which refuses a
    # tuple of codes by itself).
    with pytest.raises(KVInvalidArgument) as e:
        q.get_price_future.__wrapped__(*args)
    assert e.value.args == (message,)


def test_checks_come_in_order(q, src):
    source, _ = src
    # A bad unit is reported before a bad date, a bad date before a bad count.
    body = q.get_price_future.__wrapped__
    with pytest.raises(KVInvalidArgument, match="Unsupported"):
        body("IF2001", "2020-13-45", None, "0x")
    with pytest.raises(ValueError) as e:
        body("IF2001", "2020-13-45", None, "0m")
    assert not isinstance(e.value, KVInvalidArgument)
    # A count with a leading blank passes, as the host's int() reads it.
    assert len(q.get_price_future("IF2001", None, None, " 1d", ["close"])) == 2
    assert q.get_price_future([], None, None, "1d", ["nope"]) == {}
    assert source.calls[-1][3] == " 1d" and len(source.calls) == 1


def test_checker_refuses_bad_types(q, src):
    with pytest.raises(KVInvalidArgument):
        q.get_price_future("IF2001", 12345, None, "1d")
    with pytest.raises(TypeError):
        q.get_price_future("IF2001", None, None)


def test_price_stock(q, src):
    source, _ = src
    source.bars["000001.XSHE"] = bar_frame(["2020-01-02"], close=[9.0])
    out = q.get_price_stock(["000001.XSHE", "IF2001", "000001.XSHE"], "20180101", "", fields=["close"])
    assert list(out) == ["000001.XSHE", "IF2001"]
    assert source.calls[0] == ("000001.XSHE", None, 0, "1d", ["close"], False, "pre", pd.Timestamp("2018-01-01").value)
    assert q.get_price_stock([], None, None, fields=[]) == {}
    with pytest.raises(KVInvalidArgument) as e:
        q.get_price_stock(("a",), None, None, fields=["close"])
    assert e.value.args == ("Unknown inst_id_list type: ('a',)",)
    with pytest.raises(KVInvalidArgument) as e:
        q.get_price_stock("a", None, None)
    assert e.value.args == ("Unknown fields: None",)


def test_bars_are_indexed_by_their_trade_date(q, src):
    source, _ = src
    bars = source.bars["IF2001"].copy()
    bars.index = bars.index + pd.Timedelta(hours=15)
    source.bars["IF2001"] = bars
    frame = q.get_price_future("IF2001", None, None, "1d", ["close"])
    assert list(frame.index) == list(pd.to_datetime(["2019-12-31", "2020-01-02"]))


def test_module_surface(q):
    import inspect

    assert q.__all__ == ["get_price_future", "get_candle_stick_future", "get_futures_dominate", "get_futures_info",
                         "get_future_code", "get_all_securities", "get_dividend_information", "get_option_code",
                         "get_tick"]
    assert str(inspect.signature(q.get_price_stock)) == (
        "(inst_id_list, start_date, end_date, fre_step='1d', fields=None, bar_count=0, fq='pre')")
    assert str(inspect.signature(q.get_futures_dominate)) == "(symbol, date=None, seq=0)"
    assert q.get_futures_info.__doc__ == "\n    获取合约种类的信息\n    "
    assert q.get_future_code.__doc__.startswith("\n    获取某一期货品种") and q.get_future_code.__doc__.endswith(":example:\n    ")
    with pytest.raises(TypeError):
        q.generate_pd_data(None, [], None)
    with pytest.raises(TypeError):
        q.operate_index(end_dt=None)


def test_functions_pickle_and_copy_by_reference(q):
    import copy
    import pickle

    for fn in (q.get_price_stock, q.get_price_future, q.operate_index):
        assert pickle.loads(pickle.dumps(fn)) is fn and copy.deepcopy(fn) is fn


@pytest.mark.parametrize("call", [
    "q.get_price_stock(codes, None, None, fields=['close'])",
    "q.get_price_future(codes, None, None, '1d', ['close'])",
])
def test_code_list_emptied_by_the_data_source(run_fresh, call):
    # The data source empties the caller's list at its first answer: the
    # walk stops there, as the host's walk of the list would.
    proc = run_fresh("""
        import sys, types
        import pandas as pd
        placeholder = types.ModuleType("orvane.mod.stock.data.rapid_feed")
        placeholder.FastDataSource = type("FastDataSource", (object,), {})
        sys.modules[placeholder.__name__] = placeholder
        from orvane.mod.stock import quest_api as q

        class Source(object):
            def history_window(self, symbol, *args):
                del codes[:]
                return pd.DataFrame({"trade_date": [pd.Timestamp("2020-01-02").value], "close": [1.0]})

        class Proxy(object):
            _data_source = Source()

            def instruments(self, code):
                return types.SimpleNamespace(order_book_id=code, exchange="x")

        q.data_proxy = Proxy()
        codes = ["C" + str(i) for i in range(2000)]
        out = CALL
        assert list(out) == ["C0"], len(out)
        print("ok")
    """.replace("CALL", call))
    assert proc.stdout.strip() == "ok"
