// Binds call arguments to named parameters the way the host binds a plain
// def (each by position or keyword), with the host's TypeError messages, for
// functions that take *args/**kwargs to control their refusals: the same
// binding as bind_args (fastcall.hpp), which this file also holds.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace orvane::bind {

namespace py = pybind11;

struct __attribute__((visibility("hidden"))) Param {
    const char* name;
    py::object fallback;  // null handle: required
};

// The text signature inspect reads ("name(a, b=None)\n--\n\n"), with
// `rest` ("*args, **kwargs" or the like) after the named parameters; empty
// when a default has no literal text form, which inspect could not read.
std::string text_signature(const char* func, const std::vector<Param>& params, const std::string& rest = "");

// `shown_extra` is the count of leading parameters the host would also count
// in its messages (1 for self in methods).
std::vector<py::object> bind_params(const char* func, const std::vector<Param>& params, const py::args& args,
                                    const py::kwargs& kwargs, size_t shown_extra = 0);

}  // namespace orvane::bind
