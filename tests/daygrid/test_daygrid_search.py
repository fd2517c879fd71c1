"""Searches over columnar-store columns: real bcolz carrays, one- and
two-dimensional, against the same contract as the array searches."""
import numpy as np
import pytest

import daygrid_reference as ref
from orvane.mod.kelvra.data import _daygrid_search as search

EARLIER = "Cannot go earlier in calendar!"


@pytest.fixture(params=["flat", "rows"])
def keys_10_20_30(request, store):
    """Keys 10, 20, 30 as a one-dimensional store and as column 0 of rows."""
    if request.param == "flat":
        return store([10, 20, 30])
    return store([[10, 1.5], [20, 2.5], [30, 3.5]])


@pytest.mark.parametrize(
    "key, get, nxt, prev",
    [(5, -1, 0, None), (10, 0, 1, None), (11, 0, 1, 0), (25, 1, 2, 1), (30, 2, 3, 1), (35, 2, 3, 2)],
)
def test_get_next_previous(keys_10_20_30, key, get, nxt, prev):
    assert search.get_divider_fdx(keys_10_20_30, key) == get
    assert search.next_divider_fdx(keys_10_20_30, key) == nxt
    if prev is None:
        with pytest.raises(ValueError, match=EARLIER):
            search.previous_divider_fdx(keys_10_20_30, key)
    else:
        assert search.previous_divider_fdx(keys_10_20_30, key) == prev


@pytest.mark.parametrize(
    "key, offset, match_plus, expected",
    [
        # on a boundary match_plus alone decides
        (20, 7, -1, 0),
        (20, 7, 0, 1),
        (20, 7, -5, 0),
        # between boundaries offset decides; backward moves count row 1 first
        (25, 0, 9, 1),
        (25, -1, 9, 1),
        (25, -2, 9, 0),
        (25, 1, 9, 2),
        (25, 3, 9, 4),  # past the last row, not clamped
        # before the first key
        (5, 0, 9, 0),
        (5, 2, 9, 1),
        (5, -1, 9, 0),
        # moves of any size, added as they are
        (25, 2**70, 0, 2**70 + 1),
    ],
)
def test_ensure(keys_10_20_30, key, offset, match_plus, expected):
    result = search.ensure_divider_fdx(keys_10_20_30, key, offset, match_plus)
    assert result == expected and type(result) is int


def test_repeated_keys(store):
    for s in (store([10, 20, 20, 30]), store([[10, 0], [20, 0], [20, 0], [30, 0]])):
        assert search.get_divider_fdx(s, 20) == 2
        assert search.next_divider_fdx(s, 20) == 3
        assert search.previous_divider_fdx(s, 20) == 0
        assert search.ensure_divider_fdx(s, 20, 5, -1) == 1
        assert search.ensure_divider_fdx(s, 20, 5, -9) == 0
    rows = store([[10, 0], [20, 0], [20, 0], [30, 0]])
    assert search.bisect_left(rows, 20) == 1
    assert search.bisect_right(rows, 20) == 3


@pytest.mark.parametrize("rows", [[], np.zeros((0, 2))], ids=["flat", "rows"])
def test_empty_store(store, rows):
    s = store(rows)
    assert search.get_divider_fdx(s, 5) == -1
    assert search.next_divider_fdx(s, 5) == 0
    with pytest.raises(ValueError, match=EARLIER):
        search.previous_divider_fdx(s, 5)
    assert [search.ensure_divider_fdx(s, 5, o, m) for o, m in [(0, 0), (3, 3), (-2, -2)]] == [0, 0, 0]


class Rows:
    """A two-dimensional store whose reads can be made to fail."""

    ndim = 2

    def __init__(self, keys, fail_at=None):
        self.keys, self.fail_at, self.reads = keys, fail_at, []

    def __len__(self):
        return len(self.keys)

    def __getitem__(self, index):
        row, column = index
        self.reads.append(row)
        if row == self.fail_at or column != 0:
            raise IndexError("row %d unreadable" % row)
        return self.keys[row]


def test_index_error_of_a_filled_store_reaches_the_caller():
    """Only an empty store answers 0: a failing read of a store that has
    rows is a fault, not a position."""
    with pytest.raises(IndexError, match="row 0 unreadable"):
        search.ensure_divider_fdx(Rows([10, 20, 30], fail_at=0), 5, 1, 1)
    with pytest.raises(IndexError, match="row 1 unreadable"):
        search.ensure_divider_fdx(Rows([10, 20, 30], fail_at=1), 25, 1, 1)
    with pytest.raises(IndexError, match="row 1 unreadable"):
        search.get_divider_fdx(Rows([10, 20, 30], fail_at=1), 25)


def test_two_dimensional_store_read_one_key_per_step():
    rows = Rows(list(range(0, 10_000, 10)))
    assert search.ensure_divider_fdx(rows, 4321, 0, 0) == 432
    # log2(1000) halving steps and one read for the equality test
    assert len(rows.reads) <= 11


