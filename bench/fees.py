"""Fill record and fee models against a pure-Python reference of the same
rules (the futures model deep-copies the instrument record per call, as the
plain implementation does).

    python bench/fees.py [--fills N] [--futures N] [--states N] [--repeats R]

Prints the median time of each workload, the native/reference ratio, and a
native no-op called the same way (the floor of one call). Times are the
process's CPU time, so other work on a shared machine does not count.
"""
import argparse
import copy
import datetime
import os
import platform
import statistics
import sys
import time
from collections import defaultdict

# numpy (loaded by the commission module) must not spin BLAS threads on the
# cores the timed loops share.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for p in (os.path.join(ROOT, "build", "pkg"), os.path.join(ROOT, "host")):
    if p not in sys.path:
        sys.path.insert(0, p)

from trovex.broker import Broker  # noqa: E402
from trovex.const import COMMISSION_TYPE, DEFAULT_ACCOUNT_TYPE, HEDGE_TYPE, POSITION_EFFECT, SIDE  # noqa: E402
from trovex.data_proxy import DataProxy  # noqa: E402
from trovex.environment import Environment  # noqa: E402
from trovex.utils import id_gen  # noqa: E402
from trovex.utils.repr import properties, property_repr  # noqa: E402

from orvane.mod.stock.model import Instrument, PerShare, PerTrade  # noqa: E402
from orvane.mod.stock.utils.const import POSITION_EFFECT as STOCK_EFFECT  # noqa: E402
from orvane.mod.stock.trade import Trade  # noqa: E402
from orvane.mod.stock.decider.commission import FutureCommission, StockCommission  # noqa: E402
from orvane.mod.stock.decider.tax import StockTax  # noqa: E402


# ---- pure-Python reference -------------------------------------------------


