"""The real-time trading mod: start-up, the fill log it seeds and appends
(real files, read back byte for byte), signal execution through the order
relay to recording trade-API doubles, and whole passes through the
engine's stand-in."""
import datetime
import decimal
import enum
import json
import os

import numpy as np
import pandas as pd
import pytest

from trovex.broker import Broker
from trovex.const import POSITION_EFFECT, SIDE
from trovex.data_proxy import DataProxy
from trovex.environment import Environment
from trovex.events import EVENT, Event
from trovex.portfolio import Portfolio, StockAccount
from trovex.utils.attr_dict import AttrDict

from orvane.mod.stock.model import Instrument

from rt_doubles import RecordingLogger, TradeApi

INSTRUMENTS = [
    Instrument(order_book_id="000001.XSHE", symbol="平安银行", type="stock", exchange="深圳证券交易所"),
    Instrument(
        order_book_id="RB2405", symbol="RB2405", type="futures", exchange="上海期货交易所", futures_variety_code="RB",
        contract_multiplier=10, account_type="按成交额", open_position_fee=0.0001, close_position_fee=0.0001,
        close_today_position_fee=0.0003,
    ),
]


@pytest.fixture
def modmod(user_root):
    from orvane.mod.realtime import mod

    return mod


@pytest.fixture
def logs(modmod, monkeypatch):
    user, system = RecordingLogger(), RecordingLogger()
    monkeypatch.setattr(modmod, "user_system_log", user)
    monkeypatch.setattr(modmod, "system_log", system)
    return user, system


@pytest.fixture
def env(tmp_path):
    saved = Environment._env
    e = Environment(AttrDict(base={"start_date": pd.Timestamp("2024-01-03 09:30:00")}, extra={}, mod={}))
    e.data_proxy = DataProxy(INSTRUMENTS)
    e.data_proxy.trading_dates = [datetime.date(2023, 12, 29), datetime.date(2024, 1, 2)]
    e.broker = Broker({"RB2405": (0.1, 0.12)})
    e.portfolio = Portfolio({"STOCK": StockAccount(1000)})
    yield e
    Environment._env = saved


@pytest.fixture
def store(tmp_path):
    folder = tmp_path / "store"
    folder.mkdir()
    return folder


def started(modmod, env, store, trade_api=None, signal_mode=True, persist_path=None):
    m = modmod.RealtimeTradeMod()
    section = AttrDict(enabled=True, priority=110, trade_api=trade_api, signal_mode=signal_mode,
                       persist_path=str(store) if persist_path is None else persist_path)
    m.start_up(env, section)
    return m


def fill(price, amount, side="BUY", oid="000001.XSHE", dt="2024-01-03 09:31:00", effect="OPEN"):
    from orvane.mod.stock.trade import Trade

    t = Trade.__from_create__(1, price, amount, SIDE[side], POSITION_EFFECT[effect], oid)
    t._trading_dt = pd.Timestamp(dt).to_pydatetime()
    return t


def publish_fill(env, trade):
    env.event_bus.publish_event(Event(EVENT.TRADE, trade=trade))


def log_text(store):
    return (store / "trade_logs").read_bytes().decode("ascii")


def test_start_up_binds_the_run(modmod, env, store, logs):
    import trovex

    api = TradeApi("a")
    m = started(modmod, env, store, trade_api=api, signal_mode=False)
    assert (m._env, m._persist_path, m._signal_mode) == (env, str(store), False)
    relay = env._order_relay
    assert (relay.trade_api, relay.trade_apis, relay.signal_mode) == (api, None, False)
    assert env.persist_provider is not None
    env.persist_provider.store("portfolio", b"state")
    assert (store / "portfolio").read_bytes() == b"state"
    assert env.event_bus.listeners(EVENT.POST_USER_INIT) == [m._process_init]
    assert env.event_bus.listeners(EVENT.TRADE) == [m._signal_execute]
    assert {"order_shares", "order_value"} <= set(trovex.exported_apis)
    assert m.tear_down(0) is None and m.tear_down(code=1, exception=ValueError()) is None
    assert logs[1].calls == []


