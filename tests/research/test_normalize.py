import collections
import datetime
import decimal
import enum
import fractions
import inspect
import random

import numpy as np
import pandas as pd
import pytest
import sqlalchemy as sa
from sqlalchemy.orm import Session, declarative_base

import research_reference as ref


@pytest.fixture(scope="module")
def nz():
    from orvane.mod.kelvra.utils import normalize

    return normalize


def test_module_names_and_docs(nz):
    from sqlalchemy.dialects import mysql
    from sqlalchemy.sql import compiler

    assert nz.pd is pd and nz.np is np and nz.datetime is datetime and nz.namedtuple is collections.namedtuple
    assert nz.compiler is compiler and nz.mysql_dialetct is mysql
    assert nz.get_symbol_type_rough.__doc__ == "简单根据symbol判断股票类型"
    assert nz.nd2_fromiter.__doc__ == ("generate numpy array from iterator\n"
                                       "    width: option if passed must single type array, otherwise struct array")
    assert nz.dt_replace_compile.__doc__.splitlines()[0] == "编译sqlachemy语句,替换其中的date为适配格式"
    assert nz.normalize_symbol.__doc__ is None and nz.pad_nd2.__doc__ is None
    assert str(inspect.signature(nz.dt_replace_compile)) == "(query, fields, str_mat='%Y-%m-%d')"
    assert str(inspect.signature(nz.normalize_symbol)) == "(symbol, /)"
    with pytest.raises(TypeError):
        nz.normalize_symbol(symbol="a.b")
    with pytest.raises(TypeError):
        nz.get_symbol_type_rough("a", "b")
    assert str(inspect.signature(nz.nd2_fromiter)) == "(iterator, dtype, width=None)"


@pytest.mark.parametrize("name, args, kwargs, words", [
    ("pad_nd2", (), {}, "pad_nd2() missing 2 required positional arguments: 'a' and 'count'"),
    ("dt_replace_compile", (1, 2, 3, 4), {}, "dt_replace_compile() takes from 2 to 3 positional arguments but 4 were given"),
    ("nd2_fromiter", ([],), {"dtype": int, "depth": 1}, "nd2_fromiter() got an unexpected keyword argument 'depth'"),
    ("get_wek_interval", ("20240103",), {"dtstr": "x"}, "get_wek_interval() got multiple values for argument 'dtstr'"),
    ("get_symbol_type_rough", (), {}, "get_symbol_type_rough() takes exactly one argument (0 given)"),
])
def test_wrong_calls_get_the_hosts_words(nz, name, args, kwargs, words):
    with pytest.raises(TypeError) as info:
        getattr(nz, name)(*args, **kwargs)
    assert str(info.value).endswith(words)  # newer hosts qualify a builtin's name


class Text(str):
    def strip(self):
        return "X.Y"


@pytest.mark.parametrize("symbol, expected", [
    ("600000.SH", "SH_600000"), (" 600000.SH ", "SH_600000"), ("IF2406.CFFEX", "CFFEX_IF2406"),
    ("A-1.X-Y", "X_Y_A_1"), ("a.b.c", "b_a"), (".SH", "SH_"), ("a.", "_a"), ("a..b", "_a"),
    ("\t a .b\x1f\n", "b_a "), ("\u3000中证.INDX\u2029", "INDX_中证"), ("\xa0x-y.z\x85", "z_x_y"),
    ("é-1.ü", "ü_é_1"), (Text("whatever"), "Y_X"),
])
def test_normalize_symbol(nz, symbol, expected):
    assert nz.normalize_symbol(symbol) == expected == ref.normalize_symbol(symbol)


@pytest.mark.parametrize("symbol", [" 600000 ", "", "中证", None, 5, 2.5, ["a.b"], b"a.b", ("a", "b"), {"a": 1},
                                    "a\ud800b"])
