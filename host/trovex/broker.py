"""Stand-in for the engine's simulated broker, reached as the environment's
`broker`: margin rates of futures contracts and the open orders per
contract."""


class Broker(object):
    """`get_margin_rate(order_book_id, "long" or "short")` gives the margin
    rate, from a map of order book id to a rate or a (long, short) pair."""

    def __init__(self, margin_rates=None):
        self.margin_rates = dict(margin_rates or {})
        # order book id -> list of open orders, in the order they were placed
        self.open_orders = {}

    def get_margin_rate(self, order_book_id, side):
        if side not in ("long", "short"):
            raise ValueError("margin side must be 'long' or 'short', got %r" % (side,))
        rate = self.margin_rates[order_book_id]
        if isinstance(rate, tuple):
            return rate[0] if side == "long" else rate[1]
        return rate

    def get_open_orders(self, order_book_id):
        """The open orders of a contract (objects with `side`,
        `offset_flag` or `position_effect`, `unfilled_quantity`)."""
        return list(self.open_orders.get(order_book_id, ()))
