"""Searches over in-memory arrays: positions against NumPy's searchsorted
plus the rule, argument checks, and failures raised to the caller."""
import numpy as np
import pytest

import daygrid_reference as ref
from orvane.mod.kelvra.data import _daygrid_core as core

EARLIER = "Cannot go earlier in calendar!"
KINDS = {"idx": np.int64, "fdx": np.float64}


def fn(name, kind):
    return getattr(core, "%s_%s" % (name, kind))


# Dividers 10, 20, 30, 40; "err" is the "Cannot go earlier" ValueError.
# Columns: get, next, previous, previous bar (bar_val 5), then ensure with
# (offset, match_plus) = (0, 0), (2, 2), (-1, -1), (-2, -2), (1, 0).
WORKED = [
    (5, -1, 0, "err", -2, 0, 1, 0, 0, 0),
    (10, 0, 1, "err", -2, 0, 2, 0, 0, 0),
    (12, 0, 1, 0, -1, 0, 2, 0, 0, 1),
    (15, 0, 1, 0, 0, 0, 2, 0, 0, 1),
    (20, 1, 2, 0, 0, 1, 3, 0, 0, 1),
    (22, 1, 2, 1, 0, 1, 3, 1, 0, 2),
    (25, 1, 2, 1, 1, 1, 3, 1, 0, 2),
    (40, 3, 4, 2, 2, 3, 5, 2, 1, 3),
    (45, 3, 4, 3, 3, 3, 5, 3, 2, 4),
]
MOVES = [(0, 0), (2, 2), (-1, -1), (-2, -2), (1, 0)]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("row", WORKED, ids=lambda r: "key%d" % r[0])
def test_worked_example(kind, row):
    d = np.array([10, 20, 30, 40], dtype=KINDS[kind])
    key, get, nxt, prev, bar, *ensures = row
    assert fn("get_divider", kind)(d, key) == get
    assert fn("next_divider", kind)(d, key) == nxt
    if prev == "err":
        with pytest.raises(ValueError, match=EARLIER):
            fn("previous_divider", kind)(d, key)
    else:
        assert fn("previous_divider", kind)(d, key) == prev
    assert fn("previous_bar", kind)(d, key, 5) == bar
    assert [fn("ensure_divider", kind)(d, key, o, m) for o, m in MOVES] == ensures


def dividers_cases():
    rng = np.random.default_rng(5)
    sorted_dups = np.sort(rng.integers(0, 60, 40))
    unsorted = rng.integers(0, 60, 33)
    with_nan = np.concatenate([np.sort(rng.integers(0, 60, 20)), [np.nan, np.nan]])
    table = np.stack([sorted_dups.astype(float), rng.random(40)], axis=1)
    return [
        ("sorted with repeats", sorted_dups, "idx"),
        ("sorted with repeats", sorted_dups.astype(float), "fdx"),
        ("single", np.array([30]), "idx"),
        ("unsorted", unsorted, "idx"),
        ("unsorted", unsorted.astype(float), "fdx"),
        ("NaN last", with_nan, "fdx"),
        ("NaN inside", np.array([10.0, np.nan, 20.0, 30.0, np.nan, 40.0]), "fdx"),
        ("strided column", table[:, 0], "fdx"),
        ("reversed view", sorted_dups[::-1][::-1][::2], "idx"),
        ("negative stride", sorted_dups[::-1], "idx"),
    ]


def sorted_as_numpy_sorts(d):
    return np.array_equal(np.sort(d), d, equal_nan=True)


@pytest.mark.parametrize("label, d, kind", dividers_cases(), ids=lambda v: v if isinstance(v, str) else "")
def test_positions_match_searchsorted(label, d, kind, monkeypatch):
    """Every key around every divider: over sorted dividers (NaN last, as
    NumPy sorts) searchsorted's positions, over unsorted ones the halving
    search's, on every NumPy release; followed by the rule."""
    if sorted_as_numpy_sorts(d):
        assert [ref.halving_searchsorted(d, k, s) for k in range(-2, 63) for s in ("left", "right")] == [
            int(np.searchsorted(d, k, s)) for k in range(-2, 63) for s in ("left", "right")]
    else:
        monkeypatch.setattr(ref, "searchsorted", ref.halving_searchsorted)
    for key in range(-2, 63):
        assert fn("get_divider", kind)(d, key) == ref.get(d, key)
        assert fn("next_divider", kind)(d, key) == ref.next_(d, key)
        try:
            expected = ref.previous(d, key)
        except ValueError:
            with pytest.raises(ValueError, match=EARLIER):
                fn("previous_divider", kind)(d, key)
        else:
            assert fn("previous_divider", kind)(d, key) == expected
        assert fn("previous_bar", kind)(d, key, 3) == ref.previous_bar(d, key, 3)
        for offset, match_plus in [(0, 0), (1, 2), (-1, -3), (-4, 1), (3, -1)]:
            assert fn("ensure_divider", kind)(d, key, offset, match_plus) == ref.ensure(d, key, offset, match_plus)


