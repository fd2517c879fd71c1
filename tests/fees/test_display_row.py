import pytest

from trovex.const import SIDE

from fill_times import TRADING_DT

KEYS = ["symbol_ty", "dt", "order_id", "asset_code", "trade_price", "commissions", "trade_amount", "trade_value",
        "operation_type", "cost"]


@pytest.mark.parametrize("fill, expected", [
    # stock buy: integers stay integers, no cost
    (dict(order_book_id="000001.XSHE", price=10.5, amount=100, commission=5),
     dict(trade_price=10.5, commissions=5, trade_amount=100, trade_value=1050.0, operation_type="BUY", cost=None)),
    # stock sell: signed quantity and value, the tax as cost
    (dict(order_book_id="000001.XSHE", price=10.5, amount=100, side="SELL", tax=1.05),
     dict(trade_amount=-100, trade_value=-1050.0, operation_type="SALE", cost=1.05)),
    # a negative stored tax shows as a positive cost
    (dict(order_book_id="000001.XSHE", price=10.0, amount=1, side="SELL", tax=-2.5),
     dict(cost=2.5)),
    # real quantities are rounded to cents, ties to even, the value is not
    (dict(order_book_id="510300.XSHG", price=2.0, amount=2.675),
     dict(trade_amount=2.67, trade_value=5.35)),
    (dict(order_book_id="510300.XSHG", price=2.0, amount=2.675, side="SELL"),
     dict(trade_amount=-2.67, trade_value=-5.35)),
    (dict(order_book_id="510300.XSHG", price=1.0, amount=0.125, side="SELL"),
     dict(trade_amount=-0.12)),
    # option: the value scaled by the contract multiplier, in 8th place
    (dict(order_book_id="10004001.XSHG", price=0.05, amount=2, side="SELL"),
     dict(trade_value=-1000.0, trade_amount=-2)),
])
def test_plain_and_option_rows(make_trade, fill, expected):
    oid = fill.pop("order_book_id")
    t = make_trade(oid, fill.pop("price"), fill.pop("amount"), **fill)
    row = t.output_json()
    assert list(row) == KEYS
    assert row["symbol_ty"] == "CUSTOM" and row["dt"] == TRADING_DT
    assert row["order_id"] == t.exec_id and row["asset_code"] == oid
    for key, value in expected.items():
        assert row[key] == value and type(row[key]) is type(value), key


@pytest.mark.parametrize("side, direction, rate", [("BUY", "long", 0.1), ("SELL", "short", 0.12)])
def test_futures_rows_carry_the_margin(make_trade, env, side, direction, rate):
    asked = []
    real = env.broker.get_margin_rate
    env.broker.get_margin_rate = lambda oid, d: asked.append((oid, d)) or real(oid, d)
    t = make_trade("RB2405", 3600.0, 2, side=side, frozen_price=3500)
    row = t.output_json()
    assert list(row) == KEYS + ["margin"]
    assert asked == [("RB2405", direction)]
    assert row["margin"] == pytest.approx(2 * 3500 * rate) and row["margin"] > 0
    # the value is not scaled by the contract multiplier
    assert row["trade_value"] == (7200.0 if side == "BUY" else -7200.0)


def test_futures_fill_without_frozen_price(make_trade):
    assert make_trade("RB2405", 3600.0, 2).output_json()["margin"] == 0.0


def test_other_side_shows_as_a_sale(make_trade, env):
    from orvane.mod.stock.trade import Trade

    t = Trade.__from_create__(1, 10.0, 3, "HOLD", None, "000001.XSHE")
    row = t.output_json()
    assert (row["operation_type"], row["trade_amount"], row["trade_value"]) == ("SALE", -3, -30.0)


def test_each_call_gives_a_new_equal_row(make_trade):
    t = make_trade("RB2405", 3600.0, 2, frozen_price=3500)
    a, b = t.output_json(), t.output_json()
    assert a == b and a is not b
    a["trade_price"] = 0
    assert t.output_json()["trade_price"] == 3600.0


def test_unknown_instrument_fails(make_trade, env):
    t = make_trade("000001.XSHE", 10.0, 1)
    env.data_proxy._instruments.clear()
    with pytest.raises(AttributeError):
        t.output_json()


def test_names_are_bound_at_each_call(make_trade, monkeypatch):
    import orvane.mod.stock.model as model

    t = make_trade("10004001.XSHG", 0.05, 2)
    monkeypatch.setattr(model, "INST_TYPE_IN_OPTION_ACCOUNT", ())
    assert t.output_json()["trade_value"] == pytest.approx(0.1)
    monkeypatch.delattr(model, "INST_TYPE_IN_FUTURE_ACCOUNT")
    with pytest.raises(ImportError, match="INST_TYPE_IN_FUTURE_ACCOUNT"):
        t.output_json()


def test_replaced_properties_are_read(make_trade, monkeypatch):
    from orvane.mod.stock.trade import Trade

    t = make_trade("000001.XSHE", 10.0, 3)
    monkeypatch.setattr(Trade, "last_quantity", property(lambda self: 7))
    assert t.output_json()["trade_amount"] == 7


def test_side_is_compared_by_equality(make_trade, env):
    from orvane.mod.stock.trade import Trade

    class Buy(object):
        def __eq__(self, other):
            return other is SIDE.BUY

    t = Trade.__from_create__(1, 10.0, 3, Buy(), None, "000001.XSHE")
    assert t.output_json()["operation_type"] == "BUY"
