#!/usr/bin/env python
"""orvane's main job on the embedded sample data, end to end:

1. writes the deterministic sample data bundle (seed 0) into OUT_DIR/info
   through the host's stores;
2. runs research queries on it through quest_api and prints short frames;
3. runs a futures backtest on it: a 10/30-day moving-average crossover on
   the dominant contract of RB, AU, M and IF, rolling when the dominant
   contract changes; the fills, fees, positions, settlement, run logs
   (OUT_DIR/logs/run.log) and the report are the package's own modules;
4. prints where the report is (OUT_DIR/report/ma_cross_demo) and its summary.

    python examples/backtest_demo.py [OUT_DIR]

OUT_DIR is made when missing (its parent must exist); an existing one must
be empty or an earlier run's output. Without OUT_DIR a new temporary folder
is used. Nothing outside OUT_DIR is written.
"""
import argparse
import math
import os
import sys
import tempfile
import time

# Nothing is written outside the output folder, byte code included.
sys.dont_write_bytecode = True

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = os.path.join(ROOT, "host")
DEV_PKG = os.path.join(ROOT, "build", "pkg")

STRATEGY_NAME = "ma_cross_demo"
PRODUCTS = ("RB", "AU", "M", "IF")
LOTS = {"RB": 5, "AU": 2, "M": 5, "IF": 1}
FAST, SLOW = 10, 30
STARTING_CASH = 2000000.0
# The file that marks a folder as this script's output, so a later run may
# write into it again.
MARKER = ".orvane-demo"


class DemoError(Exception):
    """Bad input, reported before any work."""


def use_paths():
    """The host stand-ins, then the development build when present (unless
    ORVANE_USE_INSTALLED is set), ahead of an installed package."""
    paths = [HOST]
    if os.path.isdir(os.path.join(DEV_PKG, "orvane")) and not os.environ.get("ORVANE_USE_INSTALLED"):
        paths.append(DEV_PKG)
    for p in reversed(paths):
        if p not in sys.path:
            sys.path.insert(0, p)


def prepare_out_dir(path):
    """The output folder, checked (and made when missing) before any work:
    an absolute path of a writable folder that is empty or holds an earlier
    run of this script."""
    if path is None:
        path = tempfile.mkdtemp(prefix="orvane-demo-")
    path = os.path.abspath(path)
    if os.path.lexists(path) and not os.path.isdir(path):
        raise DemoError("%s is not a folder" % path)
    if not os.path.isdir(path):
        parent = os.path.dirname(path)
        if not os.path.isdir(parent):
            raise DemoError("cannot make %s: the folder %s does not exist" % (path, parent))
        try:
            os.mkdir(path)
        except OSError as e:
            raise DemoError("cannot make %s: %s" % (path, e.strerror or e))
    else:
        entries = os.listdir(path)
        if entries and MARKER not in entries:
            raise DemoError("%s already holds something else (%s); name an empty or new folder, "
                            "or the folder of an earlier run" % (path, ", ".join(sorted(entries)[:3])))
    try:
        fd, probe = tempfile.mkstemp(prefix=".probe-", dir=path)
        os.close(fd)
        os.unlink(probe)
        with open(os.path.join(path, MARKER), "w") as f:
            f.write("output of examples/backtest_demo.py\n")
    except OSError as e:
        raise DemoError("cannot write into %s: %s" % (path, e.strerror or e))
    return path


# ---- the strategy ------------------------------------------------------------


class MovingAverageCross(object):
    """Long `lots` while the fast average of the dominant contract's closes
    is above the slow one, short while below; the holding moves to the new
    dominant contract when it changes. The averages run over the dominant
    contract's closes of each day (no adjustment across rolls)."""

    def __init__(self, products, lots, fast=FAST, slow=SLOW):
        self.products = products
        self.lots = lots
        self.fast, self.slow = fast, slow
        self.closes = {p: [] for p in products}
        self.held = {p: None for p in products}  # product -> contract held
        self.crossings = 0
        self.rolls = 0

    def _target(self, product):
        closes = self.closes[product]
        if len(closes) < self.slow:
            return 0
        fast = sum(closes[-self.fast:]) / self.fast
        slow = sum(closes[-self.slow:]) / self.slow
        return 1 if fast > slow else -1 if fast < slow else 0

    def handle_bar(self, ctx, bars):
        from trovex.bar_driver import Order
        from trovex.const import POSITION_EFFECT, SIDE

        dominant = {}
        for oid, bar in bars.items():
            if bar["main_contract"] == 1.0:
                dominant[oid.rstrip("0123456789")] = oid
        orders = []
        for product in self.products:
            main = dominant.get(product)
            if main is None:
                continue
            self.closes[product].append(bars[main]["close"])
            target = self._target(product)
            held = self.held[product]
            pos = ctx.positions.get(held) if held else None
            now = 0 if pos is None else (1 if pos.long_amount else -1 if pos.short_amount else 0)
            if now == target and (held == main or now == 0):
                continue
            if now and (target != now or held != main):
                if target != now:
                    self.crossings += 1
                else:
                    self.rolls += 1
                qty = pos.long_amount or pos.short_amount
                orders.append(Order(held, SIDE.SELL if now > 0 else SIDE.BUY, POSITION_EFFECT.CLOSE, qty))
            if target:
                orders.append(Order(main, SIDE.BUY if target > 0 else SIDE.SELL, POSITION_EFFECT.OPEN,
                                    self.lots[product]))
                self.held[product] = main
            else:
                self.held[product] = None
        return orders

    def on_fill(self, ctx, fill):
        pass