@pytest.mark.parametrize("kind", KINDS)
def test_edges(kind):
    d = np.array([10, 20, 20, 30], dtype=KINDS[kind])
    assert fn("get_divider", kind)(d, 20) == 2
    assert fn("next_divider", kind)(d, 20) == 3
    assert fn("previous_divider", kind)(d, 20) == 0
    assert fn("ensure_divider", kind)(d, 20, 0, 0) == 2
    assert fn("previous_bar", kind)(d, 20, 5) == 0
    # the last divider with match_plus 1, and past the end: not clamped above
    assert fn("ensure_divider", kind)(d, 30, 0, 1) == 4
    assert fn("ensure_divider", kind)(d, 35, 1, 0) == 4
    assert fn("ensure_divider", kind)(d, 35, 0, 0) == 3


@pytest.mark.parametrize("kind", KINDS)
def test_empty_array(kind):
    d = np.array([], dtype=KINDS[kind])
    assert fn("get_divider", kind)(d, 5) == -1
    assert fn("next_divider", kind)(d, 5) == 0
    with pytest.raises(ValueError, match=EARLIER):
        fn("previous_divider", kind)(d, 5)
    # as the store-column ensure answers an empty store
    assert fn("ensure_divider", kind)(d, 5, 3, -2) == 0
    assert fn("previous_bar", kind)(d, 5, 1) == -1


@pytest.mark.parametrize(
    "dividers, key, expected",
    [
        ([10, 20, 30, 40], 19.9, 0),
        ([10, 20, 30, 40], np.float64(20.7), 1),
        ([10, 20, 30, 40], np.int32(20), 1),
        ([10, 20, 30, 40], True, -1),
        ([0, 10], -0.9, 0),  # toward zero, not down
    ],
)
def test_key_conversions(dividers, key, expected):
    """Numbers are truncated toward zero to a 64-bit integer key."""
    assert core.get_divider_idx(np.array(dividers), key) == expected


def test_fdx_key_meets_dividers_as_nearest_float():
    d = np.array([2.0**53, 2.0**60])
    # 2**53 + 1 has no float of its own: it becomes 2**53, an exact divider
    assert core.ensure_divider_fdx(d, 2**53 + 1, 5, 1) == 1
    assert core.ensure_divider_idx(d.astype(np.int64), 2**53 + 1, 5, 1) == 5


def test_nan_divider_is_never_equal():
    d = np.array([10.0, np.nan])
    assert core.ensure_divider_fdx(d, 40, 0, 7) == 0
    # previous bar: x - NaN < bar_val is false, no step back
    assert core.previous_bar_fdx(np.array([np.nan, np.nan]), 40, 5) == -1


def test_exact_difference_in_previous_bar_idx():
    # wrapping arithmetic would make this gap negative and step back
    big = np.iinfo(np.int64).max
    assert core.previous_bar_idx(np.array([-big]), big - 1, 10) == 0


