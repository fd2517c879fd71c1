"""Research utilities against plain references of the same rules, timed in
one run (median of repeats, ratio printed):

- factor_clean, "median_extremum-triple_deviation-standardize-percentage_score",
  on 5,000 x 300 and 500 x 30 float64 frames with 2% NaN, against the
  vectorised pandas steps (results checked equal within 1e-12);
- normalize_symbol, 10^6 calls over a mix of codes, against the Python
  function of the same rule.

A native no-op called the same way shows the floor of one call.

    python bench/research.py [--repeats R] [--calls N]
"""
import argparse
import os
import platform
import statistics
import sys
import time

import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for p in (os.path.join(ROOT, "tests", "research"), os.path.join(ROOT, "host"), os.path.join(ROOT, "build", "pkg")):
    if os.path.isdir(p) and p not in sys.path:
        sys.path.insert(0, p)

import research_reference as ref  # noqa: E402
from orvane.mod.kelvra.utils import factor_scrub  # noqa: E402

CHAIN = "median_extremum-triple_deviation-standardize-percentage_score"


def frame(rows, cols, seed=11):
    rng = np.random.default_rng(seed)
    data = rng.standard_t(3, size=(rows, cols)) * rng.uniform(0.5, 50, cols)
    data[rng.random((rows, cols)) < 0.02] = np.nan
    return pd.DataFrame(data, columns=["f%d" % j for j in range(cols)])


def timed(fn, *args):
    t0 = time.perf_counter()
    fn(*args)
    return time.perf_counter() - t0


def bench_factor(rows, cols, repeats):
    df = frame(rows, cols)
    pd.testing.assert_frame_equal(factor_scrub.factor_clean(df, CHAIN), ref.factor_clean(df, CHAIN),
                                  check_exact=False, rtol=0, atol=1e-12)
    noop = df.copy  # a native call on the same frame: the floor of one call
    native, reference, floor = [], [], []
    for _ in range(repeats):
        native.append(timed(factor_scrub.factor_clean, df, CHAIN))
        reference.append(timed(ref.factor_clean, df, CHAIN))
        floor.append(timed(noop))
    tn, tr, tf = (statistics.median(x) for x in (native, reference, floor))
    print("factor_clean %5d x %3d   native %8.2f ms  pandas %8.2f ms  ratio %5.1fx (target >= 3x)"
          "  frame copy %6.2f ms" % (rows, cols, tn * 1e3, tr * 1e3, tr / tn, tf * 1e3))


def bench_symbols(calls, repeats):
    from orvane.mod.kelvra.utils import normalize

    base = ["600000.XSHG", " 000001.XSHE ", "IF2406.CCFFEX", "A-1.X-Y", "a.b.c", "510300", None, 5,
            "RB2405.SHFE", "中证500.INDX"]
    symbols = (base * (calls // len(base) + 1))[:calls]
    assert [normalize.normalize_symbol(s) for s in base] == [ref.normalize_symbol(s) for s in base]

    def loop(fn):
        t0 = time.perf_counter()
        for s in symbols:
            fn(s)
        return time.perf_counter() - t0

    def mapped(fn):
        t0 = time.perf_counter()
        for _ in map(fn, symbols):
            pass
        return time.perf_counter() - t0

    ns = 1e9 / calls
    for label, run in (("for loop", loop), ("map", mapped)):
        native, reference, floor = [], [], []
        for _ in range(repeats):
            native.append(run(normalize.normalize_symbol))
            reference.append(run(ref.normalize_symbol))
            floor.append(run(id))
        tn, tr, tf = (statistics.median(x) for x in (native, reference, floor))
        print("normalize_symbol %d calls, %-8s native %6.1f ns/call  Python %6.1f ns/call  ratio %5.1fx"
              " (target >= 10x)  no-op id() %5.1f ns/call" % (calls, label, tn * ns, tr * ns, tr / tn, tf * ns))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--calls", type=int, default=1_000_000)
    ap.add_argument("--only", choices=["factor", "symbols"])
    a = ap.parse_args()
    print("CPython %s, pandas %s, NumPy %s; median of %d" % (platform.python_version(), pd.__version__,
                                                             np.__version__, a.repeats))
    if a.only in (None, "factor"):
        bench_factor(5000, 300, a.repeats)
        bench_factor(500, 30, a.repeats * 5)
    if a.only in (None, "symbols"):
        bench_symbols(a.calls, a.repeats)


if __name__ == "__main__":
    main()