class RefTrade(object):
    __repr__ = property_repr

    def __init__(self):
        self._calendar_dt = None
        self._trading_dt = None
        self._price = None
        self._amount = None
        self._order_id = None
        self._commission = None
        self._tax = None
        self._trade_id = None
        self._close_today_amount = None
        self._side = None
        self._position_effect = None
        self._order_book_id = None
        self._frozen_price = None

    @classmethod
    def __from_create__(cls, order_id, price, amount, side, position_effect, order_book_id, commission=0.0, tax=0.0,
                        trade_id=None, close_today_amount=0, frozen_price=0):
        env = Environment.get_instance()
        trade = cls()
        trade._calendar_dt = env.calendar_dt
        trade._trading_dt = env.trading_dt
        trade._price = price
        trade._amount = amount
        trade._order_id = order_id
        trade._commission = commission
        trade._tax = tax
        trade._trade_id = trade_id if trade_id is not None else trade.trade_id_gen()
        trade._close_today_amount = close_today_amount
        trade._side = side
        trade._position_effect = position_effect
        trade._order_book_id = order_book_id
        trade._frozen_price = frozen_price
        return trade

    @classmethod
    def trade_id_gen(cls):
        try:
            return next(cls._trade_id_gen)
        except Exception:
            cls._trade_id_gen = id_gen()
            return next(cls._trade_id_gen)

    def get_state(self):
        return {
            "order_id": self._order_id,
            "calendar_dt": self._calendar_dt,
            "trading_dt": self._trading_dt,
            "order_book_id": self._order_book_id,
            "price": self._price,
            "amount": self._amount,
            "side": self._enum_to_str(self._side),
            "position_effect": self._enum_to_str(self._position_effect) if self._position_effect is not None else None,
            "frozen_price": self._frozen_price,
            "commission": self._commission,
            "tax": self._tax,
            "trade_id": self._trade_id,
            "close_today_amount": self._close_today_amount,
        }

    def set_state(self, d):
        self._order_id = d["order_id"]
        self._calendar_dt = d["calendar_dt"]
        self._trading_dt = d["trading_dt"]
        self._order_book_id = d["order_book_id"]
        self._price = d["price"]
        self._amount = d["amount"]
        self._side = self._str_to_enum(SIDE, d["side"])
        pe = d["position_effect"]
        self._position_effect = None if pe is None else self._str_to_enum(POSITION_EFFECT, pe)
        self._frozen_price = d["frozen_price"]
        self._commission = d["commission"]
        self._tax = d["tax"]
        self._trade_id = d["trade_id"]
        self._close_today_amount = d["close_today_amount"]

    @staticmethod
    def _enum_to_str(v):
        return v.name

    @staticmethod
    def _str_to_enum(enum_class, s):
        return enum_class.__members__[s]

    def __simple_object__(self):
        return properties(self)

    def output_json(self):
        from trovex.const import SIDE
        from orvane.mod.stock.model import INST_TYPE_IN_FUTURE_ACCOUNT, INST_TYPE_IN_OPTION_ACCOUNT

        env = Environment.get_instance()
        amount = self.last_quantity if self.side == SIDE.BUY else self.last_quantity * -1
        if isinstance(amount, float):
            amount = round(amount, 2)
        row = {
            "symbol_ty": "CUSTOM",
            "dt": self.trading_datetime,
            "order_id": self.exec_id,
            "asset_code": self.order_book_id,
            "trade_price": self.last_price,
            "commissions": self.commission,
            "trade_amount": amount,
            "trade_value": self.last_quantity * self.last_price * (1 if self.side == SIDE.BUY else -1),
            "operation_type": "BUY" if self.side == SIDE.BUY else "SALE",
            "cost": None if self.side == SIDE.BUY else abs(self.tax),
        }
        inst = env.data_proxy.instruments(self.order_book_id)
        if inst.enum_type in INST_TYPE_IN_FUTURE_ACCOUNT:
            rate = env.broker.get_margin_rate(self.order_book_id, "long" if self._side == SIDE.BUY else "short")
            row.update({"margin": self.last_quantity * self.frozen_price * rate})
        elif inst.enum_type in INST_TYPE_IN_OPTION_ACCOUNT:
            row.update({"trade_value": self.last_quantity * self.last_price * inst.contract_multiplier
                        * (1 if self.side == SIDE.BUY else -1)})
        return row

    order_book_id = property(lambda self: self._order_book_id)
    trading_datetime = property(lambda self: self._trading_dt)
    datetime = property(lambda self: self._calendar_dt)
    order_id = property(lambda self: self._order_id)
    last_price = property(lambda self: self._price)
    last_quantity = property(lambda self: self._amount)
    commission = property(lambda self: self._commission)
    tax = property(lambda self: self._tax)
    transaction_cost = property(lambda self: self._tax + self._commission)
    side = property(lambda self: self._side)
    position_effect = property(lambda self: self._position_effect)
    exec_id = property(lambda self: self._trade_id)
    frozen_price = property(lambda self: self._frozen_price)
    close_today_amount = property(lambda self: self._close_today_amount)


class RefBaseCommission(object):
    def __init__(self):
        self.cal_styles = defaultdict(PerShare)

    def set_symbol_cal_style(self, cal_style):
        self.cal_styles[cal_style.symbol] = cal_style

    def get_symbol_cal_style(self, symbol="default"):
        return self.cal_styles[symbol]


class RefStockCommission(RefBaseCommission):
    def __init__(self, multiplier, min_commission=5):
        super(RefStockCommission, self).__init__()
        self.rate = 0.00025
        self.multiplier = multiplier
        self.commission_map = defaultdict(lambda: min_commission)
        self.min_commission = min_commission

    def get_rate(self):
        style = self.get_symbol_cal_style()
        if isinstance(style, PerShare) and "cost" in style.values:
            return style.values["cost"]
        return self.rate

    def get_min_commission(self):
        style = self.get_symbol_cal_style()
        if isinstance(style, PerShare) and "min_trade_cost" in style.values:
            return style.values["min_trade_cost"]
        return self.min_commission

    def get_commission(self, trade):
        order_book_id = trade.order_book_id
        env = Environment.get_instance()
        style = self.get_symbol_cal_style()
        if env.data_proxy.instruments(order_book_id).type == "PublicFund":
            if trade.side == SIDE.BUY:
                r = env.data_proxy.public_fund_commission(order_book_id, True)
                rate = r / (1 + r)
            else:
                rate = env.data_proxy.public_fund_commission(order_book_id, False)
            return trade.last_price * trade.last_quantity * rate * self.multiplier
        if style.values:
            if isinstance(style, PerTrade):
                return self.get_per_trade_cost()
            if isinstance(style, PerShare):
                self.min_commission = self.get_min_commission()
                self.rate = self.get_rate()
        cost_money = trade.last_price * trade.last_quantity * self.rate * self.multiplier
        if cost_money < self.min_commission:
            return self.min_commission
        return cost_money


