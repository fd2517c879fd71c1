// A module's own globals, read at call time as Python code reads its
// module's names: a name that a caller or a test replaces on the module is
// the one the next call uses.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::bind {

class ModuleGlobals {
public:
    // The module lives for the rest of the process once imported.
    void bind(pybind11::module_& m) {
        module_ = pybind11::reinterpret_borrow<pybind11::object>(m).release();
        dict_ = pybind11::object(m.attr("__dict__")).release();
    }

    // The attribute `name` of the module (AttributeError when it lacks it).
    pybind11::object operator()(const char* name) const { return module_.attr(name); }
    pybind11::handle module() const { return module_; }

    // The global `name`, as a function body reads it: NameError when the
    // module lacks it.
    pybind11::object operator[](const char* name) const {
        PyObject* v = PyDict_GetItemString(dict_.ptr(), name);
        if (!v) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            throw pybind11::error_already_set();
        }
        return pybind11::reinterpret_borrow<pybind11::object>(v);
    }

private:
    pybind11::handle module_, dict_;
};

}  // namespace orvane::bind
