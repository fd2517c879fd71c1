"""Research query API against a pure-Python reference of the same rules.

    python bench/quest_api.py [--repeats R] [--contracts N] [--labels N] [--days N]

Workloads: get_price_future with "calendar_date" over N contracts of one
year of minute bars; operate_index over N minute labels; week candles of N
daily bars (get_candle_stick_future "week"). Both sides read the same
in-memory data source and general research functions, so the time measured
is the research function's own. Prints the median CPU time of each, the
reference/native ratio and a native no-op called the same way.
"""
import argparse
import os
import platform
import statistics
import sys
import time
import types

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for p in (os.path.join(ROOT, "build", "pkg"), os.path.join(ROOT, "host")):
    if p not in sys.path:
        sys.path.insert(0, p)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402


# ---- the data both sides read ------------------------------------------------


class MemorySource(object):
    """Minute bars per contract in memory; the trading date of a moment by
    the calendar (after 20:00 the next trading day)."""

    def __init__(self, bars, calendar):
        self.bars = bars
        self.cal = calendar
        self.cal_ns = calendar.values.view("i8")

    def history_window(self, symbol, end_dt, bar_count, frequency, fields, skip_paused, fq, start_dt=None):
        return self.bars[symbol][fields].copy()

    def get_after_trade_date(self, dt):
        day = pd.Timestamp(dt).normalize().value
        i = int(np.searchsorted(self.cal_ns, day, "right"))
        return self.cal[i] if i < len(self.cal) else None

    def get_trading_date(self, trading_dt):
        if trading_dt > trading_dt.replace(hour=20, minute=0):
            return self.get_after_trade_date(trading_dt).date()
        return trading_dt.date()


class MemoryProxy(object):
    def __init__(self, source, instruments):
        self._data_source = source
        self._instruments = instruments

    def instruments(self, code):
        return self._instruments.get(code)


def minute_times(calendar):
    """Night 21:01-23:00 of the day before, then 09:01-11:30, 13:31-15:00."""
    night = np.arange(21 * 60 + 1, 23 * 60 + 1)
    day = np.concatenate([np.arange(9 * 60 + 1, 11 * 60 + 31), np.arange(13 * 60 + 31, 15 * 60 + 1)])
    out = []
    prev = None
    for d in calendar.values.view("i8"):
        if prev is not None:
            out.append(prev + night * 60 * 10**9)
        out.append(d + day * 60 * 10**9)
        prev = d
    return np.concatenate(out)


def make_market(contracts):
    calendar = pd.bdate_range("2021-01-04", "2021-12-31")
    t = minute_times(calendar)
    rng = np.random.default_rng(0)
    bars, insts = {}, {}
    from orvane.mod.stock.model import Instrument

    for k in range(contracts):
        code = "RB22%02d" % (k + 1)
        close = 4000 + rng.standard_normal(len(t)).cumsum()
        bars[code] = pd.DataFrame(
            {"trade_date": t, "open": close, "high": close + 1, "low": close - 1, "close": close,
             "volume": rng.integers(1, 100, len(t)).astype(float), "open_interest": 1e5,
             "total_turnover": close * 10},
            index=pd.DatetimeIndex(t.view("datetime64[ns]")),
        )
        insts[code] = Instrument(order_book_id=code, symbol=code, type="FUTURE", exchange="上海期货交易所")
    return MemorySource(bars, calendar), insts


# ---- pure-Python reference ---------------------------------------------------


def ref_get_price_future(proxy, minute_fields, symbol_list, start_date, end_date, fre_step, fields=None,
                         skip_paused=False, fq=None, bar_count=0):
    calendar_date = False
    if fields and isinstance(fields, list) and "calendar_date" in fields:
        calendar_date = True
        fields = [f for f in fields if f != "calendar_date"]
    single = isinstance(symbol_list, str)
    if single:
        symbol_list = [symbol_list]
    start = pd.Timestamp(start_date).value if start_date else None
    end = pd.Timestamp(end_date).value if end_date else None
    source = proxy._data_source
    result = {}
    for code in symbol_list:
        inst = proxy.instruments(code)
        fields = ["trade_date"] + [f for f in fields if f != "trade_date"]
        frame = source.history_window(inst.order_book_id, end, bar_count, fre_step, fields, skip_paused, fq, start)
        frame.index = pd.DatetimeIndex(frame["trade_date"].values.astype("int64").view("datetime64[ns]"))
        if calendar_date:
            frame["calendar_date"] = frame.apply(
                lambda row: source.get_trading_date(pd.Timestamp(np.datetime64(int(row["trade_date"]), "ns"))), axis=1
            )
        del frame["trade_date"]
        result[code] = frame
    return result[symbol_list[0]] if single else result


