"""Reference counts through the fill record and the fee models: repeated
work leaves every object it was given with the count it had (nothing
leaked), and what it hands out stays alive after its source is gone
(nothing freed early)."""
import gc
import pickle
import sys
import weakref

import pytest

from trovex.const import POSITION_EFFECT, SIDE

from orvane.mod.stock.decider.commission import FutureCommission, StockCommission
from orvane.mod.stock.decider.tax import StockTax
from orvane.mod.stock.trade import Trade


def fresh(text):
    return "".join(list(text))  # a text object of its own, not an interned one


# Exact ints and floats take the native path, the others the host's.
@pytest.mark.parametrize("price, qty", [(10.25, 300.0), (10.25, 300), (10**20 + 0.5, 10**30)])
def test_fill_work_leaves_counts_unchanged(make_trade, price, qty):
    oid, rb = fresh("000001.XSHE"), fresh("RB2405")
    commission, tax = float(fresh("5.5")), float(fresh("1.25"))
    watched = [price, qty, oid, rb, commission, tax, SIDE.SELL, POSITION_EFFECT.CLOSE]
    models = [StockCommission(1, 5), StockTax(), FutureCommission(1)]
    trades = []

    def work():
        for _ in range(300):
            t = make_trade(oid, price, qty, side="SELL", effect="CLOSE", commission=commission, tax=tax)
            f = make_trade(rb, price, qty, side="SELL", effect="CLOSE", frozen_price=price)
            copy = Trade()
            copy.set_state(t.get_state())
            copy.output_json(), f.output_json(), t.transaction_cost, t.__getstate__(), pickle.loads(pickle.dumps(t))
            models[0].get_commission(t), models[1].get_tax(t), models[2].get_commission(f)
            trades.append(weakref.ref(copy))

    work()  # the first round fills the modules' caches
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    work()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before
    assert all(r() is None for r in trades)  # every trade made was freed


def test_what_a_fill_hands_out_outlives_it(make_trade):
    price, oid = float(fresh("10.5")), fresh("000001.XSHE")
    t = make_trade(oid, price, 100, side="SELL", tax=float(fresh("1.5")))
    state, row, cost = t.get_state(), t.output_json(), t.transaction_cost
    held = sys.getrefcount(price)
    del t
    gc.collect()
    assert sys.getrefcount(price) == held - 1  # only the fill's own reference went
    assert (state["price"], state["order_book_id"], row["trade_price"], cost) == (10.5, "000001.XSHE", 10.5, 1.5)


def test_set_state_releases_each_replaced_value_once(make_trade):
    t = make_trade("000001.XSHE", float(fresh("7.5")), 100)
    old_price = t.last_price
    held = sys.getrefcount(old_price)
    state = t.get_state()
    state["price"] = float(fresh("8.5"))
    t.set_state(state)
    del state
    assert sys.getrefcount(old_price) == held - 1 and t.last_price == 8.5
