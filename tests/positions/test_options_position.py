import datetime
import math

import pytest

from trovex.const import POSITION_EFFECT, SIDE
from trovex.model.base_position import BasePosition
from trovex.utils.repr import property_repr

from orvane.mod.stock.position_model.options_holding import OptionPosition

from position_env import DAY, Order

OPT = "10004001.XSHG"
NaN = float("nan")

MEMBERS = [
    "__init__", "get_state", "set_state", "symbol", "type", "option_type", "datetime", "contract_multiplier",
    "strike_price", "transaction_cost", "open_orders", "buy_holding_list", "sell_holding_list", "_buy_holding_cost",
    "_sell_holding_cost", "buy_margin", "sell_margin", "margin", "buy_old_quantity", "sell_old_quantity",
    "buy_today_quantity", "sell_today_quantity", "buy_quantity", "sell_quantity", "buy_close_order_quantity",
    "sell_close_order_quantity", "closable_buy_quantity", "closable_sell_quantity", "buy_avg_holding_price",
    "sell_avg_holding_price", "buy_realized_pnl", "sell_realized_pnl", "realtime_daily_pnl",
    "buy_avg_holding_price_before_settle", "sell_avg_holding_price_before_settle", "buy_holding_pnl",
    "sell_holding_pnl", "buy_daily_pnl", "sell_daily_pnl", "buy_pnl", "sell_pnl", "pnl", "buy_avg_open_price",
    "sell_avg_open_price", "market_value", "buy_market_value", "sell_market_value", "last_price",
    "prev_settle_price", "markup", "is_expired", "cal_close_today_amount", "_margin_of", "start_settlement",
    "end_settlement", "start_pre_before_trading", "end_pre_before_trading", "start_before_trading",
    "end_before_trading", "record_holding_price", "update_last_price", "update_settle_price", "_cal_realized_pnl",
    "_close_holding", "apply_trade", "apply_settlement", "apply_exercise", "output_json",
]
STATE_KEYS = [
    "order_book_id", "last_price", "buy_old_holding_list", "sell_old_holding_list", "buy_today_holding_list",
    "sell_today_holding_list", "buy_avg_open_price", "sell_avg_open_price", "buy_transaction_cost",
    "sell_transaction_cost", "history_buy_holding_list", "history_sell_holding_list", "is_settled",
    "is_pre_before_trading", "is_before_trading", "buy_realized_pnl_before_settle", "sell_realized_pnl_before_settle",
    "buy_realized_pnl", "sell_realized_pnl", "buy_avg_holding_price_before_settle",
    "sell_avg_holding_price_before_settle", "old_buy_pnl", "old_sell_pnl",
]


def held(**lists):
    p = OptionPosition(OPT)
    state = p.get_state()
    state.update(lists)
    p.set_state(state)
    return p


def test_class_members_and_fields_at_start(env):
    assert issubclass(OptionPosition, BasePosition)
    assert OptionPosition.__abandon_properties__ == [] and OptionPosition.__repr__ is property_repr
    assert [k for k in OptionPosition.__dict__ if k in MEMBERS] == MEMBERS
    p = OptionPosition(OPT)
    for name in ("_buy_old_holding_list", "_sell_old_holding_list", "_buy_today_holding_list",
                 "_sell_today_holding_list", "_history_buy_holding_list", "_history_sell_holding_list"):
        assert getattr(p, name) == []
    for name in ("_buy_avg_open_price", "_sell_avg_open_price", "_buy_transaction_cost", "_sell_transaction_cost",
                 "_buy_realized_pnl_before_settle", "_sell_realized_pnl_before_settle", "_buy_realized_pnl",
                 "_sell_realized_pnl", "_buy_avg_holding_price_before_settle", "_sell_avg_holding_price_before_settle",
                 "_old_buy_pnl", "_old_sell_pnl"):
        assert getattr(p, name) == 0.0 and type(getattr(p, name)) is float
    assert (p._is_settled, p._is_pre_before_trading, p._is_before_trading) == (False, False, False)
    assert math.isnan(p._settle_price) and math.isnan(p._last_price)
    assert (p.symbol, p.type, p.option_type, p.strike_price, p.contract_multiplier) == (OPT, "OPTION", "C", 2.5, 100)
    assert p.last_price == 0.28  # no stored price: the bar's open price
    assert p.get_state()["last_price"] == 0.28
    assert repr(p).startswith("OptionPosition(buy_avg_holding_price=0.0, ")


