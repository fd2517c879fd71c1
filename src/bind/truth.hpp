// The host's truth test of an object (bool(obj)); its error propagates.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::bind {

inline bool truthy(pybind11::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw pybind11::error_already_set();
    return r == 1;
}

}  // namespace orvane::bind
