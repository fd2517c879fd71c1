"""Stand-in for the host's history loader
`orvane.mod.stock.data.history_loader`: windows of bars (or ticks) of one
store, by count or by range, of any step of the store's unit, adjusted for
dividends and splits on request."""
import numpy as np

from orvane.mod.kelvra.data.bcolz_files import time_key

MINUTE_NS = 60 * 10**9
ADJUST_MODES = ("pre", "post")
NO_ADJUST = (None, "", "none")

_FIRST = {"open", "prev_close", "prev_settle"}
_MAX = {"high"}
_MIN = {"low"}
_SUM = {"volume", "turnover", "amount", "volume_num", "deal_cnt", "out_size", "in_size", "pos_change"}
_PRICE = {"open", "high", "low", "close", "high_limit", "low_limit", "avg_price", "prev_close", "settle",
          "prev_settle", "current", "average_bid", "average_ask"}


def _is_price(field):
    # Order-book levels of ticks ("b1_p", "a10_p") are prices too.
    return field in _PRICE or (field[:1] in "ab" and field.endswith("_p"))


class HistoryLoader(object):
    """Built with (bar or tick store, dividend store)."""

    def __init__(self, store, dividends):
        self._store = store
        self._dividends = dividends
        self._daily = None

    def history(self, order_book_id, end_dt, bar_count=None, step=1, fields=None, skip_suspended=False,
                adjust_type=None, start_dt=None, fq_date=None, include_now=False):
        """The bars up to `end_dt` (inclusive; None: no end bound) from
        `start_dt` (inclusive; None: from the first): the last `bar_count`
        of them when it is a positive count, all of them when it is None,
        and none for a count below 1, except that a count of 0 with a start
        leaves the two times alone to bound the window. `step` > 1 merges bars
        into bars of that many units (minutes on the clock: a 5-minute bar
        ends at a multiple of 5 minutes; days and ticks: runs of `step`
        counted from the first). `skip_suspended` drops suspended bars
        before merging. `adjust_type` "pre" scales prices before each ex-date
        up to `fq_date` (all when None) to the price level after it; "post"
        scales prices after each ex-date later than `fq_date` (all when
        None) to the level before it; None or "none" leaves prices as
        stored. `include_now` is accepted: stored bars are complete, so a bar
        at `end_dt` is always included.

        Returns {"index": int64 bar times, "data": ...}: a structured array
        of `fields` (all fields when None), or one array when `fields` is a
        text."""
        if adjust_type not in NO_ADJUST and adjust_type not in ADJUST_MODES:
            raise ValueError("unknown price adjustment %r (pre, post or none)" % (adjust_type,))
        step = int(step)
        if step < 1:
            raise ValueError("the bar step must be 1 or more, not %d" % step)
        store = self._store
        raw = store.get_bars(order_book_id)
        rows = raw
        if skip_suspended and "is_paused" in store.fields:
            rows = rows[rows[:, store.field_index("is_paused")] != 1]
        if step > 1:
            rows = self._merge(rows, step)
        times = rows[:, 0]
        hi = len(rows) if end_dt is None else int(np.searchsorted(times, float(time_key(end_dt)), side="right"))
        lo = 0
        if start_dt is not None:
            lo = int(np.searchsorted(times, float(time_key(start_dt)), side="left"))
        if bar_count is not None and not (bar_count == 0 and start_dt is not None):
            lo = max(lo, hi - max(int(bar_count), 0))
        window = rows[lo:max(lo, hi)]
        if adjust_type in ADJUST_MODES and len(window):
            window = self._adjust(order_book_id, window, adjust_type, time_key(fq_date))
        names = store.fields if fields is None else fields
        return {"index": window[:, 0].astype("i8"), "data": store.select(window, names)}

    # ---- merging

    def _merge(self, rows, step):
        n = len(rows)
        if n == 0:
            return rows
        times = rows[:, 0].astype("i8")
        kind = self._store.kind
        if kind.startswith("minute"):
            width = step * MINUTE_NS
            group = -(-times // width)
        else:
            group = np.arange(n) // step
        starts = np.flatnonzero(np.r_[True, group[1:] != group[:-1]])
        ends = np.r_[starts[1:], n] - 1
        out = rows[ends].copy()
        if kind == "tick":
            return out
        for i, f in enumerate(self._store.fields[1:], 1):
            col = rows[:, i]
            if f in _FIRST:
                out[:, i] = col[starts]
            elif f in _MAX:
                out[:, i] = np.fmax.reduceat(col, starts)
            elif f in _MIN:
                out[:, i] = np.fmin.reduceat(col, starts)
            elif f in _SUM:
                out[:, i] = np.add.reduceat(col, starts)
        return out

    # ---- adjustment

    def _daily_store(self):
        store = self._store
        if store.kind.startswith("daily"):
            return store
        if self._daily is None:
            from orvane.mod.stock.data.stock_bar_data_store import StockBarBcolzStore

            kind = "daily" if store.kind == "tick" else store.kind.replace("minute", "daily", 1)
            self._daily = StockBarBcolzStore(kind, root=store.root)
        return self._daily

    def _ratios(self, order_book_id):
        """(ex-date keys, ratio of ex-rights price to previous close)."""
        from orvane.mod.stock.data.dividend_store import ex_price

        events = self._dividends.get_pre_with_symbol(order_book_id, -(2**62), 2**62)
        if not len(events):
            return np.empty(0, dtype="i8"), np.empty(0)
        daily = self._daily_store()
        bars = daily.get_bars(order_book_id)
        times = bars[:, 0]
        close = bars[:, daily.field_index("close")] if "close" in daily.fields else np.full(len(bars), np.nan)
        keys, ratios = [], []
        for row in events:
            pos = int(np.searchsorted(times, row[0], side="left")) - 1
            pc = close[pos] if pos >= 0 else np.nan
            if not (pc > 0):
                # No close before the ex-date: scale by the share change alone.
                pc = 1.0
                row = row.copy()
                row[1] = row[4] = row[6] = 0.0
            keys.append(int(row[0]))
            ratios.append(ex_price(row, pc) / pc)
        return np.array(keys, dtype="i8"), np.array(ratios)

    def _adjust(self, order_book_id, window, mode, base):
        keys, ratios = self._ratios(order_book_id)
        if not len(keys):
            return window
        times = window[:, 0].astype("i8")
        if mode == "pre":
            use = keys <= base if base is not None else np.ones(len(keys), bool)
            factor = np.ones(len(times))
            for k, r in zip(keys[use], ratios[use]):
                factor[times < k] *= r
        else:
            use = keys > base if base is not None else np.ones(len(keys), bool)
            factor = np.ones(len(times))
            for k, r in zip(keys[use], ratios[use]):
                factor[times >= k] /= r
        out = window.copy()
        for i, f in enumerate(self._store.fields[1:], 1):
            if _is_price(f):
                out[:, i] *= factor
        return out
