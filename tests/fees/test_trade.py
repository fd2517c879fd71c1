import enum

import pytest

from trovex.const import POSITION_EFFECT, SIDE

from orvane.mod.stock.trade import Trade

from fill_times import CALENDAR_DT, TRADING_DT

STATE_KEYS = [
    "order_id", "calendar_dt", "trading_dt", "order_book_id", "price", "amount", "side", "position_effect",
    "frozen_price", "commission", "tax", "trade_id", "close_today_amount",
]


@pytest.fixture
def fresh_ids(monkeypatch):
    """The class starts without an id generator, as in a new process."""
    monkeypatch.delattr(Trade, "_trade_id_gen", raising=False)
    yield
    monkeypatch.delattr(Trade, "_trade_id_gen", raising=False)


def test_fill_with_required_arguments_only(env, fresh_ids):
    t = Trade.__from_create__("o1", 10.5, 100, SIDE.BUY, POSITION_EFFECT.OPEN, "000001.XSHE")
    assert (t.order_id, t.last_price, t.last_quantity, t.order_book_id) == ("o1", 10.5, 100, "000001.XSHE")
    assert t.side is SIDE.BUY and t.position_effect is POSITION_EFFECT.OPEN
    assert t.datetime == CALENDAR_DT and t.trading_datetime == TRADING_DT
    assert t.commission == 0.0 and type(t.commission) is float
    assert t.tax == 0.0 and t.transaction_cost == 0.0
    assert t.close_today_amount == 0 and type(t.close_today_amount) is int
    assert t.frozen_price == 0 and type(t.frozen_price) is int
    assert t.exec_id == 1  # the first id of the engine's generator


def test_keywords_and_values_stored_as_passed(env):
    price = object()
    t = Trade.__from_create__(order_id=7, price=price, amount=3, side=SIDE.SELL, position_effect=None,
                              order_book_id="RB2405", commission=1, tax=2, trade_id="x", close_today_amount=2,
                              frozen_price=3500)
    assert t.last_price is price
    assert (t.commission, t.tax, t.exec_id, t.close_today_amount, t.frozen_price) == (1, 2, "x", 2, 3500)
    assert t.position_effect is None
    assert t.transaction_cost == 3


def test_ids_come_from_one_class_wide_generator(env, fresh_ids):
    assert not hasattr(Trade, "_trade_id_gen")
    a = Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "000001.XSHE")
    gen = Trade._trade_id_gen
    b = Trade.__from_create__(2, 1.0, 1, SIDE.BUY, None, "000001.XSHE")
    assert (a.exec_id, b.exec_id) == (1, 2)
    # An explicit id, 0 included, is kept and does not advance the generator.
    c = Trade.__from_create__(3, 1.0, 1, SIDE.BUY, None, "000001.XSHE", trade_id=0)
    assert c.exec_id == 0
    assert Trade.trade_id_gen() == 3
    assert Trade._trade_id_gen is gen


@pytest.mark.parametrize("broken, error", [
    (iter(()), RuntimeError),  # exhausted
    (42, TypeError),  # not an iterator
])
def test_a_failing_generator_is_reported_not_replaced(env, fresh_ids, broken, error):
    # A fresh generator would issue ids that were already given out.
    Trade._trade_id_gen = broken
    with pytest.raises(error):
        Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "000001.XSHE")
    assert Trade._trade_id_gen is broken


def test_no_environment_builds_no_trade(env):
    from trovex.environment import Environment

    Environment._env = None
    with pytest.raises(AttributeError):
        Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "000001.XSHE")


@pytest.mark.parametrize("args, kwargs, message", [
    ((1, 2, 3, 4, 5), {}, "missing 1 required positional argument: 'order_book_id'"),
    ((1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12), {}, "takes from 7 to 12 positional arguments but 13 were given"),
    ((1, 2, 3, 4, 5, 6), {"fee": 1}, "unexpected keyword argument 'fee'"),
    ((1, 2, 3, 4, 5, 6), {"price": 1}, "multiple values for argument 'price'"),
])
def test_factory_argument_errors(env, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        Trade.__from_create__(*args, **kwargs)


def test_ids_are_drawn_through_the_trade(env, monkeypatch):
    monkeypatch.setattr(Trade, "trade_id_gen", classmethod(lambda cls: "drawn"))
    assert Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "000001.XSHE").exec_id == "drawn"


def test_subclass_factory_builds_the_subclass(env):
    class MyTrade(Trade):
        pass

    t = MyTrade.__from_create__(1, 2.0, 3, SIDE.BUY, POSITION_EFFECT.OPEN, "000001.XSHE")
    assert type(t) is MyTrade and t.last_quantity == 3


