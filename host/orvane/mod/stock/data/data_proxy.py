"""Stand-in for the package's research data facade `orvane.mod.stock.data.data_proxy`.

`DataProxy` is built over the process's data source (`FastDataSource`) and
keeps it as `_data_source`; the research functions call the source's own
methods through it, and the facade's lookups below.
"""
import numpy as np
import pandas as pd


class DataProxy(object):
    def __init__(self, data_source):
        self._data_source = data_source

    # ---- instruments ---------------------------------------------------

    def instruments(self, order_book_id):
        """The instrument record of an order book id, or None."""
        return self._data_source.instrument_dict.get(order_book_id)

    def get_futures_info(self, symbol, date):
        """The product record of a futures variety on a day; falsy when
        there is none."""
        return self._data_source.get_futures_info(symbol, date)

    def get_future_contracts(self, underlying_symbol, date):
        """Order book ids of the product's contracts listed on the day (the
        instruments whose `futures_variety_code` is the product code), nearest
        delivery first."""
        day = pd.Timestamp(date).normalize()
        found = []
        for inst in self._data_source.get_all_instruments():
            if getattr(inst, "futures_variety_code", None) != underlying_symbol:
                continue
            listed = pd.Timestamp(inst.listed_date)
            # The last trading day; the delisting day is the trading day after it.
            last = getattr(inst, "maturity_date", None)
            last = pd.Timestamp(last) if last is not None else pd.Timestamp(inst.de_listed_date) - pd.Timedelta(days=1)
            if listed <= day <= last:
                found.append((last, inst.order_book_id))
        found.sort()
        return [oid for _, oid in found]

    # ---- calendar ------------------------------------------------------

    def _calendar(self):
        return pd.DatetimeIndex(self._data_source.get_trading_calendar())

    def previous_execution_day(self, dt):
        """The trading day before the day of `dt`, at midnight (None before
        the calendar's first day)."""
        return self._data_source.get_pre_trade_date(pd.Timestamp(dt))

    def ensure_execution_day(self, dt, offset):
        """The day itself when it is a trading day; else the trading day that
        `offset` reaches from it (-1: the one before, 1: the one after)."""
        day = pd.Timestamp(dt).normalize()
        cal = self._calendar()
        if day in cal:
            return day
        pos = int(np.searchsorted(cal.values, day.to_datetime64()))
        pos = pos + offset if offset < 0 else pos + offset - 1
        if 0 <= pos < len(cal):
            return cal[pos]
        return None

    # ---- stores --------------------------------------------------------

    @property
    def _dividends(self):
        return self._data_source._dividends

    def get_ticks(self, order_book_id, start_dt, end_dt, fields):
        """Ticks of one security between the bounds, the tick time in the
        column "trade_date"."""
        inst = self.instruments(order_book_id)
        if inst is None:
            raise KeyError(order_book_id)
        return self._data_source.get_ticks(inst, start_dt, end_dt, fields)
