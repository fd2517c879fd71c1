"""Stand-in for the engine's enumerations `trovex.const`."""
from enum import Enum


class EXECUTION_PHASE(Enum):
    """Phases of a strategy run."""

    GLOBAL = "global"
    ON_INIT = "on_init"
    BEFORE_TRADING = "before_trading"
    ON_BAR = "on_bar"
    AFTER_TRADING = "after_trading"
