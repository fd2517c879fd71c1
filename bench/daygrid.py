"""Calendar search speed: the native searches against a pure-Python reference
of the same contract (NumPy's searchsorted plus the rule), on the same inputs
in one run, median of repeats; a native no-op called the same way shows the
interpreter's own cost of such a call.

    python bench/daygrid.py [--rows 250000] [--keys 1000000] [--repeats 5]

Each figure is the time per call of a Python loop `fn(table, key, k, k)` over
all keys (the loop itself included, as a caller pays it).  Over a large table
the halving search waits on memory (a fresh cache line, often a fresh page,
per step in the lower levels), and the reference's searchsorted pays the same;
the packed column and the 2-row column show the share of that wait and the
cost of the call itself.
"""
import argparse
import os
import platform
import statistics
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for p in (os.path.join(ROOT, "tests", "daygrid"), os.path.join(ROOT, "build", "pkg"), os.path.join(ROOT, "host")):
    if os.path.isdir(p) and p not in sys.path:
        sys.path.insert(0, p)

import daygrid_reference as ref  # noqa: E402
from orvane.mod.kelvra.data import _daygrid_bridge, _daygrid_core  # noqa: E402


def ref_bridge_ensure(dividers, minute_val, offset, match_plus):
    """The dispatch as plain Python over the reference search."""
    if isinstance(dividers, np.ndarray):
        dividers = dividers[:, 0]
    return ref.ensure(dividers, minute_val, offset, match_plus)


# A native call that takes the same four positional arguments and does no
# work with them.
NOOP = "".format


def inputs(rows, nkeys, seed=7):
    """A bar table of `rows` x 8 float64 with ascending minute times in column
    0, and random keys: three in four between bar times, one on a bar time."""
    rng = np.random.default_rng(seed)
    minute = 60_000_000_000
    times = 1_577_836_800_000_000_000 + minute * np.sort(rng.choice(rows * 2, rows, replace=False))
    bars = rng.random((rows, 8))
    bars[:, 0] = times
    keys = rng.integers(int(times[0]) - minute, int(times[-1]) + minute, nkeys)
    keys[::4] = times[rng.integers(0, rows, len(keys[::4]))]
    offsets = rng.integers(-5, 6, nkeys)
    return bars, keys.tolist(), offsets.tolist()


def loop_time(fn, table, keys, offsets):
    t0 = time.perf_counter()
    for k, o in zip(keys, offsets):
        fn(table, k, o, o)
    return (time.perf_counter() - t0) / len(keys)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", type=int, default=250_000)
    ap.add_argument("--keys", type=int, default=1_000_000)
    ap.add_argument("--repeats", type=int, default=5)
    a = ap.parse_args()

    bars, keys, offsets = inputs(a.rows, a.keys)
    column = bars[:, 0]  # precomputed once: the strided view the dispatch hands over
    packed = np.ascontiguousarray(column)  # the same keys packed, for comparison

    for k, o in zip(keys[:20000], offsets[:20000]):
        expected = ref_bridge_ensure(bars, k, o, o)
        assert _daygrid_bridge.ensure_divider_fdx(bars, k, o, o) == expected
        assert _daygrid_core.ensure_divider_fdx(column, k, o, o) == expected

    cases = {
        "bridge, bar table": (_daygrid_bridge.ensure_divider_fdx, ref_bridge_ensure, bars),
        "core, column view": (_daygrid_core.ensure_divider_fdx, ref.ensure, column),
        "core, packed column": (_daygrid_core.ensure_divider_fdx, ref.ensure, packed),
        "core, 2-row column": (_daygrid_core.ensure_divider_fdx, ref.ensure, column[:2]),
    }
    runs = {name: ([], []) for name in cases}
    noop = []
    # Interleaved, so drifting machine load touches every case alike.
    for _ in range(a.repeats):
        noop.append(loop_time(NOOP, column, keys, offsets))
        for name, (native, reference, table) in cases.items():
            runs[name][0].append(loop_time(native, table, keys, offsets))
            runs[name][1].append(loop_time(reference, table, keys, offsets))

    ns = 1e9
    t_noop = statistics.median(noop)
    print("CPython %s; %d x 8 float64 bars, %d random keys, median of %d"
          % (platform.python_version(), a.rows, a.keys, a.repeats))
    print("native no-op (str.format, same 4 arguments): %.0f ns/call" % (t_noop * ns))
    print("%-22s %12s %12s %10s %12s" % ("case", "native ns", "reference ns", "speed-up", "x no-op"))
    for name, (native, reference) in runs.items():
        tn, tr = statistics.median(native), statistics.median(reference)
        print("%-22s %12.0f %12.0f %9.1fx %11.2fx" % (name, tn * ns, tr * ns, tr / tn, tn / t_noop))


if __name__ == "__main__":
    main()
