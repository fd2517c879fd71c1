"""Stand-in for the host's bar and tick stores
`orvane.mod.stock.data.stock_bar_data_store`. One bcolz carray per kind and
order book id, `<data-set folder>/<kind>/<order_book_id>`: a 2-D float64
array, one row per bar in time order, the columns those of the kind
(`bcolz_files.kind_fields`), the bar time key (int64 nanoseconds, whole
seconds, exact in float64) first. Daily bars are keyed at 00:00 of their
trading day; minute bars at the end of their minute."""
import os

import numpy as np
import pandas as pd

from orvane.mod.kelvra.data.bcolz_files import (
    NS_PER_DAY,
    check_name,
    data_root,
    day_key,
    frame_columns,
    kind_fields,
    read_cached,
    time_key,
    write_carray,
)

TIME_FIELDS = ("trade_date", "date")
# Flags a write leaves out are 0 (not suspended, not special treatment, not
# the main contract); other missing fields are NaN.
FLAG_FIELDS = ("is_paused", "is_st", "main_contract")


class _BcolzKindStore(object):
    """Bars of one kind. The arrays are read on first use per order book id
    and kept (`clear_cache` forgets them)."""

    def __init__(self, kind, instruments=None, root=None):
        self.kind = kind
        self._instruments = instruments
        self.root = data_root(root)
        self.path = os.path.join(self.root, kind)
        self.fields = kind_fields(kind)
        self._pos = {f: i for i, f in enumerate(self.fields)}
        self._cache = {}

    def clear_cache(self):
        self._cache.clear()

    def field_index(self, name):
        """Column position of a field; "date" and "trade_date" both name the
        time column."""
        if name in TIME_FIELDS:
            return 0
        try:
            return self._pos[name]
        except KeyError:
            raise KeyError("%r is not a field of the %s bars (fields: %s)" % (name, self.kind, ", ".join(self.fields)))

    def _rows(self, order_book_id):
        return read_cached(self._cache, self.path, order_book_id, lambda: np.empty((0, len(self.fields)), dtype="f8"))

    def times(self, order_book_id):
        """The bar time keys as int64."""
        return self._rows(order_book_id)[:, 0].astype("i8")

    def get_bars(self, order_book_id, dt=None, fields=None):
        """All bars of the instrument (a 2-D float64 array, time key first);
        with `fields`, one column as an array (int64 for the time column) or
        several as a structured array. `dt` is accepted and not used: the
        whole series is returned."""
        rows = self._rows(order_book_id)
        if fields is None:
            return rows
        return self.select(rows, fields, structured=not isinstance(fields, str) and len(fields) > 1)

    def select(self, rows, fields, structured=True):
        """Columns of bar rows by name: a text gives an array (int64 for the
        time column); a list a structured array (time column int64, others
        float64), or with `structured` false and one name, that column."""
        names = [fields] if isinstance(fields, str) else list(fields)
        idx = [self.field_index(f) for f in names]
        if isinstance(fields, str) or (not structured and len(names) == 1):
            col = rows[:, idx[0]]
            return col.astype("i8") if idx[0] == 0 else col.copy()
        dtype = [(n, "i8" if i == 0 else "f8") for n, i in zip(names, idx)]
        out = np.empty(len(rows), dtype=dtype)
        for n, i in zip(names, idx):
            out[n] = rows[:, i]
        return out

    def _find(self, order_book_id, key):
        rows = self._rows(order_book_id)
        times = rows[:, 0]
        pos = int(np.searchsorted(times, float(key)))
        if pos < len(times) and int(times[pos]) == key:
            return rows[pos]
        return None

    def bar_map(self, row):
        bar = {f: float(v) for f, v in zip(self.fields, row)}
        t = int(row[0])
        bar[self.fields[0]] = t
        bar["date"] = t
        bar.setdefault("trade_date", t)
        return bar


