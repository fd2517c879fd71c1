"""Stand-in for the engine's position base `trovex.model.base_position`."""


class BasePosition(object):
    """Base of the engine's position classes: keeps the contract id as
    `_order_book_id`, gives it back as the read-only `order_book_id`, and
    offers the floating not-a-number value `NaN`. Subclasses set the class
    attribute `__abandon_properties__` (names the engine leaves out of its
    property views)."""

    NaN = float("NaN")

    __abandon_properties__ = []

    def __init__(self, order_book_id):
        self._order_book_id = order_book_id

    @property
    def order_book_id(self):
        return self._order_book_id
