"""The native option position against the pure-Python reference of the same
rules, over random trading days with every phase hook: cash changes,
values and state agree after each step."""
import datetime
import random

import pytest

from ref_positions import RefOptionPosition

from position_env import outcome, same

OPTION = "10004001.XSHG"
VALUES = [
    "transaction_cost", "buy_holding_list", "sell_holding_list", "_buy_holding_cost", "_sell_holding_cost",
    "buy_margin", "sell_margin", "margin", "buy_old_quantity", "sell_old_quantity", "buy_today_quantity",
    "sell_today_quantity", "buy_quantity", "sell_quantity", "buy_close_order_quantity", "sell_close_order_quantity",
    "closable_buy_quantity", "closable_sell_quantity", "buy_avg_holding_price", "sell_avg_holding_price",
    "buy_realized_pnl", "sell_realized_pnl", "realtime_daily_pnl", "buy_avg_holding_price_before_settle",
    "sell_avg_holding_price_before_settle", "buy_holding_pnl", "sell_holding_pnl", "buy_daily_pnl",
    "sell_daily_pnl", "buy_pnl", "sell_pnl", "pnl", "buy_avg_open_price", "sell_avg_open_price", "market_value",
    "buy_market_value", "sell_market_value", "last_price", "prev_settle_price", "markup", "_settle_price",
    "_last_price", "_old_buy_pnl", "_old_sell_pnl",
]


def check(native, ref):
    for name in VALUES:
        a, b = outcome(getattr, native, name), outcome(getattr, ref, name)
        assert same(a, b), (name, a, b)
    assert same(outcome(native.get_state), outcome(ref.get_state))
    assert same(outcome(native.output_json), outcome(ref.output_json))


@pytest.mark.parametrize("seed", range(10))
def test_random_days_agree(env, fill, seed):
    from orvane.mod.stock.position_model.options_holding import OptionPosition

    rnd = random.Random(seed)
    native, ref = OptionPosition(OPTION), RefOptionPosition(OPTION)
    both = (native, ref)
    day = datetime.datetime(2024, 1, 3, 9, 0)
    price = 0.25
    nan = float("nan")
    for _ in range(4):
        env.calendar_dt = env.trading_dt = day
        for hook in ("start_pre_before_trading", "end_pre_before_trading", "end_settlement",
                     "start_before_trading", "end_before_trading"):
            for p in both:
                getattr(p, hook)()
            check(native, ref)
        for _ in range(rnd.randrange(1, 10)):
            price = round(max(0.01, price + rnd.choice([-0.02, 0.0, 0.01, 0.03])), 4)
            env.price_board.set_open_price(OPTION, rnd.choice([price] * 5 + [nan]))
            for p in both:
                p.update_last_price()
            t = fill(OPTION, price, rnd.randrange(0, 5), rnd.choice(["BUY", "SELL"]),
                     rnd.choice(["OPEN", "OPEN", "CLOSE", "CLOSE_TODAY"]), commission=rnd.choice([0.0, 2.0, 5.0]),
                     tax=rnd.choice([0.0, 1.0]))
            assert same(outcome(native.apply_trade, t), outcome(ref.apply_trade, t))
            check(native, ref)
        settle = rnd.choice([price, price + 0.01, nan])
        env.data_source.add_bar(OPTION, day.date(), settle, rnd.choice([price - 0.01, 0.0, None]))
        env.data_proxy.set_settle_price(OPTION, day, rnd.choice([settle, nan]))
        for step in ("start_settlement", "update_settle_price", "record_holding_price", "apply_settlement"):
            for p in both:
                getattr(p, step)()
            check(native, ref)
        if rnd.random() < 0.4:
            restored = OptionPosition(OPTION)
            restored.set_state(ref.get_state())
            fresh_ref = RefOptionPosition(OPTION)
            fresh_ref.set_state(ref.get_state())
            native, ref = restored, fresh_ref
            both = (native, ref)
            check(native, ref)
        day += datetime.timedelta(days=1)