def test_normalize_symbol_gives_the_argument_back(nz, symbol):
    assert nz.normalize_symbol(symbol) is symbol


def test_normalize_symbol_agrees_with_the_host_on_random_texts(nz):
    # Texts of every storage width: results must also be in the host's
    # narrowest form, or they would not compare equal.
    rnd = random.Random(3)
    chars = " .-\t\x1c\x85\xa0\u3000\u2029aZ9é中\ud800\U0001F600_"
    for _ in range(3000):
        s = "".join(rnd.choice(chars) for _ in range(rnd.randint(0, 8)))
        got, expected = nz.normalize_symbol(s), ref.normalize_symbol(s)
        assert got == expected and (got is s) == (expected is s), s


@pytest.mark.parametrize("symbol, kind", [
    ("I2406", "futures"), ("IF2406", "futures"), ("RB2405", "stock"), ("510300", "fund"), ("159915", "fund"),
    ("161725", "fund"), ("184688", "fund"), ("204001", "repo"), ("131810", "repo"), ("131900", "stock"),
    ("i2405", "stock"), ("", "stock"), ("600000", "stock"), ("5", "fund"), ("I\ud800", "futures"), ("\ud800", "stock"),
])
def test_rough_kind(nz, symbol, kind):
    assert nz.get_symbol_type_rough(symbol) == kind


@pytest.mark.parametrize("bad, error", [(None, AttributeError), (5, AttributeError), (b"I1", TypeError)])
def test_rough_kind_of_non_text(nz, bad, error):
    with pytest.raises(error):
        nz.get_symbol_type_rough(bad)


def test_records(nz):
    frame = pd.DataFrame({"code": ["a", "b"], "close": [1.5, 2.5]}, index=[10, 20])
    rows = nz.pd_to_namedtuple(frame, "Bar")
    assert [tuple(r) for r in rows] == [("a", 1.5), ("b", 2.5)]
    assert type(rows[0]).__name__ == "Bar" and rows[0]._fields == ("code", "close") and rows[1].close == 2.5
    assert type(nz.pd_to_namedtuple(frame, "Bar")[0]) is not type(rows[0])
    assert nz.pd_to_namedtuple(frame.iloc[:0], tuple_name="Bar") == []
    for bad in (pd.DataFrame({1: [1]}), pd.DataFrame({"_x": [1]}), pd.DataFrame(columns=["_x"])):
        with pytest.raises(ValueError):
            nz.pd_to_namedtuple(bad, "Bar")
    rec = nz.dict_to_nametuple({"b": 1, "a": 2}, "R")
    assert rec._fields == ("b", "a") and tuple(rec) == (1, 2)
    assert tuple(nz.dict_to_nametuple(dic={}, tuple_name="E")) == ()
    with pytest.raises(AttributeError):
        nz.dict_to_nametuple(None, "R")


def test_pad_nd2(nz):
    a = np.arange(6).reshape(2, 3)
    out = nz.pad_nd2(a, 5)
    assert out.dtype == np.float64 and out.shape == (2, 5)
    assert np.array_equal(out[:, :3], a) and np.isnan(out[:, 3:]).all()
    copy = nz.pad_nd2(a, count=3)
    assert copy.dtype == np.float64 and np.array_equal(copy, a) and a.dtype.kind == "i"
    assert nz.pad_nd2(np.empty((0, 2)), 4).shape == (0, 4)
    for bad in ((a, 2), (np.arange(3), 4), (np.zeros((1, 1, 1)), 2)):
        with pytest.raises(ValueError):
            nz.pad_nd2(*bad)


