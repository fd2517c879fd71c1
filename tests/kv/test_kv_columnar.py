"""Columnar data cache: the kind table, the kind objects and file-locked
store operations over real bcolz stores."""
import os
import subprocess
import sys
import textwrap
import threading
import types

import bcolz
import numpy as np
import pytest

from orvane.mod.kelvra.utils import filelock, kvbcolz
from orvane.mod.kelvra.utils.kvbcolz import KvBcolz

KINDS = [
    "daily", "minute", "daily_fund", "daily_futures", "minute_futures", "daily_repo", "minute_repo", "daily_option",
    "minute_option", "daily_metal", "minute_metal", "daily_forex", "minute_forex", "fund_net_value", "fund_ota_fee",
    "fund_ota_quota", "fund_ota_status", "index_stocks", "symbol_industry", "concept_stocks", "industry_stocks",
    "index_weight", "mtss", "money_flow", "tick",
]
TABLE_KINDS = {"index_stocks", "symbol_industry", "concept_stocks", "industry_stocks", "index_weight"}
COLUMNS = [17, 10, 16, 31, 11, 10, 10, 16, 12, 10, 7, 5, 5, 7, 11, 13, 5, 2, 16, 2, 2, 2, 10, 18, 53]


@pytest.fixture
def cache(tmp_path, monkeypatch):
    """Kind objects rooted in a temporary data folder."""
    monkeypatch.setattr(KvBcolz, "CACHE_PATH", str(tmp_path))
    monkeypatch.setattr(KvBcolz, "_instance", {})
    return tmp_path


def kind(cache, name):
    (cache / name).mkdir(exist_ok=True)
    return KvBcolz(name)


def rows(n, width=3, start=0.0):
    return np.arange(start, start + n * width, dtype="f8").reshape(n, width)


def table_rows(*dates):
    return np.array([(d, "600000.SH,000001.SZ") for d in dates], dtype=[("date", "f8"), ("stock_symbols", "<U70000")])


# ---- the kind table


def test_kind_table():
    config = KvBcolz.name_config
    assert list(config) == KINDS
    assert [len(c["fields"]) for c in config.values()] == COLUMNS
    assert {k for k, c in config.items() if "dtype" in c} == TABLE_KINDS
    for name, c in config.items():
        assert set(c) <= {"fields", "index", "dtype"}
        assert c["fields"][0] == c.get("index", "trade_date")
    keyed_on_date = {k for k, c in config.items() if "index" in c}
    assert len(keyed_on_date) == 12 and "daily_option" in keyed_on_date and "minute_option" not in keyed_on_date
    assert config["daily_fund"]["fields"] == config["daily"]["fields"][:-1] and config["daily"]["fields"][-1] == "is_st"
    assert config["daily_repo"]["fields"] == config["minute_repo"]["fields"]
    assert config["daily_repo"]["fields"] is not config["minute_repo"]["fields"]
    assert config["daily_forex"]["fields"] is not config["minute_forex"]["fields"]
    tick = config["tick"]["fields"]
    assert tick[9:11] == ["b1_p", "b1_v"] and tick[19:21] == ["a1_p", "a1_v"]
    assert tick[29:31] == ["b6_p", "b6_v"] and tick[39:41] == ["a6_p", "a6_v"] and tick[-1] == "average_ask"
    assert config["index_weight"]["fields"] == ["date", "symbol_weight"]
    assert config["index_weight"]["dtype"] == [("date", "float"), ("stock_symbols", "<U65000")]
    widths = {k: config[k]["dtype"][-1][1] for k in TABLE_KINDS}
    assert widths == {"index_stocks": "<U70000", "symbol_industry": "<U21", "concept_stocks": "<U20000",
                      "industry_stocks": "<U6000", "index_weight": "<U65000"}
    industry = config["symbol_industry"]
    assert [c for c, _ in industry["dtype"]] == industry["fields"]


@pytest.mark.parametrize("name", KINDS)
def test_kind_object_fields(cache, name):
    obj = KvBcolz(name)
    conf = KvBcolz.name_config[name]
    assert obj is KvBcolz(name) and KvBcolz._instance[name] is obj
    assert obj.name == name and obj.path == os.path.join(str(cache), name)
    assert obj.fields is conf["fields"] and obj.index_col == 0 and obj.index == conf["fields"][0]
    assert obj.single is (name not in TABLE_KINDS)
    assert obj.dtype == (np.dtype(conf["dtype"]) if name in TABLE_KINDS else np.dtype("f8"))
    with pytest.raises(AttributeError):
        obj.other = 1  # slots only