def test_arrays_read_in_place():
    base = np.arange(100, dtype=np.float64).reshape(25, 4) * 10
    ro = base[:, 0]
    ro.flags.writeable = False
    raw = np.zeros(8 * 5 + 1, dtype=np.uint8)
    unaligned = raw[1:].view(np.float64)
    unaligned[:] = [0, 10, 20, 30, 40]

    class Sub(np.ndarray):
        pass

    for d in (ro, unaligned, np.array([0.0, 40, 80]).view(Sub), np.broadcast_to(np.float64(40), (7,))):
        assert core.get_divider_fdx(d, 40) == ref.get(d, 40)
        assert core.ensure_divider_fdx(d, 45, -1, 0) == ref.ensure(d, 45, -1, 0)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: core.get_divider_fdx([1.0, 2.0], 1), TypeError, r"'dividers'.*numpy.ndarray.*list"),
        (lambda: core.ensure_divider_idx("10", 1, 0, 0), TypeError, r"'dividers'.*numpy.ndarray.*str"),
        (lambda: core.get_divider_fdx(np.zeros((2, 2)), 1), ValueError, "one dimension"),
        (lambda: core.get_divider_fdx(np.zeros(()), 1), ValueError, "one dimension, got 0"),
        (lambda: core.get_divider_idx(np.zeros(3), 1), ValueError, "int64.*float64"),
        (lambda: core.get_divider_fdx(np.zeros(3, np.int64), 1), ValueError, "float64.*int64"),
        (lambda: core.previous_bar_idx(np.zeros(3, np.int32), 1, 1), ValueError, "int64.*int32"),
        (lambda: core.next_divider_fdx(np.zeros(3, ">f8"), 1), ValueError, "float64.*>f8"),
        (lambda: core.next_divider_idx(np.zeros(3, "M8[ns]"), 1), ValueError, "int64.*datetime64"),
        (lambda: core.get_divider_fdx(np.zeros(3, object), 1), ValueError, "float64.*object"),
        (lambda: core.get_divider_fdx(np.zeros(3), "1"), TypeError, "minute_val: an integer is required"),
        (lambda: core.get_divider_fdx(np.zeros(3), None), TypeError, "minute_val: an integer is required"),
        (lambda: core.previous_bar_fdx(np.zeros(3), 1, "5"), TypeError, "bar_val: an integer is required"),
        (lambda: core.ensure_divider_fdx(np.zeros(3), 1, [0], 0), TypeError, "offset: an integer is required"),
        (lambda: core.get_divider_idx(np.zeros(3, np.int64), 2**63), OverflowError, "minute_val.*64-bit"),
        (lambda: core.previous_bar_idx(np.zeros(3, np.int64), 1, -(2**63) - 1), OverflowError, "bar_val.*64-bit"),
        (lambda: core.ensure_divider_fdx(np.zeros(3), 1, 2**31, 0), OverflowError, "offset.*32-bit"),
        (lambda: core.ensure_divider_fdx(np.zeros(3), 1, 0, -(2**31) - 1), OverflowError, "match_plus.*32-bit"),
        (lambda: core.ensure_divider_fdx(np.zeros(3), 1, 0, 2**80), OverflowError, "match_plus.*32-bit"),
        (lambda: core.get_divider_fdx(np.zeros(3), float("inf")), OverflowError, ""),
        (lambda: core.get_divider_fdx(np.zeros(3)), TypeError, r"missing 1 required positional argument: 'minute_val'"),
        (lambda: core.get_divider_fdx(np.zeros(3), 1, 2), TypeError, "takes 2 positional arguments but 3"),
        (lambda: core.ensure_divider_fdx(np.zeros(3), 1, 0, 0, 0), TypeError, "takes 4 positional"),
        (lambda: core.get_divider_fdx(np.zeros(3), 1, key=2), TypeError, "unexpected keyword argument 'key'"),
        (lambda: core.get_divider_fdx(np.zeros(3), dividers=np.zeros(3)), TypeError, "multiple values.*'dividers'"),
    ],
)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


def test_keywords_in_any_order():
    d = np.array([10.0, 20.0, 30.0])
    assert core.ensure_divider_fdx(match_plus=0, offset=3, minute_val=25, dividers=d) == 4
    assert core.previous_bar_idx(d.astype(np.int64), bar_val=5, minute_val=22) == 0


@pytest.mark.parametrize("name", ["get_divider", "next_divider", "previous_divider", "ensure_divider", "previous_bar"])
@pytest.mark.parametrize("kind", KINDS)
def test_none_dividers_raise(name, kind, capfd):
    """None passes the argument check and fails in the search: the caller
    gets the error, nothing is printed and no 0 comes back."""
    args = {"ensure_divider": (1, 0, 0), "previous_bar": (1, 1)}.get(name, (1,))
    with pytest.raises(ValueError, match="dividers is None"):
        fn(name, kind)(None, *args)
    assert capfd.readouterr().err == ""


def test_positions_beyond_32_bits_raise():
    # 2**31 + 5 dividers without the memory: one element, zero stride
    huge = np.broadcast_to(np.int64(7), (2**31 + 5,))
    with pytest.raises(OverflowError, match="32-bit"):
        core.get_divider_idx(huge, 8)
    with pytest.raises(OverflowError, match="32-bit"):
        core.next_divider_idx(huge, 7)
    assert core.get_divider_idx(huge, 6) == -1
    d = np.array([10.0, 20.0])
    with pytest.raises(OverflowError, match="32-bit"):
        core.ensure_divider_fdx(d, 25, 2**31 - 1, 0)
    assert core.ensure_divider_fdx(d, 25, 2**31 - 2, 0) == 2**31 - 1


def test_module_surface():
    assert core.searchsorted is np.searchsorted
    import inspect

    assert list(inspect.signature(core.ensure_divider_idx).parameters) == [
        "dividers",
        "minute_val",
        "offset",
        "match_plus",
    ]