class StockBarBcolzStore(_BcolzKindStore):
    """Bar store of one kind ("daily", "minute", "daily_futures", ...),
    built with (kind name, instrument view). `get_bar` gives a new dict of
    field to value or None. A daily store finds the bar of the calendar day
    of any instant and fills the fields a position model reads where the kind
    keeps none ("settle" and "prev_settle" from the close and the previous
    close, "is_paused" and "is_st" 0.0)."""

    def __init__(self, kind, instruments=None, root=None):
        if kind == "tick":
            raise ValueError("ticks are served by StockTickBcolzStore")
        super(StockBarBcolzStore, self).__init__(kind, instruments, root)
        self.daily = kind.startswith("daily")

    def get_bar(self, order_book_id, dt):
        key = time_key(dt)
        if self.daily:
            key -= key % NS_PER_DAY
        else:
            key -= key % (60 * 10**9)
        row = self._find(order_book_id, key)
        if row is None:
            return None
        bar = self.bar_map(row)
        if self.daily:
            bar.setdefault("settle", bar.get("close", np.nan))
            bar.setdefault("prev_settle", bar.get("prev_close", np.nan))
            bar.setdefault("is_paused", 0.0)
            bar.setdefault("is_st", 0.0)
        return bar


class StockTickBcolzStore(_BcolzKindStore):
    """Tick store (kind "tick"), built as the bar stores."""

    def __init__(self, kind="tick", instruments=None, root=None):
        super(StockTickBcolzStore, self).__init__(kind, instruments, root)

    def get_ticks(self, order_book_id, start_dt=None, end_dt=None, fields=None, bar_count=None):
        """Ticks with start <= time <= end (a missing bound is open), oldest
        first, as a frame: "trade_date" (datetime64[ns]) then `fields` (all
        fields when None). With `bar_count` and no start, the last
        `bar_count` ticks up to the end."""
        rows = self._rows(order_book_id)
        times = rows[:, 0]
        lo, hi = 0, len(rows)
        start, end = time_key(start_dt), time_key(end_dt)
        if start is not None:
            lo = int(np.searchsorted(times, float(start), side="left"))
        if end is not None:
            hi = int(np.searchsorted(times, float(end), side="right"))
        if bar_count is not None and start is None:
            lo = max(hi - max(int(bar_count), 0), 0)
        rows = rows[lo:max(lo, hi)]
        names = [f for f in (self.fields[1:] if fields is None else fields) if f not in TIME_FIELDS]
        data = {"trade_date": rows[:, 0].astype("i8").astype("datetime64[ns]")}
        for f in names:
            data[f] = rows[:, self.field_index(f)]
        return pd.DataFrame(data, columns=["trade_date"] + names)


def write_bars(kind, order_book_id, columns, root=None, sync=True):
    """Writes the whole series of one instrument of a kind. `columns` maps
    field names to equal-length arrays (a missing field is NaN; the time
    column as int64 nanoseconds or datetime64), or is a 2-D array in the
    kind's column order. Rows are sorted by time; times must be unique.
    Flags left out (FLAG_FIELDS) are 0."""
    fields = kind_fields(kind)
    if isinstance(columns, np.ndarray) and columns.ndim == 2:
        rows = np.asarray(columns, dtype="f8")
        if rows.shape[1] != len(fields):
            raise ValueError("%s rows have %d columns, not %d" % (kind, len(fields), rows.shape[1]))
    else:
        columns = dict(columns)
        for alias in TIME_FIELDS:
            if alias in columns and alias != fields[0]:
                columns[fields[0]] = columns.pop(alias)
        n = max([len(np.atleast_1d(v)) for v in columns.values()] or [0])
        for flag in FLAG_FIELDS:
            if flag in fields and flag not in columns:
                columns[flag] = np.zeros(n)
        rows = frame_columns(columns, fields, n)
    times = rows[:, 0]
    if np.isnan(times).any():
        raise ValueError("every %s bar of %s needs a time" % (kind, order_book_id))
    rows = rows[np.argsort(times, kind="stable")]
    if len(rows) > 1 and (np.diff(rows[:, 0]) == 0).any():
        raise ValueError("%s bars of %s repeat a time" % (kind, order_book_id))
    path = os.path.join(data_root(root), kind, check_name(order_book_id))
    return write_carray(path, rows, sync=sync)


StockBarDataStore = StockBarBcolzStore
StockTickDataStore = StockTickBcolzStore
