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

// The parameter list inspect reads as a text signature ("(a, b=None)"),
// with `rest` ("*args, **kwargs" or the like) after the named parameters;
// empty when a default has no literal text form, which inspect could not
// read.
std::string parameter_text(const std::vector<Param>& params, const std::string& rest = "");

// The same as a first docstring line ("name(a, b=None)\n--\n\n"), empty
// when parameter_text is.
std::string text_signature(const char* func, const std::vector<Param>& params, const std::string& rest = "");

struct Params;

// The parameters of one def-style function, kept with it for bind_args
// (fastcall.hpp).  Not copied: `params()` points into it.
class ParamTable {
public:
    ParamTable(std::string func, const std::vector<Param>& params, Py_ssize_t shown = 0);
    ParamTable(const ParamTable&) = delete;
    ParamTable& operator=(const ParamTable&) = delete;

    // Binds a fast call into out[0..n) (borrowed; a parameter left out
    // gets its fallback); false with the host's TypeError set.
    bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;
    // Whether `key` names a parameter.
    bool names(PyObject* key) const;
    Py_ssize_t size() const { return static_cast<Py_ssize_t>(names_.size()); }
    const char* func() const { return func_.c_str(); }
    const char* name(size_t i) const { return names_[i].c_str(); }

private:
    std::string func_;
    std::vector<std::string> names_;
    std::vector<const char*> name_ptrs_;
    std::vector<py::object> fallbacks_;
    Py_ssize_t required_ = 0;
    Py_ssize_t shown_ = 0;
};

// `shown_extra` is the count of leading parameters the host would also count
// in its messages (1 for self in methods).
std::vector<py::object> bind_params(const char* func, const std::vector<Param>& params, const py::args& args,
                                    const py::kwargs& kwargs, size_t shown_extra = 0);

}  // namespace orvane::bind
