"""Stand-in for the package's stock strategy functions of real-time runs;
`__all__` names the ones published to strategy code."""

__all__ = ["order_shares", "order_value"]


def order_shares(id_or_ins, amount, price=None):
    return None


def order_value(id_or_ins, cash_amount, price=None):
    return None
