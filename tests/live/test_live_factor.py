"""The day's adjustment factors (read through the SQL result cache from a
real Feather entry) and the ex-rights previous close."""
import base64
import hashlib
import math
import os
import time

import numpy as np
import pandas as pd
import pyarrow.feather as feather
import pytest
from cachetools import TTLCache

from live.conftest import Recorder
from sample_data import sample_bundle, sample_info_path  # noqa: F401

MORNING = time.mktime((2024, 3, 15, 0, 10, 0, 0, 0, -1))  # local 2024-03-15 00:10
DAY = "2024-03-15"


def sql_of(day):
    return "select symbol, factor from last_stock_factor where trade_date = '%s';" % day


def entry_path(info, day):
    key = hashlib.md5(base64.b64encode(sql_of(day).encode("utf-8"))).hexdigest()
    return os.path.join(str(info), "extra_store.h5", key)


class Platform(object):
    """The web API's side_hdf_cache operation: counts calls, fails when
    `fail` is set, else answers `frame`."""

    def __init__(self):
        self.calls = 0
        self.fail = False
        self.frame = pd.DataFrame({"symbol": [], "factor": []})

    def side_hdf_cache(self, sql):
        self.calls += 1
        if self.fail:
            raise RuntimeError("platform down")
        return self.frame


@pytest.fixture
def factors(lb, monkeypatch, tmp_path):
    from orvane.mod.kelvra import setting
    from orvane.mod.kelvra.data import side_hdf_cache

    info = tmp_path / "info"
    monkeypatch.setattr(setting, "INFO_PATH", str(info))
    platform = Platform()
    monkeypatch.setattr(side_hdf_cache, "kv_api", platform)
    clock = {"now": MORNING}
    monkeypatch.setattr(lb, "_clock", lambda: clock["now"])
    cache = TTLCache(maxsize=10240, ttl=72000, timer=lambda: clock["now"])
    monkeypatch.setattr(lb, "real_factor_cache", cache)
    log = Recorder()
    monkeypatch.setattr(lb, "system_log", log)

    def seed(frame, day=DAY):
        path = entry_path(info, day)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        feather.write_feather(frame, path)
        return path

    class F(object):
        pass

    f = F()
    f.info, f.platform, f.clock, f.cache, f.log, f.seed = info, platform, clock, cache, log, seed
    return f


def test_read_once_a_day(lb, factors):
    path = factors.seed(pd.DataFrame({"symbol": ["000001.XSHE", "600000.XSHG", "000001.XSHE"],
                                      "factor": [1.1, 2.5, 1.25]}))
    assert lb._real_factor("000001.XSHE") == 1.25  # the later row wins
    assert factors.cache["2024-03-15-600000.XSHG"] == 2.5 and factors.cache.date == DAY
    os.remove(path)
    factors.clock["now"] += 3600
    assert lb._real_factor(symbol="600000.XSHG") == 2.5
    assert lb._real_factor("000004.XSHE") is None
    assert factors.platform.calls == 0


def test_next_day_reads_the_next_table(lb, factors):
    factors.seed(pd.DataFrame({"symbol": ["000001.XSHE"], "factor": [1.0]}))
    factors.seed(pd.DataFrame({"symbol": ["000001.XSHE"], "factor": [2.0]}), day="2024-03-16")
    assert lb._real_factor("000001.XSHE") == 1.0
    factors.clock["now"] += 86400
    assert lb._real_factor("000001.XSHE") == 2.0


def test_failed_load_retried_after_the_delay(lb, factors):
    factors.platform.fail = True
    assert lb._real_factor("000001.XSHE") is None
    assert lb._real_factor("000001.XSHE") is None
    assert factors.platform.calls == 1
    assert factors.log.keys() == ["real_factor_load_fail"]
    assert factors.log.records[0][2]["reason"].endswith("platform down")
    factors.platform.fail = False
    factors.platform.frame = pd.DataFrame({"symbol": ["000001.XSHE"], "factor": [1.5]})
    factors.clock["now"] += lb.FACTOR_RETRY_DELAY
    assert lb._real_factor("000001.XSHE") == 1.5 and factors.platform.calls == 2
    assert os.path.exists(entry_path(factors.info, DAY))


def test_empty_table_is_not_kept(lb, factors):
    assert lb._real_factor("000001.XSHE") is None
    assert not hasattr(factors.cache, "date")
    factors.clock["now"] += 1
    assert lb._real_factor("000001.XSHE") is None and factors.platform.calls == 1
    factors.platform.frame = pd.DataFrame({"symbol": ["000001.XSHE"], "factor": [1.5]})
    factors.clock["now"] += 60
    assert lb._real_factor("000001.XSHE") == 1.5


def test_aged_entries_reload_the_same_day(lb, factors):
    path = factors.seed(pd.DataFrame({"symbol": ["000001.XSHE"], "factor": [1.5]}))
    assert lb._real_factor("000001.XSHE") == 1.5
    factors.clock["now"] += 72000  # 20:10 the same day
    feather.write_feather(pd.DataFrame({"symbol": ["000001.XSHE"], "factor": [1.75]}), path)
    assert lb._real_factor("000001.XSHE") == 1.75


def test_factor_values(lb, factors):
    factors.seed(pd.DataFrame({"symbol": ["A", "B", "C"], "factor": ["x", "nan", "1.5"]}))
    assert lb._real_factor("A") is None
    assert math.isnan(lb._real_factor("B"))
    assert lb._real_factor("C") == 1.5


