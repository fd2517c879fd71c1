import datetime
import math

import pytest

from trovex.const import POSITION_EFFECT, SIDE
from trovex.model.base_position import BasePosition

from orvane.mod.stock.position_model.futures_holding import FuturePosition

from position_env import DAY, Order, same

NaN = float("nan")

MEMBERS = [
    "__init__", "__repr__", "get_state", "set_state", "type", "long_margin_rate", "short_margin_rate",
    "underlying_symbol", "symbol", "market_value", "buy_market_value", "sell_market_value", "contract_multiplier",
    "open_orders", "buy_holding_pnl", "sell_holding_pnl", "buy_realized_pnl", "sell_realized_pnl", "holding_pnl",
    "realized_pnl", "buy_daily_pnl", "sell_daily_pnl", "daily_pnl", "buy_pnl", "sell_pnl", "pnl", "position_days",
    "avg_price", "profit_rate", "cost", "quantity", "max_profit_rate", "draw_down", "buy_open_order_quantity",
    "sell_open_order_quantity", "buy_close_order_quantity", "sell_close_order_quantity", "buy_old_quantity",
    "sell_old_quantity", "long_today_amount", "short_today_amount", "long_amount", "short_amount",
    "closable_buy_quantity", "closable_sell_quantity", "long_margin", "short_margin", "margin",
    "buy_avg_holding_price", "sell_avg_holding_price", "_buy_holding_cost", "_sell_holding_cost", "buy_holding_list",
    "sell_holding_list", "long_cost_basis", "short_cost_basis", "long_transaction_cost", "short_transaction_cost",
    "transaction_cost", "prev_settle_price", "markup", "cal_close_today_amount", "get_close_today_amount",
    "apply_settlement", "_init_position", "_margin_of", "apply_trade", "_close_today_holding", "_close_today_first",
    "_close_holding", "_cal_realized_pnl", "update_settle_price", "last_price", "datetime", "start_settlement",
    "end_settlement", "init_position_state", "update_trading_state", "totalamt", "todayamt", "closeablemat", "date",
    "output_json",
]

FIELDS = [
    ("_buy_old_holding_list", []), ("_sell_old_holding_list", []), ("_buy_today_holding_list", []),
    ("_sell_today_holding_list", []), ("_buy_transaction_cost", 0.0), ("_sell_transaction_cost", 0.0),
    ("_buy_realized_pnl", 0.0), ("_sell_realized_pnl", 0.0), ("_buy_avg_open_price", 0.0),
    ("_sell_avg_open_price", 0.0), ("_settle_price", 0.0), ("_is_settled", False), ("_is_trading", False),
    ("_position_days", None), ("_max_profit_rate", 0),
]


def held(order_book_id="RB2405", **lists):
    """A position holding the given parcel lists (names without the leading
    underscore)."""
    p = FuturePosition(order_book_id)
    state = p.get_state()
    state.update({k: v for k, v in lists.items()})
    p.set_state(state)
    return p


class FakeFill(object):
    def __init__(self, price, quantity, side=SIDE.BUY, effect=POSITION_EFFECT.OPEN, transaction_cost=0.0):
        self.last_price, self.last_quantity, self.side = price, quantity, side
        self.position_effect, self.transaction_cost, self.commission = effect, transaction_cost, transaction_cost


# ---- class, fields, contract facts -------------------------------------------


def test_class_members_in_order_and_fields_at_start(env):
    assert issubclass(FuturePosition, BasePosition)
    assert FuturePosition.__abandon_properties__ == []
    assert [k for k in FuturePosition.__dict__ if k in MEMBERS] == MEMBERS
    p = FuturePosition(order_book_id="RB2405")
    for name, start in FIELDS:
        assert getattr(p, name) == start and type(getattr(p, name)) is type(start), name
    assert (p._order_book_id, p.order_book_id, p.symbol, p.type) == ("RB2405", "RB2405", "RB2405", "FUTURE")
    assert FuturePosition("T2406").type == "FUTURE"
    other = FuturePosition("RB2405")
    p.apply_trade(FakeFill(3500.0, 1))
    assert other.long_amount == 0  # each position has its own state


