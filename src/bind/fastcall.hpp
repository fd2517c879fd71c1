// Lean argument binding for functions called through CPython's fast calling
// convention (METH_FASTCALL | METH_KEYWORDS, vectorcall): hot calls go
// straight from the interpreter's argument array to C values, without
// building a tuple or going through pybind11's dispatcher.
#pragma once

#include <Python.h>

namespace orvane::bind {

using fastcall_fn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A module-level function in PyMethodDef form.
inline PyMethodDef fastcall_def(const char* name, fastcall_fn fn, const char* doc) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)),
                       METH_FASTCALL | METH_KEYWORDS, doc};
}

inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
#else
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
#endif
}

// Index of keyword `key` among `names[0..n)`, or -1.
inline Py_ssize_t keyword_index(PyObject* key, const char* const* names, Py_ssize_t n) {
    if (!PyUnicode_Check(key)) return -1;
    for (Py_ssize_t j = 0; j < n; ++j)
        if (PyUnicode_CompareWithASCIIString(key, names[j]) == 0) return j;
    return -1;
}

// Binds a call to the `n` required parameters `names` (each by position or
// by keyword) into `out` (borrowed).  On a wrong call sets TypeError, worded
// as the interpreter words it, and returns false.
inline bool bind_required(const char* func, const char* const* names, Py_ssize_t n, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    if (nargs == n && kwnames == nullptr) {
        for (Py_ssize_t j = 0; j < n; ++j) out[j] = args[j];
        return true;
    }
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", func, n,
                     n == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t j = 0; j < n; ++j) out[j] = j < nargs ? args[j] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t j = keyword_index(key, names, n);
        if (j < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", func, key);
            return false;
        }
        if (out[j]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", func, names[j]);
            return false;
        }
        out[j] = args[nargs + k];
    }
    for (Py_ssize_t j = 0; j < n; ++j)
        if (!out[j]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", func, names[j], j + 1);
            return false;
        }
    return true;
}

}  // namespace orvane::bind
