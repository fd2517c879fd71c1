"""One value of each kind a pickled reply carries (frames, series, indexes,
arrays, scalars, plain data), built with the running releases, and the
fixtures that keep their pickles as other releases write them.

    python -m kv.reply_kinds    # writes fixtures/replies-<releases>.bin

A fixture is a protocol-4 pickle of plain data: {"releases": text,
"pickles": {"<kind>/<protocol>": bytes}}. Each release set pickles these
kinds under its own global names, so the reply reader is tested with the
pickles of every set the suite runs on, whichever set runs it.
"""
import datetime
import decimal
import os
import pickle
import sys

import numpy as np
import pandas as pd

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
PROTOCOLS = (2, 4, 5)
ZONE = "Asia/Shanghai"


def kinds():
    frame = pd.DataFrame(
        {"a": [1, 2], "b": [1.5, np.nan], "s": ["x", None], "t": pd.to_datetime(["2024-01-02", "2024-01-03"])},
        index=pd.Index(["r1", "r2"], name="row"),
    )
    return {
        "frame": frame,
        "time-index": frame.set_index("t"),
        "multi-index": frame.set_index(["a", "s"]),
        "empty-frame": pd.DataFrame(),
        "empty-column": pd.DataFrame({"a": pd.Series([], dtype="f8")}),
        "series": pd.Series([1.0, 2.0], index=pd.date_range("2024-01-01", periods=2, freq="B"), name="close"),
        "object-series": pd.Series(["x", 1, None], dtype=object),
        "text": pd.Series(["a", None], dtype="string"),
        "categorical": pd.DataFrame({"c": pd.Categorical(["u", "v", "u"]), "k": pd.CategoricalIndex(["a", "b", "a"])}),
        "nullable": pd.DataFrame({
            "i8": pd.array([1, None], dtype="Int8"), "i64": pd.array([1, None], dtype="Int64"),
            "u32": pd.array([1, None], dtype="UInt32"), "f32": pd.array([1.5, None], dtype="Float32"),
            "f64": pd.array([1.5, None], dtype="Float64"), "b": pd.array([True, None], dtype="boolean")}),
        "zone-aware": pd.DataFrame({"z": pd.to_datetime(["2024-01-02 09:30", None]).tz_localize(ZONE)}),
        "utc-index": pd.date_range("2024-01-01", periods=2, tz="UTC"),
        "timedelta-index": pd.to_timedelta([1, 2], unit="s"),
        "period-index": pd.period_range("2024-01", periods=2, freq="M"),
        "interval-index": pd.interval_range(0, 3),
        "interval-series": pd.Series(pd.arrays.IntervalArray.from_breaks([0, 1, 2])),
        "sparse": pd.Series(pd.arrays.SparseArray([0.0, 0.0, 1.5])),
        "categorical-index": pd.CategoricalIndex(["a", "b"]),
        "range": pd.RangeIndex(3, 9, 2),
        "structured": np.array([(1, 2.0, "a")], dtype=[("x", "i4"), ("y", "f8"), ("z", "U3")]),
        "array": np.arange(6, dtype="i8").reshape(2, 3),
        "empty-array": np.array([], dtype="f8"),
        "times": np.array(["2024-01-01T09:30", "NaT"], dtype="M8[ns]"),
        "masked": np.ma.masked_array([1.0, 2.0, 3.0], mask=[False, True, False]),
        "scalars": [pd.Timestamp("2024-01-01", tz="UTC"), pd.Timestamp("2024-01-01 09:30", tz=ZONE), pd.NaT, pd.NA,
                    pd.Timedelta("1h"), pd.Period("2024-01", freq="M"), pd.Interval(0, 1), np.float32(1.5),
                    np.int64(3), np.bool_(True), np.datetime64("2024-01-01"), np.timedelta64(5, "s")],
        "plain": {"when": datetime.datetime(2024, 1, 2, 3, 4, tzinfo=datetime.timezone.utc),
                  "day": datetime.date(2024, 1, 2), "amount": decimal.Decimal("1.25"), "tags": {1, 2},
                  "frozen": frozenset("a"), "c": 1 + 2j},
    }


def releases():
    return "numpy%s-pandas%s" % (".".join(np.__version__.split(".")[:2]), ".".join(pd.__version__.split(".")[:2]))


def fixture_paths():
    return sorted(os.path.join(FIXTURES, f) for f in os.listdir(FIXTURES) if f.startswith("replies-"))


def write_fixture(folder=FIXTURES):
    pickles = {"%s/%d" % (name, p): pickle.dumps(value, protocol=p)
               for name, value in kinds().items() for p in PROTOCOLS}
    path = os.path.join(folder, "replies-%s.bin" % releases())
    with open(path, "wb") as f:
        pickle.dump({"releases": releases(), "pickles": pickles}, f, protocol=4)
    return path


if __name__ == "__main__":
    print(write_fixture(*sys.argv[1:]))