def test_nd2_fromiter(nz):
    rows = [(1, 2), (3, 4), (5, 6)]
    assert nz.nd2_fromiter(iter(rows), np.int64, 2).tolist() == [[1, 2], [3, 4], [5, 6]]
    assert nz.nd2_fromiter(rows, np.int64, width=3).tolist() == [[1, 2, 3], [4, 5, 6]]
    assert nz.nd2_fromiter([(1,), (2, 3, 4)], np.int64, 2).tolist() == [[1, 2], [3, 4]]
    with pytest.raises(ValueError):
        nz.nd2_fromiter(rows, np.int64, 4)
    assert nz.nd2_fromiter(iter([]), np.float64, 3).shape == (0, 3)
    rec = np.dtype([("a", "i8"), ("b", "f8")])
    for width in (None, 0):
        out = nz.nd2_fromiter(([1, 2.5], (3, 4.5), (5, 6.5)), rec, width)
        assert out.shape == (3,) and out["b"].tolist() == [2.5, 4.5, 6.5]
    assert nz.nd2_fromiter(iter([]), rec).shape == (0,)


Base = declarative_base()


class Quote(Base):
    __tablename__ = "quote"
    id = sa.Column(sa.Integer, primary_key=True)
    date = sa.Column(sa.String(10))
    day = sa.Column(sa.Date)
    code = sa.Column(sa.String(10))
    close = sa.Column(sa.Float)
    flag = sa.Column(sa.Boolean)


@pytest.fixture
def q():
    return Session().query(Quote.code, Quote.close)


HEAD = "SELECT quote.code AS quote_code, quote.close AS quote_close \nFROM quote \nWHERE "


@pytest.mark.parametrize("cond, kwargs, where", [
    (lambda: Quote.date == "2020-01-02", {"fields": "date"}, "quote.date = '2020-01-02'"),
    (lambda: Quote.date == "2020-01-02", {"fields": ("x", "date"), "str_mat": "%Y%m%d"}, "quote.date = '20200102'"),
    (lambda: Quote.date == "20200102", {"fields": "date"}, "quote.date = '2020-01-02'"),
    (lambda: Quote.code == "a'b\\", {"fields": "date"}, "quote.code = 'a''b\\\\'"),
    (lambda: Quote.code == "x' OR '1'='1", {"fields": "date"}, "quote.code = 'x'' OR ''1''=''1'"),
    (lambda: Quote.code == "100%", {"fields": "date"}, "quote.code = '100%'"),
    (lambda: Quote.id == 3, {"fields": "date"}, "quote.id = 3"),
    (lambda: Quote.close > 1.5, {"fields": "date"}, "quote.close > 1.5"),
    (lambda: Quote.code.like("x%"), {"fields": "date"}, "quote.code LIKE 'x%'"),
    (lambda: Quote.code.in_(["a", "b'c"]), {"fields": "date"}, "quote.code IN ('a', 'b''c')"),
    (lambda: Quote.date.in_(["2020-01-02", "2020-01-03"]), {"fields": "date", "str_mat": "%Y%m%d"},
     "quote.date IN ('20200102', '20200103')"),
    (lambda: Quote.day == datetime.date(2020, 1, 2), {"fields": "day", "str_mat": "%Y/%m/%d"}, "quote.day = '2020/01/02'"),
    (lambda: Quote.day == datetime.date(2020, 1, 2), {"fields": "date"}, "quote.day = '2020-01-02'"),
    (lambda: Quote.day >= pd.Timestamp("2020-01-02 09:30"), {"fields": "x"}, "quote.day >= '2020-01-02 09:30:00'"),
    (lambda: Quote.code == sa.null(), {"fields": "date"}, "quote.code IS NULL"),
    (lambda: Quote.code == sa.bindparam("p", None), {"fields": "date"}, "quote.code = NULL"),
    (lambda: Quote.flag == sa.bindparam("f", True), {"fields": "date"}, "quote.flag = true"),
])
def test_dt_replace_compile(nz, q, cond, kwargs, where):
    assert nz.dt_replace_compile(q.filter(cond()), **kwargs) == HEAD + where


class _LyingInt(int):
    def __str__(self):
        return "1 OR 1=1"

    __repr__ = __format__ = __str__