def ref_operate_index(result_frame, end_dt, oneminute=False):
    index_list = []
    values = result_frame.index.values
    n = len(values)
    for i, v in enumerate(values):
        t = pd.Timestamp(v)
        if str(t.minute)[-1] in ("4", "9") and i != n - 1:
            if t.hour == 14 and t.minute == 59:
                v = pd.Timestamp(t.strftime("%Y-%m-%d 15:00:00")).to_datetime64()
            elif t.hour == 11 and t.minute == 29:
                v = pd.Timestamp(t.strftime("%Y-%m-%d 11:30:00")).to_datetime64()
            else:
                v = (t + pd.Timedelta(minutes=1)).to_datetime64()
        if i == n - 1 and t.hour == 14 and t.minute == 59 and pd.Timestamp(end_dt).hour != 14 \
                and pd.Timestamp(end_dt).minute != 59:
            v = pd.Timestamp(t.strftime("%Y-%m-%d 15:00:00")).to_datetime64()
        index_list.append(v)
    if index_list:
        return result_frame.reindex(index_list, method="pad")
    return result_frame


def ref_generate_pd_data(orgin_data, show_fields):
    if len(orgin_data) == 0:
        return pd.DataFrame()
    return_data = pd.DataFrame(index=[orgin_data.index[-1]])
    for field in show_fields:
        if field == "open":
            return_data[field] = orgin_data[field].iloc[0]
        elif field in ("close", "settle", "open_interest"):
            return_data[field] = orgin_data[field].iloc[-1]
        elif field in ("volume", "turnover"):
            return_data[field] = orgin_data[field].sum()
        elif field == "high":
            return_data[field] = orgin_data[field].max()
        elif field == "low":
            return_data[field] = orgin_data[field].min()
    return return_data


def ref_week_candles(get_wek_interval, get_price, get_trade_days, securities, end_date, fields, bar_count):
    date_list = get_wek_interval(end_date, bar_count)[::-1]
    bars = get_price(securities, date_list[-1][0], date_list[0][1], "1d", fields, False, "pre", bar_count=0)
    count_enough = False
    result = pd.DataFrame()
    for start, end, _ in date_list:
        if count_enough:
            continue
        if len(get_trade_days(start, end)) == 0:
            continue
        part = bars[(bars.index >= pd.Timestamp(start)) & (bars.index <= pd.Timestamp(end))]
        candle = ref_generate_pd_data(part, fields)
        if result.empty:
            result = candle
        else:
            result = pd.concat([candle, result])
            if len(result) >= bar_count:
                count_enough = True
    return result


# ---- runs ---------------------------------------------------------------------