@pytest.mark.parametrize("trading_dt, calendar_dt, expired", [
    (datetime.datetime(2024, 1, 24, 9, 30), datetime.datetime(2024, 1, 24, 9, 30), True),
    (datetime.datetime(2024, 1, 24, 21, 0), datetime.datetime(2024, 1, 23, 21, 0), True),
    (datetime.datetime(2024, 1, 23, 15, 0), datetime.datetime(2024, 1, 24, 15, 0), False),
    (datetime.datetime(2024, 1, 25, 9, 30), datetime.datetime(2024, 1, 25, 9, 30), False),
])
def test_expiry_is_the_trading_date_only(env, trading_dt, calendar_dt, expired):
    env.trading_dt, env.calendar_dt = trading_dt, calendar_dt
    p = OptionPosition(OPT)
    assert p.is_expired() is expired
    before = p.get_state()
    assert p.apply_exercise() is None and p.get_state() == before


def test_opening_fills_keep_records(env, fill):
    p = OptionPosition(OPT)
    assert p.apply_trade(fill(OPT, 0.25, 3, commission=6.0, tax=1.0)) == pytest.approx(-75.0)
    assert (p._buy_avg_open_price, p._buy_today_holding_list, p._buy_transaction_cost) == (0.25, [(0.25, 3)], 7.0)
    assert p._history_buy_holding_list == [(0.25, 3, DAY, 2.0)]
    later = DAY + datetime.timedelta(minutes=5)
    env.trading_dt = later
    p.apply_trade(fill(OPT, 0.29, 1))
    assert p._buy_avg_open_price == pytest.approx(0.26)
    assert p._buy_today_holding_list == [(0.29, 1), (0.25, 3)]
    assert p._history_buy_holding_list == [(0.29, 1, later, 0.0), (0.25, 3, DAY, 2.0)]
    assert p.apply_trade(fill(OPT, 0.2, 2, "SELL")) == pytest.approx(-40.0)


def test_closing_fills_release_premium(env, fill):
    p = held(buy_today_holding_list=[(0.29, 1), (0.25, 3)], buy_avg_open_price=0.26)
    cash = p.apply_trade(fill(OPT, 0.3, 2, "SELL", "CLOSE", commission=1.0))
    assert cash == pytest.approx(0.25 * 2 * 100)
    assert p._buy_today_holding_list == [(0.29, 1), (0.25, 1)]
    assert (p._buy_realized_pnl, p._buy_transaction_cost) == (pytest.approx(10.0), 1.0)
    assert p._buy_avg_open_price == 0.26 and p._history_buy_holding_list == []
    assert p.apply_trade(fill(OPT, 0.3, 5, "SELL", "CLOSE_ONLY_TODAY")) == pytest.approx((0.29 + 0.25) * 100)
    assert p.buy_quantity == 0
    assert p.apply_trade(fill(OPT, 0.3, 1, "BUY", "CLOSE", commission=2.0)) == 0.0
    assert (p._sell_realized_pnl, p._sell_transaction_cost) == (0.0, 2.0)


def test_old_parcel_goes_first(env, fill):
    p = held(buy_old_holding_list=[(0.2, 2)], buy_today_holding_list=[(0.3, 1), (0.25, 2)])
    p.apply_trade(fill(OPT, 0.4, 3, "SELL", "CLOSE"))
    assert (p._buy_old_holding_list, p._buy_today_holding_list) == ([], [(0.3, 1), (0.25, 1)])
    assert p._buy_realized_pnl == pytest.approx((0.2 * 2 + 0.15) * 100)
    q = held(buy_old_holding_list=[(0.2, 0)], buy_today_holding_list=[(0.3, 1)])
    q.apply_trade(fill(OPT, 0.4, 1, "SELL", "CLOSE"))
    assert (q._buy_old_holding_list, q._buy_today_holding_list) == ([], [])


@pytest.mark.parametrize("qty, side, effect", [(0, "BUY", "OPEN"), (0, "SELL", "CLOSE"), (-2, "BUY", "OPEN")])
def test_bad_fills_change_nothing(env, fill, qty, side, effect):
    p = held(buy_today_holding_list=[(0.29, 1)])
    before = p.get_state()
    with pytest.raises(ValueError):
        p.apply_trade(fill(OPT, 0.3, qty, side, effect))
    assert p.get_state() == before


def test_premium_margin(env):
    p = held(buy_today_holding_list=[(2.5, 4)], sell_old_holding_list=[(1.5, 2)])
    assert (p._buy_holding_cost, p.buy_margin, p.sell_margin, p.margin) == (1000.0, 1000.0, 300.0, 1300.0)
    env.price_board.set_open_price(OPT, 3.0)
    assert p.margin == 1300.0
    assert p._margin_of(3, 0.5) == 150.0
    assert OptionPosition(OPT).margin == 0.0


