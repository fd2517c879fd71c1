"""Dominant contract, contract and security lists, dividends, option codes
and ticks over a fake facade."""
import datetime

import numpy as np
import pandas as pd
import pytest

from orvane.mod.stock.model import Instrument
from quest_fakes import FakeSource, bar_frame, futures
from trovex.environment import Environment
from trovex.utils.exception import KVInvalidArgument

CAL = pd.bdate_range("2020-03-02", "2020-03-20")
DAY = pd.Timestamp("2020-03-10")


@pytest.fixture
def env_none():
    saved = Environment._env
    Environment._env = None
    yield
    Environment._env = saved


@pytest.fixture
def market(fake, record, env_none):
    """IF2003..IF2006: IF2004 flagged main on DAY; window volumes 5, 30, 20, (no bars)."""
    ids = ["IF2003", "IF2004", "IF2005", "IF2006"]
    state = {"main": {"IF2004": 1}, "volume": {"IF2003": [5], "IF2004": [1], "IF2005": [30], "IF2006": []}}

    class Source(FakeSource):
        def history_window(self, symbol, end_dt, bar_count, frequency, fields, *rest):
            self.calls.append((symbol, fields))
            if "main_contract" in fields:
                return bar_frame([end_dt], main_contract=[state["main"].get(symbol, 0)])
            v = state["volume"][symbol]
            return bar_frame(pd.bdate_range("2020-03-02", periods=len(v)), volume=v)

    source = Source(calendar=CAL)
    proxy = fake(source, instruments=[futures(i) for i in ids], contracts={"IF": ids})
    state["days"] = record("get_trade_days", lambda end_date, count: CAL[CAL <= end_date][-count:])
    state["source"], state["proxy"] = source, proxy
    return state


def test_dominant_ranks(q, market):
    assert [q.get_futures_dominate("IF", DAY, s) for s in range(5)] == ["IF2004", "IF2005", "IF2003", "IF2006", None]
    market["main"] = {}
    assert q.get_futures_dominate("IF", DAY) == "IF2005"
    # The window ends at the date asked for when that is before yesterday.
    assert market["days"].calls[-1] == ((), {"end_date": DAY, "count": 5})


def test_dominant_with_nan_volume_and_empty_window(q, market):
    market["main"] = {}
    market["volume"]["IF2005"] = [30, np.nan]
    assert [q.get_futures_dominate("IF", DAY, s) for s in range(4)] == ["IF2003", "IF2004", "IF2006", "IF2005"]
    market["days"].answer = lambda end_date, count: CAL[:0]
    assert [q.get_futures_dominate("IF", DAY, s) for s in range(4)] == ["IF2003", "IF2004", "IF2005", "IF2006"]


def test_dominant_future_date_and_bad_seq(q, market):
    later = pd.Timestamp.today().normalize() + pd.Timedelta(days=30)
    market["source"].calendar = market["source"].calendar.append(pd.DatetimeIndex([later]))
    assert q.get_futures_dominate("IF", later, 1) == "IF2004"
    assert market["source"].calls == []
    with pytest.raises(KVInvalidArgument) as e:
        q.get_futures_dominate("IF", DAY, -1)
    assert e.value.args == ("seq -1 不合法",)
    with pytest.raises(KVInvalidArgument):
        q.get_futures_dominate("IF", DAY, "1")


def test_default_day(q, market):
    q.get_future_code("if")
    today = pd.Timestamp.now().normalize()
    assert market["proxy"].contract_calls[-1] == ("if", market["source"].get_pre_trade_date(today))
    env = Environment(None)
    env.trading_dt = datetime.datetime(2020, 3, 10, 14, 0)
    q.get_future_code("IF")
    assert market["proxy"].contract_calls[-1] == ("IF", pd.Timestamp("2020-03-09"))
    q.get_future_code("IF", "2016-01-04 14:30")
    assert market["proxy"].contract_calls[-1] == ("IF", pd.Timestamp("2016-01-04"))


def test_futures_info(q, market):
    assert q.get_futures_info("if", DAY) == {"symbol": "IF", "day": DAY}
    with pytest.raises(KVInvalidArgument) as e:
        q.get_futures_info("ag", DAY)
    assert e.value.args == ("找不到 ‘ag’ 品种的信息",)


