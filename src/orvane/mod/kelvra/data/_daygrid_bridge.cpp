// Entry of the calendar searches: each export hands its call to the array
// searches (for NumPy arrays, as column 0) or to the store-column searches
// (for everything else).  The exports are vectorcall objects, so a call
// costs one column view and one fast call to the back-end.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

#include "daygrid_column.hpp"
#include "fastcall.hpp"
#include "module_init.hpp"
#include "objects.hpp"
#include "signature.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "orvane.mod.kelvra.data._daygrid_bridge";
constexpr const char* kName = "_divider_func";

PyObject* ndarray_type = nullptr;  // numpy.ndarray, held for the process
PyObject* column_zero = nullptr;   // the index pair (slice(None), 0)
PyObject* signature = nullptr;     // (dividers, *args, **kwargs), for inspect
const orvane::daygrid::ColumnSearches* column_searches = nullptr;  // _daygrid_core's

struct DividerFunc {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* array_fn;
    PyObject* bcolz_fn;
    PyObject* export_name;  // the module attribute that holds it, or null
    // array_fn's twin over a table's column 0 when it is an array search
    // of _daygrid_core (which then may take the column afresh), else null.
    orvane::daygrid::ColumnSearchFn over_column;
};

PyTypeObject divider_func_type;

// dividers[:, 0], as a view built straight from the array where it can be.
PyObject* column_of(PyObject* dividers) {
    return orvane::bind::priv::numpy_column(dividers, reinterpret_cast<PyTypeObject*>(ndarray_type), column_zero);
}

PyObject* divider_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const auto* f = reinterpret_cast<DividerFunc*>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    static const char* const names[] = {"dividers"};
    Py_ssize_t kw_dividers = -1;
    for (Py_ssize_t k = 0; k < nkw && kw_dividers < 0; ++k)
        if (orvane::bind::keyword_index(PyTuple_GET_ITEM(kwnames, k), names, 1) == 0) kw_dividers = k;
    if (nargs > 0 && kw_dividers >= 0) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument 'dividers'", kName);
        return nullptr;
    }
    if (nargs == 0 && kw_dividers < 0) {
        PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: 'dividers'", kName);
        return nullptr;
    }
    PyObject* dividers = nargs > 0 ? args[0] : args[nargs + kw_dividers];

    PyObject* target;
    py::object first;
    orvane::daygrid::ColumnSearchFn over_column = nullptr;
    if (PyObject_TypeCheck(dividers, reinterpret_cast<PyTypeObject*>(ndarray_type))) {
        first = py::reinterpret_steal<py::object>(column_of(dividers));
        if (!first) return nullptr;
        target = f->array_fn;
        over_column = f->over_column;
    } else {
        first = py::reinterpret_borrow<py::object>(dividers);
        target = f->bcolz_fn;
    }

    // The boundaries first, then the other arguments in the order given.
    // Slot 0 is spare so the back-end may use the vectorcall offset.
    const Py_ssize_t rest = nargs > 0 ? nargs - 1 : 0;
    const Py_ssize_t total = 1 + rest + nkw - (kw_dividers >= 0 ? 1 : 0);
    PyObject* small[8];
    std::vector<PyObject*> large;
    PyObject** buf = small;
    if (total + 1 > 8) {
        large.resize(static_cast<size_t>(total + 1));
        buf = large.data();
    }
    PyObject** out = buf + 1;
    out[0] = first.ptr();
    for (Py_ssize_t j = 0; j < rest; ++j) out[1 + j] = args[1 + j];
    py::object new_kwnames;
    PyObject* pass_kwnames = kwnames;
    if (kw_dividers >= 0) {
        // `dividers` came by keyword: pass the other keywords on without it.
        pass_kwnames = nullptr;
        if (nkw > 1) {
            new_kwnames = py::reinterpret_steal<py::object>(PyTuple_New(nkw - 1));
            if (!new_kwnames) return nullptr;
            for (Py_ssize_t k = 0, w = 0; k < nkw; ++k) {
                if (k == kw_dividers) continue;
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                Py_INCREF(key);
                PyTuple_SET_ITEM(new_kwnames.ptr(), w++, key);
            }
            pass_kwnames = new_kwnames.ptr();
        }
    }
    for (Py_ssize_t k = 0, w = 0; k < nkw; ++k)
        if (k != kw_dividers) out[1 + rest + w++] = args[nargs + k];
    if (over_column) return over_column(dividers, out, 1 + rest, pass_kwnames);
    return orvane::bind::vectorcall(target, out, static_cast<size_t>(1 + rest) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                    pass_kwnames);
}

int df_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<DividerFunc*>(self);
    Py_VISIT(f->array_fn);
    Py_VISIT(f->bcolz_fn);
    Py_VISIT(f->export_name);
    return 0;
}

int df_clear(PyObject* self) {
    auto* f = reinterpret_cast<DividerFunc*>(self);
    Py_CLEAR(f->array_fn);
    Py_CLEAR(f->bcolz_fn);
    Py_CLEAR(f->export_name);
    return 0;
}

void df_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    df_clear(self);
    PyObject_GC_Del(self);
}

PyObject* df_repr(PyObject* self) { return PyUnicode_FromFormat("<function _wrapfunc.<locals>.%s at %p>", kName, self); }

PyObject* df_name(PyObject*, void*) { return PyUnicode_FromString(kName); }
PyObject* df_qualname(PyObject*, void*) { return PyUnicode_FromFormat("_wrapfunc.<locals>.%s", kName); }
PyObject* df_module(PyObject*, void*) { return PyUnicode_FromString(kModule); }
// inspect reads a def's parameters from its code; this type has none.
PyObject* df_signature(PyObject*, void*) {
    Py_INCREF(signature);
    return signature;
}

