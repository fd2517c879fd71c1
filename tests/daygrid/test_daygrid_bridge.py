"""The dispatch: NumPy arrays go to the array searches as column 0, every
other object to the store-column searches, arguments passed on unchanged."""
import numpy as np
import pytest

from orvane.mod.kelvra.data import _daygrid_bridge as bridge
from orvane.mod.kelvra.data import _daygrid_core as core
from orvane.mod.kelvra.data import _daygrid_search as search

EXPORTS = [
    "get_divider_idx",
    "get_divider_fdx",
    "next_divider_idx",
    "next_divider_fdx",
    "previous_divider_idx",
    "previous_divider_fdx",
    "ensure_divider_idx",
    "ensure_divider_fdx",
]
ARGS = {"ensure": (25, 0, 0)}


def args_of(name):
    return ARGS.get(name.split("_")[0], (25,))


def test_module_attributes_in_order():
    names = [n for n in vars(bridge) if not n.startswith("__")]
    assert names == ["ndarray", "array_bisect", "bcolz_bisect", "_wrapfunc"] + EXPORTS
    assert bridge.ndarray is np.ndarray
    assert bridge.array_bisect is core and bridge.bcolz_bisect is search
    assert {getattr(bridge, n).__name__ for n in EXPORTS} == {"_divider_func"}
    assert not hasattr(bridge, "previous_bar_idx")


BARS = [[10, 1.5], [20, 2.5], [30, 3.5]]


@pytest.mark.parametrize("name", EXPORTS)
def test_array_and_store_agree(store, name):
    """Rows as an in-memory table and as a two-dimensional column store."""
    table = np.array(BARS)
    column = store(BARS)
    fdx = getattr(core, name.replace("idx", "fdx"))
    expected = fdx(table[:, 0], *args_of(name))
    if name.endswith("idx"):
        with pytest.raises(ValueError, match="int64"):
            getattr(bridge, name)(table, *args_of(name))
        assert getattr(bridge, name)(table.astype(np.int64), *args_of(name)) == expected
    else:
        assert getattr(bridge, name)(table, *args_of(name)) == expected
    assert getattr(bridge, name)(column, *args_of(name)) == expected


@pytest.mark.parametrize("name", EXPORTS)
def test_refusals(name):
    with pytest.raises(IndexError):
        getattr(bridge, name)(np.array([10.0, 20.0]), *args_of(name))
    with pytest.raises(AttributeError, match="ndim"):
        getattr(bridge, name)(None, *args_of(name))
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'dividers'"):
        getattr(bridge, name)()
    with pytest.raises(TypeError, match="multiple values for argument 'dividers'"):
        getattr(bridge, name)(np.array(BARS), *args_of(name), dividers=None)


def test_empty_store_and_idx_twin(store):
    empty = store(np.zeros((0, 2)))
    assert bridge.ensure_divider_idx(empty, 5, 2, 2) == 0
    assert bridge.ensure_divider_fdx(empty, 5, 2, 2) == 0
    rows = store(BARS)
    for args in [(20, -1, -1), (25, 1, 1), (35, -2, 3)]:
        assert bridge.ensure_divider_idx(rows, *args) == bridge.ensure_divider_fdx(rows, *args)


@pytest.mark.parametrize("key, offset, expected", [(20, -1, 0), (25, -1, 1), (20, 0, 1), (25, 0, 1), (25, 5, 6)])
def test_data_source_call_pattern(store, key, offset, expected):
    """The bar lookup passes its offset as both offset and match_plus."""
    bars = np.array([[10, 1.0, 2.0], [20, 1.0, 2.0], [30, 1.0, 2.0]])
    assert bridge.ensure_divider_fdx(bars, key, offset, offset) == expected
    assert bridge.ensure_divider_fdx(store(bars), key, offset, offset) == expected


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        return "result"


