"""SQL result cache: Feather entries keyed by the MD5 of the query's Base64
text, filled from the platform's side_hdf_cache operation."""
import base64
import hashlib
import logging
import os

import pandas as pd
import pyarrow.feather as feather
import pytest

from orvane.mod.kelvra.data import side_hdf_cache
from orvane.mod.kelvra.data.side_hdf_cache import SideHDFCache
from orvane.utils.exception import APIException

FACTORS = pd.DataFrame({"symbol": ["600000.SH", "000001.SZ"], "factor": [1.0, 1.25]})


def key(sql):
    return hashlib.md5(base64.b64encode(sql.encode("utf-8"))).hexdigest()


@pytest.fixture
def platform(fake_api, client, monkeypatch):
    """The fake answers side_hdf_cache from `tables` (query text -> frame)."""
    tables = {}

    def answer(kwargs):
        sql = base64.b64decode(kwargs["sql"]).decode("utf-8")
        if sql not in tables:
            raise KeyError(sql)
        return tables[sql]

    fake_api.on("side_hdf_cache", answer)
    monkeypatch.setattr(side_hdf_cache, "kv_api", client)
    fake_api.tables = tables
    return fake_api


@pytest.fixture
def store(tmp_path, monkeypatch):
    from orvane.mod.kelvra import setting

    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path / "info"))
    return SideHDFCache()


def entries(store):
    return sorted(os.listdir(store.path))


def test_key_and_wire_form(platform, store):
    platform.tables["abc"] = FACTORS
    with store:
        frame = store.read("abc")
    assert frame.equals(FACTORS)
    assert platform.calls("side_hdf_cache")[0].kwargs == {"sql": "YWJj"}
    assert entries(store) == ["f4c0128178a6a21b7a3dd76729725d91"]
    assert feather.read_feather(os.path.join(store.path, entries(store)[0])).equals(FACTORS)


@pytest.mark.parametrize("sql", ["", "select * from last_stock_factor where 日期 = '2024-01-02'", "x" * 10000])
def test_second_read_comes_from_disk(platform, store, sql):
    platform.tables[sql] = FACTORS
    with store:
        first = store.read(sql)
        second = store.read(sql=sql)
    assert first.equals(second) and second.equals(FACTORS)
    assert len(platform.calls("side_hdf_cache")) == 1
    assert entries(store) == [key(sql)]


def test_texts_are_taken_byte_for_byte(platform, store):
    texts = ["select 1", "select 1 ", "SELECT 1", "select 1;"]
    for t in texts:
        platform.tables[t] = FACTORS
    with store:
        for t in texts:
            store.read(t)
    assert len(platform.calls("side_hdf_cache")) == 4 and len(entries(store)) == 4


def test_stored_answer_is_kept_while_the_platform_changes(platform, store):
    platform.tables["q"] = FACTORS
    with store:
        store.read("q")
        platform.tables["q"] = FACTORS.assign(factor=[9.0, 9.0])
        assert store.read("q").equals(FACTORS)
        os.remove(os.path.join(store.path, key("q")))
        assert store.read("q")["factor"].tolist() == [9.0, 9.0]


def test_miss_returns_the_received_object_itself(store, monkeypatch):
    frame = FACTORS.copy()
    sent = []

    class Platform(object):
        def side_hdf_cache(self, sql):
            sent.append(sql)
            return frame

    monkeypatch.setattr(side_hdf_cache, "kv_api", Platform())
    with store:
        assert store.read("abc") is frame
    assert sent == ["YWJj"]


def test_keys_across_lengths_and_characters(store, monkeypatch):
    # Every padding case of Base64 and every block boundary of MD5.
    texts = ["q" * n for n in range(0, 100)] + ["因子", "é\n\t;", "\x00"]
    sent = []

    class Platform(object):
        def side_hdf_cache(self, sql):
            sent.append(sql)
            return FACTORS

    monkeypatch.setattr(side_hdf_cache, "kv_api", Platform())
    with store:
        for t in texts:
            store.read(t)
    assert sent == [base64.b64encode(t.encode("utf-8")).decode("ascii") for t in texts]
    assert entries(store) == sorted(key(t) for t in texts)


def test_empty_answer_is_returned_but_not_stored(platform, store):
    platform.tables["q"] = FACTORS.iloc[:0]
    with store:
        assert len(store.read("q")) == 0
        assert entries(store) == []
        platform.tables["q"] = FACTORS
        assert store.read("q").equals(FACTORS)
    assert len(platform.calls("side_hdf_cache")) == 2


