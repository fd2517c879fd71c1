"""Futures position model against its pure-Python reference (ref_positions.py)
on the engine's three hot paths:

- one position applying a long run of mixed fills (opens and closes, both
  sides);
- many positions read on every bar (market value, holding, daily and
  accumulated profit, margin);
- many positions settled, rolled and stored every day.

    python bench/positions.py [--fills N] [--positions N] [--bars N]
                              [--settle-positions N] [--days N] [--repeats R]

Prints the median time of each workload, the native/reference ratio, and a
native near-no-op member called the same way (the floor of one call).
Times are the process's CPU time.
"""
import argparse
import datetime
import gc
import os
import platform
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for p in (os.path.join(ROOT, "build", "pkg"), os.path.join(ROOT, "host"), os.path.dirname(os.path.abspath(__file__))):
    if p not in sys.path:
        sys.path.insert(0, p)

from trovex.broker import Broker  # noqa: E402
from trovex.const import POSITION_EFFECT, SIDE  # noqa: E402
from trovex.data_proxy import DataProxy  # noqa: E402
from trovex.environment import Environment  # noqa: E402
from trovex.price_board import PriceBoard  # noqa: E402

from orvane.mod.stock.model import INSTRUMENT_TYPE, Instrument  # noqa: E402
from orvane.mod.stock.trade import Trade  # noqa: E402
from orvane.mod.stock.position_model.futures_holding import FuturePosition  # noqa: E402

from ref_positions import RefFuturePosition  # noqa: E402

START = datetime.datetime(2024, 1, 2, 15, 0)
NaN = float("nan")


class DaySettlements(object):
    """The backtest data source as the positions use it: settlement prices
    by calendar time, then contract."""

    def __init__(self):
        self.settle = {}

    def get_settle_price(self, instrument, dt):
        return self.settle.get(dt, {}).get(instrument.order_book_id, NaN)

    def get_pre_settle_price(self, instrument, trade_date):
        return self.get_settle_price(instrument, trade_date - datetime.timedelta(days=1))


def setup_env(ids):
    env = Environment(None)
    env.calendar_dt = env.trading_dt = START
    env.data_proxy = DataProxy([Instrument(order_book_id=i, type=INSTRUMENT_TYPE.FUTURES.value, contract_multiplier=10,
                                           underlying_symbol=i[:2]) for i in ids])
    env.broker = Broker({i: (0.1, 0.12) for i in ids})
    env.price_board = PriceBoard({i: 3500.0 for i in ids})
    env.data_source = DaySettlements()
    return env


def mixed_fills(n):
    """Opens and closes on both sides that keep the parcels few."""
    pattern = [(SIDE.BUY, POSITION_EFFECT.OPEN, 2), (SIDE.SELL, POSITION_EFFECT.OPEN, 1),
               (SIDE.SELL, POSITION_EFFECT.CLOSE, 1), (SIDE.BUY, POSITION_EFFECT.CLOSE_TODAY, 1),
               (SIDE.BUY, POSITION_EFFECT.OPEN, 1), (SIDE.SELL, POSITION_EFFECT.CLOSE, 2),
               (SIDE.SELL, POSITION_EFFECT.OPEN, 2), (SIDE.BUY, POSITION_EFFECT.CLOSE_ONLY_TODAY, 2)]
    trades = []
    for i in range(n):
        side, effect, qty = pattern[i % len(pattern)]
        trades.append(Trade.__from_create__(i, 3500.0 + (i % 7), qty, side, effect, "RB2405", commission=1.5))
    return trades


def fills_run(cls, trades):
    p = cls("RB2405")
    apply = p.apply_trade
    t0 = time.process_time()
    for t in trades:
        apply(t)
    return time.process_time() - t0


def held_positions(cls, ids):
    out = []
    for i, obid in enumerate(ids):
        p = cls(obid)
        p.apply_trade(Trade.__from_create__(1, 3490.0, 2 + i % 3, SIDE.BUY, POSITION_EFFECT.OPEN, obid))
        p.apply_trade(Trade.__from_create__(2, 3520.0, 1 + i % 2, SIDE.SELL, POSITION_EFFECT.OPEN, obid))
        out.append(p)
    return out