def test_arguments_pass_on_unchanged():
    array_fn, bcolz_fn = Recorder(), Recorder()
    f = bridge._wrapfunc(bcolz_fn=bcolz_fn, array_fn=array_fn)
    assert f.__name__ == "_divider_func"
    table = np.arange(12.0).reshape(4, 3)
    assert f(table, 1, 2, z=3, a=4) == "result"
    assert f(z=3, dividers="store", b=5) == "result"
    assert f(dividers="store") == "result"
    (column, *rest), kwargs = array_fn.calls[0]
    assert rest == [1, 2] and kwargs == [("z", 3), ("a", 4)]
    # column 0 as a view, not a copy
    assert np.shares_memory(column, table) and list(column) == [0.0, 3.0, 6.0, 9.0]
    assert bcolz_fn.calls == [(("store",), [("z", 3), ("b", 5)]), (("store",), [])]


def views():
    table = np.arange(24.0).reshape(6, 4)
    frozen = table.copy()
    frozen.flags.writeable = False
    return [table, table[::2, 1:], np.asfortranarray(table), frozen, table[:0], table[:, :1], table.T]


@pytest.mark.parametrize("table", views(), ids=["plain", "view", "fortran", "read-only", "no rows", "one column", "T"])
def test_column_is_the_basic_indexing_view(table):
    array_fn = Recorder()
    bridge._wrapfunc(array_fn, None)(table, 1)
    column, expected = array_fn.calls[0][0][0], table[:, 0]
    assert type(column) is np.ndarray and column.base is expected.base
    assert (column.shape, column.strides, column.dtype) == (expected.shape, expected.strides, expected.dtype)
    assert column.__array_interface__["data"] == expected.__array_interface__["data"]
    names = ["C_CONTIGUOUS", "F_CONTIGUOUS", "OWNDATA", "WRITEABLE", "ALIGNED", "WRITEBACKIFCOPY"]
    assert [column.flags[n] for n in names] == [expected.flags[n] for n in names]


def test_subtype_goes_to_array_search():
    class Table(np.ndarray):
        pass

    array_fn, bcolz_fn = Recorder(), Recorder()
    bridge._wrapfunc(array_fn, bcolz_fn)(np.zeros((2, 2)).view(Table), 1)
    assert len(array_fn.calls) == 1 and not bcolz_fn.calls


def test_failures_pass_through():
    def boom(*args):
        raise KeyError("from the back-end")

    with pytest.raises(KeyError, match="from the back-end"):
        bridge._wrapfunc(boom, boom)(None)
    with pytest.raises(ValueError, match="Cannot go earlier in calendar!"):
        bridge.previous_divider_fdx(np.array(BARS), 10)


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((1, 2, 3), {}), ((1,), {"array_fn": 2}), ((1, 2), {"x": 3})])
def test_wrapfunc_takes_two_arguments(args, kwargs):
    with pytest.raises(TypeError):
        bridge._wrapfunc(*args, **kwargs)


def test_back_ends_bound_at_load(monkeypatch):
    monkeypatch.setattr(core, "ensure_divider_fdx", lambda *a: -99)
    assert bridge.ensure_divider_fdx(np.array(BARS), 25, 0, 0) == 1


def test_keyword_call():
    bars = np.array(BARS)
    assert bridge.ensure_divider_fdx(dividers=bars, minute_val=25, offset=5, match_plus=0) == 6
    assert bridge.ensure_divider_fdx(bars, match_plus=0, minute_val=20, offset=5) == 1


@pytest.mark.parametrize("name", EXPORTS)
def test_exports_pickle_by_reference_and_copy_to_themselves(name):
    import copy
    import pickle

    fn = getattr(bridge, name)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn
    assert copy.copy(fn) is fn and copy.deepcopy([fn])[0] is fn


def test_made_function_pickles_as_a_local_def_does():
    import copy
    import pickle

    fn = bridge._wrapfunc(core.get_divider_fdx, search.get_divider_fdx)
    assert copy.deepcopy(fn) is fn
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(fn)