def backtest_models(native=True):
    """The fill, fee and position models: the package's modules, or (for
    the benchmark) the pure-Python references kept under bench/."""
    from trovex.bar_driver import Models

    if native:
        from orvane.mod.stock.decider.commission import FutureCommission
        from orvane.mod.stock.position_model.futures_holding import FuturePosition
        from orvane.mod.stock.trade import Trade

        return Models(Trade, FutureCommission(1), FuturePosition)
    bench = os.path.join(ROOT, "bench")
    if bench not in sys.path:
        sys.path.insert(0, bench)
    from fees import RefFutureCommission, RefTrade
    from ref_positions import RefFuturePosition

    return Models(RefTrade, RefFutureCommission(1), RefFuturePosition)


def futures_of(source, products):
    from orvane.mod.stock.model import INSTRUMENT_TYPE

    return [i for i in source.get_all_instruments()
            if i.type == INSTRUMENT_TYPE.FUTURES.value and i.futures_variety_code in products]


def run_strategy(source, models, on_day=None, log=None, in_log=None, clock=time.perf_counter):
    """The demo's backtest over the whole calendar of the source."""
    from trovex.bar_driver import run_backtest

    strategy = MovingAverageCross(PRODUCTS, LOTS)
    days = list(source.get_trading_calendar())
    run = run_backtest(source, futures_of(source, PRODUCTS), strategy, models, days,
                       starting_cash=STARTING_CASH, on_day=on_day, log=log, in_log=in_log, clock=clock)
    return run, strategy


def open_source(info_path):
    """The process's data source over the bundle under `info_path`."""
    from orvane.mod.kelvra import setting
    from orvane.mod.stock.data.rapid_feed import FastDataSource

    setting.INFO_PATH = info_path
    if "_instance" in FastDataSource.__dict__:
        delattr(FastDataSource, "_instance")
    return FastDataSource()


# ---- the four steps -------------------------------------------------------------


def write_data(info_path):
    from sample_bundle import write_bundle

    t0 = time.time()
    desc = write_bundle(info_path, seed=0)
    cal = desc["calendar"]
    n_futures = sum(len(v) for v in desc["futures"].values())
    print("[1/4] sample data bundle (seed 0) in %s: %d trading days %s..%s, %d stocks, %d futures contracts "
          "(%.1f s)" % (desc["root"], len(cal), cal[0].date(), cal[-1].date(), len(desc["stocks"]), n_futures,
                        time.time() - t0))
    return desc


def research(desc):
    import pandas as pd

    from orvane.mod.stock import quest_api as q

    print("[2/4] research queries (quest_api)")
    with pd.option_context("display.width", 120, "display.max_columns", 8):
        start, end, monday = desc["friday_night"]
        au = [oid for oid in desc["futures"]["AU"] if q.data_proxy.instruments(oid).listed_date <= monday
              <= q.data_proxy.instruments(oid).maturity_date][0]
        frame = q.get_price_future(au, "2021-03-05 14:58", "2021-03-08 09:02", "1m",
                                   ["close", "volume", "calendar_date"])
        night = frame[(frame.index > start) & (frame.index <= end)]
        print("  %s minute bars of the Friday night session (trading day %s), first of %d:" % (
            au, monday.date(), len(night)))
        print(indent(night.head(3)))
        print("  600000.XSHG week candles up to 2021-03-10:")
        print(indent(q.get_candle_stick_future("600000.XSHG", "20210310", "week",
                                               ["open", "high", "low", "close", "volume"], bar_count=3)))
        print("  dominant RB contract on 2021-03-04: %s" % q.get_futures_dominate("RB", "2021-03-04"))
        print("  RB contracts listed on 2021-03-04: %s" % ", ".join(q.get_future_code("RB", "2021-03-04")))
        print("  000001.XSHE dividends 2019-2021:")
        print(indent(q.get_dividend_information("000001.XSHE", "2019-01-01", "2021-12-31")))


