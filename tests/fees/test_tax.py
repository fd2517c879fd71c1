import abc
import copy

import pytest

from trovex.const import SIDE

from orvane.mod.stock.trade import Trade
from orvane.mod.stock.decider.tax import BaseTax, FutureTax, OptionTax, StockTax


@pytest.mark.parametrize("rate, side, contract, price, qty, expected", [
    (None, "SELL", "000001.XSHE", 10.0, 1000, 10.0),
    (None, "SELL", "000001.XSHE", 3.33, 100, 3.33 * 100 * 0.001),  # full precision
    (None, "BUY", "000001.XSHE", 10.0, 1000, 0),
    (0, "SELL", "000001.XSHE", 10.0, 1000, 0.0),  # a zero rate is kept, the product returned
    (0.002, "SELL", "000001.XSHE", 10, 100, 2.0),
    (None, "SELL", "510300.XSHG", 10.0, 1000, 0),  # only "stock" is taxed
    (None, "SELL", "110022.OF", 10.0, 1000, 0),
])
def test_stock_tax(make_trade, rate, side, contract, price, qty, expected):
    model = StockTax() if rate is None else StockTax(rate)
    got = model.get_tax(make_trade(contract, price, qty, side=side))
    assert got == expected and type(got) is type(expected)


def test_stock_tax_fields_and_cal_tax(env):
    assert StockTax().rate == 0.001 and StockTax(rate=None).rate == 0.001 and StockTax(0).rate == 0
    assert StockTax().cal_tax("000001.XSHE", 10.0, 1000, SIDE.SELL) == 10.0
    assert StockTax().cal_tax(symbol="000001.XSHE", price=10, amount=100, side=SIDE.BUY) == 0


def test_buys_look_the_instrument_up(make_trade, env):
    asked = []
    real = env.get_instrument
    env.get_instrument = lambda oid: asked.append(oid) or real(oid)
    StockTax().get_tax(make_trade("000001.XSHE", 10.0, 100, side="BUY"))
    assert asked == ["000001.XSHE"]


def test_unknown_instrument_is_an_error(env):
    t = Trade.__from_create__(1, 10.0, 100, SIDE.BUY, None, "999999.XSHE")
    with pytest.raises(AttributeError):
        StockTax().get_tax(t)


def test_environment_and_methods_looked_up_at_each_call(make_trade, env, monkeypatch):
    from trovex.environment import Environment

    model = StockTax()
    sale = make_trade("000001.XSHE", 10.0, 1000, side="SELL")
    assert model.get_tax(sale) == 10.0
    # Another environment in which the code is a fund: untaxed.
    other = copy.copy(env)
    other.get_instrument = lambda oid: env.get_instrument("510300.XSHG")
    monkeypatch.setattr(Environment, "get_instance", classmethod(lambda cls: other))
    assert model.get_tax(sale) == 0
    monkeypatch.undo()
    monkeypatch.setattr(StockTax, "cal_tax", lambda self, symbol, price, amount, side: 1.5)
    assert model.get_tax(sale) == 1.5


def test_subclass_cal_tax_is_used(make_trade):
    class Half(StockTax):
        def cal_tax(self, symbol, price, amount, side):
            return 0.5

    assert Half().get_tax(make_trade("000001.XSHE", 10.0, 100)) == 0.5


@pytest.mark.parametrize("cls", [FutureTax, OptionTax])
def test_futures_and_options_carry_no_tax(make_trade, cls):
    assert cls().rate == 0 and cls(0.5).rate == 0.5
    for side in ("BUY", "SELL"):
        got = cls(0.5).get_tax(make_trade("RB2405", 4000, 2, side=side))
        assert got == 0 and type(got) is int


def test_base_is_abstract(make_trade):
    assert type(BaseTax) is abc.ABCMeta
    with pytest.raises(TypeError, match="abstract"):
        BaseTax()
    with pytest.raises(NotImplementedError):
        BaseTax.get_tax(StockTax(), make_trade("000001.XSHE", 1.0, 1))


@pytest.mark.parametrize("call", [
    lambda m: m.get_tax(),
    lambda m: m.get_tax(1, 2),
    lambda m: m.get_tax(fill=1),
])
def test_argument_errors(call):
    for model in (StockTax(), FutureTax()):
        with pytest.raises(TypeError):
            call(model)
    with pytest.raises(TypeError):
        StockTax(1, 2)
