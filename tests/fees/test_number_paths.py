"""The fee and display formulas take two number paths: exact ints and floats
natively, everything else (and any native step that could lose exactness)
through the host's own arithmetic.  Each formula over each kind of number
must give what Python's arithmetic gives, type and all, or raise its error."""
import itertools
from decimal import Decimal

import numpy as np
import pytest

from orvane.mod.stock.decider.commission import FutureCommission, StockCommission
from orvane.mod.stock.decider.tax import StockTax

KINDS = [3, 2.5, np.int64(3), np.float64(2.5), Decimal("2.5"), True, 2**53 + 1, 2**63 + 5, 0, -4, 0.1]
PARTNERS = [7, 0.5, 2**62]
# NumPy's fixed-width ints wrap on overflow, with a warning, on both paths.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")
PAIRS = [pytest.param(a, b, id="%r-%r" % (a, b))
         for a, b in itertools.chain(itertools.product(KINDS, PARTNERS), zip(KINDS, KINDS))]


def outcome(fn):
    try:
        r = fn()
    except Exception as e:  # the host's error kind is part of the answer
        return ("raises", type(e))
    return (type(r), r)


def same(native, reference):
    assert outcome(native) == outcome(reference)


def with_minimum(charge, minimum):
    return minimum if charge < minimum else charge


@pytest.mark.parametrize("price, qty", PAIRS)
def test_stock_commission(make_trade, price, qty):
    model = StockCommission(1, 5)
    same(lambda: model.get_commission(make_trade("000001.XSHE", price, qty)),
         lambda: with_minimum(price * qty * 0.00025 * 1, 5))


@pytest.mark.parametrize("price, qty", PAIRS)
def test_stock_sale_tax(make_trade, price, qty):
    same(lambda: StockTax().get_tax(make_trade("000001.XSHE", price, qty, side="SELL")),
         lambda: price * qty * 0.001)


@pytest.mark.parametrize("price, qty", PAIRS)
def test_future_commission_on_turnover_and_per_contract(make_trade, price, qty):
    model = FutureCommission(1)
    same(lambda: model.get_commission(make_trade("RB2405", price, qty)), lambda: 0 + price * qty * 10 * 0.0001)
    same(lambda: model.get_commission(make_trade("TA2405", price, qty)), lambda: 0 + qty * 3.0)  # the fee read as a float


@pytest.mark.parametrize("tax, commission", PAIRS)
def test_transaction_cost(make_trade, tax, commission):
    same(lambda: make_trade("000001.XSHE", 10, 100, tax=tax, commission=commission).transaction_cost,
         lambda: tax + commission)


def shown_quantity(qty, buy):
    q = qty if buy else qty * -1
    return round(q, 2) if isinstance(q, float) else q


def typed(row, *keys):
    return {k: (type(row[k]), row[k]) for k in keys}


@pytest.mark.parametrize("price, qty", PAIRS)
@pytest.mark.parametrize("side", ["BUY", "SELL"])
def test_display_row_values(make_trade, price, qty, side):
    buy = side == "BUY"
    same(lambda: typed(make_trade("000001.XSHE", price, qty, side=side).output_json(), "trade_amount", "trade_value"),
         lambda: typed({"trade_amount": shown_quantity(qty, buy), "trade_value": qty * price * (1 if buy else -1)},
                       "trade_amount", "trade_value"))


@pytest.mark.parametrize("frozen, qty", PAIRS)
def test_display_row_margin_and_option_value(make_trade, frozen, qty):
    same(lambda: make_trade("RB2405", 3600.0, qty, frozen_price=frozen).output_json()["margin"],
         lambda: qty * frozen * 0.1)
    same(lambda: make_trade("10004001.XSHG", frozen, qty).output_json()["trade_value"],
         lambda: qty * frozen * 10000 * 1)
