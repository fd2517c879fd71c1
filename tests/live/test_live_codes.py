"""Time codes, quote codes and trading-hours tests of the quote requests."""
import datetime

import pandas as pd
import pytest

from live import live_reference as ref
from live.conftest import OMIT, make_instrument

T = pd.Timestamp


@pytest.mark.parametrize(
    "text, code",
    [
        ("2019-08-21 10:30:45", 125348510),
        ("20190821093000", 125348446),
        ("20190821150000", 125348800),
        ("1900-01-01 00:00", 67584),
        ("2155-12-31 23:59", (255 << 20) | (12 << 16) | (31 << 11) | (23 << 6) | 59),
        ("Aug 21 2019 10:30", 125348510),  # any form the host's parser reads
    ],
)
def test_encode(lq, text, code):
    assert lq._convert_dt(text) == code == ref.convert_dt(text)
    assert lq._convert_dt(text, binary=1) == code  # the type decides, not binary


@pytest.mark.parametrize(
    "value, binary, expected",
    [
        (125348510, 1, T("2019-08-21 10:30")),
        (67584, True, T("1900-01-01 00:00")),
        (2908211030, 0, T("2019-08-21 10:30")),
        (908211030, 0, T("1999-08-21 10:30")),
        (3208210930, 0, T("2022-08-21 09:30")),
    ],
)
def test_decode(lq, value, binary, expected):
    got = lq._convert_dt(value, binary)
    assert type(got) is pd.Timestamp and got == expected == ref.convert_dt(value, binary)


@pytest.mark.parametrize(
    "args, error",
    [
        (("1899-12-31 23:59",), ValueError),
        (("2156-01-01 00:00",), ValueError),
        (("not a time",), ValueError),
        ((0, 1), ValueError),  # month 0: the parser's error
        ((-1, 1), ValueError),  # outside the packed code
        ((1 << 28, 1), ValueError),
        ((1.5, 1), TypeError),
        ((21030,), ValueError),  # no year digits
        ((2913211030,), ValueError),  # month 13
        ((2908211075,), ValueError),  # minute 75
    ],
)
def test_convert_refusals(lq, args, error):
    with pytest.raises(error):
        lq._convert_dt(*args)


def test_round_trip_every_minute_of_a_day(lq):
    for minute in range(0, 24 * 60, 7):
        ts = T("2024-02-29") + pd.Timedelta(minutes=minute)
        assert lq._convert_dt(lq._convert_dt(ts.strftime("%Y%m%d%H%M%S")), 1) == ts


def test_field_tables(lq):
    tables = [
        ("STOCK_FIELDS_REMOTE", "STOCK_FIELDS_REMOTE_ID", ref.STOCK_FIELDS, ref.STOCK_IDS),
        ("FUTURE_FIELDS_REMOTE", "FUTURE_FIELDS_ID", ref.FUTURE_FIELDS, ref.FUTURE_IDS),
        ("FUTURE_DAILY_REMOTE", "FUTURE_DAILY_REMOTE_ID", ref.FUTURE_DAILY, ref.FUTURE_DAILY_IDS),
        ("OPTION_FIELDS_REMOTE", "OPTION_FIELDS_REMOTE_ID", ref.OPTION_FIELDS, ref.OPTION_IDS),
    ]
    for names, ids, want_names, want_ids in tables:
        assert getattr(lq, names) == want_names and getattr(lq, ids) == want_ids
    assert (lq.FIXED_YEAR, lq.FIXED_YEAR_OLD) == (1900, 1990)


def test_trans_kelvra_code(lq):
    inst = make_instrument(market_hq="SZ", symbol_hq=1)
    assert lq.trans_kelvra_code(inst) == 1  # unchanged, whatever its type
    assert lq.trans_kelvra_code(inst, with_market=True) == "SZ(1)"
    bare = make_instrument(market_hq=OMIT, symbol_hq=OMIT)
    assert lq.trans_kelvra_code(bare, True) == "000001"
    assert lq.trans_kelvra_code(make_instrument("ABC", OMIT, OMIT), True) == "ABC"
    for market, symbol in [(None, "000001"), ("SZ", None)]:
        inst = make_instrument(market_hq=market, symbol_hq=symbol)
        assert lq.trans_kelvra_code(inst, True) == "000001"
    assert lq.trans_kelvra_code(make_instrument(symbol_hq=None)) == "000001"
    with pytest.raises(AttributeError):
        lq.trans_kelvra_code(object(), True)


STOCK_HOURS = [
    ("2019-08-21 09:29", False), ("2019-08-21 09:30", True), ("2019-08-21 11:30", True),
    ("2019-08-21 11:31", False), ("2019-08-21 12:00", False), ("2019-08-21 15:30", True),
    ("2019-08-21 15:31", False), ("2019-08-24 10:15", True), ("2019-08-25 10:15", False),
    ("2019-08-25 11:15", True),
]
FUTURE_HOURS = [
    ("2019-08-21 08:59", False), ("2019-08-21 09:00", True), ("2019-08-25 09:00", False),
    ("2019-08-23 23:59", True), ("2019-08-24 23:30", True), ("2019-08-21 00:30", False),
]


@pytest.mark.parametrize("when, ok", STOCK_HOURS)
def test_stock_hours(lq, when, ok):
    assert lq.is_valid_stock_date(T(when)) is ok
    assert lq.is_valid_stock_date(T(when).to_pydatetime()) is ok


@pytest.mark.parametrize("when, ok", FUTURE_HOURS)
def test_future_hours(lq, when, ok):
    assert lq.is_valid_future_date(T(when)) is ok


def test_hours_refusals(lq):
    with pytest.raises(AttributeError):
        lq.is_valid_stock_date(datetime.date(2019, 8, 21))
    with pytest.raises(TypeError):
        lq.is_valid_future_date(now=T("2019-08-21"))