@pytest.mark.parametrize("persist_path", ["", None])
def test_run_without_a_store_folder_keeps_no_log(modmod, env, store, logs, tmp_path, monkeypatch, persist_path):
    monkeypatch.chdir(str(tmp_path))
    api = TradeApi("a")
    m = modmod.RealtimeTradeMod()
    m.start_up(env, AttrDict(trade_api=api, signal_mode=True, persist_path=persist_path))
    assert env.persist_provider is None
    env.event_bus.publish_event(Event(EVENT.POST_USER_INIT))
    publish_fill(env, fill(10.0, 100))
    publish_fill(env, fill(10.0, 100))
    assert len(api.orders) == 2
    assert sorted(os.listdir(str(tmp_path))) == ["store"]
    assert [lv for lv, _, _ in logs[1].calls] == ["warn"]
    assert "trade_logs" in logs[1].calls[0][1]


def test_missing_published_name_fails_start_up_after_the_earlier_ones(modmod, env, store, monkeypatch):
    import trovex

    from orvane.mod.realtime import api_stock

    monkeypatch.setattr(api_stock, "__all__", ["order_value", "no_such_function"])
    monkeypatch.setattr(trovex, "exported_apis", {})
    with pytest.raises(AttributeError, match="no_such_function"):
        started(modmod, env, store)
    assert list(trovex.exported_apis) == ["order_value"]
    assert len(env.event_bus.listeners(EVENT.TRADE)) == 1


class BothSides(object):
    def output_json(self):
        return [
            {"asset_code": "RB2405", "avg_price": 3500.0, "pos_amount": 2, "pos_value": 70000.0, "pos_direction": "LONG"},
            {"asset_code": "RB2405", "avg_price": 3550.5, "pos_amount": 1, "pos_value": 35505.0, "pos_direction": "SHORT"},
        ]


class OneRow(object):
    def output_json(self):
        return {"asset_code": "IF2401", "avg_price": 3500, "pos_amount": 1, "pos_value": 1050000}


def test_seed_rows_of_every_account_byte_for_byte(modmod, env, store, logs):
    stock = env.portfolio.stock_account
    pos = stock.positions.get_or_create("000001.XSHE")
    pos._quantity, pos._avg_price = 300, 10.5
    future = StockAccount(0)
    future._positions["RB2405"] = BothSides()
    future._positions["IF2401"] = OneRow()
    future._positions["empty"] = type("Empty", (), {"output_json": lambda self: []})()
    env.portfolio.accounts["FUTURE"] = future
    (store / "trade_logs").write_text("old fill\n")
    started(modmod, env, store)
    env.event_bus.publish_event(Event(EVENT.POST_USER_INIT))
    tail = '"dt": "2024-01-02", "commissions": 0, "symbol_ty": "INIT"}\n'
    assert log_text(store) == (
        '{"asset_code": "000001.XSHE", "trade_price": 10.5, "trade_amount": 300, "operation_type": "BUY", '
        '"cost": null, "trade_value": 3150.0, "order_id": "0", ' + tail +
        '{"asset_code": "RB2405", "trade_price": 3500.0, "trade_amount": 2, "operation_type": "BUY", '
        '"cost": null, "trade_value": 70000.0, "order_id": "1", ' + tail +
        '{"asset_code": "RB2405", "trade_price": 3550.5, "trade_amount": 1, "operation_type": "BUY", '
        '"cost": null, "trade_value": 35505.0, "order_id": "2", ' + tail +
        '{"asset_code": "IF2401", "trade_price": 3500, "trade_amount": 1, "operation_type": "BUY", '
        '"cost": null, "trade_value": 1050000, "order_id": "3", ' + tail
    )
    assert os.listdir(str(store)) == ["trade_logs"]


