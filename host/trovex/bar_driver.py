"""Stand-in for the engine's backtest run loop: a small day-by-day driver of
a futures account over daily bars.

Each contract's daily bars come from the data source, read once when the
contract is first live (`date_range_bars` over its life, the fields of
FIELDS). Each trading day the driver puts the live contracts' closes on
the price board, hands their bars to the strategy, fills the strategy's
orders at the bar's close, then settles the account. The positions ask
their settlement prices of `DayPrices`, which answers from the day's
bars, as the engine's bar data does. The fill record, the fee model and
the position model are passed in (`Models`), so the same loop runs the
native modules and their pure-Python references. What the models do
(fees, margin, profit, settlement, the day roll of parcels) is theirs; the
driver only keeps the cash ledger:

- a fill: cash += position.apply_trade(fill) - fill.transaction_cost;
- settlement: the position is priced at the day's settlement price
  (apply_settlement); the day's holding profit and the change of margin
  from cost to settlement move into cash, then the parcels roll
  (init_position_state) and the day ends (end_settlement);
- total value = cash + margin of every position.

A contract still held on its last trading day is closed at that day's
close (no delivery). `clock` (time.perf_counter) times the models' calls
apart from the driver's own work, in `Run.model_seconds`."""
import datetime
import time

import pandas as pd

from trovex.broker import Broker
from trovex.const import POSITION_EFFECT, SIDE
from trovex.data_proxy import DataProxy
from trovex.environment import Environment
from trovex.price_board import PriceBoard

SETTLE_TIME = datetime.time(15, 0)
FIELDS = ["open", "high", "low", "close", "volume", "open_interest", "settle", "prev_settle", "main_contract"]
NaN = float("nan")


class DayPrices(object):
    """The run's data source as the positions see it: the settlement and
    previous settlement prices of the current day's bars."""

    def __init__(self):
        self.bars = {}

    def get_settle_price(self, instrument, dt):
        bar = self.bars.get(instrument.order_book_id)
        return NaN if bar is None else bar["settle"]

    def get_pre_settle_price(self, instrument, dt):
        bar = self.bars.get(instrument.order_book_id)
        return NaN if bar is None else bar["prev_settle"]


def contract_bars(source, inst):
    """A contract's daily bars over its life: day key (int64 ns) -> bar."""
    end = inst.maturity_date + datetime.timedelta(days=1)
    got = source.date_range_bars(inst, inst.listed_date, end, "1d", FIELDS)
    rows = got["data"].tolist()
    return {key: dict(zip(FIELDS, row)) for key, row in zip(got["index"].tolist(), rows)}


class Models(object):
    """The three models a run drives: the fill record class (with
    `__from_create__`), a fee model (`get_commission(fill)`) and the
    futures position class."""

    def __init__(self, trade_cls, commission, position_cls):
        self.trade_cls = trade_cls
        self.commission = commission
        self.position_cls = position_cls


class Order(object):
    """A market order of the strategy, filled at the bar's close."""

    __slots__ = ("order_book_id", "side", "position_effect", "quantity")

    def __init__(self, order_book_id, side, position_effect, quantity):
        self.order_book_id = order_book_id
        self.side = side
        self.position_effect = position_effect
        self.quantity = quantity


class Run(object):
    """What a run leaves: the fills (the records), one row per day of the
    account and one per held contract and day, and the time spent."""

    def __init__(self, starting_cash):
        self.starting_cash = starting_cash
        self.fills = []
        self.days = []
        self.holdings = []
        self.bars = 0
        self.model_seconds = 0.0
        self.seconds = 0.0


class Context(object):
    """What the strategy sees: the current day, its positions by contract
    (the position objects themselves) and the account's cash."""

    def __init__(self, positions):
        self.positions = positions
        self.now = None
        self.cash = 0.0


