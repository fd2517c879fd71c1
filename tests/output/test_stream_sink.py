import datetime

import pytest

from trovex.events import EVENT, Event
from trovex.utils import logger as engine_logger

from output_fakes import Row


class Calls(object):
    """Stands in for a run logger: keeps (args, kwargs) of every `info`."""

    def __init__(self):
        self.calls = []

    def info(self, *args, **kwargs):
        self.calls.append((args, kwargs))

    warn = error = info


@pytest.fixture
def sink():
    from orvane.mod.kelvra import stream_sink

    return stream_sink


@pytest.fixture
def in_log(sink, monkeypatch):
    fake = Calls()
    monkeypatch.setattr(sink, "in_log", fake)
    return fake


@pytest.fixture
def show(sink, monkeypatch):
    fake = Calls()
    monkeypatch.setattr(sink, "log", fake)
    return fake


@pytest.fixture
def normal_log(monkeypatch):
    """What the real run loggers write (research platform: key empty)."""
    from orvane.mod.kelvra.utils import recorder

    for lg in (recorder.log, recorder.in_log):
        for name, value in (("key", b""), ("limited", 0), ("has_error", False), ("log_num", 0)):
            monkeypatch.setattr(lg, name, value)
    fake = Calls()
    fake.warn = lambda *a: fake.calls.append((("WARN",) + a, {}))
    fake.error = lambda *a: fake.calls.append((("ERROR",) + a, {}))
    monkeypatch.setattr(recorder, "user_normal_log", fake)
    return fake


def publish(env, event_type, **fields):
    env.event_bus.publish_event(Event(event_type, **fields))


def run_days(env, days, fills_per_day=1):
    publish(env, EVENT.POST_SYSTEM_INIT)
    publish(env, EVENT.POST_USER_INIT)
    for d in range(days):
        publish(env, EVENT.PRE_BEFORE_TRADING)
        for f in range(fills_per_day):
            publish(env, EVENT.TRADE, trade=Row({"day": d, "fill": f}))
        publish(env, EVENT.POST_SETTLEMENT)


def test_fields_and_defaults(sink, run_env):
    out = sink.KafkaOutput(run_env, EVENT.POST_SETTLEMENT)
    assert vars(out) == {"_env": run_env, "_trading_length": 0, "_process": 0,
                         "_daily_last_event": EVENT.POST_SETTLEMENT, "_collect_trade": True,
                         "_style": "NORMAL", "trade_log": []}
    out = sink.KafkaOutput(env=run_env, daily_last_event=EVENT.TRADE, collect_trade=False, style="X")
    assert (out._collect_trade, out._style) == (False, "X")
    with pytest.raises(TypeError):
        sink.KafkaOutput(run_env)
    assert run_env.event_bus.listeners(EVENT.TRADE) == []


def test_three_days_over_the_real_run_loggers(sink, run_env, normal_log):
    sink.KafkaOutput(run_env, EVENT.POST_SETTLEMENT).register_event()
    run_days(run_env, 3, fills_per_day=2)
    messages = [args[0] for args, _ in normal_log.calls]
    assert len(messages) == 7
    start = messages[0]
    assert list(start) == ["tradelogs", "positions", "progress", "portfolio_value", "ending_cash", "pnl"]
    assert start["tradelogs"] == [] and start["progress"] == 0
    for day in range(3):
        summary, snap = messages[1 + 2 * day], messages[2 + 2 * day]
        assert summary == {"progress": (day + 1) / 4, "portfolio_value": 1000100.0, "ending_cash": 900000.0,
                           "pnl": 100.0}
        assert list(summary) == ["progress", "portfolio_value", "ending_cash", "pnl"]
        assert snap["tradelogs"] == [{"day": day, "fill": 0}, {"day": day, "fill": 1}]
        assert snap["positions"] == {"000001.XSHE": {"order_book_id": "000001.XSHE", "quantity": 100},
                                     "RB2405": [{"side": "LONG"}, {"side": "SHORT"}]}


def test_start_snapshot_stamp_and_empty_calendar(sink, run_env, in_log):
    run_env.config.base.trading_calendar = []
    sink.KafkaOutput(run_env, EVENT.POST_SETTLEMENT).register_event()
    run_days(run_env, 1)
    (start, start_kw), (summary, summary_kw), (snap, snap_kw) = in_log.calls
    assert start_kw == {"datetime": datetime.datetime(2024, 1, 2, 15, 30)}
    assert run_env.data_proxy.asked == [datetime.date(2024, 1, 3)]
    assert summary_kw == {} and snap_kw == {}
    assert summary[0]["progress"] == 0 and snap[0]["progress"] == 0


