import copy

import pytest

from trovex.const import COMMISSION_TYPE, HEDGE_TYPE, POSITION_EFFECT, SIDE

from orvane.mod.stock.model import PerShare
from orvane.mod.stock.trade import Trade
from orvane.mod.stock.decider.commission import FutureCommission

# RB2405 is charged on turnover (multiplier 10, open 0.0001, close 0.0001,
# close today 0.0003); TA2405 per contract (open 3, close 1.5, close today 3).
# Each fill: price 4000, 5 contracts, 2 of them closing today's positions.
@pytest.mark.parametrize("contract, effect, expected", [
    ("RB2405", "OPEN", 4000 * 5 * 10 * 0.0001),
    ("RB2405", "CLOSE_ONLY_TODAY", 4000 * 2 * 10 * 0.0003),  # only the T contracts
    ("RB2405", "CLOSE", 12.0 + 24.0),
    ("RB2405", "CLOSE_TODAY", 12.0 + 24.0),
    ("RB2405", "EXERCISE", 12.0 + 24.0),
    ("TA2405", "OPEN", 5 * 3.0),
    ("TA2405", "CLOSE_ONLY_TODAY", 3 * 1.5 + 2 * 3.0),
    ("TA2405", "CLOSE", 3 * 1.5 + 2 * 3.0),
    ("TA2405", None, 3 * 1.5 + 2 * 3.0),
])
def test_fee_matrix(make_trade, contract, effect, expected):
    t = make_trade(contract, 4000, 5, side="SELL", effect=effect, close_today_amount=2)
    got = FutureCommission(1).get_commission(t)
    assert got == pytest.approx(expected) and type(got) is float


@pytest.mark.parametrize("contract, price, qty, expected", [
    ("RB2405", 4000, 2, 8.0),
    ("RB2405", 4000, 0, 0.0),
    ("TA2405", 4000, 0, 0.0),
])
def test_opening_examples(make_trade, contract, price, qty, expected):
    assert FutureCommission(1).get_commission(make_trade(contract, price, qty)) == pytest.approx(expected)


def test_an_opening_fill_restored_from_state_is_charged_as_an_opening(make_trade):
    # The record restores the engine's POSITION_EFFECT; the model compares
    # with the stock-side one.
    state = make_trade("RB2405", 4000, 2, effect="OPEN").get_state()
    restored = Trade()
    restored.set_state(state)
    assert FutureCommission(1).get_commission(restored) == pytest.approx(8.0)


def future_style(variety="RB", kind="Future", **values):
    values.setdefault("symbol", variety)
    return PerShare(symbol=variety, type=kind, values=values)


@pytest.mark.parametrize("kind", ["FUTURE", "future", "Future"])
def test_style_override_for_the_variety(make_trade, env, kind):
    model = FutureCommission(1)
    style = future_style(kind=kind, open_cost=0.0002)
    model.set_symbol_cal_style(style)
    record = env.get_instrument("RB2405")
    before = copy.deepcopy(record.__dict__)
    assert model.get_commission(make_trade("RB2405", 4000, 2)) == pytest.approx(16.0)
    # neither the engine's record nor the registered style is written
    assert record.__dict__ == before
    assert style.values == {"symbol": "RB", "open_cost": 0.0002}


@pytest.mark.parametrize("style", [
    future_style(kind="stock", open_cost=0.0002),
    PerShare(symbol="RB", type="future", values={"open_cost": 0.0002}),  # no "symbol" entry
    future_style(variety="RB", kind="future", symbol="TA", open_cost=0.0002),
])
def test_styles_that_do_not_override(make_trade, style):
    model = FutureCommission(1)
    model.set_symbol_cal_style(style)
    assert model.get_commission(make_trade("RB2405", 4000, 2)) == pytest.approx(8.0)


def test_override_of_any_own_field(make_trade, env):
    # The fee mode and the multiplier are fields like the rates.
    model = FutureCommission(1)
    model.set_symbol_cal_style(future_style("TA", account_type="按成交额", contract_multiplier=2, open_position_fee=0.001))
    assert model.get_commission(make_trade("TA2405", 4000, 5)) == pytest.approx(4000 * 5 * 2 * 0.001)
    assert env.get_instrument("TA2405").account_type == "按手数"


def test_a_cost_key_wins_over_the_field_name(make_trade):
    model = FutureCommission(1)
    model.set_symbol_cal_style(future_style(open_cost=0.0003, open_position_fee=0.0009))
    assert model.get_commission(make_trade("RB2405", 4000, 2)) == pytest.approx(24.0)


def test_fee_mode_by_enumeration_and_rate_as_text(make_trade, env):
    record = env.get_instrument("TA2405")
    record.account_type = COMMISSION_TYPE.BY_MONEY
    record.open_position_fee = "0.5"
    assert FutureCommission(1).get_commission(make_trade("TA2405", 10, 2)) == pytest.approx(10 * 2 * 5 * 0.5)


def test_bad_rate_text_fails_only_on_its_branch(make_trade, env):
    env.get_instrument("TA2405").close_position_fee = "n/a"
    model = FutureCommission(1)
    assert model.get_commission(make_trade("TA2405", 10, 2)) == 6.0
    with pytest.raises(ValueError):
        model.get_commission(make_trade("TA2405", 10, 2, effect="CLOSE"))


def test_unknown_contract_fails_before_touching_the_styles(env):
    model = FutureCommission(1)
    t = Trade.__from_create__(1, 10, 1, SIDE.BUY, POSITION_EFFECT.OPEN, "XX9999")
    with pytest.raises(AttributeError, match="futures_variety_code"):
        model.get_commission(t)
    assert dict(model.cal_styles) == {}


def test_constructor():
    model = FutureCommission(3)
    assert (model.multiplier, model.hedge_type) == (3, HEDGE_TYPE.SPECULATION)
    assert FutureCommission(1, HEDGE_TYPE.HEDGE).hedge_type is HEDGE_TYPE.HEDGE
    assert dict(model.cal_styles) == {}
    assert FutureCommission.__init__.__defaults__ == (HEDGE_TYPE.SPECULATION,)
    assert FutureCommission.__init__.__kwdefaults__ is None
    assert FutureCommission(multiplier=2, hedge_type=None).hedge_type is None
    with pytest.raises(TypeError):
        FutureCommission()
    with pytest.raises(TypeError):
        FutureCommission(1, 2, 3)


def test_a_lookup_registers_the_default_style(make_trade):
    model = FutureCommission(1)
    model.get_commission(make_trade("RB2405", 4000, 2))
    assert type(model.cal_styles["RB"]) is PerShare
