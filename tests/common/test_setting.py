import json
import os
import stat

import pytest
import yaml

from orvane.mod.kelvra import setting


@pytest.fixture
def conf(tmp_path, monkeypatch):
    """confile pointed at a file of the test's own, with an empty cache."""
    path = tmp_path / "config.yml"
    monkeypatch.setattr(setting.confile, "path", str(path))
    monkeypatch.setattr(setting.confile, "conf", None)
    return path


CONSTANTS = "import json, orvane.mod.kelvra.setting as s; print(json.dumps([s.USER_PATH, s.ROOT_PATH, s.CONF_PATH, s.INFO_PATH, s.DATA_PATH]))"


def constants(run_fresh, home):
    return json.loads(run_fresh(CONSTANTS, home=home).stdout)


def test_constants_without_file(run_fresh, tmp_path):
    home = tmp_path / "h"
    home.mkdir()
    root = os.path.join(str(home), ".trovex")
    assert constants(run_fresh, home) == [
        str(home),
        root,
        os.path.join(root, "config.yml"),
        os.path.join(root, "trovex"),
        os.path.join(root, "kvdata"),
    ]
    assert os.listdir(str(home)) == []


@pytest.mark.parametrize(
    "text, data_root",
    [
        ("data:\n  path: /srv/market\n", "/srv/market"),
        ("data:\n  path: rel/dir  # kept as written\n", "rel/dir"),
        ("data.path: /not/this\n", None),
        ("", None),
        ("# only a comment\n", None),
    ],
)
def test_constants_from_file(run_fresh, tmp_path, text, data_root):
    home = tmp_path / "h"
    (home / ".trovex").mkdir(parents=True)
    (home / ".trovex" / "config.yml").write_text(text, encoding="utf-8")
    data_root = data_root or os.path.join(str(home), ".trovex")
    info, data = constants(run_fresh, home)[3:]
    assert (info, data) == (os.path.join(data_root, "trovex"), os.path.join(data_root, "kvdata"))


@pytest.mark.parametrize(
    "text, error",
    [
        ("data:\n  path:\n", "TypeError"),
        ("data:\n  path: 12\n", "TypeError"),
        ("data: text\n", "AttributeError"),
        ("- a list\n", "AttributeError"),
        ("a: [unclosed\n", "yaml.parser.ParserError"),
        ("a: !!python/object:os.system x\n", "yaml.constructor.ConstructorError"),
    ],
)
def test_import_fails_with_the_error_itself(run_fresh, tmp_path, text, error):
    home = tmp_path / "h"
    (home / ".trovex").mkdir(parents=True)
    (home / ".trovex" / "config.yml").write_text(text, encoding="utf-8")
    code = """
    try:
        import orvane.mod.kelvra.setting
    except Exception as e:
        print(type(e).__module__ + "." + type(e).__name__)
    """
    name = run_fresh(code, home=home).stdout.strip()
    assert name in (error, "builtins." + error)


def test_get_dotted_keys(conf):
    conf.write_text("a: {b: null, c: 1}\n'': top\nx: {'': {y: 2}}\n1: one\ntrue: yes\n", encoding="utf-8")
    get = setting.confile.get
    assert get("a.b", "d") is None
    assert get("a.z", "d") == "d"
    assert get("q.b", "d") == "d"
    assert get(key="a.c") == 1
    assert get("") == "top"
    assert get("x..y") == 2
    assert get("1") is None and get("true") is None
    with pytest.raises(AttributeError):
        get("a.c.d")


def test_load_caches_until_forced(conf):
    conf.write_text("k: 1\n", encoding="utf-8")
    first = setting.confile.load()
    conf.write_text("k: 2\n", encoding="utf-8")
    assert setting.confile.load() is first and setting.confile.get("k") == 1
    forced = setting.confile.load(force=True)
    assert forced is not first and forced == {"k": 2}


def test_bad_file_keeps_previous_cache(conf):
    conf.write_text("k: 1\n", encoding="utf-8")
    good = setting.confile.load()
    conf.write_bytes(b"k: \xff\xfe\n")
    with pytest.raises(UnicodeDecodeError):
        setting.confile.load(True)
    assert setting.confile.conf is good


