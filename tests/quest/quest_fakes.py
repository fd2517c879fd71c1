"""In-process stand-ins for the data source and facade under the research
functions, for tests that fix the data row by row."""
import pandas as pd

from orvane.mod.stock.model import Instrument


class FakeSource(object):
    """Bars per order book id (frames with a "trade_date" column of int64
    keys), a trading calendar, and a record of every history_window call."""

    def __init__(self, bars=None, calendar=(), instruments=()):
        self.bars = dict(bars or {})
        self.calendar = pd.DatetimeIndex(pd.to_datetime(list(calendar)))
        self.instrument_list = list(instruments)
        self.calls = []
        self.trading_date_calls = 0

    def history_window(self, symbol, end_dt, bar_count, frequency, fields, skip_paused, fq, start_dt=None):
        self.calls.append((symbol, end_dt, bar_count, frequency, fields, skip_paused, fq, start_dt))
        frame = self.bars[symbol]
        return frame.reindex(columns=list(fields)) if isinstance(fields, list) else frame.copy()

    def get_after_trade_date(self, dt):
        later = self.calendar[self.calendar > pd.Timestamp(dt).normalize()]
        return later[0] if len(later) else None

    def get_pre_trade_date(self, dt):
        earlier = self.calendar[self.calendar < pd.Timestamp(dt).normalize()]
        return earlier[-1] if len(earlier) else None

    def get_trading_date(self, dt):
        self.trading_date_calls += 1
        if dt > dt.replace(hour=20, minute=0):
            return self.get_after_trade_date(dt).date()
        return dt.date()

    def get_all_instruments(self):
        return list(self.instrument_list)


class FakeProxy(object):
    def __init__(self, source, instruments=(), contracts=None, dividends=None, ticks=None):
        self._data_source = source
        self._instruments = {i.order_book_id: i for i in instruments}
        self.contracts = contracts or {}
        self._dividends = dividends
        self.ticks = ticks or {}
        self.tick_calls = []
        self.contract_calls = []

    def instruments(self, code):
        return self._instruments.get(code)

    def previous_execution_day(self, dt):
        return self._data_source.get_pre_trade_date(dt)

    def ensure_execution_day(self, dt, offset):
        day = pd.Timestamp(dt).normalize()
        return day if day in self._data_source.calendar else self._data_source.get_pre_trade_date(day)

    def get_future_contracts(self, code, day):
        self.contract_calls.append((code, day))
        return list(self.contracts.get(code, []))

    def get_futures_info(self, code, day):
        return {"IF": {"symbol": "IF", "day": day}}.get(code)

    def get_ticks(self, code, start, end, fields):
        self.tick_calls.append((code, start, end, fields))
        return self.ticks[code].copy()


def futures(order_book_id, exchange="中国金融期货交易所", **kw):
    return Instrument(order_book_id=order_book_id, symbol=order_book_id, type="futures", exchange=exchange, **kw)


def bar_frame(times, **columns):
    """Bars at `times`, indexed by time, with "trade_date" keys beside the
    given columns."""
    index = pd.DatetimeIndex(pd.to_datetime(list(times)))
    data = {"trade_date": index.as_unit("ns").asi8}
    data.update(columns)
    return pd.DataFrame(data, index=index)
