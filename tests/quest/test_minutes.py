"""Minute-label shift, trading minutes and n-minute candles."""
import numpy as np
import pandas as pd
import pytest

DAY = "2024-01-02 "


def frame(*labels):
    idx = pd.DatetimeIndex([pd.Timestamp(DAY + l if len(l) <= 8 else l) for l in labels])
    return pd.DataFrame({"v": range(len(idx))}, index=idx)


def labels(f):
    return [t.strftime("%H:%M:%S") if t.date() == pd.Timestamp(DAY).date() else str(t) for t in f.index]


@pytest.mark.parametrize(
    "given, end, expected",
    [
        (("09:04", "09:09", "11:29", "14:54", "14:59"), DAY + "15:00:00", ["09:05:00", "09:10:00", "11:30:00", "14:55:00", "15:00:00"]),
        (("09:04", "14:59"), DAY + "14:59:00", ["09:05:00", "14:59:00"]),
        (("09:04", "14:59"), DAY + "14:10:00", ["09:05:00", "14:59:00"]),
        (("09:04", "14:59"), DAY + "23:59:00", ["09:05:00", "14:59:00"]),
        (("09:33", "10:04"), "not a time", ["09:33:00", "10:04:00"]),  # the end is read only for a final 14:59
        (("10:04:30", "14:59:30", "15:10"), None, ["10:05:30", "15:00:00", "15:10:00"]),
        (("23:59", "2024-01-03 09:00"), None, ["2024-01-03 00:00:00", "2024-01-03 09:00:00"]),
        # A missing end (NaT once converted) has no hour 14 nor minute 59.
        (("09:04", "14:59"), None, ["09:05:00", "15:00:00"]),
        (("09:04", "14:59"), "", ["09:05:00", "15:00:00"]),
        (("09:04", "14:59"), pd.NaT, ["09:05:00", "15:00:00"]),
    ],
)
def test_candle_labels(q, given, end, expected):
    f = frame(*given)
    out = q.operate_index(f, end)
    assert labels(out) == expected
    assert list(out["v"]) == list(f["v"])


def test_moved_label_meeting_an_existing_one(q):
    out = q.operate_index(frame("10:04", "10:05", "10:06"), None)
    assert labels(out) == ["10:05:00", "10:05:00", "10:06:00"] and list(out["v"]) == [1, 1, 2]


def test_one_minute_mode_and_empty_frames(q):
    for end in (DAY + "15:00", None):
        out = q.operate_index(frame("14:57", "14:58", "14:59"), end, oneminute=True)
        assert labels(out) == ["14:58:00", "14:59:00", "15:00:00"] and list(out["v"]) == [1, 2, 2]
    f = frame("10:04", "10:05")
    same = q.operate_index(f, None, True)
    assert same is not f and same.equals(f)
    empty = f.iloc[:0]
    assert q.operate_index(empty, None) is empty and q.operate_index(empty, None, True) is empty
    with pytest.raises(ValueError):
        q.operate_index(frame("10:06", "10:04", "10:07"), None)
    with pytest.raises(ValueError):
        q.operate_index(frame("10:04", "14:59"), "not a time")


@pytest.mark.parametrize(
    "values, claimed",
    [(np.array(["2024-01-02T10:04"], dtype="datetime64[ns]"), 5),
     (np.array([pd.Timestamp(DAY + "10:04"), pd.Timestamp(DAY + "10:09"), pd.Timestamp(DAY + "10:14")]), 1)],
)
def test_labels_are_the_values_whatever_the_length_claims(q, values, claimed):
    class Index(object):
        def __len__(self):
            return claimed

    class Frame(object):
        index = Index()

        def reindex(self, labels, method):
            self.labels = list(labels)
            return self

    Index.values = values
    f = q.operate_index(Frame(), None)
    moved = [pd.Timestamp(v) + pd.Timedelta(minutes=1 if i < len(values) - 1 else 0) for i, v in enumerate(values)]
    assert f.labels == moved


# ---- get_trade_minutes and minute_step_process --------------------------------


def test_trade_minutes(q, record):
    bars = frame("10:01", "10:02")
    price = record("get_price", lambda *a, **k: bars)
    assert q.get_trade_minutes(["A", "B"], None, "20240102", 2) == list(bars.index)
    assert q.get_trade_minutes("A", "20240101", "20240102", 2) == list(bars.index)
    assert price.calls == [
        (("A", None, "20240102", "1m", ["open"]), {"skip_paused": False, "fq": "pre", "bar_count": 2}),
        (("A", "20240101", "20240102", "1m", ["open"]), {"skip_paused": False, "fq": "pre"}),
    ]
    record("get_price", lambda *a, **k: bars.iloc[:0])
    assert q.get_trade_minutes("A", None, "20240102", 2) is None


@pytest.fixture
def minute_feed(record):
    """Trading minutes 10:09..10:13; the forming query answers `forming`,
    the complete-candle query three 5m candles."""
    state = {"minutes": list(frame("10:09", "10:10", "10:11", "10:12", "10:13").index)}

    def price(securities, start, end, step, *args, bar_count):
        if step == "5m":
            f = frame("09:54", "09:59", "10:04")
        else:
            f = state.get("forming", frame("10:09", "10:13"))
        return {c: f for c in securities} if isinstance(securities, list) else f

    state["price"] = record("get_price", price)
    state["tm"] = record("get_trade_minutes", lambda s, st, end_date, count: state["minutes"])
    return state


def test_forming_candle_is_appended(q, minute_feed):
    out = q.minute_step_process("A", "5m", ["v"], False, "pre", DAY + "10:13", 5, 4, "m", False)
    assert labels(out) == ["09:55:00", "10:00:00", "10:05:00", "10:13:00"]
    forming, complete = minute_feed["price"].calls
    assert forming[0][1:4] == (pd.Timestamp(DAY + "10:09"), pd.Timestamp(DAY + "10:13"), "4m")
    assert complete[0][2] == pd.Timestamp(DAY + "10:09") and complete[1] == {"bar_count": 3}
    # A list gets every row of its forming frame, and a panel on request.
    out = q.minute_step_process(["A"], "5m", ["v"], False, "pre", DAY + "10:13", 5, 4, "m", True)
    assert list(out.minor_axis) == ["A"] and len(out.minor_xs("A")) == 5
    assert q.minute_step_process(("A",), "5m", ["v"], False, "pre", DAY + "10:13", 5, 4, "m", False) is None


def test_no_forming_rows_or_no_boundary(q, minute_feed):
    minute_feed["forming"] = frame()
    out = q.minute_step_process("A", "5m", ["v"], False, "pre", DAY + "10:13", 5, 4, "m", False)
    assert len(out) == 3
    # An empty forming query leaves the cut at the boundary itself.
    assert minute_feed["price"].calls[-1][0][2] == pd.Timestamp(DAY + "10:10")
    minute_feed["minutes"] = list(frame("10:06", "10:07", "10:08", "10:09", "10:10").index)
    q.minute_step_process("A", "5m", ["v"], False, "pre", DAY + "10:10", 5, 4, "m", False)
    assert minute_feed["price"].calls[-1][0][2] == DAY + "10:10"
    # No one-minute bar up to the end: the complete-candle query decides.
    minute_feed["minutes"] = None
    out = q.minute_step_process("A", "5m", ["v"], False, "pre", DAY + "10:10", 5, 4, "m", False)
    assert labels(out) == ["09:55:00", "10:00:00", "10:04:00"]  # the last label stays
