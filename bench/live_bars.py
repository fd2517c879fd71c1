"""Live quote and live bar speed: the native modules against the pure-Python
reference of the same rules (tests/live/live_reference.py), on the same
inputs in one run, median of repeats, frames or results checked equal first.
A native no-op called the same way shows the floor of a call.

    python bench/live_bars.py [--repeats 5] [--records 50000]
"""
import argparse
import functools
import os
import platform
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for p in (os.path.join(ROOT, "tests"), os.path.join(ROOT, "build", "pkg"), os.path.join(ROOT, "host")):
    if os.path.isdir(p) and p not in sys.path:
        sys.path.insert(0, p)

import json  # noqa: E402

import pandas as pd  # noqa: E402

from live import live_reference as ref  # noqa: E402
from orvane.mod.stock.data import live_bridge as lb  # noqa: E402
from orvane.mod.stock.data import live_quotes as lq  # noqa: E402
from orvane.mod.stock.model import Instrument  # noqa: E402


class Api(object):
    def __init__(self, reply):
        self.reply = reply

    def brennic_request(self, **kwargs):
        return self.reply


class QuietLog(object):
    def info(self, *a, **k):
        pass

    warn = error = info


def timed(fn, *args):
    t0 = time.perf_counter()
    fn(*args)
    return time.perf_counter() - t0


def median_pair(native, reference, repeats, noop=None):
    tn, tr, t0 = [], [], []
    for _ in range(repeats):
        tn.append(native())
        tr.append(reference())
        if noop:
            t0.append(noop())
    return statistics.median(tn), statistics.median(tr), (statistics.median(t0) if t0 else None)


def report(name, n, tn, tr, t0=None, unit="record"):
    line = "%-46s %10.0f ns/%s  ref %10.0f ns  %6.1fx" % (name, tn / n * 1e9, unit, tr / n * 1e9, tr / tn)
    if t0 is not None:
        line += "   no-op %6.0f ns" % (t0 / n * 1e9)
    print(line)