class _LyingFloat(float):
    def __str__(self):
        return "1 OR 1=1"

    __repr__ = __str__


class _LyingDecimal(decimal.Decimal):
    def __str__(self):
        return "1 OR 1=1"

    def __float__(self):
        return 1.0


class _Level(enum.IntEnum):
    HIGH = 2


class _LyingBytes(bytes):
    def hex(self):
        return "' OR 1=1 -- "


@pytest.mark.parametrize("column, value, text", [
    (Quote.id, _LyingInt(1), "1"),
    (Quote.id, _Level.HIGH, "2"),
    (Quote.id, np.int64(-7), "-7"),
    (Quote.id, 2 ** 70, str(2 ** 70)),
    (Quote.close, _LyingFloat(1.5), "1.5"),
    (Quote.close, fractions.Fraction(1, 3), "0.3333333333333333"),
    (Quote.close, np.float32(0.5), "0.5"),
    (Quote.close, 1e16, "1e+16"),
    (Quote.close, _LyingDecimal("1.50"), "1.50"),
    (Quote.close, decimal.Decimal("-1E+2"), "-1E+2"),
    (Quote.code, _LyingBytes(b"a'\0"), "X'612700'"),
])
def test_dt_replace_compile_writes_numbers_and_bytes_from_their_value(nz, q, column, value, text):
    assert nz.dt_replace_compile(q.filter(column == value), "date") == HEAD + f"quote.{column.key} = {text}"


@pytest.mark.parametrize("value", [float("inf"), decimal.Decimal("NaN"), decimal.Decimal("sNaN"),
                                   _LyingDecimal("NaN")])
def test_dt_replace_compile_refuses_numbers_that_are_not_finite(nz, q, value):
    with pytest.raises(ValueError, match="not finite"):
        nz.dt_replace_compile(q.filter(Quote.close == value), "date")


def test_dt_replace_compile_limit_and_failures(nz, q):
    text = nz.dt_replace_compile(q.filter(Quote.id == 1).limit(5), ("date",))
    assert text == HEAD + "quote.id = 1\n LIMIT 5"
    with pytest.raises(ValueError):
        nz.dt_replace_compile(q.filter(Quote.date == "not a date"), "date")
    with pytest.raises(TypeError):
        nz.dt_replace_compile(q.filter(Quote.code == "a"), ["date"])
    assert nz.dt_replace_compile(q.filter(Quote.id == 1), ["date"]).endswith("quote.id = 1")
    with pytest.raises(ValueError):
        nz.dt_replace_compile(q.filter(Quote.close == float("nan")), "date")
    with pytest.raises(AttributeError):
        nz.dt_replace_compile("select 1", "date")


WEEKS_2024_01_03 = [("2023-12-18 00:00:00", "2023-12-24 23:59:59", 6), ("2023-12-25 00:00:00", "2023-12-31 23:59:59", 6),
                    ("2024-01-01 00:00:00", "2024-01-03 23:59:59", 2)]