class RefFutureCommission(RefBaseCommission):
    def __init__(self, multiplier, hedge_type=HEDGE_TYPE.SPECULATION):
        super(RefFutureCommission, self).__init__()
        self.multiplier = multiplier
        self.hedge_type = hedge_type

    def get_commission(self, trade):
        env = Environment.get_instance()
        commission = 0
        instrument = copy.deepcopy(env.get_instrument(trade.order_book_id))
        style = self.get_symbol_cal_style(instrument.futures_variety_code)
        for key, field in {"open_cost": "open_position_fee", "close_cost": "close_position_fee",
                           "close_today_cost": "close_today_position_fee"}.items():
            if key in style.values:
                style.values[field] = style.values[key]
        if style.values.get("symbol", "IGNORESYMBOLE") == instrument.futures_variety_code:
            if style.type.upper() == DEFAULT_ACCOUNT_TYPE.FUTURE.name:
                for key in list(set(style.values.keys()) & set(instrument.__dict__.keys())):
                    setattr(instrument, key, style[key])
        account_type = instrument.account_type
        price, qty, today = trade.last_price, trade.last_quantity, trade.close_today_amount
        if account_type == "按成交额" or account_type == COMMISSION_TYPE.BY_MONEY:
            m = instrument.contract_multiplier
            if trade.position_effect == STOCK_EFFECT.OPEN:
                commission += price * qty * m * float(instrument.open_position_fee)
            elif trade.position_effect == STOCK_EFFECT.CLOSE_ONLY_TODAY:
                commission += price * today * m * float(instrument.close_today_position_fee)
            else:
                commission += price * (qty - today) * m * float(instrument.close_position_fee)
                commission += price * today * m * float(instrument.close_today_position_fee)
        else:
            if trade.position_effect == STOCK_EFFECT.OPEN:
                commission += qty * float(instrument.open_position_fee)
            else:
                commission += (qty - today) * float(instrument.close_position_fee)
                commission += today * float(instrument.close_today_position_fee)
        return commission


class RefStockTax(object):
    def __init__(self, rate=None):
        self.rate = 0.001 if rate is None else rate

    def get_tax(self, trade):
        return self.cal_tax(trade.order_book_id, trade.last_price, trade.last_quantity, trade.side)

    def cal_tax(self, symbol, price, amount, side):
        instrument = Environment.get_instance().get_instrument(symbol)
        if instrument.type != "stock":
            return 0
        cost_money = price * amount
        if side == SIDE.SELL:
            return cost_money * self.rate
        return 0


# ---- workloads -------------------------------------------------------------


def setup_env():
    env = Environment(None)
    env.calendar_dt = env.trading_dt = datetime.datetime(2024, 1, 3, 9, 31)
    future = Instrument(
        order_book_id="RB2405", symbol="RB2405", type="futures", exchange="上海期货交易所", futures_variety_code="RB",
        contract_multiplier=10, account_type="按成交额", open_position_fee=0.0001, close_position_fee=0.0001,
        close_today_position_fee=0.0003, listed_date="2023-05-16", de_listed_date="2024-05-15", margin_rate=0.1,
        underlying_symbol="RB", min_price_change=1.0, round_lot=1, maturity_date="2024-05-15",
        market_tplus=0, trading_hours="21:01-23:00,09:01-10:15,10:31-11:30,13:31-15:00",
    )
    stock = Instrument(order_book_id="000001.XSHE", symbol="平安银行", type="stock", exchange="深圳证券交易所",
                       listed_date="1991-04-03", de_listed_date="0000-00-00", round_lot=100)
    env.data_proxy = DataProxy([future, stock])
    env.broker = Broker({"RB2405": 0.1})
    return env


