// `a, b = item` as the host unpacks it: by iteration, with its errors for
// an item that is not iterable or does not hold exactly two values.
#pragma once

#include "orvane_bind.hpp"

#include <string>
#include <utility>

namespace orvane::bind {

inline std::pair<py::object, py::object> unpack_pair(py::handle item) {
    PyObject* it = PyObject_GetIter(item.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(item.ptr())->tp_name + " object");
    }
    py::object iter = own(it);
    py::object values[3];
    int got = 0;
    for (; got < 3; ++got) {
        PyObject* next = PyIter_Next(it);
        if (!next) break;
        values[got] = own(next);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (got == 3) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (got < 2) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
    return {values[0], values[1]};
}

}  // namespace orvane::bind
