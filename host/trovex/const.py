"""Stand-in for the engine's enumerations `trovex.const`."""
from enum import Enum


class EXECUTION_PHASE(Enum):
    """Phases of a strategy run."""

    GLOBAL = "global"
    ON_INIT = "on_init"
    BEFORE_TRADING = "before_trading"
    ON_BAR = "on_bar"
    AFTER_TRADING = "after_trading"


class SIDE(Enum):
    """Side of an order or a fill."""

    BUY = "BUY"
    SELL = "SELL"


class POSITION_EFFECT(Enum):
    """The engine's position effect of an order or a fill. The stock-side
    enumeration of orvane.mod.stock.utils.const is this one in the
    stand-ins, so members of the same name compare equal."""

    OPEN = "OPEN"
    CLOSE = "CLOSE"
    CLOSE_TODAY = "CLOSE_TODAY"
    CLOSE_ONLY_TODAY = "CLOSE_ONLY_TODAY"
    EXERCISE = "EXERCISE"


class HEDGE_TYPE(Enum):
    """Hedge flag of a futures order."""

    SPECULATION = "speculation"
    HEDGE = "hedge"
    ARBITRAGE = "arbitrage"


class COMMISSION_TYPE(Enum):
    """Fee mode of a futures contract: on turnover or per contract."""

    BY_MONEY = "by_money"
    BY_VOLUME = "by_volume"


class DEFAULT_ACCOUNT_TYPE(Enum):
    """Account kinds of a run."""

    STOCK = "STOCK"
    FUTURE = "FUTURE"
    OPTION = "OPTION"
