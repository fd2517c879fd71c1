"""Reading the fill log back: `get_tradelogs` over real files in the
store folder, checked against json per line and pandas' timestamp parser."""
import json
import math
import os
import re

import pandas as pd
import pytest

T = pd.Timestamp


@pytest.fixture
def service(make_service):
    return make_service("reader")


def write_log(service, text):
    path = service.persist_path + "/trade_logs"
    with open(path, "wb") as f:
        f.write(text.encode("ascii") if isinstance(text, str) else text)
    return path


LOG = (
    '{"asset_code": "000001.XSHE", "dt": "2024-01-02", "order_id": "0", "symbol_ty": "INIT"}\n'
    '{"symbol_ty": "CUSTOM", "dt": "2024-01-03 09:31:00", "order_id": 7, "trade_amount": -100}\r\n'
    '{"symbol_ty": "CUSTOM", "dt": "2024-01-03 09:30:00.250000", "order_id": 6, "cost": null}\r'
    '{"symbol_ty": "CUSTOM", "dt": "2024-01-03 09:31:00", "order_id": 8, "x": [1, {"y": "\\u7b56"}]}\n'
    '{"asset_code": "000002.XSHE", "dt": "2024-01-02", "order_id": "1", "symbol_ty": "INIT"}'
)


def ids(rows):
    return [r["order_id"] for r in rows]


def test_rows_come_back_in_time_order(service):
    write_log(service, LOG)
    rows = service.get_tradelogs()
    assert ids(rows) == ["0", "1", 6, 7, 8]
    assert rows[2]["dt"] == T("2024-01-03 09:30:00.25") and isinstance(rows[2]["dt"], pd.Timestamp)
    assert rows[4] == {"symbol_ty": "CUSTOM", "dt": T("2024-01-03 09:31:00"), "order_id": 8, "x": [1, {"y": "策"}]}
    assert list(rows[3]) == ["symbol_ty", "dt", "order_id", "trade_amount"]
    assert rows[2]["cost"] is None


@pytest.mark.parametrize(
    "start, end, expected",
    [
        ("2024-01-03 09:31:00", None, [7, 8]),
        (None, T("2024-01-03 09:30:00.25"), ["0", "1", 6]),
        (None, "2024-01-03", ["0", "1"]),
        ("2024-01-03", None, [6, 7, 8]),
        (T("2024-01-02"), "2024-01-02", ["0", "1"]),
        ("", 0, ["0", "1", 6, 7, 8]),
    ],
)
def test_inclusive_bounds(service, start, end, expected):
    write_log(service, LOG)
    assert ids(service.get_tradelogs(start, end)) == expected
    assert ids(service.get_tradelogs(start_time=start, end_time=end)) == expected


def test_empty_and_missing_logs(service):
    with pytest.raises(FileNotFoundError):
        service.get_tradelogs()
    write_log(service, "")
    assert service.get_tradelogs() == []


@pytest.mark.parametrize(
    "line, error, message",
    [
        ('{"dt": ', json.JSONDecodeError, "Expecting value in .*trade_logs line 2"),
        ("", json.JSONDecodeError, "Expecting value in .*trade_logs line 2"),
        ('{"dt": "2024-01-02"} x', json.JSONDecodeError, "Extra data in .*trade_logs line 2"),
        ('{"dt": "a\x01"}', json.JSONDecodeError, "Invalid control character"),
        ('[1, 2]', TypeError, "trade_logs line 2"),
        ('{"a": 1}', KeyError, "trade_logs line 2"),
        ('{"dt": "soon"}', ValueError, "trade_logs line 2"),
        ('{"dt": ""}', ValueError, "trade_logs line 2"),
        ('{"dt": "2024-01-02 09:30:00+08:00"}', TypeError, "tz-naive and tz-aware"),
        ('{"dt": "2300-01-02 09:30:00"}', ValueError, "trade_logs line 2: Out of bounds nanosecond"),
        ('{"dt": "1500-01-02"}', ValueError, "trade_logs line 2: Out of bounds nanosecond"),
        ('{"dt": ' + "[" * 300 + "]" * 300 + "}", json.JSONDecodeError, "trade_logs line 2"),
    ],
)
@pytest.mark.parametrize("bounds", [(), ("2000-01-01",)])
def test_damaged_lines_name_the_file_and_line(service, line, error, message, bounds):
    write_log(service, '{"dt": "2024-01-02"}\n' + line + "\n")
    with pytest.raises(error, match=message):
        service.get_tradelogs(*bounds)


