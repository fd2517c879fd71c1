// `from module import name` as the host's statement runs it: a name the
// module lacks (and no loaded submodule of that name) is the host's
// ImportError "cannot import name ...", with its `name` and `path` set, not
// the AttributeError of a plain attribute read.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "objects.hpp"

namespace orvane::bind {

namespace py = pybind11;

// `module` and `name` are texts.
inline py::object import_from(PyObject* module, PyObject* name) {
    // A loaded module is taken from sys.modules, as the statement finds it;
    // a name in its own map needs nothing more.
    // Held: the lookup in its map compares keys, which may drop it from
    // sys.modules.
    PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), module);
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    py::object loaded = found ? borrow(found) : py::object();
    if (loaded && PyModule_CheckExact(loaded.ptr())) {
        if (PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(loaded.ptr()), name)) return borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // The import machinery, which also loads a submodule of that name.
    py::object fromlist = own(PyTuple_Pack(1, name));
    py::object mod = own(PyImport_ImportModuleLevelObject(module, nullptr, nullptr, fromlist.ptr(), 0));
    PyObject* v = PyObject_GetAttr(mod.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();

    // A submodule loaded under the full name stands in for the attribute.
    PyObject* pkgname = PyObject_GetAttrString(mod.ptr(), "__name__");
    if (pkgname && !PyUnicode_Check(pkgname)) Py_CLEAR(pkgname);
    if (!pkgname) PyErr_Clear();
    py::object pkg = pkgname ? py::reinterpret_steal<py::object>(pkgname) : py::object();
    if (pkg) {
        py::object full = own(PyUnicode_FromFormat("%U.%U", pkg.ptr(), name));
        if (PyObject* sub = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.ptr())) return borrow(sub);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject* path = PyModule_Check(mod.ptr()) ? PyModule_GetFilenameObject(mod.ptr()) : nullptr;
    if (!path) PyErr_Clear();
    py::object file = path ? py::reinterpret_steal<py::object>(path) : py::object();
    py::object shown = pkg ? pkg : own(PyUnicode_FromString("<unknown module name>"));
    py::object message =
        file ? own(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, shown.ptr(), file.ptr()))
             : own(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name, shown.ptr()));
    PyErr_SetImportError(message.ptr(), pkg ? pkg.ptr() : nullptr, file ? file.ptr() : nullptr);
    throw py::error_already_set();
}

inline py::object import_from(const char* module, const char* name) {
    py::object m = own(PyUnicode_FromString(module)), n = own(PyUnicode_FromString(name));
    return import_from(m.ptr(), n.ptr());
}

}  // namespace orvane::bind