def test_unknown_kind(cache):
    for _ in range(2):
        with pytest.raises(KeyError) as info:
            KvBcolz("weekly")
        assert info.value.args == ("name (weekly) is not support.",)
        assert info.value.__suppress_context__ and info.value.__cause__ is None
    assert KvBcolz._instance == {}


def test_cache_path_is_data_path_at_import(run_fresh, tmp_path):
    home = tmp_path / "home"
    proc = run_fresh(
        """
        from orvane.mod.kelvra import setting
        from orvane.mod.kelvra.utils import kvbcolz
        assert kvbcolz.KvBcolz.CACHE_PATH == setting.DATA_PATH
        assert kvbcolz.setting is setting and kvbcolz.filelock.FileLock
        print(kvbcolz.KvBcolz("tick").shm_path("600000.SH"))
        """,
        home=home,
    )
    assert proc.stdout.strip() == str(home / ".trovex" / "kvdata" / "tick" / "600000.SH")


# ---- symbols


@pytest.mark.parametrize("symbol", ["", ".", "..", "a/b", "/etc", "../x", "x.lock", "a\0b", "600000.SH.lock"])
def test_symbol_that_is_not_one_folder_name_is_refused(cache, symbol):
    obj = kind(cache, "daily")
    for call in (obj.shm_path, obj.attach, lambda s: obj.create(s, rows(1)), lambda s: obj.append(s, rows(1)),
                 obj.delete):
        with pytest.raises(ValueError):
            call(symbol)
    assert os.listdir(obj.path) == []


def test_symbol_must_be_text(cache):
    with pytest.raises(TypeError):
        kind(cache, "daily").shm_path(b"600000.SH")


# ---- store operations


def test_create_array_and_table_stores(cache):
    daily, weights = kind(cache, "daily"), kind(cache, "index_stocks")
    store = daily.create("600000.SH", rows(4))
    assert isinstance(store, bcolz.carray) and store.rootdir == os.path.join(daily.path, "600000.SH")
    table = weights.create("000300.SH", table_rows(1.0, 2.0))
    assert isinstance(table, bcolz.ctable) and list(table.names) == ["date", "stock_symbols"]
    assert os.path.exists(os.path.join(daily.path, "600000.SH.lock"))
    assert sorted(daily.list()) == ["600000.SH", "600000.SH.lock"]
    opened = daily.attach("600000.SH")
    assert isinstance(opened, bcolz.carray) and (opened[:] == rows(4)).all()
    assert weights.attach("000300.SH")["date"][:].tolist() == [1.0, 2.0]


def test_second_create_fails_and_keeps_the_first_store(cache):
    daily = kind(cache, "daily")
    daily.create("600000.SH", rows(2))
    with pytest.raises(Exception):
        daily.create("600000.SH", rows(5, start=100))
    assert (daily.attach("600000.SH")[:] == rows(2)).all()
    # The failed operation released its lock.
    lock = filelock.FileLock(daily.shm_path("600000.SH") + ".lock")
    assert lock.acquire(blocking=False)
    lock.release()


def test_append_flushes_and_never_creates(cache):
    daily = kind(cache, "daily")
    with pytest.raises(Exception):
        daily.append("600000.SH", rows(1))
    assert not os.path.exists(daily.shm_path("600000.SH"))
    daily.create("600000.SH", rows(2))
    store = daily.append("600000.SH", rows(3, start=6))
    assert len(store) == 5
    assert (bcolz.open(daily.shm_path("600000.SH"), "r")[:] == rows(5)).all()


def test_delete(cache):
    daily = kind(cache, "daily")
    assert daily.delete("600000.SH", force=True) is False
    with pytest.raises(FileNotFoundError):
        daily.delete("600000.SH")
    daily.create("600000.SH", rows(1))
    daily.create("000001.SZ", rows(1))
    assert daily.delete("600000.SH") is None
    assert daily.delete("000001.SZ", True) is None
    assert sorted(daily.list()) == ["000001.SZ.lock", "600000.SH.lock"]


def test_missing_kind_folder(cache):
    daily = KvBcolz("daily")
    with pytest.raises(FileNotFoundError):
        daily.list()
    with pytest.raises(FileNotFoundError):
        daily.create("600000.SH", rows(1))  # no folder is made for the lock or the store
    assert not os.path.exists(daily.path)


