import datetime
import decimal
import json

import numpy as np
import pytest

NOTICE = "日志条数超过限制,以下日志省略"


@pytest.fixture
def show(recorder, user_log):
    return recorder.ShowLog()


@pytest.fixture
def backtest(recorder, user_log):
    return recorder.BacktestLog()


def handled(exc, call):
    """Runs `call` while `exc` is being handled."""
    try:
        raise exc
    except type(exc):
        return call()


def test_module_surface(recorder):
    assert recorder.__doc__ == "\n记录中间数据、日志数据的接口\n"
    assert recorder.__all__ == ["in_log", "log"]
    assert type(recorder.log) is recorder.ShowLog and type(recorder.in_log) is recorder.BacktestLog
    assert issubclass(recorder.LogEncoder, json.JSONEncoder)
    assert recorder.Log.__bases__ == (object,)
    assert recorder.Log.__doc__ == "记录数据，送入消息中间件\n    "
    assert recorder.BacktestLog.__doc__ == "记录内部计算用的日志信息\n    "
    assert recorder.ShowLog.__doc__ == "记录外部展示用的日志信息\n    "
    assert recorder.Log.set_tofile.__doc__ == "只有研究平台生效"
    assert (recorder.Log.topic, recorder.Log.LOG_LIMIT_NUM) == ("Log", 10000)
    assert recorder.Log.LIMIT_MSG == {"ALL": 0, "INFO": 1, "WARN": 2, "ERROR": 3}
    assert not hasattr(recorder.in_log, "warn")


def test_fresh_logger_fields(recorder):
    logger = recorder.ShowLog()
    assert vars(logger) == {"key": b"", "limited": 0, "log_num": 0, "is_limit": True}
    assert logger.has_error is False


@pytest.mark.parametrize("cls, name", [("ShowLog", "info"), ("ShowLog", "warn"), ("ShowLog", "error"),
                                       ("BacktestLog", "info"), ("BacktestLog", "error")])
def test_wrapped_methods_keep_name_and_bind(recorder, cls, name):
    method = getattr(getattr(recorder, cls), name)
    assert method.__name__ == name and method.__qualname__ == cls + "." + name
    assert method.__doc__ is None and method.__wrapped__ is not method
    logger = getattr(recorder, cls)()
    assert getattr(logger, name).__self__ is logger


def test_base_log_is_abstract(recorder):
    base = recorder.Log()
    for name in ("info", "error"):
        with pytest.raises(NotImplementedError, match="log." + name):
            getattr(base, name)("x")


@pytest.mark.parametrize("args, text", [((1, None, "abc"), "1 None abc"), ((), ""), (("x",), "x"),
                                        (({"a": 1},), "{'a': 1}")])
def test_show_text_joins_arguments(show, user_log, args, text):
    show.info(*args, type="TRADE", datetime=1)
    show.warn(*args)
    assert user_log.calls == [("info", (text,), {}), ("warn", (text,), {})]


def test_show_text_conversion_error_counts_nothing(show, user_log):
    class Bad(object):
        def __str__(self):
            raise ValueError("no text")

    with pytest.raises(ValueError):
        show.info("a", Bad())
    assert show.log_num == 0 and user_log.calls == []


def test_backtest_info_writes_message_object(backtest, user_log):
    row = {"a": 1}
    backtest.info(row, type="RECORD")
    backtest.info(message=row)
    assert [c[1][0] for c in user_log.calls] == [row, row] and user_log.calls[0][1][0] is row
    assert all(c[2] == {} for c in user_log.calls)


def test_backtest_message_is_required(backtest):
    with pytest.raises(TypeError, match="message"):
        backtest.info(type="RECORD")
    with pytest.raises(TypeError, match="multiple values"):
        backtest.info(1, message=2)


def test_info_cap(show, user_log):
    for i in range(10002):
        show.info(i)
        if i == 5000:
            show.warn("w")
            show.error("e")
    infos = user_log.messages("info")
    assert len(infos) == 10001 and infos[9999] == "9999" and infos[10000] == NOTICE
    assert user_log.messages("warn") == ["w"] and user_log.messages("error") == ["e"]
    assert show.log_num == 10001

    show.set_key(b"run")
    assert show.log_num == 0 and show.is_limit is True
    show.info("x")
    assert show.log_num == 1 and len(user_log.messages("info")) == 10001


