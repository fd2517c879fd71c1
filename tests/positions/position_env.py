"""Fakes and helpers of the position tests: the backtest data source as the
positions use it, open orders, instrument records, value comparison."""
import datetime
import math

from orvane.mod.stock.model import INSTRUMENT_TYPE, Instrument

NaN = float("nan")
DAY = datetime.datetime(2024, 1, 3, 14, 50)
CALENDAR = [datetime.date(2024, 1, 2), datetime.date(2024, 1, 3), datetime.date(2024, 1, 4),
            datetime.date(2024, 1, 5), datetime.date(2024, 1, 8)]


class DataSource(object):
    """The backtest data source as the positions use it: daily bars by
    (order book id, day) with "settle" and "prev_settle", and a trading
    calendar. Counts the lookups it answers."""

    def __init__(self, calendar=CALENDAR):
        self.bars = {}
        self.calendar = list(calendar)
        self.calls = []

    def add_bar(self, order_book_id, day, settle, prev_settle=None):
        bar = {"settle": settle}
        if prev_settle is not None:
            bar["prev_settle"] = prev_settle
        self.bars[(order_book_id, day)] = bar

    def _bar(self, instrument, dt):
        return self.bars.get((instrument.order_book_id, dt.date() if hasattr(dt, "date") else dt))

    def get_settle_price(self, instrument, dt):
        self.calls.append(("get_settle_price", dt))
        bar = self._bar(instrument, dt)
        return NaN if bar is None else bar["settle"]

    def get_pre_settle_price(self, instrument, trade_date):
        try:
            return self._bar(instrument, trade_date)["prev_settle"]
        except Exception:
            prev = self.get_pre_trade_date(trade_date)
            return NaN if prev is None else self.get_settle_price(instrument, prev)

    def get_pre_trade_date(self, trading_dt):
        self.calls.append(("get_pre_trade_date", trading_dt))
        day = trading_dt.date() - datetime.timedelta(days=1)
        while day >= self.calendar[0]:
            if day in self.calendar:
                return datetime.datetime.combine(day, datetime.time())
            day -= datetime.timedelta(days=1)
        return None


class Order(object):
    def __init__(self, side, effect, unfilled_quantity):
        self.side = side
        self.offset_flag = effect
        self.position_effect = effect
        self.unfilled_quantity = unfilled_quantity


def instruments():
    return [
        Instrument(order_book_id="RB2405", type=INSTRUMENT_TYPE.FUTURES.value, contract_multiplier=10, underlying_symbol="RB"),
        Instrument(order_book_id="T2406", type="bond_futures", contract_multiplier=10000, underlying_symbol="T"),
        Instrument(order_book_id="XX2405", type="index", contract_multiplier=10, underlying_symbol="XX"),
        Instrument(order_book_id="10004001.XSHG", type="option", contract_multiplier=100, option_type="C",
                   strike_price=2.5, expiry_date=datetime.datetime(2024, 1, 24, 15, 0)),
    ]


def same(a, b):
    """Equal, NaN equal to NaN, floats to within rounding."""
    if isinstance(a, float) or isinstance(b, float):
        if isinstance(a, (int, float)) and isinstance(b, (int, float)):
            if math.isnan(a) or math.isnan(b):
                return math.isnan(a) and math.isnan(b)
            return math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-9)
        return False
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def outcome(f, *args):
    """The result of a call, or the kind of error it raised."""
    try:
        return ("ok", f(*args))
    except Exception as e:
        return ("error", type(e))
