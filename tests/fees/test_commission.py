import abc
import inspect

import numpy as np
import pytest

from orvane.mod.stock.model import PerShare, PerTrade
from orvane.mod.stock.decider import commission as cm
from orvane.mod.stock.decider.commission import BaseCommission, OptionCommission, StockCommission


def test_module_binds_its_imports():
    import copy
    import collections

    assert cm.copy is copy and cm.defaultdict is collections.defaultdict and cm.np is np
    assert cm.PerShare is PerShare and cm.PerTrade is PerTrade


def test_base_is_abstract():
    assert type(BaseCommission) is abc.ABCMeta
    assert BaseCommission.__mro__[1:] == (object,)
    with pytest.raises(TypeError, match="abstract"):
        BaseCommission()

    class Unfinished(BaseCommission):
        pass

    with pytest.raises(TypeError, match="abstract"):
        Unfinished()

    class Finished(BaseCommission):
        def get_commission(self, trade):
            return super(Finished, self).get_commission(trade)

    with pytest.raises(NotImplementedError) as err:
        Finished().get_commission(None)
    assert err.value.args == ()


def test_style_table():
    model = OptionCommission()
    default = model.get_symbol_cal_style()
    assert type(default) is PerShare and default.values == {}
    assert model.get_symbol_cal_style("default") is default
    style = PerTrade(symbol="RB", values={"cost": 1})
    assert model.set_symbol_cal_style(style) is None
    assert model.get_symbol_cal_style(symbol="RB") is style
    model.get_symbol_cal_style("TA")
    assert sorted(model.cal_styles) == ["RB", "TA", "default"]


def test_stock_model_fields():
    model = StockCommission(1)
    assert (model.rate, model.multiplier, model.min_commission) == (0.00025, 1, 5)
    assert dict(model.cal_styles) == {} and dict(model.commission_map) == {}
    assert StockCommission(2, 3).commission_map["any order"] == 3
    with pytest.raises(TypeError):
        StockCommission()
    factory = model.commission_map.default_factory
    assert factory() == 5
    with pytest.raises(TypeError, match=r"^<lambda>\(\) takes 0 positional arguments but 1 was given$"):
        factory(1)


# (multiplier, min_commission, price, quantity) -> commission, per fill
@pytest.mark.parametrize("multiplier, minimum, price, qty, expected", [
    (1, 5, 10, 1000, 5),  # 2.5 by rate, raised to the minimum
    (1, 5, 10, 10000, 25.0),
    (1, 5, 20, 1000, 5.0),  # exactly the minimum: the computed amount
    (1, 5, 10, 0, 5),  # nothing traded still pays the minimum
    (2, 5, 10, 10000, 50.0),  # the multiplier scales the rate charge
    (2, 5, 10, 500, 5),  # ... but not a charge raised to the minimum
    (1, 0, 10, 100, 0.25),
])
def test_stock_rate_with_minimum(make_trade, multiplier, minimum, price, qty, expected):
    model = StockCommission(multiplier, minimum)
    got = model.get_commission(make_trade("000001.XSHE", price, qty))
    assert got == pytest.approx(expected) and type(got) is type(expected)
    assert type(model.cal_styles["default"]) is PerShare


def test_minimum_is_charged_per_fill(make_trade):
    model = StockCommission(1)
    parts = [make_trade("000001.XSHE", 10, 100, order_id="same order") for _ in range(2)]
    assert [model.get_commission(p) for p in parts] == [5, 5]


@pytest.mark.parametrize("side, expected", [("BUY", 1000 * 0.015 / 1.015), ("SELL", 15.0)])
@pytest.mark.parametrize("style", [None, PerTrade(values={"cost": 8}), PerShare(values={"cost": 0.1})])
def test_public_fund_uses_its_own_rate(make_trade, side, expected, style):
    model = StockCommission(1)
    if style is not None:
        model.set_symbol_cal_style(style)
    got = model.get_commission(make_trade("110022.OF", 1.0, 1000, side=side))
    assert got == pytest.approx(expected)
    assert (model.rate, model.min_commission) == (0.00025, 5)
    assert "default" in model.cal_styles
    assert StockCommission(2).get_commission(make_trade("110022.OF", 1.0, 1000, side=side)) == pytest.approx(
        2 * expected)


def test_per_share_style_replaces_rate_and_minimum_for_good(make_trade):
    model = StockCommission(1)
    model.set_symbol_cal_style(PerShare(values={"cost": 0.0003, "min_trade_cost": 0}))
    assert model.get_commission(make_trade("000001.XSHE", 10, 100)) == pytest.approx(0.3)
    assert (model.rate, model.min_commission) == (0.0003, 0)
    assert (model.get_rate(), model.get_min_commission()) == (0.0003, 0)
    # the fields keep the style's values after the style is gone
    model.set_symbol_cal_style(PerShare())
    assert model.get_commission(make_trade("000001.XSHE", 10, 100)) == pytest.approx(0.3)


