"""Fixtures of the run-output tests: a small engine run (configuration, data
proxy, portfolio with accounts, recorded values, line profiler) over the real
event bus, and the engine loggers put back as they were after each test."""
import datetime
import types

import pytest

from trovex.events import EventBus
from trovex.utils import logger as engine_logger
from trovex.utils.attr_dict import AttrDict

from output_fakes import Profiler, Proxy, Row


@pytest.fixture
def run_env():
    stock = types.SimpleNamespace(positions={"000001.XSHE": Row({"order_book_id": "000001.XSHE", "quantity": 100})})
    future = types.SimpleNamespace(positions={"RB2405": Row([{"side": "LONG"}, {"side": "SHORT"}])})
    portfolio = types.SimpleNamespace(portfolio_value=1000100.0, cash=900000.0, pnl=100.0,
                                      accounts={"STOCK": stock, "FUTURE": future})
    return types.SimpleNamespace(
        config=AttrDict(base={"trading_calendar": ["d1", "d2", "d3", "d4"], "start_date": datetime.date(2024, 1, 3)}),
        data_proxy=Proxy(), portfolio=portfolio, record_dict={}, event_bus=EventBus(),
        profile_deco=Profiler("line profile\n  total 1.0s  \n\n"))


@pytest.fixture(autouse=True)
def engine_loggers():
    yield
    for lg in (engine_logger.user_log, engine_logger.user_system_log):
        for name in ("info", "warn", "error"):
            lg.__dict__.pop(name, None)