@pytest.mark.parametrize("args", [(), ("RB2405", "x")])
def test_construction_takes_exactly_the_id(args):
    with pytest.raises(TypeError):
        FuturePosition(*args)


def test_contract_facts_are_asked_anew_on_each_read(env):
    p = FuturePosition("RB2405")
    inst = env.data_proxy.instruments("RB2405")
    assert (p.contract_multiplier, p.underlying_symbol) == (10, "RB")
    inst.contract_multiplier, inst.underlying_symbol = 5, "RX"
    assert (p.contract_multiplier, p.underlying_symbol) == (5, "RX")
    env.calendar_dt, env.trading_dt = datetime.datetime(2024, 1, 3, 21, 5), datetime.datetime(2024, 1, 4, 21, 5)
    assert (p.datetime, p.date) == (env.calendar_dt, env.trading_dt)


# ---- trade application ----------------------------------------------------------


def test_opening_fills_average_and_reserve_margin(env, fill):
    p = FuturePosition("RB2405")
    assert p.apply_trade(fill("RB2405", 100.0, 2, commission=1.5)) == -1 * 2 * 10 * 100.0 * 0.1
    assert p.apply_trade(fill("RB2405", 110.0, 3)) == -1 * 3 * 10 * 110.0 * 0.1
    assert p._buy_avg_open_price == 106.0
    assert p._buy_today_holding_list == [(110.0, 3), (100.0, 2)]
    assert (p._buy_transaction_cost, p._sell_transaction_cost) == (1.5, 0.0)
    assert p.apply_trade(fill("RB2405", 120.0, 1, "SELL")) == -1 * 10 * 120.0 * 0.12  # short rate
    assert p._position_days == DAY


def test_old_first_close_books_on_the_closed_side(env, fill):
    p = held("XX2405", buy_old_holding_list=[(95.0, 1)], buy_today_holding_list=[(110.0, 3), (100.0, 2)])
    before = p.margin
    cash = p.apply_trade(fill("XX2405", 120.0, 4, "SELL", "CLOSE", commission=2.0))
    assert p._buy_realized_pnl == (25 + 40 + 10) * 10
    assert (p._buy_old_holding_list, p._buy_today_holding_list) == ([], [(110.0, 2)])
    assert (p._buy_transaction_cost, p._sell_transaction_cost) == (2.0, 0.0)
    assert cash == pytest.approx(before - p.margin + 750)


def test_a_first_fill_that_closes_stamps_the_position(env, fill):
    p = held("RB2405", sell_old_holding_list=[(200.0, 1)])
    p.apply_trade(fill("RB2405", 190.0, 1, "BUY", "CLOSE"))
    assert p._sell_realized_pnl == 100.0 and p._position_days == DAY
    assert p._sell_old_holding_list == []


def test_average_open_price_survives_a_close_out(env, fill):
    p = FuturePosition("RB2405")
    p.apply_trade(fill("RB2405", 100.0, 2))
    p.apply_trade(fill("RB2405", 90.0, 2, "SELL", "CLOSE"))
    assert p.long_amount == 0 and p._buy_avg_open_price == 100.0
    p.apply_trade(fill("RB2405", 120.0, 1))
    assert p._buy_avg_open_price == 120.0


def test_close_today_split(env):
    p = held(buy_old_holding_list=[(3500.0, 3)], sell_old_holding_list=[(3500.0, 1)],
             buy_today_holding_list=[(3510.0, 4)], sell_today_holding_list=[(3520.0, 6)])
    assert p.cal_close_today_amount(5, SIDE.SELL) == 2
    assert p.cal_close_today_amount(2, SIDE.SELL) == 0
    assert p.cal_close_today_amount(5, SIDE.BUY) == 4
    assert (p.get_close_today_amount(SIDE.SELL), p.get_close_today_amount(SIDE.BUY)) == (4, 6)


# ---- close rules --------------------------------------------------------------

