// Lean argument binding for functions called through CPython's fast calling
// convention (METH_FASTCALL | METH_KEYWORDS, vectorcall): hot calls go
// straight from the interpreter's argument array to C values, without
// building a tuple or going through pybind11's dispatcher.
#pragma once

#include <Python.h>

#include "cpython_private.hpp"

namespace orvane::bind {

using fastcall_fn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A module-level function in PyMethodDef form.
inline PyMethodDef fastcall_def(const char* name, fastcall_fn fn, const char* doc) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)),
                       METH_FASTCALL | METH_KEYWORDS, doc};
}

using priv::vectorcall;

// Index of keyword `key` among `names[0..n)`, or -1.
inline Py_ssize_t keyword_index(PyObject* key, const char* const* names, Py_ssize_t n) {
    if (!PyUnicode_Check(key)) return -1;
    for (Py_ssize_t j = 0; j < n; ++j)
        if (PyUnicode_CompareWithASCIIString(key, names[j]) == 0) return j;
    return -1;
}

// Parameters of one function: the first `required` of `names` must be
// given; `shown` extra leading parameters (self, cls) are counted in the
// messages as the host counts them.
struct Params {
    const char* func;
    const char* const* names;
    Py_ssize_t n;
    Py_ssize_t required;
    Py_ssize_t shown;
};

// Any call but the one with every parameter by position.
bool bind_args_slow(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// Binds a fast call into out[0..n) (borrowed; null for an optional
// parameter left out), as the host binds a plain def: each parameter by
// position or keyword, with its TypeError messages.  On a wrong call sets
// TypeError and returns false.
inline bool bind_args(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    if (nargs == p.n && !kwnames) {  // every parameter by position: the common call
        for (Py_ssize_t j = 0; j < nargs; ++j) out[j] = args[j];
        return true;
    }
    return bind_args_slow(p, args, nargs, kwnames, out);
}

}  // namespace orvane::bind
