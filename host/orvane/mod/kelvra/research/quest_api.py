"""Stand-in for the package's general research module: the trading
calendar. `TRADE_DAYS` holds the trading days (midnight timestamps); tests
set their own calendar."""
import pandas as pd

TRADE_DAYS = pd.bdate_range("2015-01-01", "2030-12-31")


def get_all_trade_days():
    return TRADE_DAYS
