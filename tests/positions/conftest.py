"""A run environment for positions: instruments (two futures contracts, a
contract whose kind takes the old-first close rule, an option), a broker
with margin rates and open orders, a price board, a data proxy with
settlement prices and a small backtest data source."""
import os
import sys

import pytest

from trovex.broker import Broker
from trovex.const import POSITION_EFFECT, SIDE
from trovex.data_proxy import DataProxy
from trovex.environment import Environment
from trovex.price_board import PriceBoard

from position_env import DAY, DataSource, instruments

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "bench")
if BENCH not in sys.path:
    sys.path.insert(0, BENCH)


@pytest.fixture
def env():
    saved = Environment._env
    e = Environment(None)
    e.calendar_dt = e.trading_dt = DAY
    e.data_proxy = DataProxy(instruments())
    e.broker = Broker({"RB2405": (0.1, 0.12), "T2406": 0.02, "XX2405": 0.1, "10004001.XSHG": 0.1})
    e.price_board = PriceBoard({"RB2405": 3510.0, "T2406": 101.0, "XX2405": 3510.0},
                               {"10004001.XSHG": 0.28})
    e.data_source = DataSource()
    yield e
    Environment._env = saved


@pytest.fixture
def fill(env):
    """A fill built by the engine's factory; side and effect by name."""
    from orvane.mod.stock.trade import Trade

    def make(order_book_id, price, amount, side="BUY", effect="OPEN", **kwargs):
        return Trade.__from_create__(1, price, amount, SIDE[side], POSITION_EFFECT[effect], order_book_id, **kwargs)

    return make


