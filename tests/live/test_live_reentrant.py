"""Host code that runs inside a repair or a quote request (a value's
__bool__, __float__ or __class__, a key's __eq__ or __hash__, an id's
__str__) and drops or replaces what the call is reading: the call keeps what
it read, or reads it again, and answers as the host would.  Each case runs
in a child interpreter, repeated, since a use of freed memory kills it."""
import pytest

HEAD = """
import numpy as np
import pandas as pd
from live.conftest import ApiDouble, json_reply, make_instrument, xml_reply
from orvane.mod.stock.data import live_bridge as lb, live_quotes as lq
T = pd.Timestamp("2019-08-21 10:31")
"""

# A settle value whose truth test takes it out of the record: S is still it.
SETTLE_DROPS_ITSELF = """
class Settle(float):
    def __bool__(self):
        rec.pop("settle")
        return True
got = set()
for i in range(200):
    rec = {"trade_date": T, "close": 10.0, "high": 10.5, "low": 9.8, "open_interest": 1.0, "volume": 1.0,
           "turnover": 1.0, "settle": Settle(9.5)}
    out = lb.%s
    [object() for _ in range(10)]
    got.add((type(out["settle"]).__name__, out["settle"], out["change1"]))
print(sorted(got))
"""

# Reading "close" from the previous values runs a key's __eq__ (a text with
# the hash of "close") that drops pre_field_fn, already read.
PRE_FIELD_DROPPED = """
class Close(str):
    calls = 0
    def __hash__(self):
        return hash("close")
    def __eq__(self, other):
        Close.calls += 1
        if Close.calls % 2 == 0:
            L.pop("pre_field_fn", None)
        return str.__eq__(self, other)
got = set()
for i in range(50):
    L = {"pre_field_fn": (lambda x: ("ex-rights", x)), Close("close"): 10.0, "high_limit": 0, "volume": 1.0,
         "turnover_rate": 1.0, "is_paused": 0.0}
    rec = {"trade_date": T, "ticker": "000001", "close": 10.0, "high": 10.5, "low": 9.8, "volume": 100.0,
           "turnover": 1000.0}
    decoys = [(lambda x: "another function") for _ in range(5)]
    got.add(lb._data_fix(rec, L, {"close": 9.0, "volume": 1.0, "turnover_rate": 1.0})["prev_close"])
print(sorted(got))
"""

# A value whose conversion takes it out of the record and fails: its truth
# test follows on the value still held.
CONVERSION_DROPS_ITSELF = """
class High(object):
    def __float__(self):
        rec.pop("high")
        raise ValueError("no number")
    def __bool__(self):
        return True
got = set()
for i in range(300):
    rec = {"trade_date": T, "close": 10.0, "settle": 9.5, "high": High(), "low": 1.0}
    try:
        lb._data_future_fix(rec, {"close": 9.0, "settle": 9.0})
    except TypeError as e:
        got.add(type(e).__name__)
    [High() for _ in range(5)]
print(sorted(got))
"""

# The bar time's isinstance test (its __class__) takes it out of the record
# before the held-bar filter reads it.
BAR_TIME_DROPS_ITSELF = """
hooks = []
class Request(object):
    def __init__(self, instrument, data_fix_fn):
        hooks.append(data_fix_fn)
class Runner(object):
    def __init__(self, log, request):
        pass
    def get_live_quotes(self, *a):
        return None
lb.FutureBaseDataRequest, lb.RealData = Request, Runner
held = np.array([[pd.Timestamp("2019-08-21 10:00").value, 1.0]])
future = make_instrument(order_book_id="RB2010", market_hq="SHFE", symbol_hq="rb2010", type="Future")
lb.futures_minute_quotation_get(future, "2019-08-21", "2019-08-21", ["trade_date", "close"], held)
class Stamp(object):
    value = 0
    @property
    def __class__(self):
        rec.pop("trade_date")
        return pd.Timestamp
got = set()
for i in range(100):
    rec = {"trade_date": Stamp(), "close": 1.0}
    try:
        hooks[0](rec)
    except KeyError as e:
        got.add(repr(e))
    [Stamp() for _ in range(5)]
print(sorted(got))
"""

# The hook's rows carry a key whose hash rewrites the rows kept before: the
# frame is the one the frame library makes of the rows.
ROWS_CHANGED_BY_A_KEY = """
kept = []
class Key(str):
    def __hash__(self):
        for row in kept:
            for k in [k for k in row if type(k) is str and k != "ticker"]:
                row[k] = len(kept) + 0.5
        return str.__hash__(self)
def hook(row, last_symbol_dict=None):
    row = dict(row)
    if kept:
        row[Key("extra")] = 1.0
    kept.append(row)
    return row
bars = [[("1", "2908211031"), ("11", "%%d.25" %% i)] for i in range(6)]
if "%s" == "futures":
    req = lq.FutureBaseDataRequest(make_instrument(order_book_id="RB2010", market_hq="SHFE"), data_fix_fn=hook)
    req.kv_api = ApiDouble(json_reply([{"1": "2019-08-21 10:31:00", "11": i + 0.25} for i in range(6)]))
else:
    req = getattr(lq, "%s")(make_instrument(), data_fix_fn=hook)
    req.kv_api = ApiDouble(xml_reply([("SZ(000001)", bars)]))
req.set_start("20190821093000")
req.set_end("20190821150000")
got = set()
for i in range(3):
    del kept[:]
    got.add(tuple(req.handle_minute()["close"]))
    [dict() for _ in range(100)]
print(sorted(got))
"""

# An id whose text form shortens the id list: the ids are paired with the
# fields as zip pairs them, up to the shorter list.
IDS_SHORTENED = """
class Id(object):
    def __str__(self):
        del ids[-1]
        return "1"
ids = [Id(), "7", "11"]
req = lq.OptionBaseDataRequest(make_instrument())
req.fields_id = ids
req.set_start("20190821093000")
req.set_end("20190821150000")
print(repr(req.gen_params("minute")["datatype"]))
"""

CASES = [
    ("future settle", SETTLE_DROPS_ITSELF % "_data_future_fix(rec, {'close': 9.0, 'settle': 9.0})",
     "[('Settle', 9.5, 0.5)]"),
    ("option settle", SETTLE_DROPS_ITSELF % "_data_option_fix(rec, {'close': 9.0, 'settle': 9.0}, {})",
     "[('Settle', 9.5, 0.5)]"),
    ("pre_field_fn", PRE_FIELD_DROPPED, "[('ex-rights', 10.0)]"),
    ("conversion", CONVERSION_DROPS_ITSELF, "['TypeError']"),
    ("bar time", BAR_TIME_DROPS_ITSELF, "[\"KeyError('trade_date')\"]"),
    ("stock rows", ROWS_CHANGED_BY_A_KEY % ("", "StockBaseDataRequest"), "[(6.5, 6.5, 6.5, 6.5, 6.5, 6.5)]"),
    ("option rows", ROWS_CHANGED_BY_A_KEY % ("", "OptionBaseDataRequest"), "[(6.5, 6.5, 6.5, 6.5, 6.5, 6.5)]"),
    ("futures rows", ROWS_CHANGED_BY_A_KEY % ("futures", ""), "[(6.5, 6.5, 6.5, 6.5, 6.5, 6.5)]"),
    ("ids", IDS_SHORTENED, "'1,7'"),
]


@pytest.mark.parametrize("code, want", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_host_code_changing_what_the_call_reads(run_fresh, code, want):
    done = run_fresh(HEAD + code, check=False)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().split("\n")[-1] == want
