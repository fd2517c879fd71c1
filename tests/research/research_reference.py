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