def test_all_securities(q, fake, env_none):
    day = pd.Timestamp
    records = [
        Instrument(symbol="A", type="stock", listed_date=day("2020-03-10"), de_listed_date=day("2030-01-01")),
        Instrument(symbol="B", type="stock", listed_date=day("2019-01-01"), de_listed_date=day("2020-03-10")),
        Instrument(symbol="C", type="stock", listed_date=day("2019-01-01"), de_listed_date=day("2020-03-09")),
        Instrument(symbol="F", type="FUTURE", listed_date=day("2019-01-01"), de_listed_date=day("2030-01-01")),
    ]
    fake(FakeSource(calendar=CAL, instruments=records))
    out = q.get_all_securities(None, "2020-03-10 14:30")
    assert list(out.index) == ["A", "B", "F"] and out.index.name == "symbol"
    assert list(out.columns) == ["start_date", "end_date"]
    assert list(q.get_all_securities("", DAY).index) == ["A", "B", "F"]
    assert list(q.get_all_securities("FUTURE", DAY).index) == ["F"]
    none = q.get_all_securities("bond", DAY)
    assert len(none) == 0 and none.index.name == "symbol"


# ---- dividends ------------------------------------------------------------------


class Dividends(object):
    def __init__(self, rows):
        self.rows = rows
        self.calls = []

    def get_pre_with_symbol(self, code, start, end):
        self.calls.append((code, start, end))
        return np.array(self.rows.get(code, []), dtype=float).reshape(-1, 9)


def ex(day):
    return float(pd.Timestamp(day).value)


def test_dividends(q, fake):
    store = Dividends({
        "A": [[ex("2020-06-01"), 0.5, 0.1, 1.0, 0, 0, 0, 0, 0], [ex("2019-06-01"), 0.2, 0, 0.5, 8.0, 0, 0, 0, 0]],
        "B": [[ex("2020-06-01"), 0.3, 0, 0.25, 0, 0, 0, 0, 0], [ex("2020-07-01"), 0, 0, 0.0, 0, 0, 0, 0, 0]],
    })
    fake(FakeSource(), dividends=store)
    out = q.get_dividend_information(["A", "X", "B"], "2019-01-01", "2020-12-31")
    assert list(out.columns) == ["symbol", "cash_dividends", "give_stock", "transfer_stock"]
    assert out.index.name == "ex_date"
    assert list(out.index) == list(pd.to_datetime(["2020-06-01", "2019-06-01", "2020-06-01", "2020-07-01"]))
    assert list(out["symbol"]) == ["A", "A", "B", "B"]
    assert out["transfer_stock"].tolist()[:3] == [0.0, 1.0, 3.0] and np.isnan(out["transfer_stock"].iloc[3])
    assert store.calls[0] == ("A", pd.Timestamp("2019-01-01").value, pd.Timestamp("2020-12-31").value)
    one = q.get_dividend_information("A", "2019-01-01", None, ["allotment_price", "cash_dividends"])
    assert list(one.columns) == ["symbol", "allotment_price", "cash_dividends"] and one["allotment_price"].iloc[1] == 8.0
    assert store.calls[-1][2] >= pd.Timestamp("2262-01-01").value  # no end date: an open bound


def test_dividends_without_records(q, fake):
    fake(FakeSource(), dividends=Dividends({}))
    none_found = q.get_dividend_information(["X"], "2019-01-01", "2020-12-31")
    assert len(none_found) == 0 and list(none_found.columns) == ["symbol", "cash_dividends", "give_stock", "transfer_stock"]
    no_codes = q.get_dividend_information([], "2019-01-01", "2020-12-31", ["nope"])
    assert list(no_codes.columns) == ["symbol", "nope"] and no_codes.index.name == "ex_date"
    with pytest.raises(KeyError):
        q.get_dividend_information(["X"], "2019-01-01", "2020-12-31", ["nope"])


# ---- option codes and ticks ------------------------------------------------------


class OptionSource(FakeSource):
    def __init__(self, options, bars, **kw):
        super().__init__(**kw)
        self.instrument_dict = {o.order_book_id: o for o in options}
        self.instruments_df = pd.DataFrame(
            {"symbol": [o.order_book_id for o in options] + ["S"], "type": ["option"] * len(options) + ["stock"]}
        )
        self.option_bars = bars
        self.bar_calls = []

    def get_bar(self, inst, dt, frequency):
        self.bar_calls.append((inst.order_book_id, dt, frequency))
        return self.option_bars.get(inst.order_book_id)


