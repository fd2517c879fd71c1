"""Data source speed: FastDataSource against pure-Python references of the
same rules, on the same inputs in one run, median of repeats, with a native
no-op (a method of the class reached the same way) for the call cost.

    python bench/rapid_feed.py [--repeats 5] [--only NAME-PART]

- calendar: get_pre_trade_date / get_after_trade_date / get_trading_date on
  a 5,000-day calendar, 100,000 random moments plus 1,000 far outside it;
- trading minutes: 250 days x 50 contracts, with and without fill_miss
  (the minute store is a stub handing out prepared arrays, for both);
- codes: normalize_instryment over 40,000 instruments, 10,000 calls, half
  of them misses.
"""
import argparse
import os
import platform
import statistics
import sys
import tempfile
import time

import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for p in (os.path.join(ROOT, "build", "pkg"), os.path.join(ROOT, "host")):
    if os.path.isdir(p) and p not in sys.path:
        sys.path.insert(0, p)

from orvane.mod.kelvra import setting  # noqa: E402
from orvane.mod.kelvra.data.instrument_store import write_instruments  # noqa: E402
from orvane.mod.kelvra.data.trading_dates_store import write_trading_dates  # noqa: E402


def median_time(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


# ---- references (the rules as a user would write them in Python)


class RefCalendar(object):
    def __init__(self, cal):
        self.cal = cal
        self.days = set(cal)

    def pre(self, dt):
        cand = pd.Timestamp(dt.date()) - pd.Timedelta(days=1)
        first = self.cal[0]
        while cand >= first:
            if cand in self.days:
                return cand
            cand -= pd.Timedelta(days=1)
        return None

    def after(self, dt):
        cand = pd.Timestamp(dt.date()) + pd.Timedelta(days=1)
        last = self.cal[-1]
        while cand <= last:
            if cand in self.days:
                return cand
            cand += pd.Timedelta(days=1)
        return None

    def trading_date(self, dt):
        m = pd.Timestamp(dt)
        if m > m.replace(hour=20, minute=0) or m.normalize() not in self.days:
            return self.after(m).date()
        return m.date()


def ref_minutes(cal_ref, times, trading_dt, fill_miss):
    ts = pd.Timestamp(trading_dt)
    prev = cal_ref.pre(ts)
    start = (prev.replace(hour=20, minute=0) if prev is not None else ts.replace(hour=9, minute=0)).value
    end = ts.replace(hour=15, minute=30).value
    keep = times[(times >= start) & (times <= end)]
    out = list(keep)
    if fill_miss and prev is not None:
        prev_end = prev.replace(hour=15, minute=30).value
        shift = end - prev_end
        prev_start = keep[-1] - shift if len(keep) else start - 86400 * 10**9
        out.extend(times[(times >= prev_start) & (times <= prev_end)] + shift)
    return set(pd.to_datetime(np.array(out, dtype="i8")))


def ref_normalize(df, code, ty=None):
    import re

    number = re.search(r"[a-z,A-Z]*\d+", code).group()
    if ty is None:
        rows = df[~df["type"].isin(["FUTURE", "INDX"])]
    else:
        rows = df[df["type"] == ty]
    for oid in rows["order_book_id"]:
        if number in oid:
            return oid
    return code


class StubMinutes(object):
    def __init__(self, arrays):
        self.arrays = arrays

    def get_bars(self, oid, dt=None, fields=None):
        return self.arrays[oid]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--only", default="", help="run only the cases whose name holds this text")
    args = ap.parse_args()
    print("CPython %s (%s)" % (platform.python_version(), sys.executable))
    info = tempfile.mkdtemp()
    root = os.path.join(info, "stock")
    days = pd.bdate_range("2000-01-03", periods=5000)
    write_trading_dates(os.path.join(root, "trading_dates.bcolz"), days)
    rng = np.random.RandomState(0)
    recs = []
    for i in range(40000):
        kind = ("stock", "FUTURE", "INDX", "fund")[i % 4]
        oid = "%06d.%s" % (i * 7 % 999983, "XSHG" if i % 2 else "XSHE") if kind != "FUTURE" else "F%d" % (100000 + i)
        recs.append({"order_book_id": oid, "type": kind, "symbol": oid, "listed_date": "2000-01-03",
                     "de_listed_date": "2200-01-01"})
    recs.append({"order_book_id": "RB%d" % 0, "type": "FUTURE", "symbol": "RB0", "listed_date": "2000-01-03",
                 "de_listed_date": "2200-01-01"})
    contracts = ["RB%04d" % i for i in range(50)]
    for c in contracts:
        recs.append({"order_book_id": c, "type": "FUTURE", "symbol": c, "listed_date": "2000-01-03",
                     "de_listed_date": "2200-01-01"})
    write_instruments(os.path.join(root, "instruments.pk"), recs)
    setting.INFO_PATH = info
    from orvane.mod.stock.data.rapid_feed import FastDataSource

    src = FastDataSource()
    cal = src.get_trading_calendar()
    ref = RefCalendar(cal)
    lo, hi = cal[0].value, cal[-1].value
    keys = rng.randint(lo, hi, 100000)
    far = np.r_[rng.randint(hi + 10 * 86400 * 10**9, hi + 2000 * 86400 * 10**9, 500),
                rng.randint(lo - 2000 * 86400 * 10**9, lo - 10 * 86400 * 10**9, 500)]
    moments = [pd.Timestamp(int(k)) for k in np.r_[keys, far]]
    near_end = [m for m in moments if m < cal[-1] - pd.Timedelta(days=10)]
    noop = src.get_trading_calendar  # a native method reached the same way

    rows = []

    def case(name, native, reference, target):
        if args.only not in name:
            return
        t_ref = median_time(reference, args.repeats)
        t_nat = median_time(native, args.repeats)
        rows.append((name, t_ref, t_nat, t_ref / t_nat, target))

    case("get_pre_trade_date", lambda: [src.get_pre_trade_date(m) for m in moments],
         lambda: [ref.pre(m) for m in moments], 10)
    case("get_after_trade_date", lambda: [src.get_after_trade_date(m) for m in moments],
         lambda: [ref.after(m) for m in moments], 10)
    case("get_trading_date", lambda: [src.get_trading_date(m) for m in near_end],
         lambda: [ref.trading_date(m) for m in near_end], 10)
    t_noop = median_time(lambda: [noop() for m in moments], args.repeats)

    # Trading minutes: night 21:01-23:00 and day 09:01-15:00 bars of 251 days.
    mdays = cal[-251:]
    per_day = []
    for d in mdays:
        night = pd.date_range(d + pd.Timedelta(hours=21, minutes=1), d + pd.Timedelta(hours=23), freq="1min")
        day = pd.date_range(d + pd.Timedelta(hours=9, minutes=1), d + pd.Timedelta(hours=15), freq="1min")
        per_day.append(np.r_[night.asi8, day.asi8])
    times = np.concatenate(per_day)
    stub = StubMinutes({c: times for c in contracts})
    src._frequncy_bars["futures_m"] = stub
    insts = [src.instrument_dict[c] for c in contracts]
    for fill in (False, True):
        calls = [(i, d) for d in mdays[1:] for i in insts]
        case("get_trading_minutes_for fill_miss=%s" % fill,
             lambda: [src.get_trading_minutes_for(i, d, fill) for i, d in calls],
             lambda: [ref_minutes(ref, stub.get_bars(i.order_book_id), d, fill) for i, d in calls], 5)
        assert src.get_trading_minutes_for(insts[0], mdays[5], fill) == ref_minutes(ref, times, mdays[5], fill)

    df = src.instruments_df
    hits = [df["order_book_id"].iloc[i].split(".")[0] for i in rng.randint(0, len(df), 5000)]
    misses = ["%07d" % i for i in rng.randint(0, 10**6, 5000)]
    codes = [c for pair in zip(hits, misses) for c in pair]
    src.normalize_instryment("600000")  # tables built once, as the frame is
    for c in codes[:50]:
        assert src.normalize_instryment(c) == ref_normalize(df, c)
    # The reference takes seconds per thousand calls: it runs 1 call in 20
    # and its time is scaled up to the 10,000 calls.
    if args.only in "normalize_instryment":
        t_ref = median_time(lambda: [ref_normalize(df, c) for c in codes[::20]], 1) * 20
        t_nat = median_time(lambda: [src.normalize_instryment(c) for c in codes], args.repeats)
        rows.append(("normalize_instryment", t_ref, t_nat, t_ref / t_nat, 10))

    print("%-40s %12s %12s %8s %7s" % ("case", "reference s", "native s", "ratio", "target"))
    for name, r, n, ratio, target in rows:
        print("%-40s %12.4f %12.4f %8.1f %6dx" % (name, r, n, ratio, target))
    print("native no-op (get_trading_calendar, 101,000 calls): %.4f s" % t_noop)


if __name__ == "__main__":
    main()