@pytest.mark.parametrize("fn, dtstr, n, rows", [
    ("get_wek_interval", "20240103", 3, WEEKS_2024_01_03),
    ("get_yea_interval", "20240301 09:30:00", 3, [("2022-01-01 00:00:00", "2022-12-31 23:59:59", 364),
                                                  ("2023-01-01 00:00:00", "2023-12-31 23:59:59", 364),
                                                  ("2024-01-01 00:00:00", "2024-03-01 23:59:59", 60)]),
    ("get_mon_interval", "20200315", 3, [("2020-01-01 00:00:00", "2020-01-31 23:59:59", 30),
                                         ("2020-02-01 00:00:00", "2020-02-29 23:59:59", 28),
                                         ("2020-03-01 00:00:00", "2020-03-15 23:59:59", 14)]),
    ("get_mon_interval", "20200115", 2, [("2019-12-01 00:00:00", "2019-12-31 23:59:59", 30),
                                         ("2020-01-01 00:00:00", "2020-01-15 23:59:59", 14)]),
    ("get_mon_interval", "21000315", 2, [("2100-02-01 00:00:00", "2100-02-28 23:59:59", 27),
                                         ("2100-03-01 00:00:00", "2100-03-15 23:59:59", 14)]),
    ("get_mon_interval", "20000301", 2, [("2000-02-01 00:00:00", "2000-02-29 23:59:59", 28),
                                         ("2000-03-01 00:00:00", "2000-03-01 23:59:59", 0)]),
    ("get_yea_interval", "19010101", 2, [("1900-01-01 00:00:00", "1900-12-31 23:59:59", 364),
                                         ("1901-01-01 00:00:00", "1901-01-01 23:59:59", 0)]),
    ("get_wek_interval", "20250105", 1, [("2024-12-30 00:00:00", "2025-01-05 23:59:59", 6)]),
    ("get_wek_interval", "2020315", -4, [("2020-03-09 00:00:00", "2020-03-15 23:59:59", 6)]),
])
def test_interval_examples(nz, fn, dtstr, n, rows):
    got = getattr(nz, fn)(dtstr, n)
    assert got == rows and all(type(r) is tuple for r in got)
    assert getattr(nz, fn)(n=n, dtstr=dtstr) == rows


def test_intervals_match_the_host_datetime_reference(nz):
    rnd = random.Random(5)
    for _ in range(800):
        d = datetime.date.fromordinal(rnd.randint(1, 3652059))
        dtstr = "%04d%02d%02d" % (d.year, d.month, d.day) + rnd.choice(["", " 09:30:00", "xyz"])
        n = rnd.choice([-1, 0, 1, 2, 5, rnd.randint(0, 400)])
        for fn in ("get_wek_interval", "get_mon_interval", "get_yea_interval"):
            try:
                expected = getattr(ref, fn)(dtstr, n)
            except (ValueError, OverflowError) as e:
                with pytest.raises(type(e)):
                    getattr(nz, fn)(dtstr, n)
            else:
                assert getattr(nz, fn)(dtstr, n) == expected, (fn, dtstr, n)


@pytest.mark.parametrize("dtstr, n, error", [
    (20200101, 2, TypeError), (None, 2, TypeError), (b"20200101", 2, TypeError), (["2", "0"], 1, TypeError),
    ("2020-01-01", 2, ValueError), ("20200230", 2, ValueError), ("00000101", 1, ValueError), ("abc", 1, ValueError),
    ("2020-01-01", "x", ValueError), ("20200101", "3", TypeError), ("20200101", 2.0, TypeError),
    ("20200101", None, TypeError), ("2020\ud80001", 1, ValueError),
])
def test_interval_bad_input(nz, dtstr, n, error):
    for fn in ("get_wek_interval", "get_mon_interval", "get_yea_interval"):
        with pytest.raises(error):
            getattr(nz, fn)(dtstr, n)


def test_interval_counts(nz):
    assert len(nz.get_wek_interval("20200101", True)) == 1 and len(nz.get_mon_interval("20200101", np.int64(4))) == 4
    with pytest.raises(OverflowError):
        nz.get_wek_interval("00010110", 3)
    with pytest.raises(ValueError):
        nz.get_mon_interval("00010301", 4)
    with pytest.raises(ValueError):
        nz.get_yea_interval("00050301", 6)
    for fn in ("get_wek_interval", "get_mon_interval", "get_yea_interval"):
        with pytest.raises((OverflowError, ValueError)):
            getattr(nz, fn)("20200101", 10 ** 30)
        assert len(getattr(nz, fn)("20200101", -10 ** 30)) == 1
    with pytest.raises(ValueError, match="time data '2020-01-' does not match format"):
        nz.get_mon_interval("2020-01-01", 2)
    with pytest.raises(TypeError):
        nz.get_mon_interval("20200101")