def reads_run(cls, env, ids, bars):
    positions = held_positions(cls, ids)
    board = env.price_board
    spent = 0.0
    for bar in range(bars):
        for obid in ids:  # the bar's prices, set before the reads
            board.set_last_price(obid, 3500.0 + bar % 11)
        t0 = time.process_time()
        for p in positions:
            p.market_value
            p.holding_pnl
            p.daily_pnl
            p.pnl
            p.margin
        spent += time.process_time() - t0
    return spent


def settle_run(cls, env, ids, days):
    positions = held_positions(cls, ids)
    day = START
    for d in range(days):  # the day's settlement prices, known before the day
        env.data_source.settle[day + datetime.timedelta(days=d)] = {i: 3500.0 + (d + k) % 13 for k, i in enumerate(ids)}
    t0 = time.process_time()
    for d in range(days):
        env.calendar_dt = day
        for p in positions:
            p.end_settlement()
            p.apply_settlement()
            p.init_position_state()
            p.get_state()
        day += datetime.timedelta(days=1)
    env.calendar_dt = START
    return time.process_time() - t0


def noop_calls(p, n, calls, arg=None):
    f = p.get_close_today_amount
    t0 = time.process_time()
    for _ in range(n):
        for _ in range(calls):
            f(arg)
    return time.process_time() - t0


def noop_reads(p, n, reads):
    t0 = time.process_time()
    for _ in range(n):
        for _ in range(reads):
            p.type
    return time.process_time() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fills", type=int, default=200_000)
    ap.add_argument("--positions", type=int, default=1_000)
    ap.add_argument("--bars", type=int, default=240)
    ap.add_argument("--settle-positions", type=int, default=2_000)
    ap.add_argument("--days", type=int, default=250)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    ids = ["RB2405"] + ["C%04d" % i for i in range(max(args.positions, args.settle_positions))]
    env = setup_env(ids)
    trades = mixed_fills(args.fills)
    read_ids = ids[:args.positions]
    settle_ids = ids[:args.settle_positions]

    # The two implementations must agree before they are timed.
    for cls in (FuturePosition, RefFuturePosition):
        p = cls("RB2405")
        cash = sum(p.apply_trade(t) for t in trades[:1000])
        print("  check %-18s cash %.4f pnl %.4f margin %.4f state %r" % (
            cls.__name__, cash, p.pnl, p.margin, sorted(p.get_state().items())[:2]))

    probe = FuturePosition("RB2405")
    workloads = [
        ("%d mixed fills, apply_trade" % args.fills, 10,
         lambda: fills_run(FuturePosition, trades), lambda: fills_run(RefFuturePosition, trades),
         lambda: noop_calls(probe, args.fills, 1, SIDE.BUY)),
        ("%d positions x %d bars, 5 value reads" % (args.positions, args.bars), 10,
         lambda: reads_run(FuturePosition, env, read_ids, args.bars),
         lambda: reads_run(RefFuturePosition, env, read_ids, args.bars),
         lambda: noop_reads(probe, args.positions * args.bars, 5)),
        ("%d positions x %d days, settle+roll+get_state" % (args.settle_positions, args.days), 5,
         lambda: settle_run(FuturePosition, env, settle_ids, args.days),
         lambda: settle_run(RefFuturePosition, env, settle_ids, args.days),
         lambda: noop_calls(probe, args.settle_positions * args.days, 4, SIDE.BUY)),
    ]
    # The fills and positions made for the runs stay alive throughout: keep
    # the collector from walking them again and again in either run.
    gc.collect()
    gc.freeze()
    rows = []
    for name, target, native_run, ref_run, noop_run in workloads:
        times = [(native_run(), ref_run(), noop_run()) for _ in range(args.repeats)]
        native, ref, floor = (statistics.median(t[k] for t in times) for k in range(3))
        rows.append((name, native, ref, floor, target))

    print("CPython %s, median of %d repeats" % (platform.python_version(), args.repeats))
    for name, native, ref, floor, target in rows:
        print("%-50s native %7.3fs  reference %7.3fs  ratio %5.1fx (target >= %dx)  native no-op %6.3fs"
              % (name, native, ref, ref / native, target, floor))


if __name__ == "__main__":
    main()
