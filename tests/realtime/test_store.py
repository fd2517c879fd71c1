"""The strategy's store folder: the attribute file `__attrs__` and the
service's construction over it (folder, signal-mode rule, names)."""
import os
import sys

import pytest


@pytest.fixture
def attrs(realtime, tmp_path):
    return realtime.JSONAttrs(str(tmp_path / "__attrs__"))


def content(path):
    with open(path, "rb") as f:
        return f.read()


def test_assignments_keep_key_order_and_escape_non_ascii(attrs):
    attrs["signal_mode"] = True
    attrs["last_run_dt"] = "2024-01-02 09:30:00"
    attrs["signal_mode"] = False
    attrs["名字"] = "策略😀"
    assert content(attrs.path) == (
        b'{"signal_mode": false, "last_run_dt": "2024-01-02 09:30:00", '
        b'"\\u540d\\u5b57": "\\u7b56\\u7565\\ud83d\\ude00"}'
    )
    assert attrs.read() == {"signal_mode": False, "last_run_dt": "2024-01-02 09:30:00", "名字": "策略😀"}
    assert attrs["名字"] == "策略😀" and attrs.exists


def test_missing_file(attrs):
    assert attrs.read() == {} and not attrs.exists
    assert attrs.get("x") is None and attrs.get("x", 5) == 5
    with pytest.raises(KeyError, match="x"):
        attrs["x"]


def test_damaged_file_names_the_file_and_is_left_alone(attrs):
    with open(attrs.path, "w") as f:
        f.write('{"signal_mode": tru')
    for use in (attrs.read, lambda: attrs.get("a"), lambda: attrs.__setitem__("a", 1)):
        with pytest.raises(ValueError, match=r"__attrs__: line 1 column 17"):
            use()
    assert content(attrs.path) == b'{"signal_mode": tru'


def test_null_content_refuses_an_assignment(attrs):
    with open(attrs.path, "w") as f:
        f.write("null")
    with pytest.raises(TypeError, match="__attrs__"):
        attrs["a"] = 1
    assert content(attrs.path) == b"null"


def test_unencodable_value_leaves_the_old_file_and_no_temporary(attrs, tmp_path):
    attrs["a"] = 1
    with pytest.raises(TypeError, match="not JSON serializable"):
        attrs["b"] = object()
    assert content(attrs.path) == b'{"a": 1}'
    assert os.listdir(str(tmp_path)) == ["__attrs__"]


def test_assignment_into_a_removed_folder_raises(realtime, tmp_path):
    attrs = realtime.JSONAttrs(str(tmp_path / "gone" / "__attrs__"))
    with pytest.raises(FileNotFoundError):
        attrs["a"] = 1
    assert not (tmp_path / "gone").exists()


def test_new_service_makes_its_folder_and_attribute_file(make_service, user_root):
    s = make_service("alpha", signal_mode=False, trade_api="api")
    folder = user_root / "persist" / "alpha"
    assert s.persist_path == str(folder)
    assert content(str(folder / "__attrs__")) == b'{"signal_mode": false}'
    assert (s.name, s.frequency, s.trade_api, s.signal_mode, s.capital_base) == ("alpha", "DAILY", "api", False, 100000)


def test_construction_again_keeps_the_last_run(make_service, user_root):
    s = make_service("alpha")
    s.attrs["last_run_dt"] = "2024-01-02 09:30:00"
    make_service("alpha")
    assert content(s.attrs.path) == b'{"signal_mode": true, "last_run_dt": "2024-01-02 09:30:00"}'


@pytest.mark.parametrize(
    "stored, given, ok",
    [
        (b'{"signal_mode": true}', True, True),
        (b'{"signal_mode": false}', False, True),
        (b'{"signal_mode": null}', None, True),
        (b'{"signal_mode": true}', False, False),
        (b'{"signal_mode": true}', 1, False),
        (b'{"signal_mode": 1}', 1, False),
        (b'{"last_run_dt": "2024-01-02 09:30:00"}', True, True),
        (b'{"last_run_dt": "2024-01-02 09:30:00"}', False, False),
    ],
)
def test_signal_mode_rule(make_service, user_root, stored, given, ok):
    folder = user_root / "persist" / "alpha"
    folder.mkdir(parents=True)
    (folder / "__attrs__").write_bytes(stored)
    if ok:
        make_service("alpha", signal_mode=given)
    else:
        with pytest.raises(AssertionError, match="该策略原signal_mode与传入不匹配"):
            make_service("alpha", signal_mode=given)
        assert (folder / "__attrs__").read_bytes() == stored


def test_signal_mode_rule_holds_without_assertions(run_fresh, tmp_path):
    proc = run_fresh(
        """
        import sys
        assert sys.flags.optimize == 1
        from orvane.mod.kelvra.utils import paths
        paths.USER_ROOT = %r
        from orvane.mod.realtime import realtime
        realtime.realtime_trade(dry_run=True, name="s", source_code="", capital_base=1, benchmark=None)
        try:
            realtime.realtime_trade(dry_run=True, name="s", source_code="", capital_base=1, benchmark=None,
                                    signal_mode=False)
        except AssertionError as e:
            print("refused", e)
        """ % str(tmp_path / "users"),
        env={"PYTHONOPTIMIZE": "1"},
    )
    assert proc.stdout.strip() == "refused 该策略原signal_mode与传入不匹配"


@pytest.mark.parametrize("name", ["", ".", "..", "/abs", "a/b", "a\0b"])
def test_strategy_names_that_are_no_plain_folder_name(make_service, user_root, name):
    with pytest.raises(ValueError, match="strategy name"):
        make_service(name)
    assert not (user_root / "persist").exists()
