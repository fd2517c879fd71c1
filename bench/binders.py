"""Binder speed: the data source's calendar methods and a no-op, each bound
through every def-style binder of src/bind (module function, method,
classmethod, staticmethod, __init__) against the same C++ body bound with
pybind11's own def, per call, best of repeated runs.

    python bench/binders.py [--tree DIR ...] [--calls 100000] [--repeats 5] [--rounds 2]

The bodies come from a bench-only module (bench/native) built here, with a
Release build's flags, against each source tree given (default: this one;
give an older checkout too to compare its binders, e.g. --tree ../before
--tree .).  Each tree's figures come from a child interpreter with that
tree's modules (its build/pkg: build it first) on the path; the trees run
in turn, `--rounds` times.  A run is a plain Python loop over 100,000
moments, timed in slices of 5,000 calls; each figure is the quickest slice
of all runs (a busy machine slows some slices, never speeds one).  Every
call is the form a caller writes (`src.get_pre_trade_date(dt)`,
`cls.name(dt)`, `Cls(dt)`); the no-op shows the cost of the call alone.
"""
import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SLICE = 5000  # calls timed at a time
BODIES = ["noop", "get_pre_trade_date", "get_after_trade_date", "get_trading_date"]
# kind: (binder name, pybind11 name, the call)
KINDS = {
    "module function": ("def_host", "pybind", "fn(d)"),
    "method (def_host_method)": ("def_host_method", "pybind_method", "src.{}(d)"),
    "method (def_method)": ("def_method", "pybind_method", "src.{}(d)"),
    "classmethod": ("def_classmethod", "pybind_classmethod", "cls.{}(d)"),
    "staticmethod": ("def_staticmethod", "pybind_staticmethod", "cls.{}(d)"),
    "__init__": ("def_init", "pybind_init", "fn(d)"),
}


def build(tree, py):
    """Builds binders_bench against `tree`; returns the folder holding it."""
    tag = "%s-py%d%d" % (os.path.basename(os.path.abspath(tree)), *sys.version_info[:2])
    out = os.path.join(ROOT, "build", "bench-binders", tag)
    if not os.path.exists(os.path.join(out, "build.ninja")):
        pybind11_dir = subprocess.check_output([py, "-m", "pybind11", "--cmakedir"], text=True).strip()
        subprocess.check_call(["cmake", "-S", os.path.join(ROOT, "bench", "native"), "-B", out, "-G", "Ninja",
                               "-DORVANE_ROOT=" + os.path.abspath(tree), "-DPython_EXECUTABLE=" + py,
                               "-Dpybind11_DIR=" + pybind11_dir], stdout=subprocess.DEVNULL)
    subprocess.check_call(["cmake", "--build", out, "-j", os.environ.get("JOBS", "4")], stdout=subprocess.DEVNULL)
    return out


def loop(call):
    ns = {}
    exec("def run(src, cls, fn, moments):\n    for d in moments:\n        %s\n" % call, ns)
    return ns["run"]


def child(tree, module_dir, calls, repeats):
    """Times every case in this interpreter; prints the figures (ns a call)."""
    for p in (module_dir, os.path.join(tree, "host"), os.path.join(tree, "build", "pkg")):
        sys.path.insert(0, p)
    import numpy as np
    import pandas as pd

    from orvane.mod.kelvra import setting
    from orvane.mod.kelvra.data.trading_dates_store import write_trading_dates

    info = tempfile.mkdtemp()
    days = pd.bdate_range("2000-01-03", periods=5000)
    write_trading_dates(os.path.join(info, "stock", "trading_dates.bcolz"), days)
    setting.INFO_PATH = info
    import binders_bench as bb

    src = bb.FastDataSource()
    bb.set_source(src)
    cal = src.get_trading_calendar()
    rng = np.random.RandomState(0)
    # Moments well inside the calendar, so every body finds its answer.
    lo, hi = cal[10].value, cal[-10].value
    moments = [pd.Timestamp(int(k)) for k in rng.randint(lo, hi, calls)]
    cls = type(src)

    cases = []
    for body in BODIES:
        for kind, (binder, pybind, call) in KINDS.items():
            for via, name in (("binder", "%s_%s" % (body, binder)), ("pybind11", "%s_%s" % (body, pybind))):
                fn = getattr(bb, name, None)
                cases.append((body, kind, via, loop(call.format(name)), fn))
    # The methods as the data source ships them.
    for body in BODIES[1:]:
        cases.append((body, "as shipped", "binder", loop("src.%s(d)" % body), None))

    # Each run of all the moments is timed in slices: on a busy machine the
    # quickest slices are the ones another process left alone.
    slices = [moments[i:i + SLICE] for i in range(0, len(moments), SLICE)]
    best = {}
    for _ in range(repeats):
        for body, kind, via, run, fn in cases:
            key = "%s|%s|%s" % (body, kind, via)
            for part in slices:
                t = time.perf_counter()
                run(src, cls, fn, part)
                t = (time.perf_counter() - t) / len(part) * 1e9
                best[key] = min(best.get(key, t), t)
    print(json.dumps(best))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tree", action="append", help="source tree whose binders are timed (repeatable)")
    ap.add_argument("--calls", type=int, default=100_000)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--child", nargs=2, metavar=("TREE", "MODULE_DIR"), help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        return child(a.child[0], a.child[1], a.calls, a.repeats)

    trees = [os.path.abspath(t) for t in (a.tree or [ROOT])]
    names = [os.path.basename(t) for t in trees]
    print("CPython %s (%s); %d calls a run, best of %d runs x %d rounds; ns a call"
          % (platform.python_version(), sys.executable, a.calls, a.repeats, a.rounds))
    dirs = [build(t, sys.executable) for t in trees]
    best = [{} for _ in trees]
    for _ in range(a.rounds):
        for i, (tree, d) in enumerate(zip(trees, dirs)):
            out = subprocess.check_output([sys.executable, __file__, "--child", tree, d, "--calls", str(a.calls),
                                           "--repeats", str(a.repeats)], text=True)
            for k, v in json.loads(out.splitlines()[-1]).items():
                best[i][k] = min(best[i].get(k, v), v)

    head = "%-22s %-26s" % ("body", "binder kind")
    for n in names:
        head += " %12s %12s %7s" % ("pybind11 " + n[:3], "binder " + n[:3], "ratio")
    print(head)
    for body in BODIES:
        for kind in list(KINDS) + ["as shipped"]:
            line = "%-22s %-26s" % (body, kind)
            if "%s|%s|binder" % (body, kind) not in best[0]:
                continue
            for b in best:
                p = b.get("%s|%s|pybind11" % (body, kind))
                v = b["%s|%s|binder" % (body, kind)]
                line += " %12s %12.0f %7s" % ("%.0f" % p if p else "-", v, "%.2f" % (v / p) if p else "-")
            print(line)
    print("ratio: binder / pybind11's def in the same tree (1.00 or less: no slower)")


if __name__ == "__main__":
    main()
