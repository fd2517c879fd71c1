// core: daygrid
// Calendar searches over columnar-store columns (bcolz carrays and anything
// that answers ndim, len and indexing).  A two-dimensional store is bisected
// reading one key per step, so a search never decompresses the whole column;
// keys and moves are host objects, compared and added as they are.
#include <pybind11/pybind11.h>

#include "daygrid/divider_search.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

Py_ssize_t as_index(py::handle o) {
    Py_ssize_t v = PyNumber_AsSsize_t(o.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Insertion row of `x` among column 0 of rows lo..hi-1 of `a`: after equal
// keys when `right`, before them otherwise.
Py_ssize_t bisect(py::handle a, py::handle x, py::handle lo_arg, py::handle hi_arg, bool right) {
    Py_ssize_t lo = as_index(lo_arg);
    if (lo < 0) throw py::value_error("lo must be non-negative");
    Py_ssize_t hi = hi_arg.is_none() ? static_cast<Py_ssize_t>(py::len(a)) : as_index(hi_arg);
    py::int_ column(0);
    while (lo < hi) {
        const Py_ssize_t mid = lo + (hi - lo) / 2;
        py::object key = a[py::make_tuple(mid, column)];
        const bool go_left = right ? x < key : !(key < x);
        if (go_left)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

struct Searcher {
    py::object searchsorted;

    // R (right) or L of `x`, chosen afresh from the store's ndim.
    py::object position(py::handle store, py::handle x, bool right, bool* flat) const {
        *flat = py::object(store.attr("ndim")).equal(py::int_(1));
        if (*flat) {
            py::object r = right ? searchsorted(store, x, "side"_a = "right") : searchsorted(store, x);
            // A key array gives an array of rows: refused as the host's
            // operator.index refuses it.
            PyObject* row = PyNumber_Index(r.ptr());
            if (!row) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(row);
        }
        return py::int_(bisect(store, x, py::int_(0), py::none(), right));
    }

    py::object left_row(py::handle store, py::handle x) const {
        bool flat;
        py::int_ left = position(store, x, false, &flat);
        if (left.equal(py::int_(0))) throw py::value_error(orvane::daygrid::kCannotGoEarlier);
        return left - py::int_(1);
    }

    py::object ensure(py::handle store, py::handle x, py::object offset, py::object match_plus) const {
        bool flat;
        const py::object zero = py::int_(0), one = py::int_(1);
        py::object i = position(store, x, true, &flat) - one;
        py::object row = i < zero ? zero : i;
        py::object boundary;
        try {
            boundary = flat ? store[row] : store[py::make_tuple(row, zero)];
        } catch (py::error_already_set& e) {
            // Only an empty store answers 0; other index errors are real faults.
            if (!e.matches(PyExc_IndexError)) throw;
            const Py_ssize_t n = PyObject_Length(store.ptr());
            if (n == 0) return zero;
            if (n < 0) PyErr_Clear();
            throw;
        }
        return orvane::daygrid::ensure_move(i, x.equal(boundary), offset, match_plus, zero, one);
    }
};

}  // namespace

PYBIND11_MODULE(_daygrid_search, m) {
    Searcher s{py::module_::import("numpy").attr("searchsorted")};
    m.attr("searchsorted") = s.searchsorted;

    m.def(
        "bisect_right",
        [](py::object a, py::object x, py::object lo, py::object hi) { return bisect(a, x, lo, hi, true); },
        "a"_a, "x"_a, "lo"_a = 0, "hi"_a = py::none(),
        "Insertion row for x among the keys (column 0) of rows lo to hi - 1 of a, after any equal keys.");
    m.def(
        "bisect_left",
        [](py::object a, py::object x, py::object lo, py::object hi) { return bisect(a, x, lo, hi, false); },
        "a"_a, "x"_a, "lo"_a = 0, "hi"_a = py::none(),
        "Insertion row for x among the keys (column 0) of rows lo to hi - 1 of a, before any equal keys.");
    m.def(
        "get_divider_fdx",
        [s](py::object dividers, py::object minute_val) {
            bool flat;
            return s.position(dividers, minute_val, true, &flat) - py::int_(1);
        },
        "dividers"_a, "minute_val"_a, "Last row whose key is at or before minute_val; -1 if there is none.");
    m.def(
        "next_divider_fdx",
        [s](py::object dividers, py::object minute_val) {
            bool flat;
            return s.position(dividers, minute_val, true, &flat);
        },
        "dividers"_a, "minute_val"_a, "First row whose key is after minute_val; the row count if there is none.");
    m.def(
        "previous_divider_fdx",
        [s](py::object dividers, py::object minute_val) { return s.left_row(dividers, minute_val); },
        "dividers"_a, "minute_val"_a,
        "Last row whose key is strictly before minute_val; ValueError if there is none.");
    m.def(
        "ensure_divider_fdx",
        [s](py::object dividers, py::object minute_val, py::object offset, py::object match_plus) {
            return s.ensure(dividers, minute_val, offset, match_plus);
        },
        "dividers"_a, "minute_val"_a, "offset"_a, "match_plus"_a,
        "The row reached from the boundary at or before minute_val by match_plus (when minute_val is\n"
        "that boundary) or by offset (otherwise), never below 0; 0 for an empty store.");
}
