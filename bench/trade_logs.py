"""The fill log of a real-time strategy against pure-Python references of
the same rules:

- reading it back (`RealtimeService.get_tradelogs`) against json per line,
  `pd.Timestamp` per row, the bounds and a sort, over a log of N lines
  (seed rows and fills, a tenth of the fills with fractions of a second),
  without bounds and with bounds keeping a tenth of the rows;
- writing it (`RealtimeTradeMod`): a seed of P positions with two display
  rows each, and A appended fills, against json.dumps with LogEncoder and
  the file opened and closed per fill as the mod does.

    python bench/trade_logs.py [--lines N] [--positions P] [--appends A] [--repeats R]

Prints the median time of each, the reference/native ratio, and a native
no-op method called the same way (the floor of one call).
"""
import argparse
import datetime
import json
import os
import platform
import random
import shutil
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for p in (os.path.join(ROOT, "build", "pkg"), os.path.join(ROOT, "host")):
    if p not in sys.path:
        sys.path.insert(0, p)

import pandas as pd  # noqa: E402

from trovex.const import POSITION_EFFECT, SIDE  # noqa: E402
from trovex.data_proxy import DataProxy  # noqa: E402
from trovex.environment import Environment  # noqa: E402
from trovex.events import Event  # noqa: E402
from trovex.portfolio import Portfolio, StockAccount  # noqa: E402
from trovex.utils.attr_dict import AttrDict  # noqa: E402

from orvane.mod.kelvra.utils import paths  # noqa: E402

WORK = tempfile.mkdtemp(prefix="bench-trade-logs-")
paths.USER_ROOT = WORK

from orvane.mod.kelvra.utils.recorder import LogEncoder  # noqa: E402
from orvane.mod.realtime import mod, realtime  # noqa: E402
from orvane.mod.stock.model import Instrument  # noqa: E402
from orvane.mod.stock.trade import Trade  # noqa: E402


# ---- pure-Python references ------------------------------------------------------


def ref_get_tradelogs(path, start_time=None, end_time=None):
    start_time = pd.Timestamp(start_time) if start_time else None
    end_time = pd.Timestamp(end_time) if end_time else None
    rows = []
    with open(path) as f:
        for line in f:
            row = json.loads(line)
            row["dt"] = pd.Timestamp(row["dt"])
            if start_time is not None and row["dt"] < start_time:
                continue
            if end_time is not None and row["dt"] > end_time:
                continue
            rows.append(row)
    return sorted(rows, key=lambda r: r["dt"])


class RefMod(object):
    """The trade-log side of the mod, as plain Python."""

    def __init__(self, env, persist_path):
        self._env = env
        self._persist_path = persist_path
        self._signal_mode = False

    def _process_init(self, event):
        env = self._env
        dt = env.data_proxy.get_previous_trading_date(env.config.base.start_date)
        rows = []
        for account in env.portfolio.accounts.values():
            for position in account.positions.values():
                rows.extend(position.output_json())
        with open(os.path.join(self._persist_path, "trade_logs"), "w") as f:
            for i, r in enumerate(rows):
                seed = {"asset_code": r["asset_code"], "trade_price": r["avg_price"], "trade_amount": r["pos_amount"],
                        "operation_type": "BUY", "cost": None, "trade_value": r["pos_value"], "order_id": str(i),
                        "dt": dt, "commissions": 0, "symbol_ty": "INIT"}
                f.write(json.dumps(seed, cls=LogEncoder) + "\n")

    def _signal_execute(self, event):
        row = event.trade.output_json()
        with open(os.path.join(self._persist_path, "trade_logs"), "a+") as f:
            f.write(json.dumps(row, cls=LogEncoder) + "\n")
        if not self._signal_mode:
            return


# ---- inputs --------------------------------------------------------------------------