CLOSES = [
    # instrument, rule, old list, today list, side, quantity, price -> old after, today after, pnl / multiplier
    ("RB2405", "_close_holding", [(98.0, 3)], [(100.0, 2), (102.0, 4)], "BUY", 5, 99.0,
     [(98.0, 3)], [(100.0, 1)], 3 * 4 + 1 * 1),
    ("T2406", "_close_holding", [(98.0, 0)], [(100.0, 2)], "BUY", 1, 99.0, [], [(100.0, 1)], 1),
    ("RB2405", "_close_today_first", [(98.0, 3)], [(100.0, 2)], "BUY", 4, 99.0, [(98.0, 1)], [], 1 * 2 - 1 * 2),
    ("RB2405", "_close_today_first", [(98.0, 3)], [(100.0, 2)], "BUY", 9, 99.0, [], [], 1 * 2 - 1 * 3),
    ("RB2405", "_close_today_first", [(98.0, 3)], [], "BUY", 0, 99.0, [(98.0, 3)], [], 0),
    ("XX2405", "_close_holding", [(95.0, 5)], [(97.0, 1)], "SELL", 2, 90.0, [(95.0, 3)], [(97.0, 1)], -5 * 2),
    ("XX2405", "_close_holding", [(95.0, 0)], [(97.0, 2)], "SELL", 1, 98.0, [], [(97.0, 1)], 1),
    ("XX2405", "_close_holding", [], [(97.0, 3)], "SELL", 5, 98.0, [], [], 3),
    ("XX2405", "_close_today_holding", [(95.0, 2)], [(97.0, 1)], "SELL", 5, 98.0, [(95.0, 2)], [], 1),
    ("RB2405", "_close_holding", [], [], "SELL", 2, 98.0, [], [], 0),
    # Only the last old parcel is consumed; the others stay.
    ("XX2405", "_close_holding", [(90.0, 1), (95.0, 2)], [], "SELL", 1, 96.0, [(90.0, 1), (95.0, 1)], [], 1),
    ("RB2405", "_close_today_first", [(90.0, 1), (95.0, 0)], [(97.0, 1)], "SELL", 1, 96.0, [(90.0, 1)], [], -1),
    ("RB2405", "_close_today_first", [(90.0, 1), (95.0, 4)], [], "SELL", 2, 96.0, [(90.0, 1), (95.0, 2)], [], 2),
]


@pytest.mark.parametrize("obid, rule, old, today, side, qty, price, old_after, today_after, pnl", CLOSES)
def test_close_rules(env, fill, obid, rule, old, today, side, qty, price, old_after, today_after, pnl):
    closed, other = ("sell", "buy") if side == "BUY" else ("buy", "sell")
    p = held(obid, **{closed + "_old_holding_list": old, closed + "_today_holding_list": today,
                      other + "_today_holding_list": [(1.0, 7)]})
    assert getattr(p, rule)(fill(obid, price, qty, side, "CLOSE")) == pytest.approx(pnl * p.contract_multiplier)
    assert getattr(p, "_%s_old_holding_list" % closed) == old_after
    assert getattr(p, "_%s_today_holding_list" % closed) == today_after
    assert getattr(p, "_%s_today_holding_list" % other) == [(1.0, 7)]


def test_close_only_today_never_touches_old_parcels(env, fill):
    p = held("RB2405", sell_old_holding_list=[(98.0, 3)], sell_today_holding_list=[(100.0, 1)])
    p.apply_trade(fill("RB2405", 99.0, 3, "BUY", "CLOSE_ONLY_TODAY"))
    assert (p._sell_old_holding_list, p._sell_today_holding_list, p._sell_realized_pnl) == ([(98.0, 3)], [], 10.0)


# ---- open orders, quantities ---------------------------------------------------------


