// core: daygrid
// Calendar searches over one-dimensional NumPy arrays of int64 (_idx) or
// float64 (_fdx) dividers.  These sit on the backtest's per-bar path, so the
// arguments go straight from the interpreter's call array to C values and
// the dividers are read in place through the array's own stride.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <type_traits>

#include "daygrid/divider_search.hpp"
#include "daygrid_column.hpp"
#include "fastcall.hpp"
#include "module_init.hpp"
#include "objects.hpp"

namespace py = pybind11;
namespace dg = orvane::daygrid;

namespace {

PyObject* ndarray_type = nullptr;  // numpy.ndarray, held for the process
PyObject* column_zero = nullptr;   // the index pair (slice(None), 0)

// NumPy's type numbers (stable across its versions).
constexpr int kNpyLong = 7;
constexpr int kNpyLongLong = 9;
constexpr int kNpyDouble = 12;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr char kSwapped = '<';
#else
constexpr char kSwapped = '>';
#endif

template <class T>
struct Element;
template <>
struct Element<std::int64_t> {
    static constexpr const char* name = "int64 (signed 64-bit integer)";
    static bool accepts(int type_num) {
        return type_num == kNpyLongLong || (sizeof(long) == 8 && type_num == kNpyLong);
    }
};
template <>
struct Element<double> {
    static constexpr const char* name = "float64 (64-bit float)";
    static bool accepts(int type_num) { return type_num == kNpyDouble; }
};

// Views `o` as dividers; false with the error set.  None passes here (it
// fails in the search, see no_array).
template <class T>
bool read_dividers(PyObject* o, dg::Strided* out, bool* none) {
    *none = o == Py_None;
    if (*none) return true;
    if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(ndarray_type))) {
        PyErr_Format(PyExc_TypeError, "Argument 'dividers' has incorrect type (expected numpy.ndarray, got %s)",
                     Py_TYPE(o)->tp_name);
        return false;
    }
    orvane::bind::priv::ArrayFields a;
    if (!orvane::bind::priv::numpy_fields(o, &a)) return false;
    if (a.nd != 1) {
        PyErr_Format(PyExc_ValueError, "dividers must have one dimension, got %d", a.nd);
        return false;
    }
    if (!Element<T>::accepts(a.type_num) || a.byteorder == kSwapped) {
        PyErr_Format(PyExc_ValueError, "dividers must hold %s elements, got %S", Element<T>::name, a.descr);
        return false;
    }
    out->data = a.data;
    out->stride = a.stride0;
    out->size = a.size0;
    return true;
}

// Integer argument: ints as they are, other numbers truncated toward zero
// (float, NumPy scalars), anything else refused.  `*host_ran` is set when
// the conversion may have run host code (a conversion method, or a
// collection on allocating the result).
bool read_integer(PyObject* o, const char* name, long long lo, long long hi, const char* range, long long* out,
                  bool* host_ran) {
    PyObject* num;
    if (PyLong_Check(o)) {
        Py_INCREF(o);
        num = o;
    } else {
        const PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
        if (!nb || (!nb->nb_int && !nb->nb_index)) {
            PyErr_Format(PyExc_TypeError, "%s: an integer is required (got type %s)", name, Py_TYPE(o)->tp_name);
            return false;
        }
        *host_ran = true;
        num = PyNumber_Long(o);
        if (!num) return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(num, &overflow);
    Py_DECREF(num);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow || v < lo || v > hi) {
        PyErr_Format(PyExc_OverflowError, "%s is out of the signed %s range", name, range);
        return false;
    }
    *out = v;
    return true;
}

bool read_int64(PyObject* o, const char* name, long long* out, bool* host_ran) {
    return read_integer(o, name, INT64_MIN, INT64_MAX, "64-bit", out, host_ran);
}

bool read_int32(PyObject* o, const char* name, long long* out, bool* host_ran) {
    return read_integer(o, name, INT32_MIN, INT32_MAX, "32-bit", out, host_ran);
}

// Positions are 32-bit: one that does not fit is the caller's error, never
// a silently wrong position.
PyObject* position(std::int64_t p) {
    if (p < INT32_MIN || p > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "position %lld is out of the signed 32-bit range",
                     static_cast<long long>(p));
        return nullptr;
    }
    return PyLong_FromLong(static_cast<long>(p));
}

PyObject* no_array() {
    PyErr_SetString(PyExc_ValueError, "dividers is None: there is no array to search");
    return nullptr;
}

enum class Kind { Get, Next, Previous, PreviousBar, Ensure };

constexpr const char* function_name(bool fdx, Kind k) {
    switch (k) {
        case Kind::Get: return fdx ? "get_divider_fdx" : "get_divider_idx";
        case Kind::Next: return fdx ? "next_divider_fdx" : "next_divider_idx";
        case Kind::Previous: return fdx ? "previous_divider_fdx" : "previous_divider_idx";
        case Kind::PreviousBar: return fdx ? "previous_bar_fdx" : "previous_bar_idx";
        default: return fdx ? "ensure_divider_fdx" : "ensure_divider_idx";
    }
}

