"""Stand-in for the host's trading-calendar store
`orvane.mod.kelvra.data.trading_dates_store`: the trading days kept in
"trading_dates.bcolz" (a bcolz carray of int64 nanosecond keys, one per
trading day at 00:00, ascending)."""
import os

import numpy as np
import pandas as pd

from orvane.mod.kelvra.data.bcolz_files import NS_PER_DAY, day_key, read_store, write_carray


class TradingDatesStore(object):
    """Built with the path of "trading_dates.bcolz" and the data-set folder
    name. The file is read on the first `get_trading_calendar` and kept; a
    missing file is a FileNotFoundError naming it, raised at that call."""

    def __init__(self, path, dataset=None):
        self.path = str(path)
        self.dataset = dataset
        self._calendar = None

    def get_trading_calendar(self):
        """The trading days: an ascending DatetimeIndex of unique timestamps
        at 00:00 (the same object on every call)."""
        if self._calendar is None:
            keys = read_store(self.path)
            if keys is None:
                raise FileNotFoundError(2, "trading calendar file not found", self.path)
            self._calendar = pd.DatetimeIndex(np.asarray(keys, dtype="i8").astype("datetime64[ns]"))
        return self._calendar


def write_trading_dates(path, days):
    """Writes the calendar file: `days` are times (their calendar dates are
    kept), sorted and made unique here."""
    keys = sorted({day_key(d) for d in days})
    if not keys:
        raise ValueError("a trading calendar needs at least one day")
    if any(k % NS_PER_DAY for k in keys):
        raise AssertionError("day keys must lie at midnight")
    return write_carray(os.fspath(path), np.array(keys, dtype="i8"))