def fills(trade_cls, commission, tax, n):
    create = trade_cls.__from_create__
    get_commission = commission.get_commission
    get_tax = tax.get_tax
    buy, sell, opening = SIDE.BUY, SIDE.SELL, POSITION_EFFECT.OPEN
    t0 = time.process_time()
    for i in range(n):
        t = create(i, 10.5, 1000, sell if i & 1 else buy, opening, "000001.XSHE")
        get_commission(t)
        get_tax(t)
        t.transaction_cost
        t.output_json()
    return time.process_time() - t0


def futures(trade_cls, model, n):
    t = trade_cls.__from_create__(1, 4000.0, 5, SIDE.SELL, POSITION_EFFECT.CLOSE, "RB2405", close_today_amount=2)
    get_commission = model.get_commission
    t0 = time.process_time()
    for _ in range(n):
        get_commission(t)
    return time.process_time() - t0


def states(trade_cls, n):
    t = trade_cls.__from_create__(1, 10.5, 1000, SIDE.BUY, POSITION_EFFECT.OPEN, "000001.XSHE")
    t0 = time.process_time()
    for _ in range(n):
        t.set_state(t.get_state())
    return time.process_time() - t0


def noop(n, calls):
    # The loop with `calls` native calls that do nothing: the floor.
    f = Trade._enum_to_str
    v = SIDE.BUY
    t0 = time.process_time()
    for _ in range(n):
        for _ in range(calls):
            f(v)
    return time.process_time() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fills", type=int, default=1_000_000)
    ap.add_argument("--futures", type=int, default=200_000)
    ap.add_argument("--states", type=int, default=1_000_000)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    setup_env()
    r = args.repeats

    # The two implementations must agree before they are timed.
    for cls, com, fut, tax in ((Trade, StockCommission(1), FutureCommission(1), StockTax()),
                               (RefTrade, RefStockCommission(1), RefFutureCommission(1), RefStockTax())):
        t = cls.__from_create__(1, 4000.0, 5, SIDE.SELL, POSITION_EFFECT.CLOSE, "RB2405", close_today_amount=2)
        s = cls.__from_create__(1, 10.5, 1000, SIDE.SELL, POSITION_EFFECT.OPEN, "000001.XSHE")
        print("  check %-8s future %r stock %r tax %r" % (cls.__name__, fut.get_commission(t), com.get_commission(s),
                                                          tax.get_tax(s)))

    # Native, reference and no-op run in turn within each repeat, so that
    # all three see the same load on a shared machine.
    workloads = [
        ("%d fills (create+commission+tax+cost+row)" % args.fills, 3,
         lambda: fills(Trade, StockCommission(1), StockTax(), args.fills),
         lambda: fills(RefTrade, RefStockCommission(1), RefStockTax(), args.fills),
         lambda: noop(args.fills, 5)),
        ("%d FutureCommission.get_commission" % args.futures, 10,
         lambda: futures(Trade, FutureCommission(1), args.futures),
         lambda: futures(Trade, RefFutureCommission(1), args.futures),
         lambda: noop(args.futures, 1)),
        ("%d get_state/set_state round trips" % args.states, 5,
         lambda: states(Trade, args.states),
         lambda: states(RefTrade, args.states),
         lambda: noop(args.states, 2)),
    ]
    rows = []
    for name, target, native_run, ref_run, noop_run in workloads:
        times = [(native_run(), ref_run(), noop_run()) for _ in range(r)]
        native, ref, floor = (statistics.median(t[k] for t in times) for k in range(3))
        rows.append((name, native, ref, floor, target))

    print("CPython %s, median of %d repeats" % (platform.python_version(), r))
    for name, native, ref, floor, target in rows:
        print("%-48s native %7.3fs  reference %7.3fs  ratio %5.1fx (target >= %dx)  native no-op %6.3fs"
              % (name, native, ref, ref / native, target, floor))


if __name__ == "__main__":
    main()
