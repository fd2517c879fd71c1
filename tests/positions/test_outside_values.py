"""The two positions against contract counts beyond what 64 bits hold."""
import pytest

from orvane.mod.stock.position_model.futures_holding import FuturePosition
from orvane.mod.stock.position_model.options_holding import OptionPosition

from test_futures_position import FakeFill
from trovex.const import POSITION_EFFECT, SIDE

BIG = 2 ** 62


KINDS = [(FuturePosition, "RB2405"), (OptionPosition, "10004001.XSHG")]


@pytest.mark.parametrize("cls, obid", KINDS)
@pytest.mark.parametrize("first, second", [(SIDE.BUY, SIDE.BUY), (SIDE.BUY, SIDE.SELL)])
def test_an_opening_beyond_64_bits_is_refused(env, cls, obid, first, second):
    p = cls(obid)
    p.apply_trade(FakeFill(1.0, BIG + BIG // 2, side=first))
    before = p.get_state()
    with pytest.raises(OverflowError):
        p.apply_trade(FakeFill(1.0, BIG, side=second))
    assert p.get_state() == before


@pytest.mark.parametrize("cls, obid", KINDS)
def test_restored_counts_beyond_64_bits_raise(env, cls, obid):
    p = cls(obid)
    p._buy_today_holding_list = [(1.0, BIG), (1.0, BIG)]
    p._sell_today_holding_list = [(1.0, BIG * 2 - 1)]
    for name in ("buy_today_quantity" if cls is OptionPosition else "long_today_amount", "market_value",
                 "output_json"):
        with pytest.raises(OverflowError):
            value = getattr(p, name)
            value() if callable(value) else value
    # A restored negative parcel makes a close consume more than the fill asks.
    p._buy_today_holding_list = [(1.0, -BIG), (1.0, -BIG)]
    with pytest.raises(OverflowError):
        p.apply_trade(FakeFill(1.0, BIG, side=SIDE.SELL, effect=POSITION_EFFECT.CLOSE))


def test_a_day_roll_beyond_64_bits_changes_nothing(env):
    p = FuturePosition("RB2405")
    p._buy_old_holding_list = [(1.0, BIG)]
    p._buy_today_holding_list = [(1.0, BIG)]
    with pytest.raises(OverflowError):
        p.init_position_state()
    assert (p._buy_old_holding_list, p._buy_today_holding_list) == ([(1.0, BIG)], [(1.0, BIG)])


class Shrinking(object):
    """A price whose conversion empties the list it stands in."""

    def __init__(self, victim):
        self.victim = victim

    def __float__(self):
        self.victim.clear()
        return 1.0


@pytest.mark.parametrize("cls, obid, field, make", [
    (FuturePosition, "RB2405", "_buy_today_holding_list", lambda: [12345678901234, 3]),
    (OptionPosition, "10004001.XSHG", "_sell_old_holding_list", lambda: [12345678901234, 3]),
    (OptionPosition, "10004001.XSHG", "_history_buy_holding_list", lambda: [12345678901234, 3, None, 1.5]),
])
def test_a_list_changed_by_its_own_items_is_read_safely(env, cls, obid, field, make):
    p = cls(obid)
    outer = [make(), make()]
    outer[0][0] = Shrinking(outer)  # empties the outer list while its first item is read
    setattr(p, field, outer)
    assert [tuple(r[1:]) for r in getattr(p, field)] == [tuple(make()[1:])]
    inner = make()
    inner[0] = Shrinking(inner)  # empties the record while its own price is read
    setattr(p, field, [inner])
    assert [r[1:] for r in getattr(p, field)] == [tuple(make()[1:])]


class Interrupting(object):
    def __index__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("cls, obid", KINDS)
def test_an_interrupt_while_reading_a_quantity_is_never_caught(env, cls, obid):
    p = cls(obid)
    with pytest.raises(KeyboardInterrupt):
        p.apply_trade(FakeFill(1.0, Interrupting()))
    with pytest.raises(KeyboardInterrupt):
        p._buy_today_holding_list = [(1.0, Interrupting())]
