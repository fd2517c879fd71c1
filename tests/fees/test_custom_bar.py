import datetime

import pandas as pd
import pytest

from orvane.mod.stock.utils import custom_bar
from orvane.mod.stock.utils.custom_bar import DateTime

UTC = datetime.timezone.utc


def test_class_and_module():
    assert DateTime.__mro__[1] is datetime.datetime and type(DateTime) is type
    assert custom_bar.datetime is datetime
    assert DateTime.replace.__doc__ == "Return a new datetime with new values for the specified fields."


def test_bar_name_is_kept_apart_from_the_value():
    a = DateTime(2024, 1, 3, 9, 30, bar_name="x")
    assert a.bar_name == "x" and a == datetime.datetime(2024, 1, 3, 9, 30)
    assert DateTime(2024, 1, 3).bar_name is None
    assert a == DateTime(2024, 1, 3, 9, 30, bar_name="y") and hash(a) == hash(DateTime(2024, 1, 3, 9, 30))
    assert DateTime(2024, 1, 3, 9, 30, tzinfo=UTC, fold=1).fold == 1


@pytest.mark.parametrize("kwargs, expected", [
    ({"hour": 10}, datetime.datetime(2024, 1, 3, 10, 30)),
    ({}, datetime.datetime(2024, 1, 3, 9, 30)),
    ({"hour": 0}, datetime.datetime(2024, 1, 3, 0, 30)),
    ({"year": 2025, "second": 7, "microsecond": 9}, datetime.datetime(2025, 1, 3, 9, 30, 7, 9)),
])
def test_replace_keeps_class_and_bar_name(kwargs, expected):
    class Sub(DateTime):
        pass

    for value in (DateTime(2024, 1, 3, 9, 30, bar_name="x"), Sub(2024, 1, 3, 9, 30, bar_name="x")):
        r = value.replace(**kwargs)
        assert r == expected and type(r) is type(value) and r.bar_name == "x"


def test_replace_time_zone():
    value = DateTime(2024, 1, 3, 9, 30, tzinfo=UTC, bar_name="x")
    assert value.replace().tzinfo is UTC
    assert value.replace(tzinfo=None).tzinfo is None
    assert DateTime(2024, 1, 3).replace(2024, 2, 1, 1, 2, 3, 4, UTC) == datetime.datetime(2024, 2, 1, 1, 2, 3, 4, UTC)


@pytest.mark.parametrize("call", [
    lambda v: v.replace(fold=1),
    lambda v: v.replace(2024, 1, 1, 1, 1, 1, 1, None, 9),
    lambda v: v.replace(bar_name="z"),
])
def test_replace_refuses_other_arguments(call):
    with pytest.raises(TypeError):
        call(DateTime(2024, 1, 3))


@pytest.mark.parametrize("delta, expected", [
    ("09:30:00", (9, 30, 0)),
    ("9:5:0", (9, 5, 0)),
    (" 9: 05 :+0", (9, 5, 0)),
])
def test_make_dt_with_time_text(delta, expected):
    for dt in (datetime.datetime(2024, 1, 3, 22, 1, 2, 3, UTC), pd.Timestamp("2024-01-03 22:01:02.000003")):
        value = DateTime.make_dt(dt, delta, "bar")
        assert value == datetime.datetime(2024, 1, 3, *expected) and value.bar_name == "bar"
        assert type(value) is DateTime


@pytest.mark.parametrize("delta", [None, ""])
def test_make_dt_without_time_text(delta):
    dt = datetime.datetime(2024, 1, 3, 22, 1, 2, 3, UTC)
    value = DateTime(2000, 1, 1).make_dt(dt, delta=delta)
    assert value == datetime.datetime(2024, 1, 3, 22, 1, 2) and value.tzinfo is None and value.bar_name is None


@pytest.mark.parametrize("delta, error", [
    ("09:30", ValueError),
    ("09:30:00:00", ValueError),
    ("09:30:00.5", ValueError),
    ("25:00:00", ValueError),
    (930, AttributeError),
])
def test_make_dt_errors(delta, error):
    with pytest.raises(error):
        DateTime.make_dt(datetime.datetime(2024, 1, 3), delta)


def test_make_dt_needs_a_date():
    with pytest.raises(AttributeError):
        DateTime.make_dt("2024-01-03", "09:30:00")


@pytest.mark.parametrize("call, message", [
    (lambda: DateTime.make_dt(), "make_dt() missing 1 required positional argument: 'dt'"),
    (lambda: DateTime.make_dt(1, 2, 3, 4), "make_dt() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda: DateTime.make_dt(datetime.datetime(2024, 1, 3), x=1), "make_dt() got an unexpected keyword argument 'x'"),
    (lambda: DateTime.__new__(), "__new__() missing 1 required positional argument: 'cls'"),
    (lambda: DateTime(2024, 1, 3).replace(fold=1), "replace() got an unexpected keyword argument 'fold'"),
    (lambda: DateTime(2024, 1, 3).replace(*range(9)), "replace() takes from 1 to 9 positional arguments but 10 were given"),
])
def test_argument_errors_in_the_hosts_words(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_construction_leaves_the_callers_keywords_alone():
    keywords = {"bar_name": "x", "hour": 9}
    assert DateTime(2024, 1, 3, **keywords).bar_name == "x"
    assert keywords == {"bar_name": "x", "hour": 9}
    assert DateTime.__new__(cls=DateTime, year=2024, month=1, day=3, bar_name="y").bar_name == "y"
