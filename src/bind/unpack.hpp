// `a, b = item` (and `a, b, c = item`) as the host unpacks it: by
// iteration, with its errors for an item that is not iterable or does not
// hold exactly as many values.
#pragma once

#include "orvane_bind.hpp"

#include <string>
#include <utility>

namespace orvane::bind {

template <size_t N>
void unpack(py::handle item, py::object (&out)[N]) {
    PyObject* it = PyObject_GetIter(item.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(item.ptr())->tp_name + " object");
    }
    py::object iter = own(it);
    size_t got = 0;
    for (; got < N; ++got) {
        PyObject* next = PyIter_Next(it);
        if (!next) break;
        out[got] = own(next);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (got < N)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(N) + ", got " +
                                    std::to_string(got) + ")");
    if (PyObject* extra = PyIter_Next(it)) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(N) + ")");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

inline std::pair<py::object, py::object> unpack_pair(py::handle item) {
    py::object v[2];
    unpack(item, v);
    return {v[0], v[1]};
}

}  // namespace orvane::bind