def test_seed_that_fails_keeps_the_old_log(modmod, env, store):
    env.portfolio.stock_account.positions["bad"] = type("Bad", (), {"output_json": lambda self: [{"asset_code": 1}]})()
    (store / "trade_logs").write_text("old fill\n")
    started(modmod, env, store)
    with pytest.raises(KeyError, match="avg_price"):
        env.event_bus.publish_event(Event(EVENT.POST_USER_INIT))
    assert log_text(store) == "old fill\n"
    assert os.listdir(str(store)) == ["trade_logs"]


def test_empty_seed_empties_the_log(modmod, env, store):
    (store / "trade_logs").write_text("old fill\n")
    started(modmod, env, store)
    env.event_bus.publish_event(Event(EVENT.POST_USER_INIT))
    assert log_text(store) == ""


def test_fill_rows_are_the_trade_display_rows(modmod, env, store):
    from orvane.mod.kelvra.utils.recorder import LogEncoder

    started(modmod, env, store, signal_mode=False)
    trades = [fill(10.5, 100), fill(10.6, 100, "SELL", effect="CLOSE", dt="2024-01-03 09:31:00.250000"),
              fill(3500.0, 2, oid="RB2405")]
    for t in trades:
        publish_fill(env, t)
    assert log_text(store) == "".join(json.dumps(t.output_json(), cls=LogEncoder) + "\n" for t in trades)
    assert '"dt": "2024-01-03 09:31:00.250000"' in log_text(store)


class Color(enum.IntEnum):
    RED = 3


class Text(str):
    pass


ODD_VALUES = [
    "中文\x7f\u2028😀", Text("sub"), Color.RED, True, None, np.float64(1.5), np.int64(7), np.bool_(True), 10 ** 30,
    float("nan"), float("-inf"), 1e16, 1e-7, -0.0, datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 2, 9, 30, 0, 5),
    pd.Timestamp("2024-01-02 09:30"), decimal.Decimal("1.10"), (1, [2, {"k": ()}]),
    {1: "a", 2.5: "b", True: "c", None: "d", "e": {}}, "\ud800",
]


class FakeTrade(object):
    def __init__(self, row):
        self.row = row

    def output_json(self):
        return self.row


def test_writer_writes_what_json_with_the_log_encoder_writes(modmod, env, store):
    from orvane.mod.kelvra.utils.recorder import LogEncoder

    started(modmod, env, store, signal_mode=False)
    rows = [{"v": v, "asset_code": "x"} for v in ODD_VALUES]
    for row in rows:
        publish_fill(env, FakeTrade(row))
    assert log_text(store) == "".join(json.dumps(r, cls=LogEncoder) + "\n" for r in rows)