def test_module_functions(cache, monkeypatch):
    daily = kind(cache, "daily")
    daily.create("600000.SH", rows(1))
    lock = kvbcolz.lock("/some/where", share=True)
    assert isinstance(lock, filelock.FileLock) and lock.path == "/some/where.lock" and lock.share is True
    assert kvbcolz.lock(rootdir="/x").share is False

    seen = []
    fake = types.SimpleNamespace(open=lambda *a, **kw: seen.append((a, kw)) or "store")
    monkeypatch.setattr(kvbcolz, "bcolz", fake)
    path = daily.shm_path("600000.SH")
    assert kvbcolz.attach(path, "r", extra=1, other="x") == "store"
    assert daily.attach("600000.SH", "a") == "store"
    assert seen == [((path, "r"), {"extra": 1, "other": "x"}), ((path, "a"), {})]
    with pytest.raises(TypeError):
        daily.attach("600000.SH", "r", extra=1)
    assert kvbcolz.attach(mode="w", rootdir=path) == "store" and seen[-1] == ((path, "w"), {})
    for call, message in [(lambda: kvbcolz.lock(), "lock() missing 1 required positional argument: 'rootdir'"),
                          (lambda: kvbcolz.lock("a", True, 1), "lock() takes from 1 to 2 positional arguments but 3 "
                                                               "were given"),
                          (lambda: kvbcolz.attach("a", "r", "x"), "attach() takes from 1 to 2 positional arguments "
                                                                  "but 3 were given"),
                          (lambda: kvbcolz.attach("a", rootdir="b"), "attach() got multiple values for argument "
                                                                     "'rootdir'")]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


def test_exit_hook_that_handles_the_error_gives_none(cache, monkeypatch):
    class Forgiving(filelock.FileLock):
        def __exit__(self, *exc):
            super().__exit__(*exc)
            return True

    monkeypatch.setattr(kvbcolz, "filelock", types.SimpleNamespace(FileLock=Forgiving))
    assert kind(cache, "daily").append("missing", rows(1)) is None


def test_error_without_traceback_reaches_the_caller_and_releases_the_lock(cache):
    # bcolz.open refuses an unknown keyword before any frame runs: its
    # TypeError carries no traceback.
    daily = kind(cache, "daily")
    daily.create("600000.SH", rows(1))
    with pytest.raises(TypeError, match="no_such_keyword"):
        kvbcolz.attach(daily.shm_path("600000.SH"), "r", no_such_keyword=1)
    lock = filelock.FileLock(daily.shm_path("600000.SH") + ".lock")
    assert lock.acquire(blocking=False)
    lock.release()


# ---- two processes, one store

HOLDER = """
import sys
from orvane.mod.kelvra.utils import kvbcolz
lock = kvbcolz.lock(sys.argv[1], share=sys.argv[2] == "shared")
with lock:
    print("held", flush=True)
    sys.stdin.readline()
"""


@pytest.fixture
def holder(tmp_path):
    """Starts another process that holds the lock of a store until told."""
    env = dict(os.environ, HOME=str(tmp_path), PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    procs = []

    def start(store, mode):
        proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLDER), store, mode], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(proc)
        assert proc.stdout.readline().strip() == "held"
        return proc

    yield start
    for proc in procs:
        if proc.poll() is None:
            proc.stdin.close()
            proc.wait(30)


def release(proc):
    proc.stdin.write("\n")
    proc.stdin.flush()
    assert proc.wait(30) == 0


def in_thread(fn):
    done = threading.Event()
    out = {}

    def run():
        out["result"] = fn()
        done.set()

    threading.Thread(target=run, daemon=True).start()
    return done, out


def test_shared_holders_together_exclusive_alone(cache, holder):
    daily = kind(cache, "daily")
    daily.create("600000.SH", rows(2))
    store = daily.shm_path("600000.SH")

    reader = holder(store, "shared")
    assert len(daily.attach("600000.SH")) == 2  # shared with the other process
    done, _ = in_thread(lambda: daily.append("600000.SH", rows(1, start=6)))
    assert not done.wait(0.5)  # the exclusive append waits for the reader
    release(reader)
    assert done.wait(30)

    writer = holder(store, "exclusive")
    done, out = in_thread(lambda: len(daily.attach("600000.SH")))
    assert not done.wait(0.5)  # even a reader waits for the exclusive holder
    release(writer)
    assert done.wait(30) and out["result"] == 3


def test_members_answer_wrong_calls_in_the_hosts_words(cache):
    daily = kind(cache, "daily")
    for call, message in [(lambda: daily.create("600000.SH"), "create() missing 1 required positional argument: 'data'"),
                          (lambda: daily.delete("a", True, 1), "delete() takes from 2 to 3 positional arguments but 4 "
                                                               "were given"),
                          (lambda: KvBcolz(), "__new__() missing 1 required positional argument: 'name'")]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
