"""Stand-in for the package's stock constants `orvane.mod.stock.utils.const`."""
# The stock-side position effect. In a real host it is an enumeration of its
# own whose members compare with the engine's by name; here the engine's one
# serves both.
from trovex.const import POSITION_EFFECT  # noqa: F401

FUTURES_DAILY_FIELDS = [
    "trade_date", "open", "high", "low", "close", "settlement", "prev_settlement",
    "volume", "open_interest", "total_turnover", "main_contract",
]
FUTURES_MINUTE_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "open_interest", "total_turnover"]
