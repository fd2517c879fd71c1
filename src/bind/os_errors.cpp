/*
 * Turns a status code into a thrown Python exception, or returns quietly on zero.
 */
#include "os_errors.hpp"

#include <cerrno>

namespace orvane::bind {

void check_errno(int err, const std::string& path) {
    if (err == 0) return;
    if (err < 0) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        throw pybind11::error_already_set();
    }
    // The next call reads errno to choose the OSError subclass.
    errno = err;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw pybind11::error_already_set();
}

}  // namespace orvane::bind