@pytest.mark.parametrize("bounds", [(), ("2000-01-01",)])
def test_an_integer_the_host_will_not_make_names_the_line(service, bounds):
    line = '{"dt": "2024-01-02", "n": %s}' % ("7" * 5000)
    write_log(service, '{"dt": "2024-01-02"}\n' + line + "\n")
    try:
        expected = json.loads(line)
    except ValueError as e:
        with pytest.raises(ValueError, match="trade_logs line 2: " + re.escape(str(e))):
            service.get_tradelogs(*bounds)
    else:
        assert service.get_tradelogs(*bounds)[1]["n"] == expected["n"]


def test_folder_at_the_log_path(service):
    os.mkdir(os.path.join(service.persist_path, "trade_logs"))
    with pytest.raises(IsADirectoryError, match="trade_logs"):
        service.get_tradelogs()


def test_zone_of_a_bound_against_rows_without(service):
    write_log(service, '{"dt": "2024-01-02"}\n')
    with pytest.raises(TypeError):
        service.get_tradelogs(T("2024-01-01", tz="Asia/Shanghai"))


VALUES = [
    '"plain"', '"\\"quote\\" \\\\ \\/ \\b\\f\\n\\r\\t"', '"\\u00e9\\ud83d\\ude00 \\ud800"', '"中文"', "0", "-0", "12",
    "-7", "123456789012345678901234567890", "1.5", "-2.25e-3", "1E+20", "0.1", "true", "false", "null", "[]", "{}",
    '[1, [2, {"k": [3]}]]', '{"a": {"b": null}, "a": 2}', "Infinity", "-Infinity",
]
DTS = ['"2024-01-02"', '"2024-01-02 09:30:00"', '"2024-01-02T09:30:00"', '"2024-01-02 09:30"',
       '"2024-01-02 09:30:00.123456789"', '"20240102 093000"', '"2024-01-02 09:30:00.5"', '"2\\u0030\\u00324-01-02"',
       "1704187800000000000", '"Jan 2 2024 09:30"']


def test_agrees_with_json_and_pandas_per_line(service):
    lines = []
    for i in range(200):
        v = VALUES[i % len(VALUES)]
        dt = DTS[i % len(DTS)]
        lines.append('{"i": %d, "v": %s, "dt": %s, "w": %s}' % (i, v, dt, VALUES[(i * 7) % len(VALUES)]))
    write_log(service, "\n".join(lines).encode("utf-8"))
    expected = []
    for line in lines:
        row = json.loads(line)
        row["dt"] = T(row["dt"])
        expected.append(row)
    expected.sort(key=lambda r: r["dt"])
    got = service.get_tradelogs()
    assert [json.dumps(r, default=repr, sort_keys=False) for r in got] == \
        [json.dumps(r, default=repr, sort_keys=False) for r in expected]
    assert [list(r) for r in got] == [list(r) for r in expected]
    assert all(type(r["dt"]) is pd.Timestamp for r in got)


def test_non_finite_numbers(service):
    write_log(service, '{"dt": "2024-01-02", "a": NaN, "b": -Infinity}')
    (row,) = service.get_tradelogs()
    assert math.isnan(row["a"]) and row["b"] == -math.inf


@pytest.mark.parametrize("bounds", [(), ("2000-01-01",)])
def test_repeated_and_nested_times(service, bounds):
    write_log(service, '{"dt": "2024-01-02", "x": {"dt": "later"}, "dt": "2024-01-03 10:00:00"}\n'
                       '{"dt": "2024-01-02", "dt": 1704187800000000000}\n'
                       '{"dt": "2024-01-02", "x": {"dt": "later"}, "dt": "2024-01-04"}\n')
    rows = service.get_tradelogs(*bounds)
    assert rows == [{"dt": T(1704187800000000000)}, {"dt": T("2024-01-03 10:00:00"), "x": {"dt": "later"}},
                    {"dt": T("2024-01-04"), "x": {"dt": "later"}}]