def test_close_orders_by_position_effect(env):
    env.broker.open_orders[OPT] = [
        Order(SIDE.BUY, POSITION_EFFECT.CLOSE_TODAY, 2), Order(SIDE.BUY, POSITION_EFFECT.CLOSE_ONLY_TODAY, 5),
        Order(SIDE.BUY, POSITION_EFFECT.OPEN, 7), Order(SIDE.SELL, POSITION_EFFECT.CLOSE, 3),
    ]
    p = held(buy_today_holding_list=[(0.3, 2)], sell_today_holding_list=[(0.3, 4)])
    assert (p.buy_close_order_quantity, p.sell_close_order_quantity) == (2, 3)
    assert (p.closable_buy_quantity, p.closable_sell_quantity) == (-1, 2)


def test_average_holding_price_and_profit(env):
    env.data_proxy.instruments(OPT).contract_multiplier = 10000
    env.price_board.set_open_price(OPT, 0.28)
    p = held(buy_old_holding_list=[(0.25, 2)], buy_today_holding_list=[(0.30, 1)])
    assert p.buy_avg_holding_price == pytest.approx(0.2666667)
    assert p.buy_holding_pnl == pytest.approx(400.0)
    short = held(sell_today_holding_list=[(0.3, 2)])
    assert short.sell_market_value == pytest.approx(5600.0) and short.market_value == pytest.approx(-5600.0)


@pytest.mark.parametrize("prev, markup", [(0.25, 0.12), (0.0, NaN)])
def test_markup(env, prev, markup):
    env.data_source.add_bar(OPT, DAY.date(), 0.26, prev)
    value = OptionPosition(OPT).markup
    assert (math.isnan(value) and math.isnan(markup)) or value == pytest.approx(markup)


def test_settlement_carries_the_day(env, fill):
    p = OptionPosition(OPT)
    p.apply_trade(fill(OPT, 0.25, 2, commission=1.0))
    p.apply_trade(fill(OPT, 0.30, 1, "SELL", "CLOSE", commission=1.0))
    env.data_source.add_bar(OPT, DAY.date(), 0.27)
    env.data_proxy.set_settle_price(OPT, DAY, 0.27)
    p.start_settlement()
    p.update_settle_price()
    p.record_holding_price()
    p.apply_settlement()
    day_pnl = (0.27 - 0.25) * 1 * 100 + (0.30 - 0.25) * 1 * 100
    assert (p._buy_old_holding_list, p._sell_old_holding_list) == ([(0.27, 1)], [(0.27, 0)])
    assert p._old_buy_pnl == pytest.approx(day_pnl) and p.buy_pnl == p._old_buy_pnl
    assert p.buy_daily_pnl == pytest.approx(day_pnl) and p.buy_realized_pnl == pytest.approx(5.0)
    assert p.realtime_daily_pnl == pytest.approx(0.0)
    assert p.transaction_cost == 2.0
    p.end_settlement()
    env.price_board.set_open_price(OPT, 0.29)
    assert p.buy_daily_pnl == pytest.approx(2.0) and p.buy_pnl == pytest.approx(day_pnl + 2.0)
    p.apply_trade(fill(OPT, 0.29, 1, commission=1.0))
    assert p.transaction_cost == 3.0


def test_settlement_price_fallbacks(env):
    p = held(buy_today_holding_list=[(0.3, 2)])
    p.apply_settlement()  # no price anywhere but the bar's open price
    assert p._buy_old_holding_list == [(0.28, 2)] and p._sell_old_holding_list == [(0.28, 0)]
    env.data_source.add_bar(OPT, DAY.date(), 0.26)
    p.update_settle_price()
    p.start_settlement()
    p.apply_settlement()  # the data proxy has none: the stored one
    assert p._buy_old_holding_list == [(0.26, 2)]
    q = held(buy_old_holding_list=[(0.2, 1)], buy_today_holding_list=[(0.3, 2)])
    env.price_board.set_open_price(OPT, NaN)
    q._last_price = NaN  # the restored state stored the open price of the time
    q.apply_settlement()  # nothing known at all: the parcels keep their prices
    assert q._buy_old_holding_list == [(0.3, 2), (0.2, 1)] and q._buy_today_holding_list == []
    empty = OptionPosition(OPT)
    env.data_proxy.set_settle_price(OPT, DAY, 0.25)
    empty.apply_settlement()
    assert empty._buy_old_holding_list == [(0.25, 0)] and empty.output_json() == []


