// core: daygrid
// Calendar searches over columnar-store columns (bcolz carrays and anything
// that answers ndim, len and indexing).  A two-dimensional store is bisected
// reading one key per step, so a search never decompresses the whole column;
// keys and moves are host objects, compared and added as they are.
#include <pybind11/pybind11.h>

#include "daygrid/divider_search.hpp"
#include "fast_method.hpp"
#include "fastcall.hpp"
#include "module_init.hpp"
#include "objects.hpp"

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

// The searcher of the module's functions, made at import and held for the
// process.
const Searcher* searcher = nullptr;

using orvane::bind::Params;

// One fast call bound as a def binds it (the host's TypeError words), then
// `body` over the bound arguments (an optional one left out is null).
template <class Body>
PyObject* bound(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Body body) {
    PyObject* a[4] = {nullptr, nullptr, nullptr, nullptr};
    if (!orvane::bind::bind_args(p, args, nargs, kwnames, a)) return nullptr;
    return orvane::bind::guarded([&] { return body(a); });
}

py::handle arg(PyObject* a) { return py::handle(a); }

template <bool Right>
PyObject* bisect_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"a", "x", "lo", "hi"};
    static const Params p{Right ? "bisect_right" : "bisect_left", names, 4, 2, 0};
    return bound(p, args, nargs, kwnames, [](PyObject** a) -> py::object {
        const py::object zero = py::int_(0), none = py::none();
        return py::int_(bisect(arg(a[0]), arg(a[1]), a[2] ? arg(a[2]) : py::handle(zero), a[3] ? arg(a[3]) : py::handle(none),
                               Right));
    });
}

enum class Search { Get, Next, Previous };

template <Search S>
PyObject* search_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"dividers", "minute_val"};
    static const Params p{S == Search::Get ? "get_divider_fdx" : S == Search::Next ? "next_divider_fdx"
                                                                                   : "previous_divider_fdx",
                          names, 2, 2, 0};
    return bound(p, args, nargs, kwnames, [](PyObject** a) -> py::object {
        bool flat;
        if constexpr (S == Search::Previous) return searcher->left_row(arg(a[0]), arg(a[1]));
        py::object right = searcher->position(arg(a[0]), arg(a[1]), true, &flat);
        if constexpr (S == Search::Get) return right - py::int_(1);
        return right;
    });
}

PyObject* ensure_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"dividers", "minute_val", "offset", "match_plus"};
    static const Params p{"ensure_divider_fdx", names, 4, 4, 0};
    return bound(p, args, nargs, kwnames, [](PyObject** a) {
        return searcher->ensure(arg(a[0]), arg(a[1]), py::reinterpret_borrow<py::object>(a[2]),
                                py::reinterpret_borrow<py::object>(a[3]));
    });
}

}  // namespace

ORVANE_MODULE(_daygrid_search, m) {
    using orvane::bind::fastcall_def;
    searcher = new Searcher{py::module_::import("numpy").attr("searchsorted")};
    m.attr("searchsorted") = searcher->searchsorted;

    static PyMethodDef defs[] = {
        fastcall_def("bisect_right", bisect_fn<true>,
                     "bisect_right($module, a, x, lo=0, hi=None)\n--\n\n"
                     "Insertion row for x among the keys (column 0) of rows lo to hi - 1 of a, after any equal keys."),
        fastcall_def("bisect_left", bisect_fn<false>,
                     "bisect_left($module, a, x, lo=0, hi=None)\n--\n\n"
                     "Insertion row for x among the keys (column 0) of rows lo to hi - 1 of a, before any equal keys."),
        fastcall_def("get_divider_fdx", search_fn<Search::Get>,
                     "get_divider_fdx($module, dividers, minute_val)\n--\n\n"
                     "Last row whose key is at or before minute_val; -1 if there is none."),
        fastcall_def("next_divider_fdx", search_fn<Search::Next>,
                     "next_divider_fdx($module, dividers, minute_val)\n--\n\n"
                     "First row whose key is after minute_val; the row count if there is none."),
        fastcall_def("previous_divider_fdx", search_fn<Search::Previous>,
                     "previous_divider_fdx($module, dividers, minute_val)\n--\n\n"
                     "Last row whose key is strictly before minute_val; ValueError if there is none."),
        fastcall_def("ensure_divider_fdx", ensure_fn,
                     "ensure_divider_fdx($module, dividers, minute_val, offset, match_plus)\n--\n\n"
                     "The row reached from the boundary at or before minute_val by match_plus (when minute_val is\n"
                     "that boundary) or by offset (otherwise), never below 0; 0 for an empty store."),
    };
    py::object modname = m.attr("__name__");
    for (PyMethodDef& def : defs)
        m.attr(def.ml_name) = orvane::bind::own(PyCFunction_NewEx(&def, m.ptr(), modname.ptr()));
}