def run_backtest(source, instruments, strategy, models, days, starting_cash=1e6, on_day=None,
                 clock=time.perf_counter, log=None, in_log=None):
    """Runs `strategy` (an object with `handle_bar(context, bars)` returning
    a list of Order and `on_fill(context, fill)`) over `days` (sorted
    trading days as datetimes at midnight) for the futures contracts in
    `instruments`. `on_day(done, total)` reports progress; `log`/`in_log`
    get a line per fill and a record per fill and day. Returns a Run."""
    env = Environment(None)
    env.data_proxy = DataProxy(instruments)
    # The models look instruments up on every read: the map's own lookup.
    env.get_instrument = env.data_proxy.instruments
    env.broker = Broker({i.order_book_id: i.margin for i in instruments})
    env.price_board = PriceBoard()
    env.data_source = prices = DayPrices()
    positions = {}
    ctx = Context(positions)
    run = Run(starting_cash)
    cash = float(starting_cash)
    create = models.trade_cls.__from_create__
    get_commission = models.commission.get_commission
    position_cls = models.position_cls
    set_last = env.price_board.set_last_price
    order_seq = [0]
    spent = 0.0  # seconds inside the models' calls
    t_start = clock()

    def fill(order, price):
        nonlocal cash, spent
        t0 = clock()
        oid = order.order_book_id
        pos = positions.get(oid)
        if pos is None:
            pos = positions[oid] = position_cls(oid)
        today = 0
        if order.position_effect != POSITION_EFFECT.OPEN:
            today = pos.cal_close_today_amount(order.quantity, order.side)
        order_seq[0] += 1
        trade = create(order_seq[0], price, order.quantity, order.side, order.position_effect, oid,
                       close_today_amount=today, frozen_price=price)
        trade._commission = get_commission(trade)
        cash += pos.apply_trade(trade) - trade.transaction_cost
        row = trade.output_json()
        spent += clock() - t0
        run.fills.append(trade)
        if log is not None:
            log.info("%s %s %d %s @ %r, fee %r" % (order.side.name, order.position_effect.name, order.quantity,
                                                   oid, price, trade.transaction_cost))
        if in_log is not None:
            in_log.info(row, type="TRADE")
        strategy.on_fill(ctx, trade)

    waiting = sorted(instruments, key=lambda i: (i.listed_date, i.order_book_id))
    live = {}  # order book id -> (its bars by day key, the last key)
    total = len(days)
    for n, day in enumerate(days):
        day = pd.Timestamp(day)
        while waiting and waiting[0].listed_date <= day:
            inst = waiting.pop(0)
            by_day = contract_bars(source, inst)
            live[inst.order_book_id] = (by_day, max(by_day, default=0))
        now = day.to_pydatetime().replace(hour=SETTLE_TIME.hour, minute=SETTLE_TIME.minute)
        env.calendar_dt = env.trading_dt = ctx.now = now
        key = day.value
        bars = {}
        for oid, (by_day, last) in list(live.items()):
            bar = by_day.get(key)
            if bar is not None:
                bars[oid] = bar
                set_last(oid, bar["close"])
            elif key > last:
                del live[oid]  # past its last bar
        prices.bars = bars
        run.bars += len(bars)
        ctx.cash = cash
        for order in strategy.handle_bar(ctx, bars):
            bar = bars.get(order.order_book_id)
            if bar is None:
                raise ValueError("no bar of %s on %s to fill an order at" % (order.order_book_id, day.date()))
            fill(order, bar["close"])
        # A contract held on its last trading day is closed at the close.
        for oid, pos in list(positions.items()):
            inst = env.data_proxy.instruments(oid)
            if inst.maturity_date <= day:
                if pos.long_amount:
                    fill(Order(oid, SIDE.SELL, POSITION_EFFECT.CLOSE, pos.long_amount), bars[oid]["close"])
                if pos.short_amount:
                    fill(Order(oid, SIDE.BUY, POSITION_EFFECT.CLOSE, pos.short_amount), bars[oid]["close"])

        # Settlement.
        t0 = clock()
        holding_pnl = realized = fees = margin = 0.0
        rows = []
        for oid, pos in list(positions.items()):
            cost_margin = pos.margin
            realized += pos.realized_pnl
            fees += pos.transaction_cost
            pos.apply_settlement()
            pnl = pos.holding_pnl
            settle_margin = pos.margin
            holding_pnl += pnl
            cash += pnl + cost_margin - settle_margin
            if pos.long_amount or pos.short_amount:
                margin += settle_margin
                rows.append({"date": now, "order_book_id": oid, "buy_quantity": pos.long_amount,
                             "sell_quantity": pos.short_amount, "buy_avg_open_price": pos.long_cost_basis,
                             "sell_avg_open_price": pos.short_cost_basis, "settle_price": pos.last_price,
                             "margin": settle_margin, "pnl": pos.pnl})
            pos.init_position_state()
            pos.end_settlement()
            if not (pos.long_amount or pos.short_amount):
                del positions[oid]
        spent += clock() - t0
        total_value = cash + margin
        day_row = {"date": now, "cash": cash, "margin": margin, "total_value": total_value,
                   "unit_net_value": total_value / starting_cash, "holding_pnl": holding_pnl,
                   "realized_pnl": realized, "transaction_cost": fees}
        run.days.append(day_row)
        run.holdings.extend(rows)
        if in_log is not None:
            in_log.info(day_row, type="PORTFOLIO")
        if on_day is not None:
            on_day(n + 1, total)
    run.model_seconds = spent
    run.seconds = clock() - t_start
    Environment.del_instance()
    return run