// Pickled by reference as a module-level def is: an export by its name in
// the module; any other one by its qualified name, which names no module
// attribute, so pickling it fails as for a function made inside a call.
// copy and deepcopy give the function itself.
PyObject* df_reduce(PyObject* self, PyObject*) {
    auto* f = reinterpret_cast<DividerFunc*>(self);
    if (f->export_name) {
        Py_INCREF(f->export_name);
        return f->export_name;
    }
    return df_qualname(self, nullptr);
}

PyMethodDef df_methods[] = {
    {"__reduce__", df_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef df_getset[] = {
    {const_cast<char*>("__name__"), df_name, nullptr, nullptr, nullptr},
    {const_cast<char*>("__qualname__"), df_qualname, nullptr, nullptr, nullptr},
    {const_cast<char*>("__module__"), df_module, nullptr, nullptr, nullptr},
    {const_cast<char*>("__signature__"), df_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* divider_type() {
    PyTypeObject& t = divider_func_type;
    t.tp_name = "orvane.mod.kelvra.data._daygrid_bridge.divider_function";
    t.tp_basicsize = sizeof(DividerFunc);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | orvane::bind::priv::kHaveVectorcall;
    t.tp_vectorcall_offset = offsetof(DividerFunc, vectorcall);
    t.tp_call = PyVectorcall_Call;
    t.tp_dealloc = df_dealloc;
    t.tp_traverse = df_traverse;
    t.tp_clear = df_clear;
    t.tp_repr = df_repr;
    t.tp_getset = df_getset;
    t.tp_methods = df_methods;
    t.tp_doc = "_divider_func(dividers, *args, **kwargs)\n--\n\n"
               "Calendar search: a NumPy array goes to the array search as its column 0,\n"
               "anything else to the store-column search; other arguments pass on unchanged.";
    if (PyType_Ready(&t) < 0) throw py::error_already_set();
    return &t;
}

PyObject* wrapfunc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"array_fn", "bcolz_fn"};
    static const orvane::bind::Params params{"_wrapfunc", names, 2, 2, 0};
    PyObject* a[2];
    if (!orvane::bind::bind_args(params, args, nargs, kwnames, a)) return nullptr;
    auto* f = PyObject_GC_New(DividerFunc, &divider_func_type);
    if (!f) return nullptr;
    f->vectorcall = divider_call;
    Py_INCREF(a[0]);
    Py_INCREF(a[1]);
    f->array_fn = a[0];
    f->bcolz_fn = a[1];
    f->export_name = nullptr;
    f->over_column = orvane::daygrid::column_twin(*column_searches, a[0]);
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return reinterpret_cast<PyObject*>(f);
}

}  // namespace

ORVANE_MODULE(_daygrid_bridge, m) {
    divider_type();
    py::module_::import("numpy");
    py::object ndarray = py::module_::import("numpy").attr("ndarray");
    ndarray_type = orvane::bind::keep(ndarray);
    column_zero = orvane::bind::keep(py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0));
    signature = orvane::bind::keep(orvane::bind::make_signature({{"dividers", {}}}, "args", "kwargs"));

    m.attr("ndarray") = ndarray;
    py::module_ array_bisect = py::module_::import("orvane.mod.kelvra.data._daygrid_core");
    m.attr("array_bisect") = array_bisect;
    column_searches = static_cast<const orvane::daygrid::ColumnSearches*>(
        PyCapsule_GetPointer(array_bisect.attr("_column_searches").ptr(), orvane::daygrid::kColumnSearchesName));
    if (!column_searches) throw py::error_already_set();
    py::module_ bcolz_bisect = py::module_::import("orvane.mod.kelvra.data._daygrid_search");
    m.attr("bcolz_bisect") = bcolz_bisect;

    static PyMethodDef wrap_def = orvane::bind::fastcall_def(
        "_wrapfunc", wrapfunc,
        "_wrapfunc($module, array_fn, bcolz_fn)\n--\n\n"
        "A calendar search that sends NumPy arrays to array_fn and other boundaries to bcolz_fn.");
    py::object wrap = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&wrap_def, m.ptr(), m.attr("__name__").ptr()));
    if (!wrap) throw py::error_already_set();
    m.attr("_wrapfunc") = wrap;

    // The store column has no integer-typed searches: _idx exports use the
    // _fdx ones there.
    static const char* const exports[][3] = {
        {"get_divider_idx", "get_divider_idx", "get_divider_fdx"},
        {"get_divider_fdx", "get_divider_fdx", "get_divider_fdx"},
        {"next_divider_idx", "next_divider_idx", "next_divider_fdx"},
        {"next_divider_fdx", "next_divider_fdx", "next_divider_fdx"},
        {"previous_divider_idx", "previous_divider_idx", "previous_divider_fdx"},
        {"previous_divider_fdx", "previous_divider_fdx", "previous_divider_fdx"},
        {"ensure_divider_idx", "ensure_divider_idx", "ensure_divider_fdx"},
        {"ensure_divider_fdx", "ensure_divider_fdx", "ensure_divider_fdx"},
    };
    using namespace pybind11::literals;
    for (const auto& e : exports) {
        py::object fn = wrap("array_fn"_a = array_bisect.attr(e[1]), "bcolz_fn"_a = bcolz_bisect.attr(e[2]));
        reinterpret_cast<DividerFunc*>(fn.ptr())->export_name = py::str(e[0]).release().ptr();
        m.attr(e[0]) = fn;
    }
}