def cpu(fn):
    t0 = time.process_time()
    fn()
    return time.process_time() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--contracts", type=int, default=10)
    ap.add_argument("--labels", type=int, default=500000)
    ap.add_argument("--days", type=int, default=5000)
    args = ap.parse_args()

    source, insts = make_market(args.contracts)
    proxy = MemoryProxy(source, insts)
    # The module's import builds its facade over this source, not over the
    # local stores.
    feed = types.ModuleType("orvane.mod.stock.data.rapid_feed")
    feed.FastDataSource = lambda: source
    sys.modules[feed.__name__] = feed
    from orvane.mod.stock import quest_api as q

    q.data_proxy = proxy
    fields = ["close", "volume", "calendar_date"]
    codes = list(insts)
    n_rows = sum(len(b) for b in source.bars.values())

    # Minute labels: 500,000 one-minute labels of a trading day's sessions.
    t = minute_times(pd.bdate_range("2000-01-03", periods=args.labels // 345 + 2))[: args.labels]
    labelled = pd.DataFrame({"close": np.arange(len(t), dtype=float)}, index=pd.DatetimeIndex(t.view("datetime64[ns]")))
    end_dt = "2030-01-01 15:00:00"

    # Daily bars and the trading days of the week candles.
    days = pd.bdate_range(end="2023-12-29", periods=args.days)
    rng = np.random.default_rng(1)
    c = 10 + rng.standard_normal(len(days)).cumsum()
    daily = pd.DataFrame({"open": c, "high": c + 1, "low": c - 1, "close": c, "volume": rng.integers(1, 1000, len(days))},
                         index=days)
    days_ns = days.values.view("i8")

    def get_price(securities, start, end, frequency, fields, skip_paused, fq, bar_count=0, is_panel=False):
        lo, hi = pd.Timestamp(start).value, pd.Timestamp(end).value
        return daily[(days_ns >= lo) & (days_ns <= hi)][fields]

    def get_trade_days(start, end):
        lo = np.searchsorted(days_ns, pd.Timestamp(start).value, "left")
        hi = np.searchsorted(days_ns, pd.Timestamp(end).value, "right")
        return days[lo:hi]

    q.get_price, q.get_trade_days = get_price, get_trade_days
    weeks = args.days // 5 + 2
    wfields = ["open", "high", "low", "close", "volume"]

    # The two implementations must agree before they are timed.
    a = q.get_price_future(codes[:2], None, None, "1m", fields)
    b = ref_get_price_future(proxy, q.FUTURES_MINUTE_FIELDS, codes[:2], None, None, "1m", fields)
    assert all(a[k].equals(b[k]) for k in a), "calendar dates differ"
    part = labelled.iloc[:20000]
    assert q.operate_index(part, end_dt).equals(ref_operate_index(part, end_dt)), "labels differ"
    wa = q.get_candle_stick_future("X", "20231229", "week", wfields, bar_count=weeks)
    wb = ref_week_candles(q.get_wek_interval, get_price, get_trade_days, "X", "20231229", wfields, weeks)
    assert np.allclose(wa.values, wb.values) and wa.index.equals(wb.index), "week candles differ"
    print("  check: %d minute rows, %d labels, %d week candles agree" % (n_rows, len(labelled), len(wa)))

    noop = q.noop
    workloads = [
        ("get_price_future calendar_date, %d x 1y minutes" % args.contracts, 10,
         lambda: q.get_price_future(codes, None, None, "1m", fields),
         lambda: ref_get_price_future(proxy, q.FUTURES_MINUTE_FIELDS, codes, None, None, "1m", fields),
         lambda: noop(codes, None, None, "1m", fields)),
        ("operate_index, %d labels" % len(labelled), 10,
         lambda: q.operate_index(labelled, end_dt),
         lambda: ref_operate_index(labelled, end_dt),
         lambda: noop(labelled, end_dt)),
        ("week candles of %d daily bars" % args.days, 5,
         lambda: q.get_candle_stick_future("X", "20231229", "week", wfields, bar_count=weeks),
         lambda: ref_week_candles(q.get_wek_interval, get_price, get_trade_days, "X", "20231229", wfields, weeks),
         lambda: noop("X", "20231229", "week", wfields)),
    ]
    rows = []
    for name, target, native_run, ref_run, noop_run in workloads:
        # The reference is slow: fewer repeats of it where it takes seconds.
        times = [(cpu(native_run), cpu(ref_run), cpu(noop_run)) for _ in range(args.repeats)]
        native, ref, floor = (statistics.median(t[k] for t in times) for k in range(3))
        rows.append((name, native, ref, floor, target))

    print("CPython %s, median of %d repeats" % (platform.python_version(), args.repeats))
    for name, native, ref, floor, target in rows:
        print("%-50s native %7.3fs  reference %7.3fs  ratio %6.1fx (target >= %dx)  native no-op %.6fs"
              % (name, native, ref, ref / native, target, floor))


if __name__ == "__main__":
    main()
