// Native callables that behave like Python functions: they bind as methods
// when stored on a class and carry a __dict__, so functools.wraps can give
// them a wrapped function's __name__, __doc__ and __wrapped__.  The body is a
// plain C function that gets the call's arguments as CPython passes them,
// which keeps hot calls free of pybind11's argument dispatch.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::bind {

namespace py = pybind11;

// Body of a native function: `data` is the object the function was built
// with; `args` holds the positional arguments (the instance first when
// called as a bound method); `kwargs` may be null.  Returns a new reference,
// or null with a Python error set.
using native_body = PyObject* (*)(PyObject* data, PyObject* args, PyObject* kwargs);

// A native function over `body` and `data`, with no attributes set.
py::object make_function(native_body body, py::object data);

// The same, named like a function defined in `module` (qualified name
// `qualname`, documentation `doc`, or None when null).
py::object make_function(native_body body, py::object data, const char* name, const char* qualname,
                         const char* module, const char* doc = nullptr);

// `data` of a native function built by make_function (borrowed), or null
// when `fn` is not one.
PyObject* function_data(PyObject* fn);

// A native body's arguments as pybind11 objects, e.g. for bind_params
// (call_args.hpp); `guarded` (fast_method.hpp) runs a body written with
// pybind11.
inline py::args args_of(PyObject* args) { return py::reinterpret_borrow<py::args>(args); }
inline py::kwargs kwargs_of(PyObject* kwargs) {
    return kwargs ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs();
}

}  // namespace orvane::bind
