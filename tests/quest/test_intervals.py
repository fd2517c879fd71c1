"""Week, month and year periods ending at a date."""
import pytest

W = "get_wek_interval"
M = "get_mon_interval"
Y = "get_yea_interval"


def rows(*triples):
    return [(a + " 00:00:00", b + " 23:59:59", d) for a, b, d in triples]


@pytest.mark.parametrize(
    "fn, dtstr, n, expected",
    [
        (W, "20240103", 3, rows(("2023-12-18", "2023-12-24", 6), ("2023-12-25", "2023-12-31", 6), ("2024-01-01", "2024-01-03", 2))),
        (W, "20240101", 1, rows(("2024-01-01", "2024-01-01", 0))),  # a Monday
        (W, "20240107", 2, rows(("2023-12-25", "2023-12-31", 6), ("2024-01-01", "2024-01-07", 6))),  # a Sunday
        (W, "20250102 09:30:00", -3, rows(("2024-12-30", "2025-01-02", 3))),
        (M, "20200315", 3, rows(("2020-01-01", "2020-01-31", 30), ("2020-02-01", "2020-02-29", 28), ("2020-03-01", "2020-03-15", 14))),
        (M, "20200115", 2, rows(("2019-12-01", "2019-12-31", 30), ("2020-01-01", "2020-01-15", 14))),
        (M, "20200301", 0, rows(("2020-03-01", "2020-03-01", 0))),
        (M, "21000331", 2, rows(("2100-02-01", "2100-02-28", 27), ("2100-03-01", "2100-03-31", 30))),
        (M, "20000331", 2, rows(("2000-02-01", "2000-02-29", 28), ("2000-03-01", "2000-03-31", 30))),
        (Y, "20240301 09:30:00", 3, rows(("2022-01-01", "2022-12-31", 364), ("2023-01-01", "2023-12-31", 364), ("2024-01-01", "2024-03-01", 60))),
        (Y, "20241231", 1, rows(("2024-01-01", "2024-12-31", 365))),
        (Y, "20180101", 0, rows(("2018-01-01", "2018-01-01", 0))),
    ],
)
def test_periods(q, fn, dtstr, n, expected):
    assert getattr(q, fn)(dtstr, n) == expected


def test_long_month_span_and_keywords(q):
    out = q.get_mon_interval(n=26, dtstr="20200315")
    assert len(out) == 26 and out[0] == ("2018-02-01 00:00:00", "2018-02-28 23:59:59", 27)
    assert all(isinstance(r, tuple) for r in out)


@pytest.mark.parametrize(
    "fn, args, error",
    [
        (W, (20240103, 2), TypeError),
        (M, (None, 2), TypeError),
        (Y, (b"20240103", 2), TypeError),
        (W, ("2024-01-03", 2), ValueError),
        (M, ("20240230", 2), ValueError),
        (Y, ("2024-01-03", "x"), ValueError),  # the date is read before n
        (W, ("20240103", 2.0), TypeError),
        (M, ("20240103", "2"), TypeError),
        (W, ("00010103", 3), OverflowError),
        (Y, ("00020103", 3), ValueError),
        (M, ("20240103",), TypeError),
    ],
)
def test_errors(q, fn, args, error):
    with pytest.raises(error):
        getattr(q, fn)(*args)
