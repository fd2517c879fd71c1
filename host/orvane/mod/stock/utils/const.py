"""Stand-in for the package's stock constants `orvane.mod.stock.utils.const`."""
# The stock-side position effect. In a real host it is an enumeration of its
# own whose members compare with the engine's by name; here the engine's one
# serves both.
from trovex.const import POSITION_EFFECT  # noqa: F401

# Field names of the futures bar stores (daily_futures, minute_futures): a
# request without fields asks for these.
FUTURES_DAILY_FIELDS = [
    "trade_date", "open", "high", "low", "close", "settle", "prev_settle",
    "volume", "open_interest", "turnover", "main_contract",
]
FUTURES_MINUTE_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "open_interest", "turnover"]