def test_remote_failure_propagates_and_stores_nothing(platform, store):
    platform.arm("status", code=500, body=b"db down")
    with store:
        with pytest.raises(APIException) as info:
            store.read("q")
        assert info.value.error == "db down"
        assert entries(store) == []


def test_answer_that_is_not_a_frame_is_refused(platform, store):
    platform.tables["q"] = None
    with store:
        with pytest.raises(APIException):
            store.read("q")
        assert entries(store) == []


class _PartialWriter(object):
    """A Feather module whose writer dies half way through a file."""

    read_table = staticmethod(feather.read_table)

    @staticmethod
    def write_feather(frame, dest):
        dest.write(b"ARROW1\x00\x00partial")
        raise OSError(28, "No space left on device")


@pytest.mark.parametrize("failure", ["interrupted", "unwritable-frame", "no-folder"])
def test_store_failure_returns_the_frame_logs_and_leaves_no_file(platform, store, monkeypatch, caplog, failure):
    frame = pd.DataFrame({"a": [1, "mixed"]}) if failure == "unwritable-frame" else FACTORS
    platform.tables["q"] = frame
    if failure == "interrupted":
        monkeypatch.setattr(side_hdf_cache, "feather", _PartialWriter)
    if failure != "no-folder":
        store.__enter__()
    caplog.set_level(logging.ERROR, logger="trovex.system_log")
    assert store.read("q").equals(frame)
    assert [r.name for r in caplog.records] == ["trovex.system_log"]
    assert key("q") in caplog.records[0].fields["path"]
    if failure != "no-folder":
        assert entries(store) == []
    assert not os.path.exists(os.path.join(store.path, key("q")))
    store.read("q")
    assert len(platform.calls("side_hdf_cache")) == 2


def test_damaged_entry_fails_every_read_and_stays(platform, store):
    with store:
        path = os.path.join(store.path, key("q"))
        with open(path, "wb") as f:
            f.write(b"ARROW1 damaged")
        for _ in range(2):
            with pytest.raises(Exception) as info:
                store.read("q")
            assert not isinstance(info.value, FileNotFoundError)
    assert os.path.exists(path) and platform.calls() == []


def test_context_manager(store, tmp_path):
    assert store.path == os.path.join(str(tmp_path / "info"), "extra_store.h5")
    assert not os.path.exists(store.path)  # construction touches nothing
    with store as entered:
        assert entered is store and os.path.isdir(store.path)
    with store:
        pass  # the folder exists already
    with pytest.raises(ZeroDivisionError):
        with store:
            1 / 0
    assert store.__exit__(None, None, None) is None
    with pytest.raises(TypeError):
        store.__exit__()


def test_plain_file_in_place_of_the_folder(store, tmp_path):
    os.makedirs(tmp_path / "info")
    open(store.path, "w").close()
    with pytest.raises(FileExistsError):
        store.__enter__()


@pytest.mark.parametrize("sql, error", [(42, AttributeError), (b"select 1", AttributeError),
                                        ("\udcff", UnicodeEncodeError)])
def test_query_that_is_not_utf8_text(platform, store, sql, error):
    with store:
        with pytest.raises(error):
            store.read(sql)
    assert platform.calls() == []


def test_import_builds_the_client_and_reads_info_path(run_fresh, fake_api, tmp_path):
    home = tmp_path / "home"
    env = fake_api.seed_home(home)
    fake_api.on("side_hdf_cache", lambda kw: FACTORS)
    proc = run_fresh(
        """
        from orvane.mod.kelvra.data.side_hdf_cache import SideHDFCache
        with SideHDFCache() as store:
            print(store.path)
            print(store.read("select 1").shape)
        """,
        home=home,
        env=env,
    )
    assert proc.stdout.split() == [str(home / ".trovex" / "trovex" / "extra_store.h5"), "(2,", "2)"]


def test_wrong_calls_get_the_hosts_words(store):
    with pytest.raises(TypeError) as info:
        store.read()
    assert str(info.value) == "read() missing 1 required positional argument: 'sql'"
    with pytest.raises(TypeError) as info:
        store.__exit__(None, None)
    assert str(info.value) == "__exit__() missing 1 required positional argument: 'exc_tb'"
