"""The run environment's times for fills (the calendar and the trading
time of a night session)."""
import datetime

CALENDAR_DT = datetime.datetime(2024, 1, 3, 21, 5)
TRADING_DT = datetime.datetime(2024, 1, 4, 21, 5)
