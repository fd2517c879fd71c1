"""Bar merging, period candles and the candle query's dispatch."""
import numpy as np
import pandas as pd
import pytest

TRADING = pd.bdate_range("2019-12-02", "2020-03-31")


def daily(days=TRADING, **extra):
    n = len(days)
    data = dict(
        open=np.arange(n, dtype=float), high=np.arange(n) + 0.5, low=np.arange(n) - 0.5,
        close=np.arange(n) + 0.25, volume=np.ones(n, dtype="int64"),
    )
    data.update(extra)
    return pd.DataFrame(data, index=pd.DatetimeIndex(days))


def trade_days(start, end, holidays=()):
    days = TRADING[(TRADING >= pd.Timestamp(start)) & (TRADING <= pd.Timestamp(end))]
    return [d for d in days if d not in set(pd.to_datetime(list(holidays)))]


# ---- generate_pd_data -------------------------------------------------------


def test_merge_rule(q):
    bars = pd.DataFrame(
        {"open": [10, 11, 12.0], "high": [10.5, 12, 12.5], "low": [9.5, 10.8, 11.9], "close": [11, 12, 12.2],
         "volume": [100, 200, np.nan], "settle": [1, 2, 3.0], "amount": [1, 1, 1]},
        index=pd.date_range("2024-01-01", periods=3),
    )
    out = q.generate_pd_data(bars, ["volume", "open", "amount", "high", "low", "close", "settle", "open"])
    assert list(out.columns) == ["volume", "open", "high", "low", "close", "settle"]
    assert list(out.index) == [pd.Timestamp("2024-01-03")]
    assert out.iloc[0].tolist() == [300.0, 10.0, 12.5, 9.5, 12.2, 3.0]
    assert q.generate_pd_data(bars.iloc[:1], ["close", "volume"]).iloc[0].tolist() == [11, 100]
    only_unknown = q.generate_pd_data(bars, ["amount"])
    assert len(only_unknown) == 1 and list(only_unknown.columns) == []
    # Names are whole texts: none of these is "open".
    assert list(q.generate_pd_data(bars, ["open\x00x", "\ud800", 5, b"open"]).columns) == []
    empty = q.generate_pd_data(bars.iloc[:0], ["open"])
    assert empty.shape == (0, 0)
    nan_only = q.generate_pd_data(bars.assign(volume=np.nan, high=np.nan), ["volume", "high"])
    assert nan_only.iloc[0, 0] == 0 and np.isnan(nan_only.iloc[0, 1])


def test_merge_keeps_integer_columns_and_needs_the_fields(q):
    bars = pd.DataFrame({"volume": np.array([1, 2], dtype="int64"), "open": [1, 2]}, index=pd.date_range("2024-01-01", periods=2))
    assert q.generate_pd_data(bars, ["volume"])["volume"].dtype == np.int64
    with pytest.raises(KeyError):
        q.generate_pd_data(bars, ["close"])
    with pytest.raises(TypeError):
        q.generate_pd_data(bars, None)


# ---- day_step_process --------------------------------------------------------


@pytest.fixture
def feed(record):
    """get_price answers with `frames` (a frame, or a map for a list);
    get_trade_days from the business days minus `holidays`."""
    state = {"frames": daily(), "holidays": ()}

    def price(securities, start, end, *args, **kwargs):
        f = state["frames"]
        return dict(f) if isinstance(securities, list) else f

    state["price"] = record("get_price", price)
    state["days"] = record("get_trade_days", lambda s, e: trade_days(s, e, state["holidays"]))
    return state


MONTHS = [
    ("2020-03-01 00:00:00", "2020-03-15 23:59:59", 14),
    ("2020-02-01 00:00:00", "2020-02-29 23:59:59", 28),
    ("2020-01-01 00:00:00", "2020-01-31 23:59:59", 30),
]


def test_month_candles_of_one_security(q, feed):
    out = q.day_step_process("d", MONTHS, "IF", ["open", "close", "volume"], False, "pre", 3, False)
    assert list(out.index) == [pd.Timestamp("2020-01-31"), pd.Timestamp("2020-02-28"), pd.Timestamp("2020-03-13")]
    jan = daily().loc["2020-01"]
    assert out.iloc[0].tolist() == [jan["open"].iloc[0], jan["close"].iloc[-1], len(jan)]
    assert out["volume"].dtype == np.int64
    args, kwargs = feed["price"].calls[0]
    assert args == ("IF", "2020-01-01 00:00:00", "2020-03-15 23:59:59", "1d", ["open", "close", "volume"], False, "pre")
    assert kwargs == {"bar_count": 0}


def test_count_ends_the_walk(q, feed):
    weeks = q.get_wek_interval("20200313", 5)[::-1]
    out = q.day_step_process("d", weeks, "IF", ["close"], False, "pre", 2, False)
    assert len(out) == 2 and out.index[-1] == pd.Timestamp("2020-03-13")
    assert len(feed["days"].calls) == 2
    # The count is first tested on the second candle.
    assert len(q.day_step_process("d", weeks, "IF", ["close"], False, "pre", 0, False)) == 2