@pytest.mark.parametrize("name, value", [
    ("FACTOR_RETRY_DELAY", "60"),  # a failed load's retry time cannot be made
    ("_clock", lambda: "now"),
])
def test_settings_that_are_no_numbers_give_no_factor(lb, factors, monkeypatch, name, value):
    factors.platform.fail = True
    monkeypatch.setattr(lb, name, value)
    assert lb._real_factor("000001.XSHE") is None


def test_symbol_without_utf8_form(lb, factors):
    factors.seed(pd.DataFrame({"symbol": ["000001.XSHE"], "factor": [1.5]}))
    assert lb._real_factor("\ud800") is None
    assert lb._real_factor("000001.XSHE") == 1.5 and lb._real_factor("\ud800") is None


def test_cache_attribute_errors_pass(lb, factors, monkeypatch):
    class Cache(dict):
        @property
        def date(self):
            raise KeyboardInterrupt

    monkeypatch.setattr(lb, "real_factor_cache", Cache())
    with pytest.raises(KeyboardInterrupt):
        lb._real_factor("000001.XSHE")


def test_default_cache(lb):
    assert isinstance(lb.real_factor_cache, TTLCache)
    assert (lb.real_factor_cache.maxsize, lb.real_factor_cache.ttl) == (10240, 72000)


NEUTRAL = [0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]  # dt, then the eight numbers


def record(**values):
    names = ["dt", "amount", "dividend_ratio", "split_ratio", "allotment_price", "allotment_num",
             "consideration_cash", "consideration_num", "share_split_num"]
    row = dict(zip(names, NEUTRAL))
    row.update(values)
    return [row[n] for n in names]


@pytest.mark.parametrize("rows, x, want", [
    ([], 10.123, 10.123),
    ([record(amount=0.5)], 10, 9.5),
    ([record(dividend_ratio=1.0)], 10, 5.0),
    ([record()], 0.125, 0.12),
    ([record()], 0.375, 0.38),
    ([record()], 10.123, 10.12),
    ([record(amount=0.5), record(amount=5.0)], 10, 9.5),
    (np.array([record(amount=0.5)], dtype=float), 10.0, 9.5),
    (np.array([record(split_ratio=1 / 1.8)], dtype=float), np.float64(10.0), 5.56),
])
def test_pre_field(lb, dividends, factors, rows, x, want):
    dividends.records["000001.XSHE"] = rows
    fn = lb._real_pre_field("000001.XSHE")
    assert fn(x) == want
    day_key = pd.Timestamp(DAY).value
    assert dividends.calls == [("000001.XSHE", day_key, day_key)]


def test_pre_field_refusals(lb, dividends, factors):
    dividends.records["A"] = [record()[:8]]
    with pytest.raises(ValueError):
        lb._real_pre_field("A")
    dividends.records["B"] = [record(split_ratio=0.0)]
    with pytest.raises(ZeroDivisionError):
        lb._real_pre_field("B")(10.0)
    dividends.records["C"] = [record()]
    with pytest.raises(TypeError):
        lb._real_pre_field("C")("10")


def test_pre_field_over_the_data_source(lb, sample_info_path, monkeypatch):
    """The sample bundle's split of 000001.XSHE (0.5 on 2020-05-28), read
    through the process's data source."""
    from orvane.mod.stock.data import rapid_feed
    from orvane.mod.stock.data.dividend_store import DividendStore, ex_price

    if hasattr(rapid_feed.FastDataSource, "_instance"):
        monkeypatch.delattr(rapid_feed.FastDataSource, "_instance")
    monkeypatch.setattr(lb, "_clock", lambda: time.mktime((2020, 5, 28, 10, 0, 0, 0, 0, -1)))
    day = pd.Timestamp("2020-05-28").value
    [row] = DividendStore().get_pre_with_symbol("000001.XSHE", day, day)
    fn = lb._real_pre_field("000001.XSHE")
    assert fn(13.37) == round(ex_price(row, 13.37) * 100) / 100
    assert lb._real_pre_field("600519.XSHG")(13.37) == 13.37  # nothing that day
    if hasattr(rapid_feed.FastDataSource, "_instance"):
        del rapid_feed.FastDataSource._instance


CHILD = """
import sys, time
import pandas as pd
from cachetools import TTLCache
from orvane.mod.kelvra import setting
from orvane.mod.kelvra.data import side_hdf_cache
from orvane.mod.stock.data import live_bridge as lb

class Platform(object):
    def side_hdf_cache(self, sql):
        return pd.DataFrame({"symbol": ["000001.XSHE"], "factor": [1.5]})

setting.INFO_PATH = sys.argv[1]
side_hdf_cache.kv_api = Platform()
lb._clock = lambda: %r
lb.real_factor_cache = TTLCache(maxsize=16, ttl=72000, timer=lambda: %r)
assert lb._real_factor("000001.XSHE") == 1.5
lb.real_factor_cache.clear()  # the look-up's entries are left to the native side alone
""" % (MORNING, MORNING)


def test_process_exits_cleanly_after_a_load(tmp_path):
    # The entries of the day's load are still held when the process ends.
    import subprocess
    import sys

    from child_env import fresh_env

    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "info")], env=fresh_env(tmp_path),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert done.returncode == 0, done.stderr