@pytest.mark.parametrize(
    "row, error, message",
    [({(1, 2): "x"}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
     ("circular", ValueError, "Circular reference detected")],
)
def test_writer_refusals(modmod, env, store, row, error, message):
    if row == "circular":
        row = {"a": []}
        row["a"].append(row)
    started(modmod, env, store, signal_mode=False)
    with pytest.raises(error, match=message):
        publish_fill(env, FakeTrade(row))
    assert not (store / "trade_logs").exists()


# Rows that run Python code while they are written, or nest beyond the
# host's recursion limit: each is written in a child, by the mod and by
# json.dumps with LogEncoder, and both outcomes are printed.
CHANGING_ROW_CHILD = r"""
import json, os, sys
from orvane.mod.kelvra.utils.recorder import LogEncoder
from orvane.mod.realtime.mod import RealtimeTradeMod

class Hook(object):
    def __init__(self, act):
        self.act = act
    def __str__(self):
        self.act()
        return "hook"

def make(case):
    if case == "deep":
        row = []
        for _ in range(100000):
            row = [row]
        return {"v": row}
    if case == "list emptied by its item":
        items = []
        items.extend([Hook(items.clear), Hook(lambda: None), [Hook(lambda: None)]])
        return {"v": items}
    if case == "list item replaced":
        items = []
        items.extend([Hook(lambda: items.__setitem__(1, "new")), Hook(lambda: None), 3])
        return {"v": items}
    if case == "map emptied by its value":
        row = {}
        row.update(a=Hook(row.clear), b=Hook(lambda: None), c=[Hook(lambda: None)])
        return row
    row = {}
    row.update(a=Hook(lambda: row.update(z=1)), b=2)
    return row

def outcome(write):
    try:
        return write()
    except Exception as e:
        return type(e).__name__

case, folder = sys.argv[1], sys.argv[2]
mod = RealtimeTradeMod()
mod._persist_path, mod._signal_mode = folder, False
trade = type("Fill", (), {"output_json": lambda self: make(case)})()
event = type("Event", (), {"trade": trade})()
path = os.path.join(folder, "trade_logs")
ours = outcome(lambda: (mod._signal_execute(event), open(path).read())[1])
print(json.dumps([outcome(lambda: json.dumps(make(case), cls=LogEncoder) + "\n"), ours, os.path.exists(path)]))
"""


@pytest.mark.parametrize(
    "case", ["deep", "list emptied by its item", "list item replaced", "map emptied by its value", "map grown"])
def test_writer_reads_rows_that_change_or_nest_deep_as_json_does(store, tmp_path, case):
    import subprocess
    import sys

    from child_env import fresh_env

    proc = subprocess.run([sys.executable, "-c", CHANGING_ROW_CHILD, case, str(store)], capture_output=True,
                          text=True, env=fresh_env(tmp_path), timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    host, ours, written = json.loads(proc.stdout)
    assert ours == host
    assert written == (case != "deep")
    if case == "deep":
        assert host == "RecursionError"


def test_a_replaced_encoder_is_used(modmod, env, store, monkeypatch):
    from orvane.mod.kelvra.utils.recorder import LogEncoder

    class Upper(LogEncoder):
        def default(self, o):
            return str(o).upper() + "!"

    monkeypatch.setattr(modmod, "LogEncoder", Upper)
    started(modmod, env, store, signal_mode=False)
    publish_fill(env, FakeTrade({"d": datetime.date(2024, 1, 2), "s": "x"}))
    assert log_text(store) == '{"d": "2024-01-02!", "s": "x"}\n'


NO_API = "暂未绑定trade_api接口, 订单信号执行不生效."


@pytest.mark.parametrize(
    "apis, signal_mode, messages, ordered",
    [
        ("one", False, [], []),
        (None, True, [("warn", NO_API)], []),
        ("one", True, [("info", "realtime_trade订单(000001.XSHE 数量:-100 价格:10.6)执行成功,订单编号: a-1")], ["a"]),
        ("two", True, [("info", "realtime_trade订单(000001.XSHE 数量:-100 价格:10.6)执行成功,订单编号: ['a-1', 'b-1']")],
         ["a", "b"]),
        ("refusing", True, [("warn", "realtime_trade订单(000001.XSHE 数量:-100 价格:10.6)执行失败,失败原因: no cash")],
         ["r"]),
        ("none_first", True, [("warn", NO_API)], []),
    ],
)
def test_signal_execution(modmod, env, store, logs, apis, signal_mode, messages, ordered):
    a, b, r = TradeApi("a"), TradeApi("b"), TradeApi("r", refuse=RuntimeError("no cash"))
    trade_api = {"one": a, "two": [a, b], "refusing": r, "none_first": [None, a]}.get(apis)
    started(modmod, env, store, trade_api=trade_api, signal_mode=signal_mode)
    publish_fill(env, fill(10.6, 100, "SELL", effect="CLOSE"))
    assert [(lv, m) for lv, m, _ in logs[0].calls] == messages
    got = {"a": a, "b": b, "r": r}
    assert [name for name in "abr" if got[name].orders] == ordered
    for name in ordered:
        assert got[name].orders == [(("000001.XSHE", -100, 10.6), {})]
    assert log_text(store).count("\n") == 1


def test_one_refusing_account_does_not_stop_the_others(modmod, env, store, logs):
    a, r, b = TradeApi("a"), TradeApi("r", refuse=RuntimeError("no cash")), TradeApi("b")
    started(modmod, env, store, trade_api=[a, r, b])
    publish_fill(env, fill(10.5, 100))
    assert [len(x.orders) for x in (a, r, b)] == [1, 1, 1]
    ((level, text, _),) = logs[0].calls
    assert level == "warn"
    assert "placed with: [0] TradeApi('a') -> a-1; [2] TradeApi('b') -> b-1" in text
    assert "refused by: [1] TradeApi('r'): RuntimeError: no cash" in text


class NoStr(object):
    """A broker answer whose str fails; its repr works."""

    def __str__(self):
        raise ValueError("no text")

    def __repr__(self):
        return "NoStr()"


def test_an_answer_without_str_is_a_placed_order(modmod, env, store, logs):
    odd, b = TradeApi("odd"), TradeApi("b")
    odd.order = lambda *args: NoStr()
    started(modmod, env, store, trade_api=[odd, b])
    publish_fill(env, fill(10.5, 100))
    assert [(lv, m) for lv, m, _ in logs[0].calls] == [
        ("info", "realtime_trade订单(000001.XSHE 数量:100 价格:10.5)执行成功,订单编号: [NoStr(), 'b-1']")]


def test_unwritable_store_sends_no_order(modmod, env, store):
    api = TradeApi("a")
    started(modmod, env, store, trade_api=api, persist_path=str(store / "gone"))
    with pytest.raises(FileNotFoundError):
        publish_fill(env, fill(10.5, 100))
    assert api.orders == []


def test_store_folder_holding_nul_is_refused(modmod, env, store):
    victim = store / "victim"
    victim.write_text("keep\n")
    started(modmod, env, store, persist_path=str(victim) + "\0/store")
    for publish in (lambda: env.event_bus.publish_event(Event(EVENT.POST_USER_INIT)),
                    lambda: publish_fill(env, fill(10.5, 100))):
        with pytest.raises(ValueError, match="embedded null byte"):
            publish()
    assert victim.read_text() == "keep\n" and os.listdir(str(store)) == ["victim"]


def test_whole_passes_through_the_engine(make_service, clock, engine, monkeypatch, modmod, logs):
    """Two passes of a real-time run: the engine's stand-in starts the mod,
    the fills arrive on its event bus, the log grows and every account gets
    each order; the second pass seeds the log with the held position."""
    a, b = TradeApi("a"), TradeApi("b")
    engine.instruments = INSTRUMENTS
    s = make_service("whole", trade_api=[a, b])

    def strategy(env):
        for amount in (100, 200):
            trade = fill(10.0, amount)
            account = env.portfolio.stock_account
            pos = account.positions.get_or_create("000001.XSHE")
            pos._avg_price, pos._quantity = 10.0, pos._quantity + amount
            account._total_cash -= 10.0 * amount
            publish_fill(env, trade)

    engine.on_pass = strategy
    clock.t = pd.Timestamp("2024-01-03 09:30:00")
    s.run_one(clock.t, s.get_task_async(clock.t))
    rows = s.get_tradelogs()
    assert [(r["symbol_ty"], r["trade_amount"]) for r in rows] == [("CUSTOM", 100), ("CUSTOM", 200)]
    assert [o[0] for o in a.orders] == [("000001.XSHE", 100, 10.0), ("000001.XSHE", 200, 10.0)] == \
        [o[0] for o in b.orders]

    engine.on_pass = None
    s.run_one(pd.Timestamp("2024-01-03 09:31:00"), s.get_task_async(pd.Timestamp("2024-01-03 09:31:00")))
    (seed,) = s.get_tradelogs()
    assert (seed["symbol_ty"], seed["trade_amount"], seed["dt"]) == ("INIT", 300, pd.Timestamp("2024-01-02"))
    assert engine.runs[-1]["config"]["extra"]["force_run_init_when_pt_resume"] is False
    view = s.persist
    assert (view.total_asset_value, view.ending_cash, view.market_value) == (100000, 97000, 3000)
    assert view.positions[0]["pos_amount"] == 300
