"""Positions behave as plain objects do when copied, pickled or subclassed;
a copy never shares its parcels with the original."""
import copy
import inspect
import pickle

import pytest

from orvane.mod.stock.position_model.futures_holding import FuturePosition
from orvane.mod.stock.position_model.options_holding import OptionPosition

from position_env import DAY

KINDS = [
    (FuturePosition, "RB2405", {"_buy_today_holding_list": [(3500.0, 2)], "_sell_old_holding_list": [(3490.0, 1)],
                                "_position_days": DAY, "_max_profit_rate": 0.05, "_settle_price": 3495.0}),
    (OptionPosition, "10004001.XSHG", {"_buy_today_holding_list": [(0.3, 2)], "_last_price": 0.31,
                                       "_history_buy_holding_list": [(0.3, 2, DAY, 1.5)], "_old_buy_pnl": 4.0}),
]


@pytest.mark.parametrize("cls, obid, fields", KINDS)
@pytest.mark.parametrize("how", [copy.copy, copy.deepcopy, lambda p: pickle.loads(pickle.dumps(p))])
def test_copies_keep_every_field_and_stand_alone(env, cls, obid, fields, how):
    class Sub(cls):
        pass

    for kind in (cls, Sub) if how is copy.copy else (cls,):
        p = kind(obid)
        for name, value in fields.items():
            setattr(p, name, value)
        p.note = "kept"
        q = how(p)
        assert type(q) is kind and q.note == "kept" and q.order_book_id == obid
        assert q.get_state() == p.get_state()
        for name, value in fields.items():
            assert getattr(q, name) == value
        q._buy_today_holding_list = []
        assert p._buy_today_holding_list == fields["_buy_today_holding_list"]


def test_settlement_knowledge_survives_a_copy(env):
    p = FuturePosition("RB2405")
    p._buy_today_holding_list = [(3500.0, 2)]
    env.data_source.add_bar("RB2405", DAY.date(), 0.0)  # a numeric price, however odd
    p.update_settle_price()
    q = copy.deepcopy(p)
    q.init_position_state()
    assert q._buy_old_holding_list == [(0.0, 2)]  # not the board price


def test_members_read_an_overridden_guarded_value(env):
    class Fixed(FuturePosition):
        last_price = property(lambda self: 4000.0)

    p, q = FuturePosition("RB2405"), Fixed("RB2405")
    for pos in (p, q):
        pos._buy_today_holding_list = [(3500.0, 1)]
        pos._buy_avg_open_price = 3500.0
    assert (p.buy_pnl, p.market_value) == (100.0, 35100.0)
    assert (q.buy_pnl, q.market_value, q.output_json()[0]["close_price"]) == (5000.0, 40000.0, 4000.0)


@pytest.mark.parametrize("cls, obid, fields", KINDS)
def test_bound_members_show_their_own_parameters(env, cls, obid, fields):
    p = cls(obid)
    assert str(inspect.signature(cls)) == "(order_book_id)"
    assert str(inspect.signature(p.apply_trade)) == "(trade)"
    assert str(inspect.signature(p.cal_close_today_amount)) == "(trade_amount, trade_side)"


@pytest.mark.parametrize("module, cls, obid, name, old, new", [
    ("futures_holding", "FuturePosition", "RB2405", "buy_holding_list", [(1.0, 1)] * 4, [(2.0, 2)] * 64),
    ("options_holding", "OptionPosition", "10004001.XSHG", "_history_buy_holding_list",
     [(1.0, 1, None, 0.5)] * 4, [(2.0, 2, None, 0.25)] * 64),
])
def test_lists_read_while_a_finalizer_replaces_them(run_fresh, module, cls, obid, name, old, new):
    # Building the answer's tuples runs the garbage collector; the finalizer
    # of collected garbage replaces the very list being read (and leaves new
    # garbage for the next collection).  The answer is the list as it was.
    proc = run_fresh("""
        import datetime, gc
        from orvane.mod.stock.position_model.MODULE import CLS
        field = "_buy_old_holding_list" if "NAME" == "buy_holding_list" else "NAME"
        day = datetime.datetime(2024, 1, 3)
        old = [tuple(day if v is None else v for v in row) for row in OLD]
        new = [tuple(datetime.datetime(2024, 1, 4) if v is None else v for v in row) for row in NEW]
        p = CLS("OBID")
        setattr(p, field, old)

        class Garbage(object):
            left = 6

            def __init__(self):
                self.me = self

            def __del__(self):
                if Garbage.left:
                    Garbage.left -= 1
                    setattr(p, field, [tuple(v) for v in new])
                    Garbage()

        spare = [(i, -i, i, -i)[:k] for i in range(3000) for k in (2, 4)]  # no tuple from a free list
        Garbage()
        gc.set_threshold(1)
        got = getattr(p, "NAME")
        gc.set_threshold(700)
        assert got == old, (len(got), got[:2])
        assert Garbage.left < 6
        print("ok")
    """.replace("MODULE", module).replace("CLS", cls).replace("OBID", obid).replace("NAME", name)
       .replace("OLD", repr(old)).replace("NEW", repr(new)))
    assert proc.stdout.strip() == "ok"