def test_periods_without_trading_days_or_bars(q, feed):
    weeks = q.get_wek_interval("20200313", 4)[::-1]
    feed["holidays"] = pd.bdate_range("2020-03-02", "2020-03-06")
    suspended = daily()[~daily().index.isin(pd.bdate_range("2020-02-24", "2020-02-28"))]
    feed["frames"] = {"A": daily(), "B": suspended}
    out = q.day_step_process("d", weeks, ["A", "B"], ["close"], False, "pre", 10, False)
    assert [str(d.date()) for d in out["A"].index] == ["2020-02-21", "2020-02-28", "2020-03-13"]
    assert [str(d.date()) for d in out["B"].index] == ["2020-02-21", "2020-03-13"]
    panel = q.day_step_process("d", weeks, ["A", "B"], ["close"], False, "pre", 10, True)
    assert list(panel.minor_axis) == ["A", "B"]
    # One security with is_panel still gives its frame.
    feed["frames"] = daily()
    assert isinstance(q.day_step_process(0, weeks, "A", ["close"], False, "pre", 10, True), pd.DataFrame)


def test_no_period_with_trading_days(q, feed):
    feed["holidays"] = TRADING
    assert q.day_step_process("d", MONTHS, "A", ["close"], False, "pre", 3, False).shape == (0, 0)
    feed["frames"] = {"A": daily()}
    assert q.day_step_process("d", MONTHS, ["A"], ["close"], False, "pre", 3, False) == {}
    with pytest.raises(IndexError):
        q.day_step_process("d", [], "A", ["close"], False, "pre", 3, False)


def test_bounds_are_inclusive_and_fields_none_merges_every_column(q, feed):
    feed["frames"] = daily(days=pd.to_datetime(["2020-01-31 23:59:59", "2020-02-01 00:00:00"]))
    out = q.day_step_process("d", MONTHS, "A", None, False, "pre", 3, False)
    assert list(out.columns) == ["open", "high", "low", "close", "volume"]
    assert list(out.index) == list(pd.to_datetime(["2020-01-31 23:59:59", "2020-02-01 00:00:00"]))


@pytest.mark.parametrize("step", ["week", "month", "year"])
@pytest.mark.parametrize("count", [np.int64(2), np.int32(2), np.uint8(2)])
def test_count_of_any_integer_kind(q, feed, step, count):
    # The candles a plain int count gives, and (for a list) the same per code.
    expected = q.get_candle_stick_future("IF", "20200313", step, ["close"], bar_count=int(count))
    out = q.get_candle_stick_future("IF", "20200313", step, ["close"], bar_count=count)
    assert out.equals(expected) and len(out) == 2
    feed["frames"] = {"IF": daily()}
    assert q.get_candle_stick_future(["IF"], "20200313", step, ["close"], bar_count=count)["IF"].equals(expected)


def test_count_compared_as_the_host_compares(q, feed):
    weeks = q.get_wek_interval("20200313", 5)[::-1]
    assert len(q.day_step_process("d", weeks, "IF", ["close"], False, "pre", 2.5, False)) == 3
    # A count that no row number compares with fails only once a second candle is there.
    with pytest.raises(TypeError, match="'>=' not supported between instances of 'int' and 'str'"):
        q.day_step_process("d", weeks, "IF", ["close"], False, "pre", "2", False)
    assert len(q.day_step_process("d", weeks[:1], "IF", ["close"], False, "pre", "2", False)) == 1


def test_map_stops_at_the_first_security_with_enough(q, feed):
    few = daily()[daily().index >= "2020-03-01"]
    feed["frames"] = {"A": daily(), "B": few}
    out = q.day_step_process("d", MONTHS, ["A", "B"], ["close"], False, "pre", 2, False)
    assert len(out["A"]) == 2 and len(out["B"]) == 1


# ---- get_candle_stick_future ------------------------------------------------


@pytest.mark.parametrize(
    "kwargs",
    [dict(securities=None, fre_step="1.5m"), dict(securities="A", bar_count=-1), dict(securities="A", fre_step="2m"),
     dict(securities="A", fre_step="120m"), dict(securities="A", fre_step="1w"), dict(securities="A", fre_step="1D"),
     dict(securities="A", fre_step="s"), dict(securities="A", fre_step="-5m")],
)
def test_candles_not_served(q, record, kwargs):
    price = record("get_price", lambda *a, **k: pytest.fail("no data is read"))
    assert q.get_candle_stick_future(**kwargs) is None and not price.calls


@pytest.mark.parametrize("step, error", [("1.5m", ValueError), ("Week", ValueError), ("week ", ValueError), (None, AttributeError)])
def test_candle_step_errors(q, step, error):
    with pytest.raises(error):
        q.get_candle_stick_future("A", fre_step=step)