def make_log(path, n):
    """One seed (a tenth of a percent of the rows, dated the day before), then
    fills of many days: every minute bar fills five orders at its time, and
    a tenth of the fills carry their own time with a fraction of a second."""
    rnd = random.Random(7)
    seeds = max(1, n // 200)
    t0 = datetime.datetime(2024, 1, 2, 9, 30)
    with open(path, "w") as f:
        for i in range(seeds):
            f.write(json.dumps({"asset_code": "%06d.XSHE" % i, "trade_price": 10.25, "trade_amount": 300,
                                "operation_type": "BUY", "cost": None, "trade_value": 3075.0, "order_id": str(i),
                                "dt": "2024-01-01", "commissions": 0, "symbol_ty": "INIT"}) + "\n")
        for i in range(n - seeds):
            t = t0 + datetime.timedelta(minutes=i // 5)
            if rnd.random() < 0.1:
                t += datetime.timedelta(seconds=rnd.randrange(60), microseconds=rnd.randrange(1, 10 ** 6))
            buy = rnd.random() < 0.5
            qty = rnd.randrange(1, 50) * 100
            price = round(rnd.uniform(5, 50), 2)
            f.write(json.dumps({"symbol_ty": "CUSTOM", "dt": str(t), "order_id": 1000000 + i,
                                "asset_code": "%06d.XSHE" % rnd.randrange(seeds), "trade_price": price,
                                "commissions": round(qty * price * 0.0003, 4), "trade_amount": qty if buy else -qty,
                                "trade_value": qty * price if buy else -qty * price,
                                "operation_type": "BUY" if buy else "SALE",
                                "cost": None if buy else round(qty * price * 0.001, 4)}) + "\n")
    return t0, t0 + datetime.timedelta(minutes=(n - seeds) // 5)


class TwoSides(object):
    """A position holding both sides, as futures positions show them."""

    def __init__(self, code):
        self.rows = [
            {"symbol_ty": "CUSTOM", "asset_code": code, "profit_and_loss": 12.5, "avg_price": 3500.0, "close_price": 3512.0,
             "pos_amount": 2, "pos_value": 70240.0, "pos_type": "FUTURE", "pos_direction": "LONG", "margin": 7024.0,
             "markup": 0},
            {"symbol_ty": "CUSTOM", "asset_code": code, "profit_and_loss": -3.0, "avg_price": 3520.5, "close_price": 3512.0,
             "pos_amount": 1, "pos_value": 35120.0, "pos_type": "FUTURE", "pos_direction": "SHORT", "margin": 4214.4,
             "markup": 0},
        ]

    def output_json(self):
        return [dict(r) for r in self.rows]


def make_env(positions):
    env = Environment(AttrDict(base={"start_date": pd.Timestamp("2024-01-03 09:30:00")}, extra={}, mod={}))
    env.data_proxy = DataProxy([Instrument(order_book_id="000001.XSHE", symbol="平安银行", type="stock")])
    env.data_proxy.trading_dates = [datetime.date(2024, 1, 2)]
    account = StockAccount(10 ** 7)
    for i in range(positions):
        account._positions["RB%04d" % i] = TwoSides("RB%04d" % i)
    env.portfolio = Portfolio({"FUTURE": account})
    return env


def make_fills(n):
    events = []
    for i in range(n):
        side = SIDE.BUY if i % 2 else SIDE.SELL
        t = Trade.__from_create__(i, 10.0 + (i % 100) / 100.0, 100 * (1 + i % 9), side, POSITION_EFFECT.OPEN,
                                  "000001.XSHE")
        t._trading_dt = datetime.datetime(2024, 1, 3, 9, 31, i % 60, 250000 if i % 10 == 0 else 0)
        events.append(Event("trade", trade=t))
    return events


# ---- runner ---------------------------------------------------------------------------


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def median(fn, repeats):
    return statistics.median(timed(fn) for _ in range(repeats))


def report(name, native, ref, floor, target):
    print("%-44s native %7.3fs  reference %7.3fs  ratio %5.1fx (target >= %dx)  native no-op %6.3fs"
          % (name, native, ref, ref / native, target, floor))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lines", type=int, default=10 ** 6)
    parser.add_argument("--positions", type=int, default=5000)
    parser.add_argument("--appends", type=int, default=50000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    r = args.repeats
    print("CPython %s, median of %d repeats" % (platform.python_version(), r))

    service = realtime.realtime_trade(dry_run=True, name="bench", source_code="", capital_base=1, benchmark=None)
    path = os.path.join(service.persist_path, "trade_logs")
    t0, t1 = make_log(path, args.lines)
    lo = pd.Timestamp(t0 + (t1 - t0) * 0.45)
    hi = pd.Timestamp(t0 + (t1 - t0) * 0.55)
    assert len(service.get_tradelogs()) == args.lines
    assert [r["order_id"] for r in service.get_tradelogs(lo, hi)] == \
        [r["order_id"] for r in ref_get_tradelogs(path, lo, hi)]
    noop = service.persist_path.__class__.__len__  # a native call taking one argument
    floor = median(lambda: noop(path), r)
    for name, bounds in (("get_tradelogs, %d lines, no bounds" % args.lines, (None, None)),
                         ("get_tradelogs, %d lines, a tenth kept" % args.lines, (lo, hi))):
        native = median(lambda: service.get_tradelogs(*bounds), r)
        ref = median(lambda: ref_get_tradelogs(path, *bounds), r)
        report(name, native, ref, floor, 5)

    folder_native = os.path.join(WORK, "native")
    folder_ref = os.path.join(WORK, "ref")
    os.makedirs(folder_native)
    os.makedirs(folder_ref)
    env = make_env(args.positions)
    native_mod = mod.RealtimeTradeMod()
    native_mod.start_up(env, AttrDict(trade_api=None, signal_mode=False, persist_path=folder_native))
    ref_mod = RefMod(env, folder_ref)
    init = Event("post_user_init")
    native_mod._process_init(init)
    ref_mod._process_init(init)
    with open(os.path.join(folder_native, "trade_logs"), "rb") as a, open(os.path.join(folder_ref, "trade_logs"), "rb") as b:
        assert a.read() == b.read()
    fills = make_fills(args.appends)

    def appends(m, folder):
        def run():
            os.remove(os.path.join(folder, "trade_logs"))
            for e in fills:
                m._signal_execute(e)
        return run

    def seeds(m):
        return lambda: m._process_init(init)

    tear_down = native_mod.tear_down
    noop_floor = median(lambda: [tear_down(0) for _ in range(args.appends)], r)
    report("seed of %d x 2 rows" % args.positions, median(seeds(native_mod), r), median(seeds(ref_mod), r),
           median(lambda: tear_down(0), r), 3)
    report("%d appended fills" % args.appends, median(appends(native_mod, folder_native), r),
           median(appends(ref_mod, folder_ref), r), noop_floor, 3)
    with open(os.path.join(folder_native, "trade_logs"), "rb") as a, open(os.path.join(folder_ref, "trade_logs"), "rb") as b:
        assert a.read() == b.read()
    shutil.rmtree(WORK)


if __name__ == "__main__":
    main()
