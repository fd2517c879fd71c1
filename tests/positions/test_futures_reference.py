"""The native futures position against the pure-Python reference of the same
rules, over random trading days: every fill's cash change, every value and
the state agree after each step."""
import datetime
import random

import pytest

from ref_positions import RefFuturePosition

from position_env import outcome, same

VALUES = [
    "market_value", "buy_market_value", "sell_market_value", "buy_holding_pnl", "sell_holding_pnl",
    "buy_realized_pnl", "sell_realized_pnl", "holding_pnl", "realized_pnl", "buy_daily_pnl", "sell_daily_pnl",
    "daily_pnl", "buy_pnl", "sell_pnl", "pnl", "position_days", "avg_price", "profit_rate", "cost", "quantity",
    "max_profit_rate", "draw_down", "buy_old_quantity", "sell_old_quantity", "long_today_amount",
    "short_today_amount", "long_amount", "short_amount", "closable_buy_quantity", "closable_sell_quantity",
    "long_margin", "short_margin", "margin", "buy_avg_holding_price", "sell_avg_holding_price", "_buy_holding_cost",
    "_sell_holding_cost", "buy_holding_list", "sell_holding_list", "long_cost_basis", "short_cost_basis",
    "long_transaction_cost", "short_transaction_cost", "transaction_cost", "prev_settle_price", "markup",
    "last_price", "totalamt", "todayamt", "closeablemat", "_buy_realized_pnl", "_sell_realized_pnl",
]


def check(native, ref):
    for name in VALUES:
        a, b = outcome(getattr, native, name), outcome(getattr, ref, name)
        assert same(a, b), (name, a, b)
    assert same(native.get_state(), ref.get_state())
    assert same(native.output_json(), ref.output_json())
    assert same(native.cal_close_today_amount(3, native.SIDE_SELL), ref.cal_close_today_amount(3, native.SIDE_SELL))


@pytest.mark.parametrize("order_book_id", ["RB2405", "XX2405"])
@pytest.mark.parametrize("seed", range(6))
def test_random_days_agree(env, fill, order_book_id, seed):
    from trovex.const import SIDE
    from orvane.mod.stock.position_model.futures_holding import FuturePosition

    rnd = random.Random(seed)
    native, ref = FuturePosition(order_book_id), RefFuturePosition(order_book_id)
    native.SIDE_SELL = SIDE.SELL
    day = datetime.datetime(2024, 1, 3, 9, 0)
    price = 3500.0
    for _ in range(5):
        env.calendar_dt = env.trading_dt = day
        for p in (native, ref):
            p.end_settlement()
        for _ in range(rnd.randrange(1, 12)):
            price += rnd.choice([-20.0, -5.0, 0.0, 5.0, 15.0])
            env.price_board.set_last_price(order_book_id, rnd.choice([price] * 9 + [float("nan")]))
            effect = rnd.choice(["OPEN", "OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"])
            t = fill(order_book_id, price + rnd.choice([-1.0, 0.0, 2.5]), rnd.randrange(0, 6),
                     rnd.choice(["BUY", "SELL"]), effect, commission=rnd.choice([0.0, 1.5, 3.25]))
            assert same(outcome(native.apply_trade, t), outcome(ref.apply_trade, t))
            check(native, ref)
        settle = rnd.choice([price, price - 7.0, float("nan")])
        env.data_source.add_bar(order_book_id, day.date(), settle, rnd.choice([price - 10.0, 0.0, None]))
        for p in (native, ref):
            p.apply_settlement()
        check(native, ref)
        for p in (native, ref):
            p.init_position_state()
        check(native, ref)
        if rnd.random() < 0.3:
            restored = FuturePosition(order_book_id)
            restored.set_state(ref.get_state())
            restored.SIDE_SELL = SIDE.SELL
            native = restored
            check(native, ref)
        day += datetime.timedelta(days=1)
