"""Stand-in for the package's outside stock model `orvane.mod.stock.model`:
the instrument record, the instrument kinds and the account-kind sets, and
the fee calculation styles."""
from enum import Enum


class INSTRUMENT_TYPE(Enum):
    """Instrument kinds; an instrument's `type` text is a member's value."""

    STOCK = "stock"
    INDEX = "INDX"
    FUND = "fund"
    PUBLIC_FUND = "PublicFund"
    REPO = "repo"
    FUTURES = "FUTURE"
    BOND_FUTURES = "bond_futures"
    OPTION = "option"


_TYPE_BY_VALUE = {member.value: member for member in INSTRUMENT_TYPE}
# Earlier kind texts of futures and indexes, still read by enum_type.
_TYPE_BY_VALUE.update({"futures": INSTRUMENT_TYPE.FUTURES, "index": INSTRUMENT_TYPE.INDEX})

INST_TYPE_IN_STOCK_ACCOUNT = tuple(
    [INSTRUMENT_TYPE.STOCK, INSTRUMENT_TYPE.INDEX, INSTRUMENT_TYPE.FUND, INSTRUMENT_TYPE.PUBLIC_FUND, INSTRUMENT_TYPE.REPO]
)
INST_TYPE_IN_FUTURE_ACCOUNT = tuple([INSTRUMENT_TYPE.FUTURES, INSTRUMENT_TYPE.BOND_FUTURES])
INST_TYPE_IN_OPTION_ACCOUNT = tuple([INSTRUMENT_TYPE.OPTION])


class Instrument(object):
    """An instrument record: every field given at construction is an
    attribute held in the record's own field map (`__dict__`), so it can be
    deep-copied and each field set by name. `enum_type` is derived from
    `type` (None for a kind text it does not know)."""

    def __init__(self, fields=None, **kwargs):
        self.__dict__.update(fields or {})
        self.__dict__.update(kwargs)

    @property
    def enum_type(self):
        return _TYPE_BY_VALUE.get(self.type)

    def show_valid_fields(self):
        return {
            "symbol": self.__dict__.get("symbol"),
            "start_date": self.__dict__.get("listed_date"),
            "end_date": self.__dict__.get("de_listed_date"),
        }

    def __repr__(self):
        return "Instrument(%r)" % (self.__dict__,)


class _CalStyle(object):
    """A fee calculation style: the `symbol` it is filed under, a `type` text
    (account kind, "stock" or "future") and a `values` map; item access reads
    `values`."""

    def __init__(self, symbol="default", type="stock", values=None):
        self.symbol = symbol
        self.type = type
        self.values = dict(values or {})

    def __getitem__(self, key):
        return self.values[key]

    def __repr__(self):
        return "%s(symbol=%r, type=%r, values=%r)" % (type(self).__name__, self.symbol, self.type, self.values)


class PerShare(_CalStyle):
    """Style charged on turnover: "cost" a rate, "min_trade_cost" a minimum
    per fill. Made with no arguments it is the default style (empty
    values)."""


class PerTrade(_CalStyle):
    """Style charged per fill: "cost" a fixed amount."""
