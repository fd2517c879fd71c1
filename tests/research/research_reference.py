"""Plain pandas / Python versions of the research utilities' rules: the
yardstick of the tests here and of bench/research.py."""
import numpy as np
import pandas as pd


# ---- factor cleaning (vectorised pandas) ------------------------------------

def median_extremum(df):
    med = df.median()
    mad = (df - med).abs().median()
    return df.clip(lower=med - 5.2 * mad, upper=med + 5.2 * mad, axis=1)


def triple_deviation(df):
    avg, std = df.mean(), df.std()
    return df.clip(lower=avg - 3 * std, upper=avg + 3 * std, axis=1)


def four_point(df):
    med = df.median()
    q1, q3 = np.percentile(df.values, 25), np.percentile(df.values, 75)
    return df.clip(lower=q1 - 1.5 * (med - q1), upper=q3 + 1.5 * (q3 - med), axis=1)


def standardize(df):
    return (df - df.mean()) / df.std()


def range_standardize(df):
    return (df - df.mean()) / (df.max() - df.min())


def range_normalization(df):
    return (df - df.min()) / (df.max() - df.min())


def percentage_score(df):
    return df.rank(pct=True)


STEPS = {f.__name__: f for f in (median_extremum, triple_deviation, four_point, standardize, range_standardize,
                                 range_normalization, percentage_score)}


def factor_clean(df, clean_ty):
    if not clean_ty:
        return df
    other = df.select_dtypes(exclude=[float])
    work = df.select_dtypes(include=[float])
    for name in clean_ty.split("-"):
        work = STEPS[name](work)
    return other.join(work)


# ---- symbols ------------------------------------------------------------------

def normalize_symbol(symbol):
    try:
        parts = symbol.strip().split(".")
        return (parts[1] + "_" + parts[0]).replace("-", "_")
    except Exception:
        return symbol


# ---- calendar intervals (host datetime; Gregorian months) -----------------------

import calendar  # noqa: E402
import datetime  # noqa: E402

_FMT = "%Y-%m-%d %H:%M:%S"


def _text(d, clock):
    return "%04d-%02d-%02d %s" % (d.year, d.month, d.day, clock)


def _row(first, last):
    start = datetime.datetime(first.year, first.month, first.day)
    end = datetime.datetime(last.year, last.month, last.day, 23, 59, 59)
    return (_text(first, "00:00:00"), _text(last, "23:59:59"), (end - start).days)


def _date(dtstr):
    return datetime.datetime.strptime(dtstr if len(dtstr) == 8 else dtstr[:8], "%Y%m%d")


def get_wek_interval(dtstr, n):
    d = _date(dtstr)
    w = d.isoweekday()
    out = []
    for k in range(n - 2, -1, -1):
        e = d - datetime.timedelta(days=w + 7 * k)
        out.append(_row(e - datetime.timedelta(days=6), e))
    out.append(_row(d - datetime.timedelta(days=w - 1), d))
    return out


def get_mon_interval(dtstr, n):
    d = _date(dtstr)
    out = []
    for k in range(n - 1, 0, -1):
        c = 12 * d.year + d.month - 1 - k
        y, m = c // 12, c % 12 + 1
        if y < 1:
            raise ValueError("year %d is out of range" % y)
        out.append(_row(datetime.date(y, m, 1), datetime.date(y, m, calendar.monthrange(y, m)[1])))
    out.append(_row(datetime.date(d.year, d.month, 1), d))
    return out


def get_yea_interval(dtstr, n):
    d = _date(dtstr)
    out = []
    for k in range(n - 2, -1, -1):
        y = d.year - k - 1
        out.append(_row(datetime.datetime(y, 1, 1), datetime.datetime(y, 12, 31)))
    out.append(_row(datetime.datetime(d.year, 1, 1), d))
    return out