@pytest.mark.parametrize("step, sent", [("d", "1d"), (" 3d", " 3d"), (" m ", "1m")])
def test_day_and_one_minute_steps(q, record, step, sent):
    price = record("get_price", lambda *a, **k: "bars")
    record("get_trade_minutes", lambda *a, **k: [pd.Timestamp("2024-01-03 10:07")])
    assert q.get_candle_stick_future("A", "20240103 10:07:00", step, ["close"], bar_count=4) == "bars"
    assert price.calls == [(("A", None, "20240103 10:07:00", sent, ["close"], False, "pre"), {"bar_count": 4, "is_panel": False})]


def minutes_back(end, n):
    return list(pd.date_range(end=end, periods=n, freq="min"))


def test_five_minute_candles_stitched(q, record):
    def price(securities, start, end, step, *args, bar_count, is_panel):
        if step == "1m":
            return pd.DataFrame({"close": [7.0]}, index=[pd.Timestamp("2024-01-03 10:07")])
        return pd.DataFrame({"close": [1.0, 2, 3]}, index=pd.to_datetime(["2024-01-03 09:55", "2024-01-03 10:00", "2024-01-03 10:05"]))

    calls = record("get_price", price).calls
    minutes = record("get_trade_minutes", lambda s, start, end_date, count: minutes_back(end_date, count))
    out = q.get_candle_stick_future("A", "20240103 10:07:00", "5m", ["close"], bar_count=4)
    assert list(out["close"]) == [1, 2, 3, 7]
    assert minutes.calls == [(("A", None), {"end_date": "20240103 10:07:00", "count": 5})]
    assert [c[0][2:4] + (c[1]["bar_count"],) for c in calls] == [
        ("20240103 10:07:00", "1m", 1), ("20240103 10:05:00", "5m", 3)
    ]
    # A list: a code without complete candles gets the latest bar alone.
    record("get_price", lambda s, st, e, step, *a, **k: {"A": price(s, st, e, step, *a, **k)} if step == "5m" else {"A": price(s, st, e, "1m", *a, **k), "B": price(s, st, e, "1m", *a, **k)})
    out = q.get_candle_stick_future(["A", "B"], "20240103 10:07:00", "5m", ["close"], bar_count=4)
    assert list(out["A"]["close"]) == [1, 2, 3, 7] and list(out["B"]["close"]) == [7]
    record("get_price", lambda *a, **k: {"A": price(*a, **k)})
    assert list(q.get_candle_stick_future(("A",), "20240103 10:07:00", "5m", ["close"], bar_count=4)["A"]["close"]) == [1, 2, 3]


@pytest.mark.parametrize(
    "end, step, count, sent",
    [
        ("20240103 10:05:00", "5m", 4, ("5m", 4)),   # aligned end
        ("20240103 10:59:00", "60m", 4, ("60m", 4)),  # 10:00 sixty minutes back counts as aligned
        ("20240103 10:07:00", "5m", 1, ("1m", 1)),  # unaligned with one candle: one-minute bars
    ],
)
def test_single_minute_requests(q, record, end, step, count, sent):
    price = record("get_price", lambda *a, **k: "bars")
    record("get_trade_minutes", lambda s, start, end_date, count: minutes_back(end_date, count))
    assert q.get_candle_stick_future("A", end, step, bar_count=count) == "bars"
    assert [(c[0][3], c[1]["bar_count"]) for c in price.calls] == [sent]
    assert price.calls[0][0][2] == end


def test_no_minutes_up_to_the_end(q, record):
    price = record("get_price", lambda *a, **k: "candles")
    for minutes in (None, [pd.NaT]):  # a missing time lies on no boundary
        record("get_trade_minutes", lambda *a, **k: minutes)
        assert q.get_candle_stick_future("A", "20240103 10:07:00", "5m", bar_count=3) == "candles"
        assert [(c[0][3], c[1]["bar_count"]) for c in price.calls] == [("5m", 3)]
        price.calls.clear()


def test_future_end_is_clamped_to_now_for_minutes_only(q, record):
    price = record("get_price", lambda *a, **k: "bars")
    record("get_trade_minutes", lambda s, start, end_date, count: [pd.Timestamp(end_date)])
    before = pd.Timestamp.now().floor("min")
    q.get_candle_stick_future("A", "20990101", "1m")
    sent = pd.Timestamp(price.calls[-1][0][2])
    assert before <= sent <= pd.Timestamp.now()
    q.get_candle_stick_future("A", "20990101", "1d")
    assert price.calls[-1][0][2] == "20990101"


def test_week_month_year_candles(q, record):
    dsp = record("day_step_process", lambda *a: "candles")
    assert q.get_candle_stick_future("A", "20240103", "week", ["close"], bar_count=3) == "candles"
    (args, _), = dsp.calls
    assert args[0] == "d" and [p[0][:10] for p in args[1]] == ["2024-01-01", "2023-12-25", "2023-12-18"]
    assert args[2:] == ("A", ["close"], False, "pre", 3, False)
    q.get_candle_stick_future("A", fre_step="year")
    assert dsp.calls[-1][0][1] == [("2018-01-01 00:00:00", "2018-01-01 23:59:59", 0)]
    q.get_candle_stick_future("A", "20200315", "month", bar_count=2)
    assert [p[0][:7] for p in dsp.calls[-1][0][1]] == ["2020-03", "2020-02"]
