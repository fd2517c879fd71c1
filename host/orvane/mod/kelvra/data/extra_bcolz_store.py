"""Stand-in for the host's extra-table store
`orvane.mod.kelvra.data.extra_bcolz_store`. One bcolz ctable per table and
order book id, `<data-set folder>/<table>/<order_book_id>`, its columns the
table's fields (`bcolz_files.kind_fields`) in order: "date" (int64
nanoseconds, ascending) and float64 columns, or text columns for the tables
of member lists ("index_stocks", "symbol_industry", "concept_stocks",
"industry_stocks", "index_weight")."""
import os

import numpy as np

from orvane.mod.kelvra.data.bcolz_files import check_name, data_root, kind_fields, read_cached, time_key, write_ctable

TEXT_TABLES = ("index_stocks", "symbol_industry", "concept_stocks", "industry_stocks", "index_weight")


class ExtraBcolzStore(object):
    """Reader of one table, built with the table name. The column maps
    returned are new dicts of new arrays, one entry per requested field."""

    def __init__(self, table, root=None):
        self.table = table
        self.root = data_root(root)
        self.path = os.path.join(self.root, table)
        self.fields = kind_fields(table)
        self._cache = {}

    def clear_cache(self):
        self._cache.clear()

    def _columns(self, order_book_id):
        return read_cached(self._cache, self.path, order_book_id, self._empty)

    def _empty(self):
        return {f: np.empty(0, dtype="i8" if f == "date" else ("U1" if self._text(f) else "f8")) for f in self.fields}

    def _text(self, field):
        return self.table in TEXT_TABLES and field != "date"

    def _pick(self, cols, fields, sl):
        fields = self.fields if fields is None else fields
        out = {}
        for f in fields:
            if f not in cols:
                raise KeyError("%r is not a field of the table %s (fields: %s)" % (f, self.table, ", ".join(self.fields)))
            out[f] = cols[f][sl].copy()
        return out

    def get_bar(self, order_book_id, dt):
        """The last row at or before `dt` as a dict of field to value, or
        None when there is none."""
        cols = self._columns(order_book_id)
        pos = int(np.searchsorted(cols["date"], time_key(dt), side="right")) - 1
        if pos < 0:
            return None
        return {f: cols[f][pos].item() for f in self.fields}

    def get_bars(self, order_book_id, fields=None):
        """Every row: a map of field to array."""
        return self._pick(self._columns(order_book_id), fields, slice(None))

    def history_bars(self, order_book_id, fields, length, end_dt):
        """The last `length` rows at or before `end_dt`."""
        cols = self._columns(order_book_id)
        hi = int(np.searchsorted(cols["date"], time_key(end_dt), side="right"))
        return self._pick(cols, fields, slice(max(hi - max(int(length), 0), 0), hi))

    def date_range_bars(self, order_book_id, fields, start_dt, end_dt):
        """The rows with start <= date <= end."""
        cols = self._columns(order_book_id)
        lo = int(np.searchsorted(cols["date"], time_key(start_dt), side="left"))
        hi = int(np.searchsorted(cols["date"], time_key(end_dt), side="right"))
        return self._pick(cols, fields, slice(lo, max(lo, hi)))


def write_extra(table, order_book_id, columns, root=None, sync=True):
    """Writes all rows of one id of a table: `columns` maps each field of
    the table to equal-length values ("date" as times); rows are sorted by
    date."""
    fields = kind_fields(table)
    missing = [f for f in fields if f not in columns]
    unknown = [f for f in columns if f not in fields]
    if missing or unknown:
        raise KeyError("table %s needs exactly the fields %s (missing %s, unknown %s)" % (table, fields, missing, unknown))
    dates = np.array([time_key(d) for d in np.atleast_1d(columns["date"])], dtype="i8")
    order = np.argsort(dates, kind="stable")
    cols = [dates[order]]
    for f in fields[1:]:
        v = np.asarray(columns[f])
        v = v.astype("U") if table in TEXT_TABLES else v.astype("f8")
        if len(v) != len(dates):
            raise ValueError("column %s has %d values for %d dates" % (f, len(v), len(dates)))
        cols.append(v[order])
    path = os.path.join(data_root(root), table, check_name(order_book_id))
    return write_ctable(path, cols, fields, sync=sync)


ExtraDataStore = ExtraBcolzStore
