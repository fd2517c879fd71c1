"""Stand-in for the engine's price board, reached as the environment's
`price_board`: the latest and the current bar's open price per contract."""

NaN = float("NaN")


class PriceBoard(object):
    """`get_last_price` and `get_open_price` give the price set for an order
    book id, or not-a-number for one without a price."""

    def __init__(self, last_prices=None, open_prices=None):
        self._last = _Prices(last_prices or {})
        self._open = _Prices(open_prices or {})
        # The models ask on every read: the maps' own lookups.
        self.get_last_price = self._last.__getitem__
        self.get_open_price = self._open.__getitem__

    def set_last_price(self, order_book_id, price):
        self._last[order_book_id] = price

    def set_open_price(self, order_book_id, price):
        self._open[order_book_id] = price


class _Prices(dict):
    """Prices by order book id; not-a-number for an id without one."""

    def __missing__(self, order_book_id):
        return NaN
