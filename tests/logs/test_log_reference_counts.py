"""Reference counts through the run loggers: logging leaves its arguments
and the logger's fields with the counts they had."""
import gc
import sys
import types

import pytest


@pytest.mark.parametrize("cls, level", [("ShowLog", "info"), ("ShowLog", "warn"), ("ShowLog", "error"),
                                        ("BacktestLog", "info")])
def test_logging_leaves_counts_unchanged(recorder, monkeypatch, cls, level):
    sink = types.SimpleNamespace(info=lambda m: None, warn=lambda m: None, error=lambda m: None)
    monkeypatch.setattr(recorder, "user_normal_log", sink)
    logger = getattr(recorder, cls)()
    message, extra = "".join(list("a message")), float("2.5")
    method = getattr(logger, level)

    def work():
        for _ in range(500):
            method(message, extra)
            method(message)

    work()
    gc.collect()
    before = [sys.getrefcount(o) for o in (message, extra, logger, sink)]
    work()
    gc.collect()
    assert [sys.getrefcount(o) for o in (message, extra, logger, sink)] == before