def test_fills_written_at_once_when_not_collected(sink, run_env, in_log):
    sink.KafkaOutput(run_env, EVENT.POST_SETTLEMENT, collect_trade=False).register_event()
    run_days(run_env, 1)
    kinds = [(kw.get("type"), list(args[0])) for args, kw in in_log.calls]
    assert kinds[1] == ("TRADE", ["tradelogs"])
    assert in_log.calls[1][0][0] == {"tradelogs": [{"day": 0, "fill": 0}]}
    assert in_log.calls[-1][0][0]["tradelogs"] == []


def test_other_style_carries_no_trades_or_positions(sink, run_env, in_log):
    out = sink.KafkaOutput(run_env, EVENT.POST_SETTLEMENT, style="SIMPLE")
    out.register_event()
    run_days(run_env, 1)
    snap = in_log.calls[-1][0][0]
    assert snap["tradelogs"] == [] and snap["positions"] == {}
    assert out.trade_log == [{"day": 0, "fill": 0}]


def test_trade_without_fill_and_snapshot_is_a_copy(sink, run_env, in_log):
    out = sink.KafkaOutput(run_env, EVENT.POST_SETTLEMENT)
    out.trade_add(Event(EVENT.TRADE, trade=None))
    out.trade_add(Event(EVENT.TRADE))
    assert out.trade_log == []
    out.trade_add(Event(EVENT.TRADE, trade=Row({"a": 1})))
    snap = out.get_backtest_data()
    out.trade_init(None)
    assert snap["tradelogs"] == [{"a": 1}] and out.trade_log == []


def test_fill_read_error_other_than_a_missing_attribute_propagates(sink, run_env, in_log):
    class Guarded(object):
        @property
        def trade(self):
            raise RuntimeError("guarded")

    with pytest.raises(RuntimeError, match="guarded"):
        sink.KafkaOutput(run_env, EVENT.POST_SETTLEMENT).trade_add(Guarded())


class _Positions(dict):
    def __init__(self, items):
        super().__init__()
        self._items = items

    def items(self):
        return self._items


@pytest.mark.parametrize("items, error", [([["000001.XSHE", Row("p")]], None), ([("k",)], ValueError), ([7], TypeError)])
def test_position_items_unpack_as_pairs(sink, run_env, items, error):
    run_env.portfolio.accounts["FUTURE"].positions = _Positions(items)
    out = sink.KafkaOutput(run_env, EVENT.POST_SETTLEMENT)
    if error is None:
        assert out.get_backtest_data()["positions"]["000001.XSHE"] == "p"
    else:
        with pytest.raises(error, match="unpack"):
            out.get_backtest_data()


def test_later_account_wins_a_shared_position_key(sink, run_env):
    run_env.portfolio.accounts["FUTURE"].positions["000001.XSHE"] = Row("later")
    snap = sink.KafkaOutput(run_env, EVENT.POST_SETTLEMENT).get_backtest_data()
    assert snap["positions"]["000001.XSHE"] == "later"


def test_records_follow_the_day_and_are_replaced(sink, run_env, in_log):
    sink.KafkaOutput(run_env, EVENT.POST_SETTLEMENT).register_event()
    recorded = {"ma": 1.5}
    run_env.record_dict = recorded
    run_days(run_env, 1)
    assert in_log.calls[-1] == ((recorded,), {"type": "RECORD"})
    assert run_env.record_dict == {} and run_env.record_dict is not recorded and recorded == {"ma": 1.5}
    empty = run_env.record_dict
    publish(run_env, EVENT.POST_SETTLEMENT)
    assert in_log.calls[-1][1] == {} and run_env.record_dict is empty


def test_profile_report(sink, run_env, show, monkeypatch):
    from orvane.mod.kelvra.utils import paths

    before = paths.TempDir.entered
    sink.KafkaOutput(run_env, EVENT.POST_SETTLEMENT).register_event()
    publish(run_env, EVENT.ON_LINE_PROFILER_RESULT)
    assert show.calls == [(("line profile\n  total 1.0s",), {})]
    assert paths.TempDir.entered == before + 1

    class Broken(object):
        def print_stats(self, stream):
            raise OSError("disk")

    run_env.profile_deco = Broken()
    with pytest.raises(OSError):
        publish(run_env, EVENT.ON_LINE_PROFILER_RESULT)


def test_engine_user_loggers_point_at_the_display_log(sink, run_env, normal_log):
    sink.KafkaOutput(run_env, EVENT.POST_SETTLEMENT).register_event()
    engine_logger.user_log.info("hello", 1)
    engine_logger.user_system_log.warn("careful")
    # an error outside any exception handler is written and returns
    assert engine_logger.user_system_log.error("broken") is None
    assert [args for args, _ in normal_log.calls] == [("hello 1",), ("WARN", "careful"), ("ERROR", "broken")]
    with pytest.raises(ValueError):
        try:
            raise ValueError("x")
        except ValueError:
            engine_logger.user_log.error("failed")