def test_option_codes(q, fake, env_none):
    names = {"O1": "50ETFC3M2400", "O2": "50ETFP12M2850", "O3": "50ETFC03M02400", "O4": "50ETF,C3M2400",
             "O5": "50ETF购3月2400", "O6": "50ETFC3M2400", "O7": "50ETFC3M2400", "O8": "50ETFC3M2400"}
    options = [Instrument(order_book_id=k, name=v) for k, v in names.items()]
    friday = pd.Timestamp("2020-03-06").value
    bar = {"date": friday, "volume": 10.0}
    bars = {k: dict(bar) for k in ["O1", "O2", "O3", "O4", "O5"]}
    bars["O6"] = {"date": friday, "volume": 0.0}
    bars["O7"] = {"date": friday, "volume": float("nan")}
    bars["O8"] = {"date": pd.Timestamp("2020-03-05").value, "volume": 10.0}
    source = fake(OptionSource(options, bars, calendar=CAL))._data_source
    out = q.get_option_code("2020-03-07")  # a Saturday: Friday's trading
    assert out.to_dict("list") == {"symbol": ["O1", "O2", "O3", "O4", "O5"], "month": ["3", "12", "03", "3", None]}
    assert source.bar_calls[0] == ("O1", pd.Timestamp("2020-03-06"), "1d")
    assert list(q.get_option_code("2020-03-09")["symbol"]) == ["O1", "O2", "O3", "O4", "O5"]  # a Monday
    before = q.get_option_code("2020-03-02")  # the calendar's first day
    assert list(before.columns) == ["symbol", "month"] and len(before) == 0
    # Without a date: the run's trading time, whatever the clock says.
    Environment(None).trading_dt = datetime.datetime(2020, 3, 7, 10, 0)
    assert q.get_option_code().equals(out)


MONTH_PATTERN = r"^\d+[a-z,A-Z]+[\d]*[a-z,A-Z]([\d]+)[a-z,A-Z]\d+"


@pytest.mark.parametrize(
    "name",
    ["５０ETFC３M２４００", "٥٠ETFP١٢M٢٨٥٠", "50ETFC\U0001d7d1M2400", "50ETFC３M2400x", "50ETFC²M2400",
     "50ETFCⅢM2400", "50ÉTFC3M2400", "50ETFC3M", ""],
)
def test_option_month_digits_of_any_script(q, fake, env_none, name):
    # A digit is what the host's regular expressions call one; the month comes
    # back as the name writes it.
    import re

    friday = pd.Timestamp("2020-03-06").value
    option = Instrument(order_book_id="O1", name=name)
    fake(OptionSource([option], {"O1": {"date": friday, "volume": 1.0}}, calendar=CAL))
    found = re.match(MONTH_PATTERN, name)
    assert q.get_option_code("2020-03-09")["month"].tolist() == [found.group(1) if found else None]


def test_option_name_that_is_no_text(q, fake, env_none):
    friday = pd.Timestamp("2020-03-06").value
    for name in (None, b"50ETFC3M2400"):
        fake(OptionSource([Instrument(order_book_id="O1", name=name)], {"O1": {"date": friday, "volume": 1.0}},
                          calendar=CAL))
        with pytest.raises(TypeError):
            q.get_option_code("2020-03-09")


def test_ticks(q, fake):
    t = pd.to_datetime(["2021-03-04 09:30:03", "2021-03-04 09:30:06"])
    ticks = {"A": pd.DataFrame({"last": [1.0, 2.0], "trade_date": t}), "B": pd.DataFrame({"last": [], "trade_date": t[:0]})}
    proxy = fake(FakeSource(), ticks=ticks)
    out = q.get_tick(["A", "B", "A"], "2021-03-04", "2021-03-05", ["last"])
    assert list(out.columns) == ["id_stock", "trade_date", "last"] and list(out.index) == [0, 1]
    assert list(out["id_stock"]) == ["A", "A"] and list(out["trade_date"]) == list(t)
    assert proxy.tick_calls[0] == ("A", pd.Timestamp("2021-03-04"), pd.Timestamp("2021-03-05"), ["last"])
    assert len(proxy.tick_calls) == 3
    assert q.get_tick("A", "", "2021-03-05", ["last"]).equals(q.get_tick(["A"], "", "2021-03-05", ["last"]))
    assert proxy.tick_calls[-1] == ("A", "", "2021-03-05", ["last"])
    assert q.get_tick([], None, None, ["last"]) is None