def test_keys_compared_as_they_are(store):
    rows = store([[10, 0], [20, 0], [30, 0]])
    assert search.get_divider_fdx(rows, 19.9) == 0
    assert search.ensure_divider_fdx(rows, 20.0, 0, 1) == 2
    ints = store([10, 20, 30], dtype=np.int64)
    assert search.ensure_divider_fdx(ints, 20, 0, 1) == 2


def test_flat_store_matches_searchsorted(store):
    rng = np.random.default_rng(3)
    keys = np.concatenate([np.sort(rng.integers(0, 50, 30)).astype(float), [np.nan]])
    s = store(keys)
    for key in range(-1, 52):
        assert search.get_divider_fdx(s, key) == ref.get(keys, key)
        assert search.next_divider_fdx(s, key) == ref.next_(keys, key)
        assert search.ensure_divider_fdx(s, key, -2, 1) == ref.ensure(keys, key, -2, 1)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (([[10, 0], [20, 0], [30, 0]], 100), {"lo": 1, "hi": 2}, 2),
        (([[10, 0], [20, 0], [30, 0]], 100), {"lo": 2, "hi": 1}, 2),
        (([[10, 0], [20, 0], [30, 0]], 20), {}, 2),
        (([[10, 0], [20, 0], [30, 0]], 20), {"hi": 1}, 1),
    ],
)
def test_bisect_right(store, args, kwargs, expected):
    rows, x = args
    assert search.bisect_right(store(rows), x, **kwargs) == expected


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda s: search.bisect_right(s, 100, -1), ValueError, "lo must be non-negative"),
        (lambda s: search.bisect_left(s, 100, lo=-1), ValueError, "lo must be non-negative"),
        (lambda s: search.bisect_left(s, 100, 0, 9), IndexError, ""),  # hi beyond the rows
        (lambda s: search.get_divider_fdx(None, 1), AttributeError, "ndim"),
        (lambda s: search.ensure_divider_fdx([10, 20], 1, 0, 0), AttributeError, "ndim"),
        (lambda s: search.get_divider_fdx(s, "x"), TypeError, ""),
        (lambda s: search.get_divider_fdx(s), TypeError, ""),
        (lambda s: search.ensure_divider_fdx(s, 1, 0, 0, 0), TypeError, ""),
        (lambda s: search.next_divider_fdx(s, 1, offset=0), TypeError, ""),
        (lambda s: search.bisect_right(s, 1, x=1), TypeError, ""),
    ],
)
def test_errors(store, call, exc, message):
    with pytest.raises(exc, match=message):
        call(store([[10, 0], [20, 0], [30, 0]]))


def test_keyword_arguments(keys_10_20_30):
    assert search.ensure_divider_fdx(match_plus=0, offset=1, minute_val=25, dividers=keys_10_20_30) == 2
    assert search.bisect_left(a=Rows([10, 20, 30]), x=15, hi=None, lo=0) == 1


def test_binds_searchsorted():
    assert search.searchsorted is np.searchsorted


@pytest.mark.parametrize("name", ["get_divider_fdx", "next_divider_fdx", "previous_divider_fdx"])
def test_key_array_over_a_flat_store_is_refused_as_an_index(store, name):
    # searchsorted answers a key array with an array of rows, which is no row.
    keys = np.array([5, 25])
    with pytest.raises(TypeError) as expected:
        __import__("operator").index(np.searchsorted(np.array([10, 20, 30]), keys))
    with pytest.raises(TypeError, match=str(expected.value)):
        getattr(search, name)(store([10, 20, 30]), keys)
    with pytest.raises(TypeError, match=str(expected.value)):
        search.ensure_divider_fdx(store([10, 20, 30]), keys, 0, 0)


@pytest.mark.parametrize("call, message", [
    (lambda: search.ensure_divider_fdx([10], 5, 0), "ensure_divider_fdx() missing 1 required positional argument: "
                                                    "'match_plus'"),
    (lambda: search.get_divider_fdx([10], 5, 0), "get_divider_fdx() takes 2 positional arguments but 3 were given"),
    (lambda: search.bisect_left(), "bisect_left() missing 2 required positional arguments: 'a' and 'x'"),
    (lambda: search.bisect_right([[1]], 1, lo=0, low=1), "bisect_right() got an unexpected keyword argument 'low'"),
])
def test_wrong_calls_get_the_hosts_words(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_defaults_and_keywords(store):
    rows = store([[10, 1.5], [20, 2.5], [30, 3.5]])
    assert search.bisect_right(rows, 20) == 2 and search.bisect_left(a=rows, x=20, hi=1) == 1
    assert search.ensure_divider_fdx(dividers=rows, minute_val=25, offset=-1, match_plus=0) == 1