def test_per_share_style_with_only_a_rate(make_trade):
    model = StockCommission(1)
    model.set_symbol_cal_style(PerShare(values={"cost": 0.001}))
    assert model.get_commission(make_trade("000001.XSHE", 10, 100)) == 5
    assert model.get_commission(make_trade("000001.XSHE", 10, 1000)) == pytest.approx(10.0)
    assert (model.rate, model.min_commission) == (0.001, 5)


@pytest.mark.parametrize("values, multiplier, expected", [
    ({"cost": 8}, 1, 8.0),
    ({"cost": 8}, 2, 16.0),
    ({"other": 1}, 1, 5.0),  # no "cost": the minimum, as a float
])
def test_per_trade_style_charges_per_fill(make_trade, values, multiplier, expected):
    model = StockCommission(multiplier)
    model.set_symbol_cal_style(PerTrade(values=values))
    for qty in (1, 100000):
        got = model.get_commission(make_trade("000001.XSHE", 10, qty))
        assert got == expected and isinstance(got, np.float64)
    assert model.get_per_trade_cost() == expected


@pytest.mark.parametrize("style", [PerTrade(), PerShare(), PerTrade(symbol="000001.XSHE", values={"cost": 8})])
def test_styles_that_change_nothing(make_trade, style):
    model = StockCommission(1)
    model.set_symbol_cal_style(style)
    assert model.get_commission(make_trade("000001.XSHE", 10, 10000)) == pytest.approx(25.0)
    assert model.get_per_trade_cost() == 5


def test_subclass_overrides_are_used(make_trade):
    class Flat(StockCommission):
        def get_rate(self):
            return 0.01

    model = Flat(1)
    model.set_symbol_cal_style(PerShare(values={"min_trade_cost": 1}))
    assert model.get_commission(make_trade("000001.XSHE", 10, 100)) == pytest.approx(10.0)


def test_fields_are_read_as_attributes(make_trade):
    class Doubled(StockCommission):
        @property
        def multiplier(self):
            return 2

        @multiplier.setter
        def multiplier(self, value):
            pass

    assert Doubled(1).get_commission(make_trade("000001.XSHE", 10, 10000)) == pytest.approx(50.0)
    model = StockCommission(1)
    model.rate, model.min_commission = 0.001, 1
    assert model.get_commission(make_trade("000001.XSHE", 10, 100)) == pytest.approx(1.0)
    model.note = "callers may add attributes"


def test_methods_replaced_on_the_class_are_used(make_trade, monkeypatch):
    model = StockCommission(1)
    model.set_symbol_cal_style(PerShare(values={"min_trade_cost": 0}))
    fill = make_trade("000001.XSHE", 10, 100)
    assert model.get_commission(fill) == pytest.approx(0.25)
    monkeypatch.setattr(StockCommission, "get_rate", lambda self: 0.01)
    assert model.get_commission(fill) == pytest.approx(10.0)


def test_unknown_instrument_changes_nothing(make_trade):
    model = StockCommission(1)
    model.set_symbol_cal_style(PerShare(values={"cost": 0.01, "min_trade_cost": 0}))
    from orvane.mod.stock.trade import Trade
    from trovex.const import SIDE

    t = Trade.__from_create__(1, 10, 100, SIDE.BUY, None, "999999.XSHE")
    with pytest.raises(AttributeError):
        model.get_commission(t)
    assert (model.rate, model.min_commission) == (0.00025, 5)


@pytest.mark.parametrize("side, effect, qty, expected", [
    ("SELL", "OPEN", 2, 0),
    ("BUY", "OPEN", 3, 15),
    ("SELL", "CLOSE", 2, 10),
    ("BUY", "CLOSE", 1, 5),
    ("SELL", None, 2, 10),
])
def test_option_fee_per_contract(make_trade, side, effect, qty, expected):
    got = OptionCommission().get_commission(make_trade("10004001.XSHG", 0.05, qty, side=side, effect=effect))
    assert got == expected and type(got) is int


@pytest.mark.parametrize("call", [
    lambda m, t: m.get_commission(),
    lambda m, t: m.get_commission(t, t),
    lambda m, t: m.get_commission(fill=t),
])
def test_argument_errors(make_trade, call):
    t = make_trade("000001.XSHE", 10, 100)
    for model in (StockCommission(1), OptionCommission()):
        with pytest.raises(TypeError):
            call(model, t)


def test_members_show_their_signatures():
    from orvane.mod.stock.decider.tax import StockTax
    from orvane.mod.stock.trade import Trade

    shown = {StockCommission: "(multiplier, min_commission=5)", StockCommission(1).get_commission: "(trade)",
             StockCommission(1).get_symbol_cal_style: "(symbol='default')", StockTax: "(rate=None)",
             StockTax().cal_tax: "(symbol, price, amount, side)", Trade().set_state: "(d)",
             Trade.__from_create__: "(order_id, price, amount, side, position_effect, order_book_id, commission=0.0, "
                                    "tax=0.0, trade_id=None, close_today_amount=0, frozen_price=0)"}
    assert {f: str(inspect.signature(f)) for f in shown} == shown
