"""The main job's futures backtest (examples/backtest_demo.py) over the sample
bundle, with the native fill, fee and position models against their
pure-Python references (bench/fees.py, bench/ref_positions.py), in one run.

    python bench/backtest.py [--repeats R]

Both runs read the same bars through the same data source and engine
stand-in (host/trovex/bar_driver.py); the time spent inside the models'
calls is measured apart from the stand-in's own (bar feed, strategy,
ledger). Prints the median of each, the ratios, bars and fills per second,
and a native no-op called once per model call of the run. Times are the
process's CPU time.
"""
import argparse
import gc
import os
import platform
import statistics
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))

import backtest_demo as demo  # noqa: E402

demo.use_paths()


def one_run(source, native):
    run, _ = demo.run_strategy(source, demo.backtest_models(native), clock=time.process_time)
    return run


def noop_run(calls):
    from trovex.const import SIDE

    from orvane.mod.stock.trade import Trade

    f, v = Trade._enum_to_str, SIDE.BUY
    t0 = time.process_time()
    for _ in range(calls):
        f(v)
    return time.process_time() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="orvane-bench-") as tmp:
        info = os.path.join(tmp, "info")
        from sample_bundle import write_bundle

        write_bundle(info, seed=0)
        source = demo.open_source(info)
        # Both must make the same fills and end at the same value first.
        a, b = one_run(source, True), one_run(source, False)
        print("  check native %d fills, value %.4f; reference %d fills, value %.4f" % (
            len(a.fills), a.days[-1]["total_value"], len(b.fills), b.days[-1]["total_value"]))
        if (len(a.fills), round(a.days[-1]["total_value"], 4)) != (len(b.fills), round(b.days[-1]["total_value"], 4)):
            sys.exit("native and reference runs disagree")
        bars, fills = a.bars, len(a.fills)
        # One model call per fill (create, fee, cal_close_today_amount,
        # apply_trade, output_json) and about ten per position and day.
        calls = 5 * fills + 10 * sum(1 for _ in a.holdings)
        gc.collect()
        rows = []
        for _ in range(args.repeats):
            n, r = one_run(source, True), one_run(source, False)
            rows.append((n.seconds, n.model_seconds, r.seconds, r.model_seconds, noop_run(calls)))
    n_total, n_model, r_total, r_model, floor = (statistics.median(x[k] for x in rows) for k in range(5))
    print("CPython %s, median of %d repeats; %d trading days, %d bars, %d fills" % (
        platform.python_version(), args.repeats, len(a.days), bars, fills))
    print("%-10s %9s %9s %12s %12s %12s" % ("", "total s", "models s", "stand-in s", "bars/s", "fills/s"))
    for name, total, model in (("native", n_total, n_model), ("reference", r_total, r_model)):
        print("%-10s %9.3f %9.3f %12.3f %12.0f %12.0f" % (name, total, model, total - model, bars / total,
                                                          fills / total))
    print("ratio end to end %.1fx (target >= 3x); models alone %.1fx; native no-op x %d calls %.3fs" % (
        r_total / n_total, r_model / n_model, calls, floor))


if __name__ == "__main__":
    main()
