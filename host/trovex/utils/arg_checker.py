"""Stand-in for the engine's argument checker `trovex.utils.arg_checker`."""
import re

from trovex.utils.exception import KVInvalidArgument

# An order book id: the security code, a point, the exchange suffix.
_ORDER_BOOK_ID = re.compile(r"^[0-9A-Za-z]+\.[A-Z]+$")


class ArgumentChecker(object):
    """Checks of one named argument of a strategy API function."""

    def __init__(self, arg_name):
        self._arg_name = arg_name

    def _is_valid_instrument(self, func_name, value):
        if not isinstance(value, str) or not _ORDER_BOOK_ID.match(value):
            raise KVInvalidArgument(
                "function {}: invalid {} argument, expect a valid instrument/order_book_id/symbol, "
                "got {!r}".format(func_name, self._arg_name, value)
            )
        return True


def verify_that(arg_name):
    return ArgumentChecker(arg_name)