@pytest.mark.parametrize("level", ["WARN", "warn", "Warn"])
def test_set_limited_warn_drops_info_uncounted(show, user_log, level):
    show.set_limited(level)
    show.info("i")
    show.warn("w")
    show.error("e")
    assert show.limited == 2 and show.log_num == 0
    assert user_log.calls == [("warn", ("w",), {}), ("error", ("e",), {})]


def test_set_limited_error_keeps_errors(show, user_log):
    show.set_limited("error")
    show.info("i")
    show.warn("w")
    show.error("e")
    assert user_log.calls == [("error", ("e",), {})]


@pytest.mark.parametrize("level", ["ALL", "debug"])
def test_set_limited_other_text_keeps_level(show, level):
    show.set_limited("warn")
    show.set_limited(level, False)
    assert show.limited == 2 and show.is_limit is False


def test_set_limited_without_cap_counts_nothing_until_set_key(show, user_log):
    show.set_limited("info", False)
    show.LOG_LIMIT_NUM = 2
    for i in range(5):
        show.info(i)
    assert show.log_num == 0 and len(user_log.calls) == 5
    show.set_key(b"")
    for i in range(5):
        show.info(i)
    assert show.log_num == 3 and user_log.messages()[5:] == ["0", "1", NOTICE]


def test_set_limited_needs_text(show):
    with pytest.raises(AttributeError):
        show.set_limited(3)
    assert show.limited == 0


def test_set_key_encodes_text(show):
    show.set_key("回测1")
    assert show.key == "回测1".encode("utf-8")
    show.set_key("")
    assert show.key == b""


def test_set_key_encoding_failure(show, system_log):
    show.set_key(b"old")
    show.info("x")
    with pytest.raises(Exception, match="回测标示编码失败！") as err:
        show.set_key(None)
    assert type(err.value) is Exception
    assert system_log.calls == [("error", ("回测标示编码失败！",), {})]
    assert show.key == b"old" and show.log_num == 0


def test_keyed_logger_writes_nothing(show, backtest, user_log):
    show.set_key(b"run")
    backtest.set_key(b"run")
    show.info("i")
    show.warn("w")
    backtest.info({"a": 1})
    assert user_log.calls == [] and show.log_num == 1


@pytest.mark.parametrize("cls", ["ShowLog", "BacktestLog"])
def test_keyed_first_error_reraises_once(recorder, user_log, cls):
    logger = getattr(recorder, cls)()
    other = getattr(recorder, cls)()
    logger.set_key(b"run")
    other.set_key(b"run")
    with pytest.raises(KeyError, match="boom"):
        handled(KeyError("boom"), lambda: logger.error("failed"))
    assert logger.has_error is True
    assert handled(KeyError("again"), lambda: logger.error("failed")) is None
    # Each logger keeps its own flag.
    with pytest.raises(KeyError):
        handled(KeyError("x"), lambda: other.error("failed"))
    assert user_log.calls == []


def test_keyed_error_without_handled_exception(show, user_log):
    show.set_key(b"run")
    assert show.error("no exception") is None
    assert show.has_error is False
    with pytest.raises(ValueError):
        handled(ValueError("real"), lambda: show.error("failed"))
    assert user_log.calls == []


def test_set_key_clears_error_flag(show):
    show.set_key(b"run1")
    with pytest.raises(KeyError):
        handled(KeyError("first run"), lambda: show.error("failed"))
    show.set_key(b"run2")
    assert show.has_error is False
    with pytest.raises(KeyError, match="second run"):
        handled(KeyError("second run"), lambda: show.error("failed"))


def test_unkeyed_show_error_writes_then_reraises(show, user_log):
    with pytest.raises(KeyError, match="boom"):
        handled(KeyError("boom"), lambda: show.error("failed", 1))
    assert user_log.calls == [("error", ("failed 1",), {})]


def test_unkeyed_show_error_without_handled_exception(show, user_log):
    assert show.error("plain") is None
    assert user_log.calls == [("error", ("plain",), {})]


