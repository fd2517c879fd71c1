"""Stand-in for the engine's price board, reached as the environment's
`price_board`: the latest and the current bar's open price per contract."""

NaN = float("NaN")


class PriceBoard(object):
    """`get_last_price` and `get_open_price` give the price set for an order
    book id, or not-a-number for one without a price."""

    def __init__(self, last_prices=None, open_prices=None):
        self._last = dict(last_prices or {})
        self._open = dict(open_prices or {})

    def set_last_price(self, order_book_id, price):
        self._last[order_book_id] = price

    def set_open_price(self, order_book_id, price):
        self._open[order_book_id] = price

    def get_last_price(self, order_book_id):
        return self._last.get(order_book_id, NaN)

    def get_open_price(self, order_book_id):
        return self._open.get(order_book_id, NaN)
