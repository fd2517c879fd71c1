"""Members bound with the shared helpers (def_init, def_method,
def_classmethod, def_staticmethod) take their arguments as a def does:
wrong calls get the host's TypeError words, never the binder's listing, and
inspect shows their parameters."""
import inspect

import pytest


@pytest.fixture(scope="module")
def members():
    from orvane.mod.kelvra.utils.kvbcolz import KvBcolz
    from orvane.mod.kelvra.utils.kvrpc import APIClient
    from orvane.mod.kelvra.utils.recorder import Log
    from orvane.mod.realtime.realtime import JSONAttrs
    from orvane.mod.tradeapi.sdk.common.encryption import EncryptionNormal

    return {"KvBcolz": KvBcolz, "APIClient": APIClient, "Log": Log, "JSONAttrs": JSONAttrs,
            "EncryptionNormal": EncryptionNormal}


@pytest.mark.parametrize("call, message", [
    # def_init
    (lambda m: m["JSONAttrs"](), "__init__() missing 1 required positional argument: 'path'"),
    (lambda m: m["JSONAttrs"]("a", "b"), "__init__() takes 2 positional arguments but 3 were given"),
    (lambda m: m["JSONAttrs"](path="a", x=1), "__init__() got an unexpected keyword argument 'x'"),
    # def_method, from the class and bound
    (lambda m: m["Log"].set_tofile(), "set_tofile() missing 2 required positional arguments: 'self' and 'filename'"),
    (lambda m: m["APIClient"]().__getattr__(), "__getattr__() missing 1 required positional argument: 'func'"),
    # def_classmethod with a trailing *args
    (lambda m: m["EncryptionNormal"].encode(), "encode() missing 1 required positional argument: 's'"),
    (lambda m: m["EncryptionNormal"].encode("a", k=1), "encode() got an unexpected keyword argument 'k'"),
    # def_staticmethod (__new__)
    (lambda m: m["KvBcolz"](), "__new__() missing 1 required positional argument: 'name'"),
    (lambda m: m["KvBcolz"]("a", "b"), "__new__() takes 2 positional arguments but 3 were given"),
])
def test_wrong_calls_get_the_hosts_words(members, call, message):
    with pytest.raises(TypeError) as err:
        call(members)
    assert str(err.value) == message


def test_extra_positional_arguments_go_to_args_and_signatures_show(members):
    enc = members["EncryptionNormal"]
    assert enc.encode("a", 1, 2) == "a"
    assert str(inspect.signature(enc.encode)) == "(s, *args)"
    assert str(inspect.signature(members["Log"].set_tofile)) == "(self, filename)"
    assert str(inspect.signature(members["JSONAttrs"].__init__)) == "(self, path)"
