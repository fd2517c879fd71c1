"""The calendar search contract in plain Python over NumPy's searchsorted:
the yardstick of the tests here and of bench/daygrid.py.  Over dividers that
are not sorted in NumPy's order searchsorted's positions mean nothing and
differ between NumPy releases; there the tests put `halving_searchsorted`
in its place, the plain halving search that the array searches run."""
from numpy import searchsorted


def halving_searchsorted(a, v, side="left"):
    """The halving search with the probe at the floor of the middle, NaN
    after every number; over sorted dividers it is searchsorted."""
    lo, hi = 0, len(a)
    while lo < hi:
        mid = (lo + hi) // 2
        # NaN compares false: the search goes left of it
        if a[mid] <= v if side == "right" else a[mid] < v:
            lo = mid + 1
        else:
            hi = mid
    return lo


def get(dividers, minute_val):
    return int(searchsorted(dividers, minute_val, side="right")) - 1


def next_(dividers, minute_val):
    return int(searchsorted(dividers, minute_val, side="right"))


def previous(dividers, minute_val):
    left = int(searchsorted(dividers, minute_val))
    if left == 0:
        raise ValueError("Cannot go earlier in calendar!")
    return left - 1


def previous_bar(dividers, minute_val, bar_val):
    i = int(searchsorted(dividers, minute_val)) - 1
    return i - 1 if minute_val - dividers[max(i, 0)] < bar_val else i


def ensure(dividers, minute_val, offset, match_plus):
    i = int(searchsorted(dividers, minute_val, side="right")) - 1
    if dividers[max(i, 0)] == minute_val:
        return max(i + match_plus, 0)
    return max(i + offset if offset >= 0 else i + offset + 1, 0)
