import copy
import pickle

import pytest

from orvane.mod.kelvra.utils.deferred_import import DeferredImport


def test_resolves_on_first_use_in_a_fresh_process(run_fresh):
    code = """
    import sys
    from orvane.mod.kelvra.utils.deferred_import import DeferredImport
    proxy = DeferredImport("colorsys")
    assert "colorsys" not in sys.modules and DeferredImport.IMPORTED_MODULE == {}
    assert proxy.rgb_to_hsv(1, 0, 0) == (0.0, 1.0, 1.0)
    assert proxy.module is sys.modules["colorsys"]
    assert DeferredImport.IMPORTED_MODULE == {"colorsys": sys.modules["colorsys"]}

    # A second proxy of the same path takes the stored object: no import.
    del sys.modules["colorsys"]
    assert DeferredImport(module_path="colorsys").module is proxy.module
    assert "colorsys" not in sys.modules
    """
    run_fresh(code)


def test_call_forwarding_and_function_target():
    join = DeferredImport("os.path.join")
    assert join("a", "b") == "a/b"
    fmt = DeferredImport("string.Formatter")
    assert fmt().format("{0}-{b}", 1, b=2) == "1-2"


def test_submodule_must_be_imported_first(run_fresh):
    code = """
    from orvane.mod.kelvra.utils.deferred_import import DeferredImport
    proxy = DeferredImport("xml.dom.minidom")
    try:
        proxy.module
    except AttributeError:
        pass
    else:
        raise SystemExit("resolved without the submodule")
    assert "xml.dom.minidom" not in DeferredImport.IMPORTED_MODULE
    import xml.dom.minidom
    assert proxy.parseString is xml.dom.minidom.parseString
    """
    run_fresh(code)


@pytest.mark.parametrize(
    "path, error",
    [
        ("os..path", AttributeError),
        ("no_such_module_here", ImportError),
        ("os.no_such_name", AttributeError),
        (["os"], TypeError),
        (5, AttributeError),
    ],
)
def test_resolution_failures(path, error):
    with pytest.raises(error):
        DeferredImport(path).module


def test_reassigned_path_and_shared_map():
    proxy = DeferredImport("os.sep")
    assert proxy.module == "/"
    proxy.module_path = "os.curdir"
    assert proxy.module == "."
    assert {"os.sep", "os.curdir"} <= set(DeferredImport.IMPORTED_MODULE)

    class Sub(DeferredImport):
        pass

    assert Sub("os.sep").module == "/" and "IMPORTED_MODULE" not in Sub.__dict__
    with pytest.raises(AttributeError):
        proxy.module = 1


def test_missing_target_attribute_and_uncallable_target():
    proxy = DeferredImport("os")
    with pytest.raises(AttributeError, match="no_such"):
        proxy.no_such
    with pytest.raises(TypeError):
        proxy()


def test_attribute_names_of_any_text():
    import types

    target = types.SimpleNamespace(**{"\udc80": 1})
    DeferredImport.IMPORTED_MODULE["deferred_test_target"] = target
    try:
        proxy = DeferredImport("deferred_test_target")
        assert getattr(proxy, "\udc80") == 1
        with pytest.raises(TypeError, match="attribute name must be string"):
            type(proxy).__getattr__(proxy, 5)
    finally:
        del DeferredImport.IMPORTED_MODULE["deferred_test_target"]


@pytest.mark.parametrize(
    "args, kwargs, msg",
    [
        ((), {}, "missing 1 required positional argument: 'module_path'"),
        (("a", "b"), {}, "takes 2 positional arguments but 3 were given"),
        ((), {"path": "a"}, "unexpected keyword argument 'path'"),
    ],
)
def test_constructor_arguments(args, kwargs, msg):
    with pytest.raises(TypeError, match=msg):
        DeferredImport(*args, **kwargs)


def test_special_names_never_import(run_fresh):
    # copy and pickle probe special names; they must not resolve the path.
    code = """
    import copy, pickle, sys
    from orvane.mod.kelvra.utils.deferred_import import DeferredImport
    proxy = DeferredImport("colorsys")
    try:
        proxy.__wrapped__
    except AttributeError:
        pass
    else:
        raise SystemExit("special name forwarded")
    clone = copy.deepcopy(proxy)
    restored = pickle.loads(pickle.dumps(proxy))
    assert clone.module_path == restored.module_path == "colorsys"
    assert "colorsys" not in sys.modules
    assert restored.hls_to_rgb(0, 0, 0) == (0.0, 0.0, 0.0)
    """
    run_fresh(code)


def test_proxy_without_path_fails_cleanly():
    blank = DeferredImport.__new__(DeferredImport)
    with pytest.raises(AttributeError, match="module_path"):
        blank.anything
    with pytest.raises(AttributeError, match="module_path"):
        blank.module
    assert copy.copy(blank).__dict__ == {}
    assert pickle.loads(pickle.dumps(DeferredImport("os"))).module_path == "os"


def test_special_names_are_the_targets_once_resolved(run_fresh):
    code = """
    import json
    from orvane.mod.kelvra.utils.deferred_import import DeferredImport
    proxy, twin = DeferredImport("json"), DeferredImport("json")
    for name in ("__version__", "__file__", "__all__"):
        try:
            getattr(proxy, name)
        except AttributeError:
            pass
        else:
            raise SystemExit("%s read before the import" % name)
    proxy.module
    for p in (proxy, twin):  # every proxy of the resolved path
        assert (p.__version__, p.__file__, p.__all__) == (json.__version__, json.__file__, json.__all__)
    try:
        proxy.__no_such_name__
    except AttributeError as e:
        assert "json" in str(e)  # the module's own error
    """
    run_fresh(code)