def test_properties_are_read_only(make_trade):
    t = make_trade("000001.XSHE", 10.0, 100)
    for name in ["order_book_id", "last_price", "exec_id", "transaction_cost", "side"]:
        assert isinstance(getattr(Trade, name), property)
        with pytest.raises(AttributeError):
            setattr(t, name, 1)
    for name in ["trade_id", "price", "amount"]:
        assert not hasattr(t, name)


@pytest.mark.parametrize("copy_kind", ["getter", "setter", "deleter", "type"])
def test_property_copies_behave_as_plain_properties(env, make_trade, copy_kind):
    # The standard way to override one property in a subclass.
    original = Trade.last_price
    f = lambda self: self._price * 2  # noqa: E731
    stored = []
    copy = {
        "getter": lambda: original.getter(f),
        "setter": lambda: original.setter(lambda self, v: stored.append(v)),
        "deleter": lambda: original.deleter(lambda self: stored.append("deleted")),
        "type": lambda: type(original)(f),
    }[copy_kind]()
    assert isinstance(copy, property)

    class Fill(Trade):
        last_price = copy

    t = Fill.__from_create__(1, 10.5, 100, SIDE.BUY, POSITION_EFFECT.OPEN, "000001.XSHE")
    expected = 21.0 if copy_kind in ("getter", "type") else 10.5
    assert t.last_price == expected
    if copy_kind == "setter":
        t.last_price = 3
        assert stored == [3]
    if copy_kind == "deleter":
        del t.last_price
        assert stored == ["deleted"]
    assert Trade.last_price is original and make_trade("000001.XSHE", 10.0, 100).last_price == 10.0
    row = t.output_json()
    assert row["trade_price"] == expected and row["asset_code"] == "000001.XSHE"


def test_trade_takes_further_attributes_and_weak_references(make_trade):
    import gc
    import weakref

    t = make_trade("000001.XSHE", 10.0, 100)
    t.note = "kept"
    assert t.note == "kept" and vars(t) == {"note": "kept"}
    t._commission = 3  # the private fields are plain attributes
    assert t.commission == 3 and t.transaction_cost == 3.0
    ref = weakref.ref(t)
    t.me = t  # a cycle through the attribute map is collected
    del t
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("copier", ["copy", "deepcopy", "pickle"])
def test_trades_copy_and_pickle(make_trade, copier):
    import copy
    import pickle

    t = make_trade("RB2405", 4000.0, 5, side="SELL", effect="CLOSE", close_today_amount=2)
    t.note = "kept"
    c = pickle.loads(pickle.dumps(t)) if copier == "pickle" else getattr(copy, copier)(t)
    assert type(c) is Trade and c is not t
    assert c.get_state() == t.get_state() and c.note == "kept"
    assert Trade().__getstate__() == (None, {k: None for k in c.__getstate__()[1]})


def test_bare_trade(env):
    t = Trade()
    assert t._side is None and t.last_price is None
    with pytest.raises(TypeError):
        t.transaction_cost  # None + None
    with pytest.raises(AttributeError):
        t.get_state()  # a None side has no member name
    with pytest.raises(TypeError):
        Trade(1)


def test_state_round_trip(make_trade):
    t = make_trade("RB2405", 4000.0, 5, side="SELL", effect="CLOSE_TODAY", commission=1.5, tax=0.25,
                   close_today_amount=2, frozen_price=3900)
    state = t.get_state()
    assert list(state) == STATE_KEYS
    assert state["side"] == "SELL" and state["position_effect"] == "CLOSE_TODAY"
    u = Trade()
    assert u.set_state(state) is None
    assert u.get_state() == state
    assert u.side is SIDE.SELL and u.position_effect is POSITION_EFFECT.CLOSE_TODAY
    assert (u.exec_id, u.datetime, u.trading_datetime) == (t.exec_id, CALENDAR_DT, TRADING_DT)


def test_state_with_no_position_effect(make_trade):
    state = make_trade("000001.XSHE", 10.0, 100, effect=None).get_state()
    assert state["position_effect"] is None
    u = Trade()
    u.set_state(state)
    assert u.position_effect is None


def test_state_from_a_plain_mapping_of_copied_texts(make_trade):
    # Keys and names that are equal texts but other objects (a map read
    # back from storage) restore the same trade.
    state = make_trade("000001.XSHE", 10.0, 100).get_state()
    copied = {"".join(k): ("".join(v) if isinstance(v, str) else v) for k, v in reversed(list(state.items()))}
    u = Trade()
    u.set_state(copied)
    assert u.get_state() == state