// One search.  `table`, when given, is the array whose column 0 the
// dispatch passed as `dividers`.
template <class T, Kind K>
PyObject* search(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* table) {
    constexpr Py_ssize_t n = K == Kind::Ensure ? 4 : K == Kind::PreviousBar ? 3 : 2;
    static const char* const names[] = {"dividers", "minute_val", K == Kind::Ensure ? "offset" : "bar_val",
                                        "match_plus"};
    PyObject* a[4];
    static const orvane::bind::Params params{function_name(std::is_same_v<T, double>, K), names, n, n, 0};
    if (!orvane::bind::bind_args(params, args, nargs, kwnames, a)) return nullptr;
    dg::Strided d{};
    bool none = false, host_ran = false;
    long long key = 0, third = 0, fourth = 0;
    if (!read_dividers<T>(a[0], &d, &none) || !read_int64(a[1], "minute_val", &key, &host_ran)) return nullptr;
    if constexpr (K == Kind::PreviousBar) {
        if (!read_int64(a[2], "bar_val", &third, &host_ran)) return nullptr;
    }
    if constexpr (K == Kind::Ensure) {
        if (!read_int32(a[2], "offset", &third, &host_ran) || !read_int32(a[3], "match_plus", &fourth, &host_ran))
            return nullptr;
    }
    // Host code may have resized the array (moving its data) or changed it:
    // it is read again, and the dispatch's column is taken afresh.
    py::object column;
    if (host_ran && !none) {
        PyObject* arr = a[0];
        if (table) {
            column = py::reinterpret_steal<py::object>(orvane::bind::priv::numpy_column(
                table, reinterpret_cast<PyTypeObject*>(ndarray_type), column_zero));
            if (!column) return nullptr;
            arr = column.ptr();
        }
        if (!read_dividers<T>(arr, &d, &none)) return nullptr;
    }
    if (none) return no_array();
    // The key meets float dividers as the nearest float.
    const T k = static_cast<T>(key);
    if constexpr (K == Kind::Get) return position(dg::right_position(d, k) - 1);
    if constexpr (K == Kind::Next) return position(dg::right_position(d, k));
    if constexpr (K == Kind::Previous) {
        const std::int64_t left = dg::left_position(d, k);
        if (left == 0) {
            PyErr_SetString(PyExc_ValueError, dg::kCannotGoEarlier);
            return nullptr;
        }
        return position(left - 1);
    }
    if constexpr (K == Kind::PreviousBar) return position(dg::previous_bar_position(d, k, static_cast<T>(third)));
    if constexpr (K == Kind::Ensure) return position(dg::ensure_position(d, k, third, fourth));
}

template <class T, Kind K>
PyObject* search_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return search<T, K>(args, nargs, kwnames, nullptr);
}

template <class T, Kind K>
PyObject* column_fn(PyObject* table, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return search<T, K>(args, nargs, kwnames, table);
}

struct Search {
    PyMethodDef def;
    dg::ColumnSearchFn over_column;
};

// Docstrings carry the signature, for inspect and help().
#define SEARCH(name, T, K, args, text)                                                                        \
    Search {                                                                                                  \
        fastcall_def(name, search_fn<T, K>, name "($module, dividers, minute_val" args ")\n--\n\n" text), \
            column_fn<T, K>                                                                                   \
    }
#define GET_DOC "Position of the last divider at or before minute_val; -1 if there is none."
#define NEXT_DOC "Position of the first divider after minute_val; len(dividers) if there is none."
#define PREVIOUS_DOC "Position of the last divider strictly before minute_val; ValueError if there is none."
#define BAR_DOC                                                                                  \
    "Position of the last divider strictly before minute_val, one less when minute_val lies\n" \
    "less than bar_val after it: for bar start times, the last bar that has ended."
#define ENSURE_DOC                                                                                  \
    "The divider at or before minute_val, moved by match_plus when minute_val is that divider\n" \
    "and by offset otherwise (a backward offset counts the divider after minute_val as its\n"    \
    "first step); never below 0, not clamped above."

}  // namespace

ORVANE_MODULE(_daygrid_core, m) {
    using orvane::bind::fastcall_def;
    py::module_ numpy = py::module_::import("numpy");
    ndarray_type = orvane::bind::keep(numpy.attr("ndarray"));
    column_zero = orvane::bind::keep(py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0));
    // Over sorted dividers the native halving search gives NumPy's
    // searchsorted positions; the module still binds that function as its
    // reference search.
    m.attr("searchsorted") = numpy.attr("searchsorted");

    using I = std::int64_t;
    static Search searches[] = {
        SEARCH("get_divider_idx", I, Kind::Get, "", GET_DOC),
        SEARCH("get_divider_fdx", double, Kind::Get, "", GET_DOC),
        SEARCH("next_divider_idx", I, Kind::Next, "", NEXT_DOC),
        SEARCH("next_divider_fdx", double, Kind::Next, "", NEXT_DOC),
        SEARCH("previous_divider_idx", I, Kind::Previous, "", PREVIOUS_DOC),
        SEARCH("previous_divider_fdx", double, Kind::Previous, "", PREVIOUS_DOC),
        SEARCH("previous_bar_idx", I, Kind::PreviousBar, ", bar_val", BAR_DOC),
        SEARCH("previous_bar_fdx", double, Kind::PreviousBar, ", bar_val", BAR_DOC),
        SEARCH("ensure_divider_idx", I, Kind::Ensure, ", offset, match_plus", ENSURE_DOC),
        SEARCH("ensure_divider_fdx", double, Kind::Ensure, ", offset, match_plus", ENSURE_DOC),
    };
    constexpr int count = sizeof searches / sizeof searches[0];
    static dg::ColumnSearch twins[count];
    static const dg::ColumnSearches published{twins, count};
    py::object modname = m.attr("__name__");
    for (int i = 0; i < count; ++i) {
        PyMethodDef& def = searches[i].def;
        twins[i] = dg::ColumnSearch{def.ml_meth, searches[i].over_column};
        py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&def, m.ptr(), modname.ptr()));
        if (!fn) throw py::error_already_set();
        m.attr(def.ml_name) = fn;
    }
    m.attr("_column_searches") = py::capsule(&published, dg::kColumnSearchesName);
}