def test_open_order_sums_and_closable_quantities(env):
    env.broker.open_orders["RB2405"] = [
        Order(SIDE.BUY, POSITION_EFFECT.OPEN, 2), Order(SIDE.BUY, POSITION_EFFECT.CLOSE, 1),
        Order(SIDE.BUY, POSITION_EFFECT.CLOSE_TODAY, 4), Order(SIDE.SELL, POSITION_EFFECT.OPEN, 3),
        Order(SIDE.SELL, POSITION_EFFECT.CLOSE, 3), Order(SIDE.SELL, POSITION_EFFECT.CLOSE_ONLY_TODAY, 9),
    ]
    p = held(buy_today_holding_list=[(3500.0, 2)], sell_old_holding_list=[(3500.0, 6)])
    assert (p.buy_open_order_quantity, p.sell_open_order_quantity) == (2, 3)
    assert (p.buy_close_order_quantity, p.sell_close_order_quantity) == (5, 3)
    assert (p.closable_buy_quantity, p.closable_sell_quantity, p.closeablemat) == (-1, 1, 0)
    assert (p.quantity, p.totalamt, p.todayamt) == (8, 8, 2)
    assert FuturePosition.buy_open_order_quantity.__doc__ == "[int] 买方向挂单量"
    assert FuturePosition.closable_buy_quantity.__doc__ == "[float] 可平买方向持仓"
    env.broker.open_orders["RB2405"] = []
    assert p.buy_close_order_quantity == 0 and type(p.buy_close_order_quantity) is int


def test_parcel_views(env):
    p = held(buy_old_holding_list=[(95.0, 1)], buy_today_holding_list=[(110.0, 3), (100.0, 2)])
    assert p.buy_holding_list == [(95.0, 1), (110.0, 3), (100.0, 2)]
    assert (p.long_amount, p.long_today_amount, p.buy_old_quantity) == (6, 5, 1)
    p.buy_holding_list.append((1.0, 1))
    p._buy_today_holding_list.clear()
    assert p.long_amount == 6  # the lists given out are copies


# ---- margin ---------------------------------------------------------------------


def test_margin_at_parcel_prices_then_at_the_settlement_price(env):
    env.broker.margin_rates["RB2405"] = (0.1, 0.2)
    p = held(buy_today_holding_list=[(3500.0, 1), (3700.0, 1)])
    assert p.long_margin == pytest.approx(7200.0) and p.short_margin == 0.0
    env.data_source.add_bar("RB2405", DAY.date(), 3550.0)
    p.apply_settlement()
    assert p.long_margin == pytest.approx(7100.0) and p.margin == pytest.approx(7100.0)
    env.broker.margin_rates["RB2405"] = (0.2, 0.2)
    assert p.long_margin == pytest.approx(14200.0)
    assert p._margin_of(2, 3500.0) == 70000.0


def test_no_parcels_tie_up_nothing(env):
    p = FuturePosition("RB2405")
    assert (p.long_margin, p.short_margin, p.margin) == (0.0, 0.0, 0.0)


# ---- prices, settlement state ------------------------------------------------------------


def test_last_price_follows_the_settlement_state(env):
    p = FuturePosition("RB2405")
    env.data_source.add_bar("RB2405", DAY.date(), 3490.0, 3480.0)
    assert p.last_price == 3510.0
    p.apply_settlement()
    assert (p.last_price, p._settle_price, p.prev_settle_price) == (3490.0, 3490.0, 3480.0)
    env.price_board.set_last_price("RB2405", 3600.0)
    assert p.last_price == 3490.0
    p.end_settlement()
    assert (p.last_price, p.prev_settle_price) == (3600.0, 3480.0)
    p.update_trading_state()
    p.update_trading_state()
    assert p._is_trading is False


def test_a_missing_settlement_price_is_never_stored(env):
    p = held(buy_today_holding_list=[(3500.0, 2)])
    env.data_source.add_bar("RB2405", DAY.date(), 3520.0)
    p.apply_settlement()
    p.init_position_state()
    env.calendar_dt = DAY + datetime.timedelta(days=1)  # no bar that day
    p.end_settlement()
    p.apply_settlement()
    assert p._settle_price == 3520.0 and p.last_price == 3520.0
    p.init_position_state()
    assert p._buy_old_holding_list == [(3520.0, 2)]


