"""Pure-Python references of the futures and option position models, with
the same rules as the native `FuturePosition` and `OptionPosition`: the
natural plain implementation, every value asked of the engine on each read.
The benchmarks time the native modules against these, and the tests run
both side by side on the same days of fills.

Import with the host stand-ins (and the built modules) on sys.path."""
import math

from trovex.const import DEFAULT_ACCOUNT_TYPE, SIDE
from trovex.environment import Environment
from trovex.model.base_position import BasePosition
from trovex.utils.repr import property_repr

from orvane.mod.stock.model import INSTRUMENT_TYPE
from orvane.mod.stock.utils import update_invalid_nan
from orvane.mod.stock.utils.const import POSITION_EFFECT

NaN = float("nan")

_EFFECTS = (POSITION_EFFECT.OPEN, POSITION_EFFECT.CLOSE, POSITION_EFFECT.CLOSE_TODAY,
            POSITION_EFFECT.CLOSE_ONLY_TODAY)


def _is_num(v):
    return v == v


def _check_fill(trade):
    """The fill's quantity, side and effect, refused before anything
    changes when they make no sense."""
    side, effect, quantity = trade.side, trade.position_effect, trade.last_quantity
    if side != SIDE.BUY and side != SIDE.SELL:
        raise ValueError("unknown side of a fill: %r" % (side,))
    if effect not in _EFFECTS:
        raise ValueError("unknown position effect of a fill: %r" % (effect,))
    if isinstance(quantity, bool) or not isinstance(quantity, (int, float)) or quantity != int(quantity):
        raise ValueError("fill quantity must be a whole number of contracts: %r" % (quantity,))
    if quantity < 0:
        raise ValueError("fill quantity must not be negative: %r" % (quantity,))
    return int(quantity), side, effect


def _pop_old(old_list, left_quantity):
    """Consumes from the last old parcel; the other old parcels stay."""
    old_price, old_quantity = old_list.pop()
    if old_quantity > left_quantity:
        consumed = left_quantity
        old_list.append((old_price, old_quantity - left_quantity))
    else:
        consumed = old_quantity
    return old_price, consumed


def _close_today(today_list, left_quantity, pnl, trade):
    delta = 0.0
    while today_list and left_quantity > 0:
        price, quantity = today_list.pop()
        if quantity > left_quantity:
            consumed = left_quantity
            today_list.append((price, quantity - left_quantity))
            left_quantity = 0
        else:
            consumed = quantity
            left_quantity -= quantity
        delta += pnl(price, trade.last_price, trade.side, consumed)
    return left_quantity, delta