def indent(frame):
    return "\n".join("    " + line for line in frame.to_string().splitlines())


def backtest(source, log_path):
    from trovex.utils.logger import user_normal_log
    import logging

    from orvane.mod.kelvra.utils.recorder import in_log, log

    if os.path.exists(log_path):
        os.unlink(log_path)
    user_normal_log.logger.setLevel(logging.INFO)
    handler = log.set_tofile(log_path)
    days = len(source.get_trading_calendar())
    print("[3/4] backtest: %d/%d-day moving-average crossover on the dominant contracts of %s, %d trading days"
          % (FAST, SLOW, ", ".join(PRODUCTS), days))
    step = max(1, days // 10)

    def progress(done, total):
        if done % step == 0 or done == total:
            print("  trading days %d/%d" % (done, total), flush=True)

    try:
        run, strategy = run_strategy(source, backtest_models(), on_day=progress, log=log, in_log=in_log)
    finally:
        user_normal_log.logger.removeHandler(handler)
        handler.close()
    print("  %d bars, %d fills (%d crossings, %d rolls), run log %s" % (
        run.bars, len(run.fills), strategy.crossings, strategy.rolls, log_path))
    return run


def report(run, out_dir):
    import pandas as pd

    from orvane.mod.analyser.report import generate_report

    days = pd.DataFrame(run.days).set_index("date")
    first, last = days.index[0], days.index[-1]
    total_return = days["total_value"].iloc[-1] / run.starting_cash - 1
    years = (last - first).days / 365.25
    peak = days["total_value"].cummax()
    # fsum: the same total on every CPython (from 3.12 on, sum() compensates).
    fees = math.fsum(f.transaction_cost for f in run.fills)
    summary = {
        "strategy_name": STRATEGY_NAME, "run_type": "BACKTEST",
        "start_date": str(first.date()), "end_date": str(last.date()),
        "future_starting_cash": run.starting_cash,
        "total_value": float(days["total_value"].iloc[-1]),
        "total_returns": float(total_return),
        "annualized_returns": float((1 + total_return) ** (1 / years) - 1) if years > 0 else 0.0,
        "max_drawdown": float((1 - days["total_value"] / peak).max()),
        "fills": len(run.fills), "fees": float(fees),
    }
    portfolio = days[["cash", "total_value", "unit_net_value"]]
    account = days[["cash", "margin", "total_value", "holding_pnl", "realized_pnl", "transaction_cost"]]
    holdings = pd.DataFrame(run.holdings, columns=["date", "order_book_id", "buy_quantity", "sell_quantity",
                                                   "buy_avg_open_price", "sell_avg_open_price", "settle_price",
                                                   "margin", "pnl"]).set_index("date")
    trades = pd.DataFrame([{
        "datetime": f.datetime, "trading_datetime": f.trading_datetime, "order_book_id": f.order_book_id,
        "side": f.side.name, "position_effect": f.position_effect.name, "last_price": f.last_price,
        "last_quantity": f.last_quantity, "close_today_amount": f.close_today_amount,
        "transaction_cost": f.transaction_cost, "order_id": f.order_id, "exec_id": f.exec_id,
    } for f in run.fills])
    folder = os.path.join(out_dir, "report")
    if not os.path.isdir(folder):
        os.mkdir(folder)
    generate_report({"summary": summary, "portfolio": portfolio, "future_account": account,
                     "futures_holdings": holdings, "trades": trades}, folder)
    where = os.path.join(folder, STRATEGY_NAME)
    print("[4/4] report in %s" % where)
    print("  return %.2f%% (%s..%s, annualized %.2f%%, max drawdown %.2f%%)" % (
        100 * summary["total_returns"], summary["start_date"], summary["end_date"],
        100 * summary["annualized_returns"], 100 * summary["max_drawdown"]))
    print("  fills %d, fees paid %.2f" % (summary["fills"], summary["fees"]))
    return where


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out_dir", nargs="?", help="output folder (default: a new temporary folder)")
    args = parser.parse_args(argv)
    try:
        out_dir = prepare_out_dir(args.out_dir)
    except DemoError as e:
        print("backtest_demo: error: %s" % e, file=sys.stderr)
        return 2
    use_paths()
    t0 = time.time()
    print("orvane demo, output in %s" % out_dir)
    info_path = os.path.join(out_dir, "info")
    desc = write_data(info_path)
    source = open_source(info_path)
    research(desc)
    logs = os.path.join(out_dir, "logs")
    if not os.path.isdir(logs):
        os.mkdir(logs)
    run = backtest(source, os.path.join(logs, "run.log"))
    report(run, out_dir)
    print("done in %.1f s" % (time.time() - t0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