def test_before_any_settlement_the_roll_takes_the_board_price(env):
    p = held(buy_today_holding_list=[(3500.0, 2)])
    p.init_position_state()
    assert p._buy_old_holding_list == [(3510.0, 2)] and p._sell_old_holding_list == [(3510.0, 0)]
    env.price_board.set_last_price("RB2405", NaN)
    q = held(buy_old_holding_list=[(3400.0, 1)], buy_today_holding_list=[(3500.0, 2)])
    q.apply_settlement()  # no bar, no board price: nothing is known
    q.init_position_state()
    assert q._buy_old_holding_list == [(3500.0, 2), (3400.0, 1)] and q._buy_today_holding_list == []
    assert q.long_amount == 3


# ---- valuation ----------------------------------------------------------------------------


def test_valuation_of_a_long_side(env, fill):
    p = FuturePosition("RB2405")
    p.apply_trade(fill("RB2405", 3500.0, 2, commission=12.5))
    assert (p.cost, p.buy_pnl, p.pnl) == (7012.5, 200.0, 200.0)
    assert p.profit_rate == pytest.approx(200 / 7012.5)
    assert (p.market_value, p.buy_market_value, p.holding_pnl, p.daily_pnl) == (70200.0, 70200.0, 200.0, 200.0)
    p.apply_trade(fill("RB2405", 3600.0, 1, "SELL"))
    assert (p.avg_price, p.sell_market_value, p.market_value) == (3550.0, 35100.0, 35100.0)


def test_average_holding_price_mixes_the_settlement_and_today(env, fill):
    p = held(buy_old_holding_list=[(3500.0, 2)], buy_today_holding_list=[(3520.0, 1)])
    env.price_board.set_last_price("RB2405", 3530.0)
    assert p._buy_holding_cost == 105200.0
    assert p.buy_avg_holding_price == pytest.approx(3506.6666667)
    assert p.buy_holding_pnl == pytest.approx(700.0)


@pytest.mark.parametrize("price, prev, markup", [(3515.0, 3500.0, 0.0042857142857), (3490.0, 3500.0, -1 / 350.0),
                                                 (3500.0, 0.0, NaN)])
def test_markup(env, price, prev, markup):
    env.price_board.set_last_price("RB2405", price)
    env.data_source.add_bar("RB2405", DAY.date(), 3500.0, prev)
    assert same(round(FuturePosition("RB2405").markup, 12), round(markup, 12))


def test_draw_down_and_best_profit_rate(env, fill):
    p = FuturePosition("RB2405")
    p.apply_trade(fill("RB2405", 3500.0, 1))
    p._max_profit_rate = 0.2
    env.price_board.set_last_price("RB2405", 3517.5)
    assert p.profit_rate == pytest.approx(0.05) and p.draw_down == pytest.approx(0.125)
    p._max_profit_rate = -1
    assert math.isnan(p.draw_down)


def test_best_profit_rate_at_settlements(env, fill):
    p = FuturePosition("RB2405")
    p.apply_trade(fill("RB2405", 100.0, 1))
    best = []
    for k, settle in enumerate([99.995, 100.01, 100.007, NaN]):
        env.calendar_dt = DAY + datetime.timedelta(days=k)
        env.data_source.add_bar("RB2405", env.calendar_dt.date(), settle)
        p.end_settlement()
        p.apply_settlement()
        best.append(p._max_profit_rate)
    # -0.0005, then 0.001, then 0.0007, then the last numeric settlement again
    assert best[0] == 0 and type(best[0]) is int
    assert best[1] == best[2] == best[3] == pytest.approx(0.001)
    p._max_profit_rate = NaN
    p.apply_settlement()
    assert p._max_profit_rate == pytest.approx(0.0007)  # a number replaces a stored NaN


def test_position_days_count_whole_days(env, fill):
    p = FuturePosition("RB2405")
    assert p.position_days == 0
    p.apply_trade(fill("RB2405", 100.0, 1))
    env.calendar_dt = datetime.datetime(2024, 1, 5, 9, 10)
    assert p.position_days == 1
    env.calendar_dt = DAY + datetime.timedelta(hours=1)
    assert p.position_days == 0


# ---- settlement and day roll ---------------------------------------------------------------------


