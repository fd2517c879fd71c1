"""Stand-in for the host's corporate-action store
`orvane.mod.stock.data.dividend_store`. One bcolz carray per stock,
`<data-set folder>/dividends/<order_book_id>`: float64 rows of the nine
fields of `FIELDS`, ascending by ex-date (int64 nanoseconds of the ex-day at
00:00, exact in float64).

Field meanings: `amount` cash per share; `dividend_ratio` bonus shares per
share; `split_ratio` old shares per new share (0.5 is a two-for-one split;
1 means none); `allotment_price` and `allotment_num` a rights issue per
share; `consideration_cash` and `consideration_num` cash and shares paid per
share; `share_split_num` a further divisor (1 means none). The ex-rights
price of a previous close x is
(x - amount + allotment_price * allotment_num - consideration_cash)
/ (dividend_ratio + 1 / split_ratio + allotment_num + consideration_num)
/ share_split_num."""
import os
from collections import namedtuple

import numpy as np

from orvane.mod.kelvra.data.bcolz_files import check_name, data_root, day_key, read_cached, time_key, write_carray

FIELDS = (
    "ex_date", "amount", "dividend_ratio", "split_ratio", "allotment_price", "allotment_num",
    "consideration_cash", "consideration_num", "share_split_num",
)
NEUTRAL = {"amount": 0.0, "dividend_ratio": 0.0, "split_ratio": 1.0, "allotment_price": 0.0, "allotment_num": 0.0,
           "consideration_cash": 0.0, "consideration_num": 0.0, "share_split_num": 1.0}
KIND = "dividends"

DividendRecord = namedtuple("DividendRecord", FIELDS)
DividendRecord.__doc__ = "One corporate action of a stock: ex_date (int64 key), then the eight numbers."


def ex_price(row, prev_close):
    """The ex-rights price of `prev_close` by one record (a row of the nine
    fields)."""
    _, amount, div, split, a_price, a_num, c_cash, c_num, share_split = row
    return (prev_close - amount + a_price * a_num - c_cash) / (div + 1.0 / split + a_num + c_num) / share_split


class DividendStore(object):
    """Built with no argument (root: the data-set folder). Rows are read
    per stock on first use and kept."""

    def __init__(self, root=None):
        self.root = data_root(root)
        self.path = os.path.join(self.root, KIND)
        self._cache = {}

    def clear_cache(self):
        self._cache.clear()

    def rows(self, order_book_id):
        """All rows of a stock: a (n, 9) float64 array (empty when none)."""
        return read_cached(self._cache, self.path, order_book_id, lambda: np.empty((0, len(FIELDS)), dtype="f8"))

    def _records(self, order_book_id, dt, keep):
        rows = self.rows(order_book_id)
        hit = rows[rows[:, 0].astype("i8") == day_key(dt)]
        recs = [DividendRecord(int(r[0]), *(float(v) for v in r[1:])) for r in hit]
        return [r for r in recs if keep(r)]

    def get_dividends_with_ex_date(self, order_book_id, dt):
        """The cash-dividend records (amount not 0) whose ex-date is the day
        of `dt`: a list of DividendRecord, or None when there is none."""
        recs = self._records(order_book_id, dt, lambda r: r.amount != 0)
        return recs if len(recs) else None

    def get_splits_with_ex_date(self, order_book_id, dt):
        """The split record (split_ratio not 1) of that ex-day, or None."""
        recs = self._records(order_book_id, dt, lambda r: r.split_ratio != 1)
        return recs[0] if len(recs) else None

    def get_stock_dividends_with_ex_date(self, order_book_id, dt):
        """The bonus-share record (dividend_ratio not 0) of that ex-day, or
        None."""
        recs = self._records(order_book_id, dt, lambda r: r.dividend_ratio != 0)
        return recs[0] if len(recs) else None

    def get_pre_with_symbol(self, order_book_id, start, end):
        """Rows whose ex-date key lies in [start, end] (int64 nanoseconds or
        times), as a (k, 9) float64 array; empty when none."""
        rows = self.rows(order_book_id)
        keys = rows[:, 0].astype("i8")
        lo, hi = time_key(start), time_key(end)
        return rows[(keys >= lo) & (keys <= hi)].copy()


def write_dividends(order_book_id, records, root=None, sync=True):
    """Writes all records of a stock. Each record is a map with "ex_date"
    (a time) and any of the other fields (the neutral value where missing)."""
    rows = []
    for r in records:
        r = dict(r)
        unknown = set(r) - set(FIELDS)
        if unknown:
            raise KeyError("unknown dividend fields: %s" % sorted(unknown))
        if "ex_date" not in r:
            raise KeyError("a dividend record needs its ex_date")
        row = [float(day_key(r["ex_date"]))] + [float(r.get(f, NEUTRAL[f])) for f in FIELDS[1:]]
        if row[3] == 0 or row[8] == 0:
            raise ValueError("split_ratio and share_split_num must not be 0")
        rows.append(row)
    arr = np.array(sorted(rows), dtype="f8").reshape(-1, len(FIELDS))
    path = os.path.join(data_root(root), KIND, check_name(order_book_id))
    return write_carray(path, arr, sync=sync)
