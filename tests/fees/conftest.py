"""A run environment for fills: the engine's Environment with a data proxy
holding a stock, a public fund, two futures contracts (one charged on
turnover, one per contract), an option and a broker with margin rates."""
import pytest

from trovex.broker import Broker
from trovex.const import POSITION_EFFECT, SIDE
from trovex.data_proxy import DataProxy
from trovex.environment import Environment

from orvane.mod.stock.model import Instrument

from fill_times import CALENDAR_DT, TRADING_DT


def instruments():
    return [
        Instrument(order_book_id="000001.XSHE", symbol="平安银行", type="stock", exchange="深圳证券交易所"),
        Instrument(order_book_id="110022.OF", symbol="易方达消费", type="PublicFund"),
        Instrument(order_book_id="510300.XSHG", symbol="沪深300ETF", type="fund"),
        Instrument(
            order_book_id="RB2405", symbol="RB2405", type="futures", exchange="上海期货交易所",
            futures_variety_code="RB", contract_multiplier=10, account_type="按成交额",
            open_position_fee=0.0001, close_position_fee=0.0001, close_today_position_fee=0.0003,
        ),
        Instrument(
            order_book_id="TA2405", symbol="TA2405", type="futures", exchange="郑州商品交易所",
            futures_variety_code="TA", contract_multiplier=5, account_type="按手数",
            open_position_fee=3, close_position_fee=1.5, close_today_position_fee=3,
        ),
        Instrument(order_book_id="10004001.XSHG", symbol="50ETF购1月2500", type="option", contract_multiplier=10000),
    ]


@pytest.fixture
def env():
    saved = Environment._env
    e = Environment(None)
    e.calendar_dt = CALENDAR_DT
    e.trading_dt = TRADING_DT
    e.data_proxy = DataProxy(instruments(), fund_rates={"110022.OF": (0.015, 0.015)})
    e.broker = Broker({"RB2405": (0.1, 0.12), "TA2405": 0.08})
    yield e
    Environment._env = saved


@pytest.fixture
def make_trade(env):
    """A fill built by the engine's factory; the side and position effect
    are given by member name."""
    from orvane.mod.stock.trade import Trade

    def make(order_book_id, price, amount, side="BUY", effect="OPEN", **kwargs):
        pe = None if effect is None else POSITION_EFFECT[effect]
        return Trade.__from_create__(kwargs.pop("order_id", 1), price, amount, SIDE[side], pe, order_book_id, **kwargs)

    return make
