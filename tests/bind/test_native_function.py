"""The package's native functions (every def-style binder and make_function
makes them) behave as the host's own functions do: module functions pickle
by reference and name their module, members bind as methods, functools.wraps
and copy work, inspect reads their parameters, and wrong calls get the host's
words on the fast and the keyword path."""
import copy
import functools
import gc
import inspect
import json
import pickle
import sys

import pytest

from child_env import module_names

# Every function of each module's namespace that the module itself defines
# (imported ones pickle by their own module), checked in one child
# interpreter: importing every module sets up import-time state.
SCAN = r"""
import importlib, inspect, json, pickle, sys
out = {}
for name in sys.argv[1:]:
    mod = importlib.import_module(name)
    bad, count = [], 0
    for key, f in sorted(vars(mod).items()):
        if isinstance(f, type) or not inspect.isroutine(f):
            continue
        if getattr(f, "__module__", None) not in (None, name):
            continue
        count += 1
        try:
            same = pickle.loads(pickle.dumps(f)) is f
        except Exception as e:
            same = repr(e)
        if same is not True or inspect.getmodule(f) is not mod:
            bad.append([key, getattr(f, "__module__", None), getattr(f, "__qualname__", None), same])
    out[name] = {"count": count, "bad": bad}
print(json.dumps(out))
"""

MODULES = module_names()


@pytest.fixture(scope="module")
def scan(tmp_path_factory):
    import subprocess

    from child_env import fresh_env

    home = tmp_path_factory.mktemp("home")
    proc = subprocess.run([sys.executable, "-c", SCAN] + MODULES, env=fresh_env(home), capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("name", MODULES)
def test_module_functions_pickle_by_reference_and_name_their_module(scan, name):
    assert scan[name]["bad"] == []


def test_the_scan_sees_the_module_functions(scan):
    assert len(MODULES) == 45
    assert sum(v["count"] for v in scan.values()) > 90


@pytest.fixture(scope="module")
def fns():
    from orvane.mod.kelvra.api import api_shared
    from orvane.mod.kelvra.utils import kvbcolz, memo_tools
    from orvane.mod.kelvra.utils.kvrpc import APIClient
    from orvane.mod.kelvra.utils.recorder import Log
    from orvane.mod.realtime.realtime import JSONAttrs
    from orvane.mod.tradeapi.sdk.common.encryption import EncryptionNormal

    return {"copy_val": memo_tools.copy_val, "lock": kvbcolz.lock, "attach": kvbcolz.attach,
            "noop": api_shared.noop, "Log": Log, "APIClient": APIClient, "JSONAttrs": JSONAttrs,
            "EncryptionNormal": EncryptionNormal}


def test_one_kind_binds_as_a_def_does(fns):
    log, client, attrs = fns["Log"], fns["APIClient"], fns["JSONAttrs"]
    kind = type(fns["copy_val"])
    for f in (fns["lock"], fns["noop"], log.__dict__["set_tofile"], attrs.__dict__["__init__"],
              fns["EncryptionNormal"].__dict__["encode"].__func__):
        assert type(f) is kind
        assert gc.is_tracked(f)
    # From the class the function itself, from an instance a bound method.
    method = log.__dict__["set_tofile"]
    assert log.set_tofile is method
    bound = client().__getattr__
    assert bound.__func__ is client.__dict__["__getattr__"]
    assert str(inspect.signature(bound)) == "(func)"
    assert method.__qualname__ == "Log.set_tofile" and method.__module__ == log.__module__
    assert repr(method).startswith("<function Log.set_tofile at ")
    # The constructor's parameters without self, as for a class statement.
    assert str(inspect.signature(attrs)) == "(path)"
    assert pickle.loads(pickle.dumps(method)) is method


@pytest.mark.parametrize("name", ["copy_val", "lock"])
def test_copies_are_the_function(fns, name):
    f = fns[name]
    assert copy.copy(f) is f and copy.deepcopy(f) is f
    assert copy.deepcopy([f])[0] is f


def test_docs_and_text_signatures_apart(fns):
    lock = fns["lock"]
    assert lock.__doc__ == "The file lock of a store folder."
    assert lock.__text_signature__ == "(rootdir, share=False)"
    assert str(inspect.signature(lock)) == "(rootdir, share=False)"
    assert str(inspect.signature(fns["attach"])) == "(rootdir, mode='r', **kwargs)"
    assert str(inspect.signature(fns["noop"])) == "(*args, **kwargs)"
    assert fns["noop"].__doc__ is None


def test_functools_wraps_both_ways(fns):
    lock = fns["lock"]

    @functools.wraps(lock)
    def outer(*args, **kwargs):
        return lock(*args, **kwargs)

    assert outer.__name__ == "lock" and outer.__wrapped__ is lock
    assert str(inspect.signature(outer)) == "(rootdir, share=False)"

    def inner(x):
        """Inner."""
        return [x]

    # A native wrapper takes the wrapped function's names into its __dict__.
    wrapper = fns["copy_val"](inner)
    functools.update_wrapper(wrapper, inner)
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__) == ("inner", inner.__qualname__, "Inner.")
    assert wrapper.__wrapped__ is inner
    assert wrapper(3) == [3]


def test_native_functions_in_cycles_are_collected(fns):
    def inner():
        pass

    before = sys.getrefcount(inner)
    wrapper = fns["copy_val"](inner)
    wrapper.me = wrapper
    del wrapper
    gc.collect()
    assert sys.getrefcount(inner) == before


# Each wrong call through the fast calling convention and again through a
# tuple and a dict (f(*args, **kwargs)).
WRONG = [
    ("copy_val", (), {}, "copy_val() missing 1 required positional argument: 'func'"),
    ("copy_val", (1, 2), {}, "copy_val() takes 1 positional argument but 2 were given"),
    ("copy_val", (), {"func": 1, "x": 2}, "copy_val() got an unexpected keyword argument 'x'"),
    ("copy_val", (1,), {"func": 2}, "copy_val() got multiple values for argument 'func'"),
    ("lock", (1, 2, 3), {}, "lock() takes from 1 to 2 positional arguments but 3 were given"),
    ("lock", (), {"share": True}, "lock() missing 1 required positional argument: 'rootdir'"),
    ("attach", (), {"mode": "r", "x": 1}, "attach() missing 1 required positional argument: 'rootdir'"),
    ("attach", ("a",), {"rootdir": "b"}, "attach() got multiple values for argument 'rootdir'"),
]


@pytest.mark.parametrize("name, args, kwargs, message", WRONG)
@pytest.mark.parametrize("form", ["fast", "tuple"])
def test_wrong_calls_get_the_hosts_words(fns, name, args, kwargs, message, form):
    f = fns[name]
    with pytest.raises(TypeError) as err:
        if form == "fast":
            eval("f(%s)" % ", ".join(["args[%d]" % i for i in range(len(args))] +
                                     ["%s=kwargs[%r]" % (k, k) for k in kwargs]))
        else:
            f(*args, **kwargs)
    assert str(err.value) == message


def test_arguments_are_not_leaked(fns):
    noop, copy_val, encode = fns["noop"], fns["copy_val"], fns["EncryptionNormal"].encode
    value = object()
    before = sys.getrefcount(value)
    for _ in range(1000):
        noop(value, value, key=value)
        noop(*(value,), **{"key": value})
        assert encode(value, value, value) is value  # trailing *args
        with pytest.raises(TypeError):
            copy_val(value, func=value)
        with pytest.raises(TypeError):
            encode(value, k=value)
    assert sys.getrefcount(value) == before