def test_day_roll(env):
    p = held(buy_old_holding_list=[(3500.0, 2)], buy_today_holding_list=[(3600.0, 3)], buy_avg_open_price=3560.0,
             buy_transaction_cost=5.0)
    p._buy_realized_pnl = 3.0
    env.data_source.add_bar("RB2405", DAY.date(), 3550.0)
    p.apply_settlement()
    p.init_position_state()
    rolled = p.get_state()
    assert (p._buy_old_holding_list, p._sell_old_holding_list) == ([(3550.0, 5)], [(3550.0, 0)])
    assert (p._buy_today_holding_list, p._sell_today_holding_list) == ([], [])
    assert (p.realized_pnl, p.transaction_cost, p._buy_avg_open_price) == (0.0, 0.0, 3560.0)
    assert p.buy_avg_holding_price == 3550.0
    p._init_position()
    assert p.get_state() == rolled


# ---- state and display rows ----------------------------------------------------------------


def test_state_round_trip_copies_lists(env, fill):
    p = FuturePosition("RB2405")
    p.apply_trade(fill("RB2405", 3500.0, 2, commission=7.5))
    p.apply_trade(fill("RB2405", 3510.0, 1, "SELL", commission=4.0))
    state = p.get_state()
    assert list(state) == ["order_book_id", "buy_old_holding_list", "sell_old_holding_list", "buy_today_holding_list",
                           "sell_today_holding_list", "buy_transaction_cost", "sell_transaction_cost",
                           "buy_avg_open_price", "sell_avg_open_price", "settle_price", "is_settled", "is_trading",
                           "positions_days", "max_profit_rate"]
    assert (state["buy_transaction_cost"], state["sell_transaction_cost"]) == (7.5, 4.0)
    state["buy_today_holding_list"].append((1.0, 1))
    assert p.long_amount == 2
    q = FuturePosition("RB2405")
    state = p.get_state()
    q.set_state(state)
    state["buy_today_holding_list"].clear()
    assert q.get_state() == p.get_state() and q.long_amount == 2 and q._buy_realized_pnl == 0.0


def test_optional_state_keys(env):
    p = FuturePosition("RB2405")
    state = p.get_state()
    del state["positions_days"], state["max_profit_rate"]
    state["buy_old_holding_list"] = [[3500, 2.0]]  # any pair-like parcel
    p.set_state(state)
    assert p._position_days is None and p._max_profit_rate == 0
    assert p._buy_old_holding_list == [(3500.0, 2)]


@pytest.mark.parametrize("change", [
    lambda s: s.pop("settle_price"),
    lambda s: s.update(order_book_id="T2406"),
    lambda s: s.update(sell_today_holding_list=[(1.0, 2, 3)]),
    lambda s: s.update(is_trading=None, buy_transaction_cost="x"),
])
def test_a_bad_state_changes_nothing(env, change):
    p = held(buy_today_holding_list=[(3500.0, 2)])
    before = p.get_state()
    state = FuturePosition("RB2405").get_state()
    change(state)
    with pytest.raises((KeyError, AssertionError, ValueError, TypeError)) as err:
        p.set_state(state)
    if err.type is AssertionError:
        assert err.value.args == ()
    assert p.get_state() == before


def test_contract_check_holds_without_assertions(run_fresh):
    out = run_fresh("""
        from trovex.environment import Environment
        from orvane.mod.stock.position_model.futures_holding import FuturePosition
        p = FuturePosition("RB2405")
        state = FuturePosition("T2406").get_state()
        try:
            p.set_state(state)
        except AssertionError as e:
            print("refused", e.args, __debug__)
    """, env={"PYTHONOPTIMIZE": "1"})
    assert out.stdout.strip() == "refused () False"