# ---------------------------------------------------------------- replies
def xml_body(n, ids, minute):
    parts = ['<?xml version="1.0" encoding="GB2312"?><Root><DataResult><CodeIndex Code="SZ(000001)">']
    base = pd.Timestamp("2019-08-21 09:30")
    for i in range(n):
        t = base + pd.Timedelta(minutes=i % 240, days=i // 240)
        stamp = "%d%s" % (t.year - 1990, t.strftime("%m%d%H%M")) if minute else t.strftime("%Y%m%d")
        items = []
        for fid in ids:
            value = stamp if fid == "1" else ("x" if fid == "5" else "%.2f" % (10 + (i % 97) / 10.0))
            items.append('<Item Id="%s"><Value>%s</Value></Item>' % (fid, value))
        parts.append("<Record>%s</Record>" % "".join(items))
    parts.append("</CodeIndex></DataResult></Root>")
    return "".join(parts).encode("gb2312")


def json_body(n, packed):
    base = pd.Timestamp("2019-08-21 09:30")
    table = []
    for i in range(n):
        t = base + pd.Timedelta(minutes=i % 240, days=i // 240)
        rec = {"1": lq._convert_dt(t.strftime("%Y%m%d%H%M%S")) if packed else t.strftime("%Y-%m-%d %H:%M:%S")}
        for fid in ref.FUTURE_IDS[1:]:
            rec[fid] = 3500.0 + (i % 89)
        table.append(rec)
    return json.dumps({"error": None, "result": {"data": [{"4": "rb2010", "table": table}]}}).encode("utf-8")


def bench_replies(a):
    inst = Instrument({"order_book_id": "000001.XSHE", "market_hq": "SZ", "symbol_hq": "000001", "type": "stock"})
    lq.system_log = QuietLog()
    hook_s = lambda row, last_symbol_dict: row  # noqa: E731
    cases = []
    stock_ids = ["5"] + ref.STOCK_IDS[1:] + ["19"]  # 9 items: the table's eight and a repeated turnover
    stock_reply = xml_body(a.records, stock_ids, minute=True)
    option_reply = xml_body(a.records, ref.OPTION_IDS, minute=True)
    for label, cls, reply, fields, ids, reader in [
        ("stock minutes", lq.StockBaseDataRequest, stock_reply, ref.STOCK_FIELDS, ref.STOCK_IDS,
         ref.stock_minute_time),
        ("option minutes", lq.OptionBaseDataRequest, option_reply, ref.OPTION_FIELDS, ref.OPTION_IDS,
         ref.option_time),
    ]:
        for hook in (None, hook_s):
            req = cls(inst, data_fix_fn=hook)
            req.kv_api = Api(reply)
            req.set_start("20190821093000")
            req.set_end("20190821150000")
            native = functools.partial(timed, req.handle_minute)
            reference = functools.partial(timed, ref.parse_xml, reply, fields, ids, reader, hook)
            pd.testing.assert_frame_equal(req.handle_minute(), ref.parse_xml(reply, fields, ids, reader, hook))
            cases.append(("%s, %s" % (label, "hook" if hook else "no hook"), native, reference))
    fut = Instrument({"order_book_id": "RB2010", "market_hq": "SHFE", "symbol_hq": "rb2010", "type": "FUTURE"})
    ugf = Instrument({"order_book_id": "RB2010", "market_hq": "UGFF", "symbol_hq": "rb2010", "type": "FUTURE"})
    n_fut = 55550
    for label, inst_f, packed, reader in [("futures, text times", fut, False, ref.future_text_time),
                                          ("futures, packed times", ugf, True, ref.future_packed_time)]:
        reply = json_body(n_fut, packed)
        req = lq.FutureBaseDataRequest(inst_f)
        req.kv_api = Api(reply)
        req.set_start("20190821093000")
        req.set_end("20190821150000")
        pd.testing.assert_frame_equal(req.handle_minute(),
                                      ref.parse_json(reply, ref.FUTURE_FIELDS, ref.FUTURE_IDS, reader, None))
        cases.append((label, functools.partial(timed, req.handle_minute),
                      functools.partial(timed, ref.parse_json, reply, ref.FUTURE_FIELDS, ref.FUTURE_IDS, reader,
                                        None)))
    for name, native, reference in cases:
        tn, tr, _ = median_pair(native, reference, a.repeats)
        n = n_fut if name.startswith("futures") else a.records
        report(name, n, tn, tr)


# ---------------------------------------------------------------- per-call paths
def loop(fn, items):
    t0 = time.perf_counter()
    for x in items:
        fn(x)
    return time.perf_counter() - t0


def loop2(fn, items, b):
    t0 = time.perf_counter()
    for x in items:
        fn(x, b)
    return time.perf_counter() - t0


def bench_convert(a):
    n = 100000
    base = pd.Timestamp("2019-01-02 09:30")
    stamps = [base + pd.Timedelta(minutes=i) for i in range(n)]
    texts = [t.strftime("%Y%m%d%H%M%S") for t in stamps]
    packed = [lq._convert_dt(t) for t in texts]
    decimal = [int("%d%s" % (t.year - 1990, t.strftime("%m%d%H%M"))) for t in stamps]
    assert [lq._convert_dt(t) for t in texts[:1000]] == [ref.convert_dt(t) for t in texts[:1000]]
    assert [lq._convert_dt(c, 1) for c in packed[:1000]] == [ref.convert_dt(c, 1) for c in packed[:1000]]
    assert [lq._convert_dt(c) for c in decimal[:1000]] == [ref.convert_dt(c) for c in decimal[:1000]]
    for name, items, binary in [("_convert_dt encode text", texts, None), ("_convert_dt decode packed", packed, 1),
                                ("_convert_dt decode decimal", decimal, 0)]:
        if binary is None:
            native = functools.partial(loop, lq._convert_dt, items)
            reference = functools.partial(loop, ref.convert_dt, items)
            noop = functools.partial(loop, id, items)
        else:
            native = functools.partial(loop2, lq._convert_dt, items, binary)
            reference = functools.partial(loop2, ref.convert_dt, items, binary)
            noop = functools.partial(loop2, divmod, items, 7)
        tn, tr, t0 = median_pair(native, reference, a.repeats, noop)
        report(name, n, tn, tr, t0, unit="call")


def bench_hooks(a):
    n = 100000
    base = pd.Timestamp("2019-08-21 09:31")
    times = [base + pd.Timedelta(minutes=i % 200) for i in range(n)]
    last = {"close": 10.0, "high_limit": 11.0, "order_book_id": "000001.XSHE", "volume": 200.0,
            "turnover_rate": 2.0, "is_paused": 0.0, "factor": 1.25, "is_st": 0.0, "settle": 9.9,
            "open_interest": 100.0, "avg_price": 9.9}
    raws = [{"ticker": "000001", "trade_date": t, "open": 10.0, "high": 10.5, "low": 9.8, "close": 10.2,
             "volume": 100.0 + i % 7, "turnover": 1020.0, "settle": 0.0, "open_interest": 120.0}
            for i, t in enumerate(times)]
    prev = dict(raws[0])
    kinds = [
        ("stock repair (_data_fix)", lb._data_fix, ref.data_fix, True, {"rm_mins": ["0930"]}),
        ("futures repair (_data_future_fix)", lb._data_future_fix, ref.data_future_fix, False, {}),
        ("option repair (_data_option_fix)", lb._data_option_fix, ref.data_option_fix, True, {}),
    ]
    for name, native_fn, ref_fn, with_prev, extra in kinds:
        L = dict(last, rm_before_dt=True)
        nat = functools.partial(native_fn, last_data=L, **extra)
        rf = functools.partial(ref_fn, last_data=L, **extra)
        nop = functools.partial(dict, last_data=L, **extra)
        r1, r2 = [dict(r) for r in raws], [dict(r) for r in raws]
        kw = {"last_symbol_dict": prev} if with_prev else {}
        for x, y in zip(r1[:2000], r2[:2000]):
            a1, a2 = nat(x, **kw), rf(y, **kw)
            assert {k: v for k, v in a1.items() if v == v} == {k: v for k, v in a2.items() if v == v}

        def run(fn, rows):
            t0 = time.perf_counter()
            for r in rows:
                fn(r, **kw)
            return time.perf_counter() - t0

        tn, tr, t0 = median_pair(functools.partial(run, nat, r1), functools.partial(run, rf, r2), a.repeats,
                                 functools.partial(run, nop, r1))
        report(name, n, tn, tr, t0)


def bench_factor(a):
    """Warm look-ups after a real load of the day's table from a Feather
    entry of the SQL result cache in a temporary INFO_PATH."""
    import base64
    import hashlib
    import tempfile

    import pyarrow.feather as feather
    from cachetools import TTLCache

    from orvane.mod.kelvra import setting

    n = 1000000
    day = time.strftime("%Y-%m-%d")
    symbols = ["%06d.XSHE" % i for i in range(1000)]
    frame = pd.DataFrame({"symbol": symbols, "factor": [1.0 + i / 1000.0 for i in range(1000)]})
    info = tempfile.mkdtemp()
    setting.INFO_PATH = info
    sql = "select symbol, factor from last_stock_factor where trade_date = '%s';" % day
    folder = os.path.join(info, "extra_store.h5")
    os.makedirs(folder)
    feather.write_feather(frame, os.path.join(folder, hashlib.md5(base64.b64encode(sql.encode())).hexdigest()))
    cache = TTLCache(maxsize=10240, ttl=72000)
    lb.real_factor_cache = cache
    assert lb._real_factor(symbols[1]) == 1.001 and cache.date == day
    seq = [symbols[i % 1000] for i in range(n)]

    def reference(symbol):
        today = time.strftime("%Y-%m-%d")
        if getattr(cache, "date", None) != today:
            raise AssertionError("cold")
        return ref.real_factor(cache, symbol, today)

    assert [lb._real_factor(s) for s in symbols] == [reference(s) for s in symbols]
    tn, tr, t0 = median_pair(functools.partial(loop, lb._real_factor, seq), functools.partial(loop, reference, seq),
                             a.repeats, functools.partial(loop, id, seq))
    report("_real_factor warm look-up", n, tn, tr, t0, unit="call")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--records", type=int, default=50000)
    ap.add_argument("--only", default="")
    a = ap.parse_args()
    print("CPython %s, pandas %s; median of %d" % (platform.python_version(), pd.__version__, a.repeats))
    for name, fn in [("replies", bench_replies), ("convert", bench_convert), ("hooks", bench_hooks),
                     ("factor", bench_factor)]:
        if not a.only or a.only == name:
            fn(a)


if __name__ == "__main__":
    main()
