// A module's own globals, read at call time as Python code reads its
// module's names: a name that a caller or a test replaces on the module is
// the one the next call uses.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::bind {

class ModuleGlobals {
public:
    // Kept for the life of the process, like the module.
    void bind(pybind11::module_& m) { dict_ = pybind11::object(m.attr("__dict__")).release(); }

    // The global `name`; NameError when the module lacks it.
    pybind11::object operator[](const char* name) const {
        PyObject* v = PyDict_GetItemString(dict_.ptr(), name);
        if (!v) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            throw pybind11::error_already_set();
        }
        return pybind11::reinterpret_borrow<pybind11::object>(v);
    }

private:
    pybind11::handle dict_;
};

}  // namespace orvane::bind