class RefFuturePosition(BasePosition):
    __abandon_properties__ = []

    def __init__(self, order_book_id):
        super(RefFuturePosition, self).__init__(order_book_id)
        self._buy_old_holding_list = []
        self._sell_old_holding_list = []
        self._buy_today_holding_list = []
        self._sell_today_holding_list = []
        self._buy_transaction_cost = 0.0
        self._sell_transaction_cost = 0.0
        self._buy_realized_pnl = 0.0
        self._sell_realized_pnl = 0.0
        self._buy_avg_open_price = 0.0
        self._sell_avg_open_price = 0.0
        self._settle_price = 0.0
        self._is_settled = False
        self._is_trading = False
        self._position_days = None
        self._max_profit_rate = 0
        self._settle_known = False

    def __repr__(self):
        names = ["symbol", "pnl", "daily_pnl", "transaction_cost", "margin", "market_value", "long_transaction_cost",
                 "long_margin", "long_today_amount", "long_amount", "long_cost_basis", "short_transaction_cost",
                 "short_margin", "short_today_amount", "short_amount", "short_cost_basis", "last_price", "datetime",
                 "position_days", "profit_rate", "draw_down", "markup"]
        return "FuturePosition({})".format({n: getattr(self, n) for n in names})

    def get_state(self):
        return {
            "order_book_id": self._order_book_id,
            "buy_old_holding_list": list(self._buy_old_holding_list),
            "sell_old_holding_list": list(self._sell_old_holding_list),
            "buy_today_holding_list": list(self._buy_today_holding_list),
            "sell_today_holding_list": list(self._sell_today_holding_list),
            "buy_transaction_cost": self._buy_transaction_cost,
            "sell_transaction_cost": self._sell_transaction_cost,
            "buy_avg_open_price": self._buy_avg_open_price,
            "sell_avg_open_price": self._sell_avg_open_price,
            "settle_price": self._settle_price,
            "is_settled": self._is_settled,
            "is_trading": self._is_trading,
            "positions_days": self._position_days,
            "max_profit_rate": self._max_profit_rate,
        }

    def set_state(self, state):
        if self._order_book_id != state["order_book_id"]:
            raise AssertionError()
        lists = [[(float(p), int(q)) for p, q in state[k]] for k in (
            "buy_old_holding_list", "sell_old_holding_list", "buy_today_holding_list", "sell_today_holding_list")]
        values = [float(state[k]) for k in ("buy_transaction_cost", "sell_transaction_cost", "buy_avg_open_price",
                                            "sell_avg_open_price", "settle_price")]
        flags = [bool(state["is_settled"]), bool(state["is_trading"])]
        (self._buy_old_holding_list, self._sell_old_holding_list, self._buy_today_holding_list,
         self._sell_today_holding_list) = lists
        (self._buy_transaction_cost, self._sell_transaction_cost, self._buy_avg_open_price,
         self._sell_avg_open_price, settle) = values
        if _is_num(settle):
            self._settle_price = settle
            self._settle_known = settle != 0.0
        self._is_settled, self._is_trading = flags
        if "positions_days" in state:
            self._position_days = state["positions_days"]
        if "max_profit_rate" in state:
            self._max_profit_rate = state["max_profit_rate"]

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.FUTURE.name

    @property
    def long_margin_rate(self):
        return Environment.get_instance().broker.get_margin_rate(self.order_book_id, "long")

    @property
    def short_margin_rate(self):
        return Environment.get_instance().broker.get_margin_rate(self.order_book_id, "short")

    @property
    def underlying_symbol(self):
        return Environment.get_instance().get_instrument(self.order_book_id).underlying_symbol

    @property
    def symbol(self):
        return self._order_book_id

    def _market_value(self):
        return (self.long_amount - self.short_amount) * self.last_price * self.contract_multiplier

    def _buy_market_value(self):
        return self.long_amount * self.last_price * self.contract_multiplier

    def _sell_market_value(self):
        return self.short_amount * self.last_price * self.contract_multiplier

    market_value = property(update_invalid_nan(_market_value))
    buy_market_value = property(update_invalid_nan(_buy_market_value))
    sell_market_value = property(update_invalid_nan(_sell_market_value))

    @property
    def contract_multiplier(self):
        return Environment.get_instance().get_instrument(self.order_book_id).contract_multiplier

    @property
    def open_orders(self):
        return Environment.get_instance().broker.get_open_orders(self.order_book_id)

    def _buy_holding_pnl(self):
        return (self.last_price - self.buy_avg_holding_price) * self.long_amount * self.contract_multiplier

    def _sell_holding_pnl(self):
        return (self.sell_avg_holding_price - self.last_price) * self.short_amount * self.contract_multiplier

    buy_holding_pnl = property(update_invalid_nan(_buy_holding_pnl))
    sell_holding_pnl = property(update_invalid_nan(_sell_holding_pnl))

    @property
    def buy_realized_pnl(self):
        return self._buy_realized_pnl

    @property
    def sell_realized_pnl(self):
        return self._sell_realized_pnl

    @property
    def holding_pnl(self):
        return self.buy_holding_pnl + self.sell_holding_pnl

    @property
    def realized_pnl(self):
        return self.buy_realized_pnl + self.sell_realized_pnl

    @property
    def buy_daily_pnl(self):
        return self.buy_holding_pnl + self.buy_realized_pnl

    @property
    def sell_daily_pnl(self):
        return self.sell_holding_pnl + self.sell_realized_pnl

    @property
    def daily_pnl(self):
        return self.holding_pnl + self.realized_pnl

    def _buy_pnl(self):
        return (self.last_price - self._buy_avg_open_price) * self.long_amount * self.contract_multiplier

    def _sell_pnl(self):
        return (self._sell_avg_open_price - self.last_price) * self.short_amount * self.contract_multiplier

    buy_pnl = property(update_invalid_nan(_buy_pnl))
    sell_pnl = property(update_invalid_nan(_sell_pnl))

    @property
    def pnl(self):
        return self.buy_pnl + self.sell_pnl

    @property
    def position_days(self):
        if self._position_days is None:
            return 0
        return (self.datetime - self._position_days).days

    @property
    def avg_price(self):
        bases = [self.short_cost_basis, self.long_cost_basis]
        count = len([b for b in bases if b != 0])
        return 0.0 if count == 0 else sum(bases) / count

    @property
    def profit_rate(self):
        cost = self.cost
        return 0.0 if cost == 0 else self.pnl / cost

    @property
    def cost(self):
        return self.avg_price * self.quantity + self.transaction_cost

    @property
    def quantity(self):
        return self.long_amount + self.short_amount

    @property
    def max_profit_rate(self):
        return self._max_profit_rate

    @property
    def draw_down(self):
        divisor = self._max_profit_rate + 1
        if divisor == 0:
            return NaN
        return abs((self.profit_rate + 1) / divisor - 1)

    def _orders(self, side, effects):
        total = 0
        for order in self.open_orders:
            if order.side == side and order.offset_flag in effects:
                total += order.unfilled_quantity
        return total

    @property
    def buy_open_order_quantity(self):
        return self._orders(SIDE.BUY, (POSITION_EFFECT.OPEN,))

    @property
    def sell_open_order_quantity(self):
        return self._orders(SIDE.SELL, (POSITION_EFFECT.OPEN,))

    @property
    def buy_close_order_quantity(self):
        return self._orders(SIDE.BUY, (POSITION_EFFECT.CLOSE, POSITION_EFFECT.CLOSE_TODAY))

    @property
    def sell_close_order_quantity(self):
        return self._orders(SIDE.SELL, (POSITION_EFFECT.CLOSE, POSITION_EFFECT.CLOSE_TODAY))

    @property
    def buy_old_quantity(self):
        return sum(q for _, q in self._buy_old_holding_list)

    @property
    def sell_old_quantity(self):
        return sum(q for _, q in self._sell_old_holding_list)

    @property
    def long_today_amount(self):
        return sum(q for _, q in self._buy_today_holding_list)

    @property
    def short_today_amount(self):
        return sum(q for _, q in self._sell_today_holding_list)

    @property
    def long_amount(self):
        return self.buy_old_quantity + self.long_today_amount

    @property
    def short_amount(self):
        return self.sell_old_quantity + self.short_today_amount

    @property
    def closable_buy_quantity(self):
        return self.long_amount - self.sell_close_order_quantity

    @property
    def closable_sell_quantity(self):
        return self.short_amount - self.buy_close_order_quantity

    def _settlement_price(self):
        """The settlement price the settled values and the day roll use:
        the last numeric one, else the price board's last price."""
        if self._settle_known:
            return self._settle_price
        return Environment.get_instance().price_board.get_last_price(self.order_book_id)

    def _side_margin(self, holding_list, holding_cost, rate):
        if self._is_settled:
            price = self._settlement_price()
            if _is_num(price):
                value = 0.0
                for _, quantity in holding_list:
                    value += price * quantity * self.contract_multiplier
                return value * rate
        return holding_cost * rate

    @property
    def long_margin(self):
        return self._side_margin(self.buy_holding_list, self._buy_holding_cost, self.long_margin_rate)

    @property
    def short_margin(self):
        return self._side_margin(self.sell_holding_list, self._sell_holding_cost, self.short_margin_rate)

    @property
    def margin(self):
        return self.long_margin + self.short_margin

    @property
    def buy_avg_holding_price(self):
        return 0.0 if self.long_amount == 0 else self._buy_holding_cost / self.long_amount / self.contract_multiplier

    @property
    def sell_avg_holding_price(self):
        return 0.0 if self.short_amount == 0 else self._sell_holding_cost / self.short_amount / self.contract_multiplier

    @property
    def _buy_holding_cost(self):
        return sum(p * q * self.contract_multiplier for p, q in self.buy_holding_list)

    @property
    def _sell_holding_cost(self):
        return sum(p * q * self.contract_multiplier for p, q in self.sell_holding_list)

    @property
    def buy_holding_list(self):
        return self._buy_old_holding_list + self._buy_today_holding_list

    @property
    def sell_holding_list(self):
        return self._sell_old_holding_list + self._sell_today_holding_list

    @property
    def long_cost_basis(self):
        return self._buy_avg_open_price

    @property
    def short_cost_basis(self):
        return self._sell_avg_open_price

    @property
    def long_transaction_cost(self):
        return self._buy_transaction_cost

    @property
    def short_transaction_cost(self):
        return self._sell_transaction_cost

    @property
    def transaction_cost(self):
        return self._buy_transaction_cost + self._sell_transaction_cost

    @property
    def prev_settle_price(self):
        env = Environment.get_instance()
        return env.data_source.get_pre_settle_price(env.get_instrument(self.order_book_id), env.calendar_dt)

    def _markup(self):
        prev = self.prev_settle_price
        if prev == 0:
            return NaN
        return (self.last_price - prev) / prev

    markup = property(update_invalid_nan(_markup))

    def cal_close_today_amount(self, trade_amount, trade_side):
        if trade_side == SIDE.SELL:
            x = trade_amount - self.buy_old_quantity
        else:
            x = trade_amount - self.sell_old_quantity
        return 0 if x < 0 else x

    def get_close_today_amount(self, trade_side):
        return self.long_today_amount if trade_side == SIDE.SELL else self.short_today_amount

    def apply_settlement(self):
        self.start_settlement()
        self.update_settle_price()
        rate = self.profit_rate
        stored = self._max_profit_rate
        if _is_num(rate) and not (stored > rate):
            self._max_profit_rate = rate

    def _init_position(self):
        """:return: 结算完成，在after_trading以后，需要对position初始化，今日的仓变为昨日的仓,准备进入下一个交易日"""
        price = self._settlement_price()
        if _is_num(price):
            long_amount, short_amount = self.long_amount, self.short_amount
            self._buy_old_holding_list = [(price, long_amount)]
            self._sell_old_holding_list = [(price, short_amount)]
        else:
            self._buy_old_holding_list = self._buy_today_holding_list + self._buy_old_holding_list
            self._sell_old_holding_list = self._sell_today_holding_list + self._sell_old_holding_list
        self._buy_today_holding_list = []
        self._sell_today_holding_list = []
        self._buy_transaction_cost = 0.0
        self._sell_transaction_cost = 0.0
        self._buy_realized_pnl = 0.0
        self._sell_realized_pnl = 0.0

    def _margin_of(self, quantity, price):
        env = Environment.get_instance()
        return quantity * env.data_proxy.instruments(self.order_book_id).contract_multiplier * price

    def apply_trade(self, trade):
        trade_quantity, side, effect = _check_fill(trade)
        if effect == POSITION_EFFECT.OPEN and trade_quantity == 0:
            raise ValueError("a fill that opens needs a quantity above 0")
        if self._position_days is None:
            self._position_days = self.datetime
        if side == SIDE.BUY:
            if effect == POSITION_EFFECT.OPEN:
                self._buy_avg_open_price = ((self._buy_avg_open_price * self.long_amount + trade_quantity * trade.last_price)
                                            / (self.long_amount + trade_quantity))
                self._buy_transaction_cost += trade.transaction_cost
                self._buy_today_holding_list.insert(0, (trade.last_price, trade_quantity))
                return -1 * self._margin_of(trade_quantity, trade.last_price) * self.long_margin_rate
            old_margin = self.margin
            self._sell_transaction_cost += trade.transaction_cost
            if effect == POSITION_EFFECT.CLOSE_ONLY_TODAY:
                delta = self._close_today_holding(trade)
            else:
                delta = self._close_holding(trade)
            self._sell_realized_pnl += delta
            return old_margin - self.margin + delta
        if effect == POSITION_EFFECT.OPEN:
            self._sell_avg_open_price = ((self._sell_avg_open_price * self.short_amount + trade_quantity * trade.last_price)
                                         / (self.short_amount + trade_quantity))
            self._sell_transaction_cost += trade.transaction_cost
            self._sell_today_holding_list.insert(0, (trade.last_price, trade_quantity))
            return -1 * self._margin_of(trade_quantity, trade.last_price) * self.short_margin_rate
        old_margin = self.margin
        self._buy_transaction_cost += trade.transaction_cost
        if effect == POSITION_EFFECT.CLOSE_ONLY_TODAY:
            delta = self._close_today_holding(trade)
        else:
            delta = self._close_holding(trade)
        self._buy_realized_pnl += delta
        return old_margin - self.margin + delta

    def _lists(self, trade):
        if trade.side == SIDE.BUY:
            return self._sell_old_holding_list, self._sell_today_holding_list
        return self._buy_old_holding_list, self._buy_today_holding_list

    def _close_today_holding(self, trade):
        _, today_list = self._lists(trade)
        return _close_today(today_list, trade.last_quantity, self._cal_realized_pnl, trade)[1]

    def _close_today_first(self, trade):
        old_list, today_list = self._lists(trade)
        left, delta = _close_today(today_list, trade.last_quantity, self._cal_realized_pnl, trade)
        if old_list and left >= 0:
            price, consumed = _pop_old(old_list, left)
            delta += self._cal_realized_pnl(price, trade.last_price, trade.side, consumed)
        return delta

    def _close_holding(self, trade):
        inst = Environment.get_instance().get_instrument(self._order_book_id)
        if inst.type == INSTRUMENT_TYPE.FUTURES.value or inst.type == INSTRUMENT_TYPE.BOND_FUTURES.value:
            return self._close_today_first(trade)
        old_list, today_list = self._lists(trade)
        left, delta = trade.last_quantity, 0.0
        if old_list:
            price, consumed = _pop_old(old_list, left)
            left -= consumed
            delta += self._cal_realized_pnl(price, trade.last_price, trade.side, consumed)
        return delta + _close_today(today_list, left, self._cal_realized_pnl, trade)[1]

    def _cal_realized_pnl(self, cost_price, trade_price, side, consumed_quantity):
        if side == SIDE.BUY:
            return (cost_price - trade_price) * consumed_quantity * self.contract_multiplier
        return (trade_price - cost_price) * consumed_quantity * self.contract_multiplier

    def update_settle_price(self):
        env = Environment.get_instance()
        price = env.data_source.get_settle_price(env.get_instrument(self.order_book_id), env.calendar_dt)
        if _is_num(price):
            self._settle_price = price
            self._settle_known = True

    def _last_price(self):
        if self._is_settled:
            return self._settlement_price()
        return Environment.get_instance().price_board.get_last_price(self.order_book_id)

    last_price = property(update_invalid_nan(_last_price))

    @property
    def datetime(self):
        return Environment.get_instance().calendar_dt

    def start_settlement(self):
        self._is_settled = True

    def end_settlement(self):
        self._is_settled = False

    def init_position_state(self):
        self._init_position()

    def update_trading_state(self):
        self._is_trading = not self._is_trading

    @property
    def totalamt(self):
        return self.long_amount + self.short_amount

    @property
    def todayamt(self):
        return self.long_today_amount + self.short_today_amount

    @property
    def closeablemat(self):
        return self.closable_buy_quantity + self.closable_sell_quantity

    @property
    def date(self):
        return Environment.get_instance().trading_dt

    def _row(self, pnl, basis, amount, margin, direction, markup):
        last = self.last_price
        return {"symbol_ty": "CUSTOM", "asset_code": self.order_book_id, "profit_and_loss": pnl, "avg_price": basis,
                "close_price": last, "pos_amount": amount,
                "pos_value": amount * self.last_price * self.contract_multiplier, "pos_type": "FUTURE",
                "pos_direction": direction, "margin": margin, "markup": markup}

    def output_json(self):
        rows = [self._row(self.buy_pnl, self.long_cost_basis, self.long_amount, self.long_margin, "LONG", self.markup),
                self._row(self.sell_pnl, self.short_cost_basis, self.short_amount, self.short_margin, "SHORT",
                          self.markup)]
        return [r for r in rows if r["pos_amount"] > 0]


