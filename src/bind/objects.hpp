// The small object helpers every module shares, one copy each.  The
// pybind11 forms throw py::error_already_set; the *_raw forms are for C
// paths that a benchmark names and return null or -1 with the error set.
//
// References: a C API result that is a new reference is adopted with own()
// (throws on null); a borrowed one is taken with borrow().  Module-level
// references are filled once at init with keep() and never released, since
// an extension module is never unloaded.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "cpython_private.hpp"

namespace orvane::bind {

namespace py = pybind11;

// ---- references

// Adopts the new reference a C API call returned; throws on null.
inline py::object own(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
inline py::object borrow(PyObject* r) { return py::reinterpret_borrow<py::object>(r); }

// A module-level reference, held for the life of the process.
inline PyObject* keep(py::object o) { return o.release().ptr(); }

// ---- calls

inline PyObject* vcall(PyObject* callable, PyObject* const* args, size_t nargs) {
    return priv::vectorcall(callable, args, nargs, nullptr);
}

// callable(args...) with positional arguments (borrowed PyObject*).
template <class... A>
py::object call(PyObject* callable, A... args) {
    PyObject* argv[sizeof...(A) + 1] = {args..., nullptr};
    return own(vcall(callable, argv, sizeof...(A)));
}

// callable(*args, **kwargs) with a tuple and a dict (or null / None).
inline py::object apply(py::handle callable, py::handle args, py::handle kwargs = py::handle()) {
    PyObject* kw = kwargs && !kwargs.is_none() ? kwargs.ptr() : nullptr;
    return own(PyObject_Call(callable.ptr(), args.ptr(), kw));
}

// self.name(args...) without making a bound method object.
template <class... A>
py::object call_method(PyObject* self, PyObject* name, A... args) {
#if PY_VERSION_HEX >= 0x03090000
    PyObject* argv[sizeof...(A) + 1] = {self, args...};
    return own(PyObject_VectorcallMethod(name, argv, sizeof...(A) + 1, nullptr));
#else
    return own(PyObject_CallMethodObjArgs(self, name, args..., nullptr));
#endif
}

// ---- attributes, items, comparisons

inline py::object getattr_(PyObject* o, PyObject* name) { return own(PyObject_GetAttr(o, name)); }
inline void set_attr(PyObject* o, PyObject* name, PyObject* v) {
    if (PyObject_SetAttr(o, name, v) < 0) throw py::error_already_set();
}

// getattr(o, name, default) as the host reads it: only AttributeError
// gives the default; any other error (KeyboardInterrupt included) propagates.
// pybind11's own three-argument getattr clears every error, so modules use
// this one for attributes of outside objects.
inline py::object getattr_or(py::handle o, const char* name, py::handle dflt) {
    PyObject* r = PyObject_GetAttrString(o.ptr(), name);
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    return py::reinterpret_steal<py::object>(r);
}

// operator.index(v) as a C long long: TypeError for a value that is no
// integer, OverflowError beyond 64 bits, in the host's words.
inline long long index_ll(py::handle v) {
    py::object i = own(PyNumber_Index(v.ptr()));
    const long long r = PyLong_AsLongLong(i.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// obj[key], or a null object when the lookup raised KeyError.
inline py::object get_item_or_null(py::handle obj, py::handle key) {
    PyObject* r = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(r);
}

// `a <op> b` as the host answers it (op: Py_LT, Py_EQ, ...), with a
// shortcut for two exact ints that fit a C long.  -1 with the error set.
inline int compare_raw(PyObject* a, PyObject* b, int op) {
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        int oa = 0, ob = 0;
        const long x = PyLong_AsLongAndOverflow(a, &oa);
        const long y = PyLong_AsLongAndOverflow(b, &ob);
        if (!oa && !ob) {
            switch (op) {
                case Py_LT: return x < y;
                case Py_LE: return x <= y;
                case Py_EQ: return x == y;
                case Py_NE: return x != y;
                case Py_GT: return x > y;
                case Py_GE: return x >= y;
            }
        }
        if (PyErr_Occurred()) PyErr_Clear();
    }
    return PyObject_RichCompareBool(a, b, op);
}
inline bool compare(py::handle a, py::handle b, int op) {
    const int r = compare_raw(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
inline bool equal(PyObject* a, PyObject* b) { return compare(a, b, Py_EQ); }

inline bool is_instance(PyObject* o, PyObject* cls) {
    const int r = PyObject_IsInstance(o, cls);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `v in collection`.
inline bool contains(PyObject* collection, PyObject* v) {
    const int r = PySequence_Contains(collection, v);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// ---- module globals

// A global of a module (its __dict__ `globals`), read at call time as the
// module's own code would read it: new reference, or null with NameError.
inline PyObject* module_global_raw(PyObject* globals, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(globals, name);
    if (v) {
        Py_INCREF(v);
        return v;
    }
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}
inline py::object module_global(py::handle globals, const char* name) {
    return own(module_global_raw(globals.ptr(), py::str(name).ptr()));
}

}  // namespace orvane::bind