def test_state_names_of_a_text_subclass(make_trade):
    class Name(str):
        pass

    state = make_trade("000001.XSHE", 10.0, 100, side="SELL", effect="CLOSE").get_state()
    state.update(side=Name("SELL"), position_effect=Name("CLOSE"))
    u = Trade()
    u.set_state(state)
    assert u.side is SIDE.SELL and u.position_effect is POSITION_EFFECT.CLOSE


def test_state_of_a_side_whose_name_replaces_it():
    trade = Trade()

    class Member(enum.Enum):
        A = 1

    class Side(object):
        __slots__ = tuple("s%d" % i for i in range(80))  # large: freed to the system at once

        @property
        def __class__(self):
            return Member  # passes for an enumeration member

        @property
        def name(self):
            trade._side = "SELL"  # drops the trade's only reference to this side
            return "BUY"

    trade._side = Side()
    assert trade.get_state()["side"] == "BUY" and trade._side == "SELL"


@pytest.mark.parametrize("change, error", [
    ({"tax": None}, KeyError),  # key missing (removed below)
    ({"side": None}, KeyError),
    ({"side": "HOLD"}, KeyError),
    ({"position_effect": "OPEN_LATER"}, KeyError),
])
def test_bad_state_leaves_the_trade_as_it_was(make_trade, change, error):
    t = make_trade("000001.XSHE", 10.0, 100)
    before = t.get_state()
    state = make_trade("RB2405", 4000.0, 5, side="SELL", effect="CLOSE").get_state()
    state.update(change)
    if change == {"tax": None}:
        del state["tax"]
    with pytest.raises(error):
        t.set_state(state)
    assert t.get_state() == before


def test_set_state_draws_no_id(make_trade):
    state = make_trade("000001.XSHE", 10.0, 100).get_state()
    nxt = Trade.trade_id_gen()
    Trade().set_state(state)
    assert Trade.trade_id_gen() == nxt + 1


def test_enum_helpers():
    assert Trade._enum_to_str(SIDE.SELL) == "SELL"
    assert Trade._str_to_enum(SIDE, "BUY") is SIDE.BUY
    assert Trade._str_to_enum(enum_class=POSITION_EFFECT, s="CLOSE") is POSITION_EFFECT.CLOSE
    with pytest.raises(KeyError):
        Trade._str_to_enum(SIDE, "buy")


def test_repr_and_simple_object_come_from_the_engine(make_trade):
    t = make_trade("000001.XSHE", 10.0, 100, commission=5)
    simple = t.__simple_object__()
    assert simple["last_price"] == 10.0 and simple["commission"] == 5 and simple["transaction_cost"] == 5.0
    assert "_price" not in simple
    assert repr(t).startswith("Trade(") and "order_book_id='000001.XSHE'" in repr(t)
    from trovex.utils.repr import property_repr

    assert Trade.__repr__ is property_repr


def test_import_needs_the_engine(run_fresh):
    proc = run_fresh("""
        import sys
        sys.modules["trovex.utils.repr"] = None
        try:
            import orvane.mod.stock.trade
        except ImportError as e:
            print("ImportError")
    """)
    assert proc.stdout.strip() == "ImportError"


def test_state_entries_replaced_by_a_later_key(run_fresh):
    # A key with the hash of the last state key: looking that key up runs
    # its __eq__, which replaces every entry read before.  The trade keeps
    # the entries as they were when read, as a Python set_state would.
    proc = run_fresh("""
        import weakref
        from orvane.mod.stock.trade import Trade

        class Value(object):
            pass

        class Clash(object):
            armed = False

            def __hash__(self):
                return hash("close_today_amount")

            def __eq__(self, other):
                if Clash.armed:
                    Clash.armed = False
                    for k in list(state)[:-2]:
                        state[k] = Value()
                return False

        keys = ["order_id", "calendar_dt", "trading_dt", "order_book_id", "price", "amount", "frozen_price",
                "commission", "tax", "trade_id"]
        state = {k: Value() for k in keys}
        state.update(side="BUY", position_effect=None)
        state[Clash()] = 0
        state["close_today_amount"] = Value()
        refs = {k: weakref.ref(state[k]) for k in keys}
        Clash.armed = True
        t = Trade()
        t.set_state(state)
        assert not Clash.armed
        assert all(refs[k]() is not None for k in keys), [k for k in keys if refs[k]() is None]
        assert t.last_price is refs["price"]() and t.order_book_id is refs["order_book_id"]()
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"