def test_unkeyed_backtest_error_does_not_reraise(backtest, user_log):
    assert handled(KeyError("boom"), lambda: backtest.error("failed")) is None
    assert user_log.calls == [("error", ("failed",), {})]


def test_reraised_exception_keeps_traceback(show):
    def fail():
        raise LookupError("deep")

    try:
        fail()
    except LookupError:
        with pytest.raises(LookupError) as err:
            show.error("x")
    assert err.value.__traceback__.tb_next is not None


def test_logger_errors_reach_caller(show, monkeypatch, recorder):
    class Broken(object):
        def info(self, text):
            raise OSError("disk full")

    monkeypatch.setattr(recorder, "user_normal_log", Broken())
    with pytest.raises(OSError, match="disk full"):
        show.info("x")


def test_set_tofile(show, recorder, user_log, monkeypatch):
    calls = []
    monkeypatch.setattr(recorder, "log_tofile", lambda logger, name: calls.append((logger, name)) or "handler")
    assert show.set_tofile("run.log") == "handler"
    assert calls == [(user_log, "run.log")]
    show.set_key(b"run")
    assert show.set_tofile("other.log") is False and len(calls) == 1


def test_set_tofile_with_engine_logger(tmp_path, recorder):
    import logging

    handler = recorder.ShowLog().set_tofile(str(tmp_path / "user.log"))
    try:
        assert isinstance(handler, logging.FileHandler)
    finally:
        handler.close()
        recorder.user_normal_log.logger.removeHandler(handler)


# ---- logtime_support ------------------------------------------------------


@pytest.fixture
def stamped(recorder):
    seen = []

    class Probe(object):
        @recorder.logtime_support("trading_dt")
        def info(self, *args, **kwargs):
            """probe"""
            seen.append((args, kwargs))
            return "ignored"

    return Probe(), seen


def test_logtime_supplies_environment_time(stamped, make_env):
    probe, seen = stamped
    make_env(trading_dt=datetime.datetime(2024, 1, 2, 9, 31))
    assert probe.info("x", type="T") is None
    assert seen == [(("x",), {"type": "T", "datetime": datetime.datetime(2024, 1, 2, 9, 31)})]
    assert type(probe).info.__name__ == "info" and type(probe).info.__doc__ == "probe"


def test_logtime_keeps_caller_time(stamped, make_env):
    probe, seen = stamped
    make_env(trading_dt="env time")
    probe.info(datetime="mine")
    assert seen[0][1] == {"datetime": "mine"}


@pytest.mark.parametrize("with_env", [False, True])
def test_logtime_without_time_gives_none(stamped, make_env, with_env):
    probe, seen = stamped
    if with_env:
        del make_env().trading_dt
    probe.info()
    assert seen[0][1] == {"datetime": None}


def test_environment_errors_reach_caller(show, user_log, make_env):
    class Env(object):
        @property
        def trading_dt(self):
            raise RuntimeError("clock")

    from trovex.environment import Environment

    make_env()
    Environment._env = Env()
    with pytest.raises(RuntimeError, match="clock"):
        show.info("x")
    assert user_log.calls == []


def test_time_keyword_never_reaches_logger(show, backtest, user_log, make_env):
    make_env(trading_dt=1, calendar_dt=2)
    show.info("a", datetime=3)
    backtest.info("b")
    assert [c[2] for c in user_log.calls] == [{}, {}]


# ---- LogEncoder ----------------------------------------------------------


def test_encoder_writes_unknown_values_as_text(recorder):
    row = {"date": datetime.date(2024, 1, 2), "amount": decimal.Decimal("1.50"), "n": np.int64(3),
           "plain": [1, 2.5, "t", None, True, {"k": "v"}]}
    assert json.loads(json.dumps(row, cls=recorder.LogEncoder)) == {
        "date": "2024-01-02", "amount": "1.50", "n": "3", "plain": [1, 2.5, "t", None, True, {"k": "v"}]}


def test_encoder_text_error_reaches_caller(recorder):
    class Bad(object):
        def __str__(self):
            raise ValueError("no text")

    with pytest.raises(ValueError, match="no text"):
        json.dumps([Bad()], cls=recorder.LogEncoder)
