"""Host code that runs inside a native call (a key's hash or comparison, a
value's methods, a property) drops or replaces entries of a map given in the
same call: the call must still hold what it uses.  `Mortal` values note
their end in `dead`; each case prints what it saw at the moment of use, which
is an empty list when the call held its values.  Run in a child: a call
that does not hold them uses freed memory."""
import pytest

PRELUDE = """
import sys, types
dead = []
armed = []
class Mortal:
    def __del__(self):
        dead.append(type(self).__name__)
class Key(str):
    def __del__(self):
        dead.append(type(self).__name__)
"""

CASES = {
    # The message given by keyword, dropped by the logger's own key lookup.
    "recorder_message_keyword": """
from orvane.mod.kelvra.utils import recorder
seen = []
class Sink:
    def info(self, message):
        seen.append(list(dead))
recorder.user_normal_log = Sink()
class Logger(recorder.BacktestLog):
    key = property(lambda self: kw.clear() or b"", lambda self, v: None)
kw = {"message": Mortal()}
recorder.BacktestLog.info.__wrapped__(Logger(), **kw)
print(seen)
""",
    # The proxy's path, removed from the proxy by its own hash.
    "deferred_import_path_hash": """
from orvane.mod.kelvra.utils.deferred_import import DeferredImport
seen = []
class Path(Key):
    def __hash__(self):
        proxy.__dict__.pop("module_path")
        return str.__hash__(self)
    def __eq__(self, other):
        seen.append(list(dead))
        return str.__eq__(self, other)
DeferredImport.IMPORTED_MODULE["target.path"] = 1
proxy = DeferredImport("x")
proxy.__dict__["module_path"] = Path("target.path")
getattr(proxy, "__probe__", None)
print(seen)
""",
    # The table's name, replaced while the column class is looked up.
    "query_forge_table_name": """
from orvane.mod.kelvra.research.normal_query import query_forge as q
model = q.StrModel("x")
armed = []
class Hook(str):
    def __hash__(self):
        return str.__hash__("StrModelAttr")
    def __eq__(self, other):
        if armed:
            model.__dict__["name"] = "other"
        return False
cls = q.StrModelAttr
del q.StrModelAttr
q.__dict__[Hook("hook")] = None
q.StrModelAttr = cls
model.__dict__["name"] = Key("table")
armed.append(1)
column = model.close
print(dead)
""",
    # A value whose encoding empties the caller's map.
    "api_shared_record_json": """
from orvane.mod.kelvra.api import api_shared
seen = []
api_shared.record = lambda **values: seen.append(list(dead))
class Emptying(dict):
    def items(self):
        kw.clear()
        return []
kw = {Key("k" * 3): Emptying(a=1)}
api_shared.record_json.__wrapped__(**kw)
print(seen)
""",
    # A keyword whose text form empties the caller's map.
    "kvbcolz_attach_keywords": """
import tempfile
from orvane.mod.kelvra.utils import kvbcolz
seen = []
kvbcolz.bcolz = types.SimpleNamespace(open=lambda *a, **k: seen.append(list(dead)))
class Extra(Key):
    def __str__(self):
        kw.clear()
        return str.__str__(self)
kw = {Extra("extra"): Mortal()}
kvbcolz.attach(tempfile.mkdtemp() + "/store", **kw)
print(seen)
""",
    # An operation's keywords, emptied by a key's hash as they are bound.
    "kvrpc_operation_keywords": """
from orvane.mod.kelvra.utils import kvrpc
class Param(Key):
    def __hash__(self):
        if armed:
            entry.clear()
        return str.__hash__(self)
entry = {Param("_" + "path"): Mortal()}
kvrpc.APIClient.request_methods["probe"] = entry
armed.append(1)
op = kvrpc.kv_api.probe
assert list(op.keywords) == ["_path"], op.keywords
print(dead)
""",
    # A field whose hash empties the caller's map.
    "normalize_dict_to_nametuple": """
from orvane.mod.kelvra.utils import normalize
class Field(Key):
    def __hash__(self):
        if armed:
            fields.clear()
        return str.__hash__(self)
fields = {Field("a" * 2): Mortal()}
armed.append(1)
row = normalize.dict_to_nametuple(fields, "Row")
assert row._fields == ("aa",) and type(row.aa) is Mortal
print(dead)
""",
    # A loaded module dropped from sys.modules while its map is searched.
    "import_from_loaded_module": """
import weakref
from orvane.mod.kelvra import simulate
name = "orvane.mod.kelvra.research.quest_api"
seen = []
class Hook(str):
    def __hash__(self):
        return str.__hash__("get_all_trade_days")
    def __eq__(self, other):
        if name in sys.modules:
            del sys.modules[name]
            seen.append(list(dead))
        return False
module = types.ModuleType(name)
module.__dict__[Hook("hook")] = None
module.get_all_trade_days = lambda: ["d"]
watch = weakref.ref(module, lambda r: dead.append("module"))
sys.modules[name] = module
del module
simulate.SimulateService._is_trading_day(types.SimpleNamespace(stock_market="STOCK"), "d")
print(seen)
""",
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_values_used_by_the_call_stay_held(run_fresh, case):
    code = CASES[case]
    proc = run_fresh(PRELUDE + code, check=False)
    assert proc.returncode == 0, proc.stderr
    # Nothing dead at the moment of use (the hooks ran once: one moment seen).
    expected = "[[]]\n" if code.rstrip().endswith("print(seen)") else "[]\n"
    assert proc.stdout == expected, proc.stdout + proc.stderr
