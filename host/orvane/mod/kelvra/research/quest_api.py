"""Stand-in for the package's general research module
`orvane.mod.kelvra.research.quest_api`: bars of any step (`get_price`) and
trading days (`get_trade_days`) over the process's data source.
"""
import datetime

import numpy as np
import pandas as pd

from orvane.mod.stock.utils.const import FUTURES_DAILY_FIELDS, FUTURES_MINUTE_FIELDS

STOCK_FIELDS = ["open", "high", "low", "close", "volume", "turnover"]


def _source():
    """The data source of the research facade once the research module is
    loaded (so both read the same stores), else the process's data source."""
    import sys

    research = sys.modules.get("orvane.mod.stock.quest_api")
    if research is not None:
        return research.data_proxy._data_source
    from orvane.mod.stock.data.rapid_feed import FastDataSource

    return FastDataSource()


def _is_day_only(value):
    """A bound that names a day and no time of day."""
    if isinstance(value, datetime.datetime):
        return False
    if isinstance(value, datetime.date):
        return True
    if isinstance(value, str):
        text = value.strip()
        return len(text) in (8, 10) and ":" not in text
    return False


def _end_key(end):
    if end is None or (isinstance(end, str) and not end):
        return None
    t = pd.Timestamp(end)
    if _is_day_only(end):
        t = t.normalize() + pd.Timedelta(days=1) - pd.Timedelta(1, "ns")
    return t.value


def _start_key(start):
    if start is None or (isinstance(start, str) and not start):
        return None
    return pd.Timestamp(start).value


def _default_fields(source, code, unit):
    kind = source.get_symbol_type_rough(code)
    if kind == "futures":
        return list(FUTURES_DAILY_FIELDS if unit == "d" else FUTURES_MINUTE_FIELDS)
    return ["trade_date"] + STOCK_FIELDS


_FIRST = ("open",)
_LAST = ("close", "settle", "prev_settle", "open_interest", "trade_date", "main_contract")
_SUM = ("volume", "turnover")


def _group_minutes(frame, step):
    """Candles of `step` minutes: one-minute bars are keyed at the end of
    their minute, so the bars 10:01 to 10:05 make the 5-minute candle that
    closes at 10:05, labelled with its last bar."""
    if frame.empty:
        return frame
    keys = frame.index.values.astype("datetime64[ns]").view("i8")
    block = (keys - 1) // (60 * 10**9 * step)
    cuts = np.flatnonzero(np.diff(block)) + 1
    starts = np.concatenate([[0], cuts])
    ends = np.concatenate([cuts, [len(keys)]]) - 1
    out = {}
    for c in frame.columns:
        v = frame[c].values
        if c in _FIRST:
            out[c] = v[starts]
        elif c == "high":
            out[c] = np.maximum.reduceat(v, starts)
        elif c == "low":
            out[c] = np.minimum.reduceat(v, starts)
        elif c in _SUM:
            out[c] = np.add.reduceat(v, starts)
        else:
            out[c] = v[ends]
    return pd.DataFrame(out, index=frame.index[ends], columns=frame.columns)


def _one(source, code, start, end, frequency, fields, skip_paused, fq, bar_count):
    unit = frequency[-1]
    step = int(frequency[:-1])
    wanted = list(fields) if fields is not None else _default_fields(source, code, unit)
    start_key, end_key = _start_key(start), _end_key(end)
    if start_key is not None:
        bar_count = 0
    if unit == "m" and step > 1:
        count = bar_count * step + step if bar_count else 0
        frame = source.history_window(code, end_key, count, "1m", wanted, skip_paused, fq, start_key)
        frame = _group_minutes(frame, step)
        if bar_count:
            frame = frame.iloc[-bar_count:]
    else:
        frame = source.history_window(code, end_key, bar_count, frequency, wanted, skip_paused, fq, start_key)
    if fields is not None:
        frame = frame[[f for f in fields if f in frame.columns]]
    return frame


def get_price(securities, start_date=None, end_date=None, frequency="1d", fields=None, skip_paused=False,
              fq="pre", bar_count=0, is_panel=False):
    """Bars of one code (a frame indexed by bar time) or of a list of codes
    (a map from code to frame; a panel with `is_panel`). With a start the
    bars between the two times, both included; without one the last
    `bar_count` bars up to the end. "Nm" groups one-minute bars into blocks
    of N minutes that close on the clock's multiples of N."""
    source = _source()
    if isinstance(securities, str):
        return _one(source, securities, start_date, end_date, frequency, fields, skip_paused, fq, bar_count)
    out = {}
    for code in securities:
        out[code] = _one(source, code, start_date, end_date, frequency, fields, skip_paused, fq, bar_count)
    if is_panel:
        from orvane.mod.kelvra.utils.compat import pd_Panel

        return pd_Panel.from_dict(out, orient="minor")
    return out


def get_trade_days(start_date=None, end_date=None, count=None):
    """Trading days as timestamps: between the two dates (both included), or
    the `count` days ending at `end_date`, earliest first."""
    cal = _source().trading_calendar_nano
    hi = len(cal) if end_date is None else int(np.searchsorted(cal, pd.Timestamp(end_date).value, "right"))
    if count is not None:
        lo = max(hi - int(count), 0)
    else:
        lo = 0 if start_date is None else int(np.searchsorted(cal, pd.Timestamp(start_date).value, "left"))
    return pd.DatetimeIndex(cal[lo:hi].view("datetime64[ns]"))


# The trading calendar of the real-time run service: every weekday by
# default; tests set their own calendar.
TRADE_DAYS = pd.bdate_range("2015-01-01", "2030-12-31")


def get_all_trade_days():
    return TRADE_DAYS