def test_display_rows(env):
    flat = FuturePosition("RB2405")
    assert flat.output_json() == []
    env.price_board.set_last_price("RB2405", 3530.0)
    env.data_source.add_bar("RB2405", DAY.date(), 3500.0, 3500.0)
    p = held(buy_today_holding_list=[(3500.0, 3)], buy_avg_open_price=3500.0)
    (row,) = p.output_json()
    assert list(row) == ["symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price", "pos_amount",
                         "pos_value", "pos_type", "pos_direction", "margin", "markup"]
    assert row == {"symbol_ty": "CUSTOM", "asset_code": "RB2405", "profit_and_loss": 900.0, "avg_price": 3500.0,
                   "close_price": 3530.0, "pos_amount": 3, "pos_value": 3 * 3530.0 * 10, "pos_type": "FUTURE",
                   "pos_direction": "LONG", "margin": pytest.approx(3500.0 * 3 * 10 * 0.1),
                   "markup": pytest.approx(30 / 3500.0)}
    p._sell_today_holding_list = [(3540.0, 1)]
    assert [r["pos_direction"] for r in p.output_json()] == ["LONG", "SHORT"]


def test_text_form(env):
    env.data_source.add_bar("RB2405", DAY.date(), 3500.0, 3500.0)
    text = repr(FuturePosition("RB2405"))
    assert text.startswith("FuturePosition({'symbol': 'RB2405', 'pnl': 0.0, 'daily_pnl': 0.0, ")
    assert text.endswith("'profit_rate': 0.0, 'draw_down': 0.0, 'markup': 0.002857142857142857})")
    assert text.count(": ") == 22


# ---- bad fills --------------------------------------------------------------------------------------


@pytest.mark.parametrize("fake, error", [
    (FakeFill(3500.0, 1, side="BUY"), ValueError),
    (FakeFill(3500.0, 1, effect=POSITION_EFFECT.EXERCISE), ValueError),
    (FakeFill(3500.0, 1, effect=None), ValueError),
    (FakeFill(3500.0, -1, effect=POSITION_EFFECT.CLOSE), ValueError),
    (FakeFill(3500.0, 1.5), ValueError),
    (FakeFill(3500.0, None), TypeError),
    (FakeFill(3500.0, 0), ValueError),
    (FakeFill(3500.0, 0, side=SIDE.SELL), ValueError),
])
def test_bad_fills_change_nothing(env, fake, error):
    for p in (FuturePosition("RB2405"), held(buy_today_holding_list=[(3500.0, 2)], sell_old_holding_list=[(1.0, 1)])):
        before = p.get_state()
        with pytest.raises(error):
            p.apply_trade(fake)
        assert p.get_state() == before and p._position_days is None


def test_a_whole_real_quantity_counts_as_contracts(env):
    p = FuturePosition("RB2405")
    p.apply_trade(FakeFill(3500.0, 2.0))
    assert p.long_amount == 2 and type(p.long_amount) is int


# ---- the value guard ---------------------------------------------------------------------------------


def test_nine_values_pass_the_guard_on_every_read(run_fresh):
    out = run_fresh("""
        import collections
        import orvane.mod.stock.utils as utils
        seen = collections.Counter()
        wrapped = []
        def counting(getter):
            wrapped.append(getter.__name__)
            def guarded(self):
                seen[getter.__name__] += 1
                return getter(self)
            return guarded
        utils.update_invalid_nan = counting
        from orvane.mod.stock.position_model.futures_holding import FuturePosition
        from trovex.environment import Environment
        from trovex.data_proxy import DataProxy
        from trovex.price_board import PriceBoard
        from orvane.mod.stock.model import Instrument
        env = Environment(None)
        env.data_proxy = DataProxy([Instrument(order_book_id="RB2405", type="futures", contract_multiplier=10)])
        env.price_board = PriceBoard({"RB2405": 3510.0})
        print(sorted(wrapped))
        p = FuturePosition("RB2405")
        seen.clear()
        p.pnl
        print(sorted(seen.items()))
    """)
    first, second = out.stdout.splitlines()
    assert first == "['buy_holding_pnl', 'buy_market_value', 'buy_pnl', 'last_price', 'market_value', 'markup', " \
                    "'sell_holding_pnl', 'sell_market_value', 'sell_pnl']"
    assert second == "[('buy_pnl', 1), ('last_price', 2), ('sell_pnl', 1)]"