class RefOptionPosition(BasePosition):
    __abandon_properties__ = []
    __repr__ = property_repr

    def __init__(self, order_book_id):
        super(RefOptionPosition, self).__init__(order_book_id)
        self._buy_old_holding_list = []
        self._sell_old_holding_list = []
        self._buy_today_holding_list = []
        self._sell_today_holding_list = []
        self._buy_avg_open_price = 0.0
        self._sell_avg_open_price = 0.0
        self._buy_transaction_cost = 0.0
        self._sell_transaction_cost = 0.0
        self._history_buy_holding_list = []
        self._history_sell_holding_list = []
        self._is_settled = False
        self._is_pre_before_trading = False
        self._is_before_trading = False
        self._settle_price = self.NaN
        self._buy_realized_pnl_before_settle = 0.0
        self._sell_realized_pnl_before_settle = 0.0
        self._buy_realized_pnl = 0.0
        self._sell_realized_pnl = 0.0
        self._buy_avg_holding_price_before_settle = 0.0
        self._sell_avg_holding_price_before_settle = 0.0
        self._old_buy_pnl = 0.0
        self._old_sell_pnl = 0.0
        self._last_price = self.NaN

    _STATE_KEYS = ["last_price", "buy_old_holding_list", "sell_old_holding_list", "buy_today_holding_list",
                   "sell_today_holding_list", "buy_avg_open_price", "sell_avg_open_price", "buy_transaction_cost",
                   "sell_transaction_cost", "history_buy_holding_list", "history_sell_holding_list", "is_settled",
                   "is_pre_before_trading", "is_before_trading", "buy_realized_pnl_before_settle",
                   "sell_realized_pnl_before_settle", "buy_realized_pnl", "sell_realized_pnl",
                   "buy_avg_holding_price_before_settle", "sell_avg_holding_price_before_settle", "old_buy_pnl",
                   "old_sell_pnl"]

    def get_state(self):
        state = {"order_book_id": self._order_book_id, "last_price": self.last_price}
        for key in self._STATE_KEYS[1:]:
            value = getattr(self, "_" + key)
            state[key] = list(value) if isinstance(value, list) else value
        return state

    def set_state(self, state):
        if self._order_book_id != state["order_book_id"]:
            raise AssertionError()
        values = {}
        for key in self._STATE_KEYS:
            value = state[key]
            if key.endswith("holding_list"):
                if key.startswith("history"):
                    value = [(float(p), int(q), dt, float(c)) for p, q, dt, c in value]
                else:
                    value = [(float(p), int(q)) for p, q in value]
            elif key.startswith("is_"):
                value = bool(value)
            else:
                value = float(value)
            values[key] = value
        for key in self._STATE_KEYS:
            setattr(self, "_" + key, values[key])

    @property
    def symbol(self):
        return self._order_book_id

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.OPTION.name

    def _instrument(self):
        return Environment.get_instance().get_instrument(self._order_book_id)

    @property
    def option_type(self):
        return self._instrument().option_type

    @property
    def datetime(self):
        return Environment.get_instance().calendar_dt

    @property
    def contract_multiplier(self):
        return self._instrument().contract_multiplier

    @property
    def strike_price(self):
        return self._instrument().strike_price

    @property
    def transaction_cost(self):
        return self._buy_transaction_cost + self._sell_transaction_cost

    @property
    def open_orders(self):
        return Environment.get_instance().broker.get_open_orders(self.order_book_id)

    @property
    def buy_holding_list(self):
        return self._buy_old_holding_list + self._buy_today_holding_list

    @property
    def sell_holding_list(self):
        return self._sell_old_holding_list + self._sell_today_holding_list

    @property
    def _buy_holding_cost(self):
        return sum(p * q * self.contract_multiplier for p, q in self.buy_holding_list)

    @property
    def _sell_holding_cost(self):
        return sum(p * q * self.contract_multiplier for p, q in self.sell_holding_list)

    @property
    def buy_margin(self):
        return self._buy_holding_cost

    @property
    def sell_margin(self):
        return self._sell_holding_cost

    @property
    def margin(self):
        return self.buy_margin + self.sell_margin

    @property
    def buy_old_quantity(self):
        return sum(q for _, q in self._buy_old_holding_list)

    @property
    def sell_old_quantity(self):
        return sum(q for _, q in self._sell_old_holding_list)

    @property
    def buy_today_quantity(self):
        return sum(q for _, q in self._buy_today_holding_list)

    @property
    def sell_today_quantity(self):
        return sum(q for _, q in self._sell_today_holding_list)

    @property
    def buy_quantity(self):
        return self.buy_old_quantity + self.buy_today_quantity

    @property
    def sell_quantity(self):
        return self.sell_old_quantity + self.sell_today_quantity

    def _orders(self, side):
        total = 0
        for order in self.open_orders:
            if order.side == side and order.position_effect in (POSITION_EFFECT.CLOSE, POSITION_EFFECT.CLOSE_TODAY):
                total += order.unfilled_quantity
        return total

    @property
    def buy_close_order_quantity(self):
        return self._orders(SIDE.BUY)

    @property
    def sell_close_order_quantity(self):
        return self._orders(SIDE.SELL)

    @property
    def closable_buy_quantity(self):
        return self.buy_quantity - self.sell_close_order_quantity

    @property
    def closable_sell_quantity(self):
        return self.sell_quantity - self.buy_close_order_quantity

    @property
    def buy_avg_holding_price(self):
        return 0.0 if self.buy_quantity == 0 else self._buy_holding_cost / self.contract_multiplier / self.buy_quantity

    @property
    def sell_avg_holding_price(self):
        return 0.0 if self.sell_quantity == 0 else self._sell_holding_cost / self.contract_multiplier / self.sell_quantity

    @property
    def buy_realized_pnl(self):
        return self._buy_realized_pnl_before_settle if self._is_settled else self._buy_realized_pnl

    @property
    def sell_realized_pnl(self):
        return self._sell_realized_pnl_before_settle if self._is_settled else self._sell_realized_pnl

    @property
    def realtime_daily_pnl(self):
        long_part = (self.last_price - self.buy_avg_holding_price) * self.buy_quantity * self.contract_multiplier
        short_part = (self.sell_avg_holding_price - self.last_price) * self.sell_quantity * self.contract_multiplier
        return long_part + short_part + self._buy_realized_pnl + self._sell_realized_pnl

    @property
    def buy_avg_holding_price_before_settle(self):
        return self._buy_avg_holding_price_before_settle if self._is_settled else self.buy_avg_holding_price

    @property
    def sell_avg_holding_price_before_settle(self):
        return self._sell_avg_holding_price_before_settle if self._is_settled else self.sell_avg_holding_price

    @property
    def buy_holding_pnl(self):
        return (self.last_price - self.buy_avg_holding_price_before_settle) * self.buy_quantity * self.contract_multiplier

    @property
    def sell_holding_pnl(self):
        return (self.sell_avg_holding_price_before_settle - self.last_price) * self.sell_quantity * self.contract_multiplier

    @property
    def buy_daily_pnl(self):
        return self.buy_holding_pnl + self.buy_realized_pnl

    @property
    def sell_daily_pnl(self):
        return self.sell_holding_pnl + self.sell_realized_pnl

    @property
    def buy_pnl(self):
        return self._old_buy_pnl if self._is_settled else self._old_buy_pnl + self.buy_daily_pnl

    @property
    def sell_pnl(self):
        return self._old_sell_pnl if self._is_settled else self._old_sell_pnl + self.sell_daily_pnl

    @property
    def pnl(self):
        return self.buy_pnl + self.sell_pnl

    @property
    def buy_avg_open_price(self):
        return self._buy_avg_open_price

    @property
    def sell_avg_open_price(self):
        return self._sell_avg_open_price

    @property
    def market_value(self):
        return (self.buy_quantity - self.sell_quantity) * self.last_price * self.contract_multiplier

    @property
    def buy_market_value(self):
        return self.buy_quantity * self.last_price * self.contract_multiplier

    @property
    def sell_market_value(self):
        return self.sell_quantity * self.last_price * self.contract_multiplier

    @property
    def last_price(self):
        env = Environment.get_instance()
        inst = env.get_instrument(self._order_book_id)
        if self._is_settled:
            if _is_num(self._settle_price):
                return self._settle_price
            return env.data_source.get_settle_price(inst, env.calendar_dt)
        if self._is_pre_before_trading or self._is_before_trading:
            stored = self._last_price if self._is_pre_before_trading else self._settle_price
            prev = env.data_source.get_pre_trade_date(env.calendar_dt)
            if _is_num(stored):
                return stored
            if prev is None:
                return NaN
            return env.data_source.get_settle_price(inst, prev)
        if _is_num(self._last_price):
            return self._last_price
        return env.price_board.get_open_price(self._order_book_id)

    @property
    def prev_settle_price(self):
        env = Environment.get_instance()
        return env.data_source.get_pre_settle_price(env.get_instrument(self._order_book_id), env.calendar_dt)

    @property
    def markup(self):
        prev = self.prev_settle_price
        if prev == 0:
            return NaN
        return (self.last_price - prev) / prev

    def is_expired(self):
        expiry = self._instrument().expiry_date
        return Environment.get_instance().trading_dt.date() == expiry.date()

    def cal_close_today_amount(self, trade_amount, trade_side):
        if trade_side == SIDE.SELL:
            x = trade_amount - self.buy_old_quantity
        else:
            x = trade_amount - self.sell_old_quantity
        return 0 if x < 0 else x

    def _margin_of(self, quantity, price):
        return quantity * self.contract_multiplier * price

    def start_settlement(self):
        self._is_settled = True

    def end_settlement(self):
        self._is_settled = False

    def start_pre_before_trading(self):
        self._is_pre_before_trading = True

    def end_pre_before_trading(self):
        self._is_pre_before_trading = False

    def start_before_trading(self):
        self._is_before_trading = True

    def end_before_trading(self):
        self._is_before_trading = False

    def record_holding_price(self):
        """结算前将holding price记录到avg_holding_price_before_settle中"""
        self._buy_avg_holding_price_before_settle = self.buy_avg_holding_price
        self._sell_avg_holding_price_before_settle = self.sell_avg_holding_price

    def update_last_price(self):
        price = Environment.get_instance().price_board.get_open_price(self._order_book_id)
        if _is_num(price):
            self._last_price = price

    def update_settle_price(self):
        env = Environment.get_instance()
        price = env.data_source.get_settle_price(env.get_instrument(self._order_book_id), env.calendar_dt)
        if _is_num(price):
            self._settle_price = price

    def _cal_realized_pnl(self, cost_price, trade_price, side, consumed_quantity):
        if side == SIDE.BUY:
            return (cost_price - trade_price) * consumed_quantity * self.contract_multiplier
        return (trade_price - cost_price) * consumed_quantity * self.contract_multiplier

    def _close_holding(self, trade):
        if trade.side == SIDE.BUY:
            old_list, today_list = self._sell_old_holding_list, self._sell_today_holding_list
        else:
            old_list, today_list = self._buy_old_holding_list, self._buy_today_holding_list
        left, delta = trade.last_quantity, 0.0
        if old_list:
            price, consumed = _pop_old(old_list, left)
            left -= consumed
            delta += self._cal_realized_pnl(price, trade.last_price, trade.side, consumed)
        return delta + _close_today(today_list, left, self._cal_realized_pnl, trade)[1]

    def apply_trade(self, trade):
        trade_quantity, side, effect = _check_fill(trade)
        if trade_quantity == 0:
            raise ValueError("an option fill needs a quantity above 0")
        env = Environment.get_instance()
        avg_commission = trade.commission / trade_quantity
        if side == SIDE.BUY:
            if effect == POSITION_EFFECT.OPEN:
                self._buy_avg_open_price = ((self._buy_avg_open_price * self.buy_quantity + trade_quantity * trade.last_price)
                                            / (self.buy_quantity + trade_quantity))
                self._buy_transaction_cost += trade.transaction_cost
                self._buy_today_holding_list.insert(0, (trade.last_price, trade_quantity))
                self._history_buy_holding_list.insert(0, (trade.last_price, trade_quantity, env.trading_dt,
                                                          avg_commission))
                return -1 * self._margin_of(trade_quantity, trade.last_price)
            old_margin = self.margin
            self._sell_transaction_cost += trade.transaction_cost
            self._sell_realized_pnl += self._close_holding(trade)
            return old_margin - self.margin
        if effect == POSITION_EFFECT.OPEN:
            self._sell_avg_open_price = ((self._sell_avg_open_price * self.sell_quantity + trade_quantity * trade.last_price)
                                         / (self.sell_quantity + trade_quantity))
            self._sell_transaction_cost += trade.transaction_cost
            self._sell_today_holding_list.insert(0, (trade.last_price, trade_quantity))
            self._history_sell_holding_list.insert(0, (trade.last_price, trade_quantity, env.trading_dt, avg_commission))
            return -1 * self._margin_of(trade_quantity, trade.last_price)
        old_margin = self.margin
        self._buy_transaction_cost += trade.transaction_cost
        self._buy_realized_pnl += self._close_holding(trade)
        return old_margin - self.margin

    def _settlement_price(self):
        env = Environment.get_instance()
        price = env.data_proxy.get_settle_price(self.order_book_id, env.calendar_dt)
        if _is_num(price):
            return price
        if _is_num(self._settle_price):
            return self._settle_price
        return self.last_price

    def apply_settlement(self):
        self._buy_realized_pnl_before_settle = self._buy_realized_pnl
        self._sell_realized_pnl_before_settle = self._sell_realized_pnl
        self._old_buy_pnl += self.buy_daily_pnl
        self._old_sell_pnl += self.sell_daily_pnl
        price = self._settlement_price()
        if _is_num(price):
            buy_quantity, sell_quantity = self.buy_quantity, self.sell_quantity
            self._buy_old_holding_list = [(price, buy_quantity)]
            self._sell_old_holding_list = [(price, sell_quantity)]
        else:
            self._buy_old_holding_list = self._buy_today_holding_list + self._buy_old_holding_list
            self._sell_old_holding_list = self._sell_today_holding_list + self._sell_old_holding_list
        self._buy_today_holding_list = []
        self._sell_today_holding_list = []
        self._buy_realized_pnl = 0.0
        self._sell_realized_pnl = 0.0

    def apply_exercise(self):
        pass

    def _row(self, pnl, basis, amount, margin, direction, markup):
        last = self.last_price
        return {"symbol_ty": "CUSTOM", "asset_code": self.order_book_id, "profit_and_loss": pnl, "avg_price": basis,
                "close_price": last, "pos_amount": amount,
                "pos_value": amount * self.last_price * self.contract_multiplier, "pos_type": "OPTION",
                "pos_direction": direction, "margin": margin, "markup": markup}

    def output_json(self):
        markup = self.markup
        rows = [self._row(self.buy_pnl, self.buy_avg_open_price, self.buy_quantity, self.buy_margin, "LONG", markup),
                self._row(self.sell_pnl, self.sell_avg_open_price, self.sell_quantity, self.sell_margin, "SHORT",
                          markup)]
        return [r for r in rows if r["pos_amount"] != 0]
