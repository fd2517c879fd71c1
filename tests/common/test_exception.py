import pytest

from orvane.utils import exception as E

KINDS = [E.KVException, E.APIException, E.TradeException, E.OrderException]


def test_message_is_error_arg_and_text():
    e = E.APIException("token refused")
    assert (e.error, e.args, str(e)) == ("token refused", ("token refused",), "token refused")
    e.error = "other"
    assert e.error == "other"


@pytest.mark.parametrize("cls", KINDS)
def test_keyword_error_leaves_args_empty(cls):
    e = cls(error={"code": 1})
    assert e.error == {"code": 1}
    assert e.args == () and str(e) == ""


@pytest.mark.parametrize("cls", KINDS)
@pytest.mark.parametrize(
    "args, kwargs, msg",
    [
        ((), {}, "missing 1 required positional argument: 'error'"),
        ((1, 2), {}, "takes 2 positional arguments but 3 were given"),
        ((), {"err": 1}, "unexpected keyword argument 'err'"),
        ((1,), {"error": 2}, "multiple values for argument 'error'"),
    ],
)
def test_wrong_arguments_refused(cls, args, kwargs, msg):
    with pytest.raises(TypeError, match=msg):
        cls(*args, **kwargs)


def test_hierarchy_and_docstrings():
    e = E.OrderException("x")
    assert isinstance(e, (E.TradeException, E.KVException, Exception))
    assert not isinstance(e, E.APIException)
    assert not issubclass(E.TradeException, E.APIException) and not issubclass(E.APIException, E.TradeException)
    with pytest.raises(E.KVException):
        raise E.APIException("x")
    assert E.TradeException.__doc__ == "交易API通用异常"
    assert [c.__doc__ for c in (E.KVException, E.APIException, E.OrderException)] == [None] * 3
    assert E.__doc__ is None
    assert all(c.__module__ == "orvane.utils.exception" for c in KINDS)


def test_subclass_inherits_constructor():
    class Sub(E.OrderException):
        pass

    assert Sub("m").error == "m"