# ---- prices and phases ------------------------------------------------------------------------

PHASES = [
    # flags set, stored last, stored settle -> price
    ((), NaN, NaN, "open"),
    ((), 0.31, NaN, 0.31),
    (("_is_settled",), 0.31, NaN, "settle_today"),
    (("_is_settled", "_is_before_trading"), 0.31, 0.27, 0.27),
    (("_is_pre_before_trading",), 0.31, 0.27, 0.31),
    (("_is_pre_before_trading",), NaN, 0.27, "settle_before"),
    (("_is_pre_before_trading", "_is_before_trading"), NaN, 0.27, "settle_before"),
    (("_is_before_trading",), 0.31, 0.27, 0.27),
    (("_is_before_trading",), 0.31, NaN, "settle_before"),
]


@pytest.mark.parametrize("flags, last, settle, expected", PHASES)
def test_last_price_by_phase(env, flags, last, settle, expected):
    env.data_source.add_bar(OPT, DAY.date(), 0.26)
    env.data_source.add_bar(OPT, datetime.date(2024, 1, 2), 0.24)
    p = OptionPosition(OPT)
    for flag in flags:
        setattr(p, flag, True)
    p._last_price, p._settle_price = last, settle
    want = {"open": 0.28, "settle_today": 0.26, "settle_before": 0.24}.get(expected, expected)
    assert p.last_price == want
    env.data_source.add_bar(OPT, DAY.date(), 0.5, 0.1)
    assert p.prev_settle_price == 0.1


def test_stored_prices_ignore_nan(env):
    p = OptionPosition(OPT)
    p.update_settle_price()
    assert math.isnan(p._settle_price)
    p.update_last_price()
    env.price_board.set_open_price(OPT, NaN)
    p.update_last_price()
    assert p._last_price == 0.28
    env.price_board.set_open_price(OPT, 0.4)
    assert p.last_price == 0.28


def test_no_previous_trading_day(env):
    env.calendar_dt = datetime.datetime(2024, 1, 2, 9, 0)  # the first day of the calendar
    p = OptionPosition(OPT)
    p.start_pre_before_trading()
    assert math.isnan(p.last_price)
    assert not [c for c in env.data_source.calls if c[0] == "get_settle_price"]
    p._last_price = 0.3
    assert p.last_price == 0.3


# ---- state and display rows -----------------------------------------------------------------------


def test_state_round_trip(env, fill):
    p = OptionPosition(OPT)
    p.apply_trade(fill(OPT, 0.25, 3, commission=6.0))
    p.start_settlement()
    env.data_source.add_bar(OPT, DAY.date(), 0.27)
    state = p.get_state()
    assert list(state) == STATE_KEYS and state["last_price"] == 0.27
    q = OptionPosition(OPT)
    q.set_state(state)
    state["history_buy_holding_list"].clear()
    assert q._last_price == 0.27 and math.isnan(q._settle_price)
    assert q._history_buy_holding_list == [(0.25, 3, DAY, 2.0)]
    assert q.get_state() == p.get_state()


@pytest.mark.parametrize("change", [
    lambda s: s.pop("old_sell_pnl"),
    lambda s: s.update(order_book_id="10004002.XSHG"),
    lambda s: s.update(history_sell_holding_list=[(0.1, 1)]),
])
def test_a_bad_state_changes_nothing(env, change):
    p = held(buy_today_holding_list=[(0.3, 2)])
    before = p.get_state()
    state = OptionPosition(OPT).get_state()
    change(state)
    with pytest.raises((KeyError, AssertionError, ValueError)) as err:
        p.set_state(state)
    if err.type is AssertionError:
        assert err.value.args == ()
    assert p.get_state() == before


def test_display_rows(env):
    env.data_source.add_bar(OPT, DAY.date(), 0.26, 0.25)
    p = held(buy_today_holding_list=[(0.25, 3)], buy_avg_open_price=0.25)
    (row,) = p.output_json()
    assert row == {"symbol_ty": "CUSTOM", "asset_code": OPT, "profit_and_loss": pytest.approx(9.0),
                   "avg_price": 0.25, "close_price": 0.28, "pos_amount": 3, "pos_value": pytest.approx(84.0),
                   "pos_type": "OPTION", "pos_direction": "LONG", "margin": 75.0, "markup": pytest.approx(0.12)}
    p._sell_today_holding_list = [(0.3, -1)]  # only a zero quantity drops a row
    rows = p.output_json()
    assert [r["pos_direction"] for r in rows] == ["LONG", "SHORT"] and rows[0]["markup"] == rows[1]["markup"]