def test_set_builds_maps_and_writes(conf):
    assert setting.confile.set("a.b.c", [1, "中"]) == {"a": {"b": {"c": [1, "中"]}}}
    assert yaml.safe_load(conf.read_text(encoding="utf-8")) == {"a": {"b": {"c": [1, "中"]}}}
    conf.unlink()
    assert setting.confile.get("a.b.c") == [1, "中"]  # served from the cache


def test_set_starts_from_the_file(conf):
    conf.write_text("# nothing yet\n", encoding="utf-8")
    setting.confile.get("k", {})  # cached empty map
    setting.confile.load()["stray"] = 1  # a caller's change, never written
    conf.write_text("other: 2\n", encoding="utf-8")
    assert setting.confile.set("k", "v") == {"other": 2, "k": "v"}
    assert yaml.safe_load(conf.read_text(encoding="utf-8")) == {"other": 2, "k": "v"}


@pytest.mark.parametrize(
    "key, value, error",
    [
        ("a.b", 1, TypeError),  # a holds a text
        ("n.x", 1, TypeError),  # n holds null
        ("new", object(), yaml.YAMLError),
    ],
)
def test_failed_set_leaves_file_unchanged(conf, key, value, error):
    before = "a: text\nn: null\n"
    conf.write_text(before, encoding="utf-8")
    with pytest.raises(error):
        setting.confile.set(key, value)
    assert conf.read_text(encoding="utf-8") == before
    assert os.listdir(str(conf.parent)) == ["config.yml"]


def test_set_without_folder(tmp_path, monkeypatch):
    path = tmp_path / "missing" / "config.yml"
    monkeypatch.setattr(setting.confile, "path", str(path))
    monkeypatch.setattr(setting.confile, "conf", None)
    with pytest.raises(FileNotFoundError):
        setting.confile.set("a", 1)
    assert setting.confile.conf == {"a": 1}
    assert not path.parent.exists()


def test_set_refuses_a_path_holding_nul(tmp_path, monkeypatch):
    victim = tmp_path / "victim"
    victim.write_text("keep", encoding="utf-8")
    monkeypatch.setattr(setting.confile, "path", str(victim) + "\0/config.yml")
    monkeypatch.setattr(setting.confile, "conf", None)
    with pytest.raises(ValueError, match="embedded null byte"):
        setting.confile.set("a", 1)
    assert victim.read_text(encoding="utf-8") == "keep" and os.listdir(str(tmp_path)) == ["victim"]


def test_set_takes_a_bytes_path(tmp_path, monkeypatch):
    path = tmp_path / "config.yml"
    monkeypatch.setattr(setting.confile, "path", os.fsencode(path))
    monkeypatch.setattr(setting.confile, "conf", None)
    setting.confile.set("a", 1)
    assert yaml.safe_load(path.read_text(encoding="utf-8")) == {"a": 1} and os.listdir(str(tmp_path)) == ["config.yml"]


def test_set_replaces_whole_file_and_keeps_mode(conf):
    conf.write_text("a: 1\n", encoding="utf-8")
    os.chmod(str(conf), 0o640)
    setting.confile.set("b", 2)
    assert stat.S_IMODE(os.stat(str(conf)).st_mode) == 0o640
    assert os.listdir(str(conf.parent)) == ["config.yml"]


def test_set_through_symlink_keeps_link(conf, tmp_path):
    real = tmp_path / "real.yml"
    real.write_text("a: 1\n", encoding="utf-8")
    conf.symlink_to(real)
    setting.confile.set("b", 2)
    assert conf.is_symlink()
    assert yaml.safe_load(real.read_text(encoding="utf-8")) == {"a": 1, "b": 2}


def test_set_of_data_path_leaves_constants(run_fresh, tmp_path):
    home = tmp_path / "h"
    (home / ".trovex").mkdir(parents=True)
    code = """
    import orvane.mod.kelvra.setting as s
    before = s.INFO_PATH, s.DATA_PATH
    s.confile.set("data.path", "/elsewhere")
    assert (s.INFO_PATH, s.DATA_PATH) == before
    """
    run_fresh(code, home=home)
    assert constants(run_fresh, home)[3] == "/elsewhere/trovex"
