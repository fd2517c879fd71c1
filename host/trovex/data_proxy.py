"""Stand-in for the engine's data proxy, reached as the environment's
`data_proxy`: instrument records by order book id, the fee rates of
public funds and daily settlement prices."""


class DataProxy(object):
    """`instruments` gives the record of an order book id (None for an id it
    does not know); `public_fund_commission` the fund's buy or sell fee rate
    as a fraction."""

    def __init__(self, instruments=(), fund_rates=None):
        self._instruments = {inst.order_book_id: inst for inst in instruments}
        # The lookup is the map's own: fills look instruments up several
        # times each, and the stand-in should cost as little as it can.
        self.instruments = self._instruments.get
        # order book id -> (buy rate, sell rate)
        self._fund_rates = dict(fund_rates or {})
        # (order book id, day) -> settlement price
        self._settle_prices = {}

    def add_instrument(self, inst):
        self._instruments[inst.order_book_id] = inst

    def public_fund_commission(self, order_book_id, is_buy):
        buy, sell = self._fund_rates[order_book_id]
        return buy if is_buy else sell

    def set_settle_price(self, order_book_id, date, price):
        """Files the settlement price of a contract for a date (its date
        part counts)."""
        self._settle_prices[(order_book_id, _day(date))] = price

    def get_settle_price(self, order_book_id, date):
        """The settlement price filed for the contract and the date's day,
        or not-a-number."""
        return self._settle_prices.get((order_book_id, _day(date)), float("nan"))


    def get_previous_trading_date(self, date):
        """The trading day before `date`: the latest of `trading_dates` (a
        sorted list of dates, set by the run) before it, else the weekday
        before it."""
        import datetime

        day = date.date() if isinstance(date, datetime.datetime) else date
        earlier = [d for d in getattr(self, "trading_dates", ()) if d < day]
        if earlier:
            return earlier[-1]
        day -= datetime.timedelta(days=1)
        while day.weekday() >= 5:
            day -= datetime.timedelta(days=1)
        return day


def _day(date):
    return date.date() if hasattr(date, "date") else date
