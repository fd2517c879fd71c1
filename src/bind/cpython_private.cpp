/*
 * Holds the switch between direct layout access and public calls, with the lookups that are too
 * long for the header. The two NumPy helpers consult the switch themselves, while
 * type_lookup_public is the public path alone. Ownership differs: the class lookup lends its
 * reference, numpy_column returns a new one.
 */
#include "cpython_private.hpp"

#include <pybind11/numpy.h>

#include <cstdlib>
#include <cstring>

namespace orvane::bind::priv {

bool fast_paths() {
    // Read at the first call and kept, so later changes of the environment have no effect; only
    // the exact text "1" turns the fast paths off.
    static const bool on = [] {
        const char* v = std::getenv("ORVANE_PUBLIC_API");
        return !(v && std::strcmp(v, "1") == 0);
    }();
    return on;
}

PyObject* type_lookup_public(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    if (!mro) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        PyObject* dict = PyType_GetDict(base);  // new reference; the class keeps it
        Py_XDECREF(dict);
#else
        PyObject* dict = base->tp_dict;
#endif
        if (!dict) continue;
        PyObject* v = PyDict_GetItemWithError(dict, name);
        if (v) return v;
        if (PyErr_Occurred()) PyErr_Clear();  // a text key: cannot fail
    }
    return nullptr;
}

PyObject* numpy_column(PyObject* array, PyTypeObject* ndarray, PyObject* index) {
    namespace py = pybind11;
    using py::detail::npy_api;
    using py::detail::PyArray_Proxy;
    const auto* a = reinterpret_cast<const PyArray_Proxy*>(array);
    // A subclass may index in its own way, and an array with no columns has to raise IndexError,
    // so both go through indexing. nd is tested before dimensions[1] is read.
    if (!raw_numpy_views() || Py_TYPE(array) != ndarray || a->nd != 2 || a->dimensions[1] < 1)
        return PyObject_GetItem(array, index);
    const npy_api& api = npy_api::get();
    // The array constructor takes over this reference, even when it fails.
    Py_INCREF(a->descr);
    // One dimension uses just the first shape and stride: a (5, 3) array with strides (24, 8)
    // gives 5 elements 24 bytes apart, from the same start.
    PyObject* view = api.PyArray_NewFromDescr_(api.PyArray_Type_, a->descr, 1, a->dimensions, a->strides, a->data,
                                               a->flags & npy_api::NPY_ARRAY_WRITEABLE_, array);
    if (!view) return nullptr;
    // The base keeps the shared data alive; setting it consumes this reference, so the failure
    // path releases the view alone.
    Py_INCREF(array);
    if (api.PyArray_SetBaseObject_(view, array) < 0) {
        Py_DECREF(view);
        return nullptr;
    }
    return view;
}

bool numpy_fields(PyObject* array, ArrayFields* out) {
    namespace py = pybind11;
    if (fast_paths()) {
        const auto* a = reinterpret_cast<const py::detail::PyArray_Proxy*>(array);
        const auto* d = reinterpret_cast<const py::detail::PyArrayDescr_Proxy*>(a->descr);
        *out = ArrayFields{a->nd, a->data, a->nd ? a->dimensions[0] : 0, a->nd ? a->strides[0] : 0, d->type_num,
                           d->byteorder, a->descr};
        return true;
    }
    try {
        // The array's own dtype object, which the array keeps alive.  Read
        // first: a subtype's attribute may run host code, which may move the
        // data.
        PyObject* descr = PyObject_GetAttrString(array, "dtype");
        if (!descr) return false;
        Py_DECREF(descr);
        auto a = py::reinterpret_borrow<py::array>(array);
        const py::dtype dt = a.dtype();
        // shape(0) and strides(0) throw for an array without dimensions, hence the zeros below.
        const int nd = static_cast<int>(a.ndim());
        *out = ArrayFields{nd, static_cast<const char*>(a.data()), nd ? a.shape(0) : 0, nd ? a.strides(0) : 0,
                           dt.num(), dt.byteorder(), descr};
        return true;
    } catch (py::error_already_set& e) {
        e.restore();
        return false;
    }
}

}  // namespace orvane::bind::priv
