/*
 * Matches call arguments to named parameters and renders those parameters as signature text.
 * ParamTable::bind and bind_params both describe the function with a Params view and hand it to
 * bind_args; a null left in the output marks an optional parameter that was not given, which they
 * then fill from its fallback. bind_args_slow does the matching step by step and words the
 * TypeErrors. Required parameters have to come first, since only their count is kept.
 */
#include "call_args.hpp"

#include "fastcall.hpp"

#include <string>

namespace orvane::bind {

namespace {

// Counts the gaps before naming them, because the joining word depends on the total: two give 'a'
// and 'b', three give 'a', 'b', and 'c'.
void set_missing(const Params& p, PyObject* const* out) {
    std::string names;
    Py_ssize_t count = 0, total = 0;
    for (Py_ssize_t j = 0; j < p.required; ++j) total += out[j] ? 0 : 1;
    for (Py_ssize_t j = 0; j < p.required; ++j) {
        if (out[j]) continue;
        ++count;
        if (count > 1) names += count == total ? (total > 2 ? ", and " : " and ") : ", ";
        names += std::string("'") + p.names[j] + "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s", p.func, total,
                 total == 1 ? "" : "s", names.c_str());
}

}  // namespace

std::string parameter_text(const std::vector<Param>& params, const std::string& rest) {
    std::string sig = "(";
    for (size_t i = 0; i < params.size(); ++i) {
        if (i) sig += ", ";
        sig += params[i].name;
        PyObject* d = params[i].fallback.ptr();
        if (!d) continue;
        // Exact types only: a subclass may print itself in any form, so an IntEnum default empties
        // the whole text, not just its own entry.
        if (d != Py_None && !PyBool_Check(d) && !PyLong_CheckExact(d) && !PyFloat_CheckExact(d) &&
            !PyUnicode_CheckExact(d) && !PyBytes_CheckExact(d) && !PyDict_CheckExact(d) && !PyList_CheckExact(d) &&
            !PyTuple_CheckExact(d))
            return "";
        sig += "=" + std::string(py::str(py::repr(d)));
    }
    if (!rest.empty()) sig += (params.empty() ? "" : ", ") + rest;
    return sig + ")";
}

// A function without parameters still gives "()", so an empty text can only mean a default that
// could not be shown.
std::string text_signature(const char* func, const std::vector<Param>& params, const std::string& rest) {
    const std::string text = parameter_text(params, rest);
    return text.empty() ? text : func + text + "\n--\n\n";
}

ParamTable::ParamTable(std::string func, const std::vector<Param>& params, Py_ssize_t shown)
    : func_(std::move(func)), shown_(shown) {
    for (const Param& p : params) {
        names_.emplace_back(p.name);
        fallbacks_.push_back(p.fallback);
        if (!p.fallback) ++required_;  // parameters with a fallback come last, as in a def
    }
    // Taken once names_ is complete: a growing vector moves its strings, and short ones carry
    // their characters along, which would leave these pointers dangling.
    for (const std::string& n : names_) name_ptrs_.push_back(n.c_str());
}

bool ParamTable::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
    const Params p{func_.c_str(), name_ptrs_.data(), size(), required_, shown_};
    if (!bind_args(p, args, nargs, kwnames, out)) return false;
    // Success means the required ones are filled, so only the tail can hold nulls. The fallbacks
    // are lent from this table and live as long as it does.
    for (size_t i = static_cast<size_t>(p.required); i < names_.size(); ++i)
        if (!out[i]) out[i] = fallbacks_[i].ptr();
    return true;
}

bool ParamTable::names(PyObject* key) const { return keyword_index(key, name_ptrs_.data(), size()) >= 0; }

bool bind_args_slow(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    if (nargs > p.n) {
        // With n = 1 and shown = 1, two arguments read as "takes 2 positional arguments but 3 were
        // given".
        const Py_ssize_t given = nargs + p.shown;
        if (p.required == p.n)
            PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", p.func, p.n + p.shown,
                         p.n + p.shown == 1 ? "" : "s", given, given == 1 ? "was" : "were");
        else
            PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd were given", p.func,
                         p.required + p.shown, p.n + p.shown, given);
        return false;
    }
    // Clears the slots past the positional ones, as the duplicate and missing checks below read
    // null as not given.
    for (Py_ssize_t j = 0; j < p.n; ++j) out[j] = j < nargs ? args[j] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t j = keyword_index(key, p.names, p.n);
        if (j < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", p.func, key);
            return false;
        }
        // Filled by position or by an earlier keyword: f(1, a=2) ends here when a is the first
        // parameter.
        if (out[j]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", p.func, p.names[j]);
            return false;
        }
        out[j] = args[nargs + k];
    }
    for (Py_ssize_t j = 0; j < p.required; ++j)
        if (!out[j]) {
            set_missing(p, out);
            return false;
        }
    return true;
}

std::vector<py::object> bind_params(const char* func, const std::vector<Param>& params, const py::args& args,
                                    const py::kwargs& kwargs, size_t shown_extra) {
    // The call in the fast calling convention's form, bound by bind_args.
    std::vector<const char*> names;
    Py_ssize_t required = 0;  // parameters with a fallback come last, as in a def
    for (const auto& p : params) {
        names.push_back(p.name);
        if (!p.fallback) ++required;
    }
    const Py_ssize_t nargs = static_cast<Py_ssize_t>(args.size());
    std::vector<PyObject*> argv;
    for (py::handle a : args) argv.push_back(a.ptr());
    py::tuple kwnames(kwargs.size());
    size_t k = 0;
    // One pass fills both, keeping the k-th name in step with the value at argv[nargs + k].
    for (auto item : kwargs) {
        kwnames[k++] = item.first;
        argv.push_back(item.second.ptr());
    }
    const Params p{func, names.data(), static_cast<Py_ssize_t>(params.size()), required,
                   static_cast<Py_ssize_t>(shown_extra)};
    std::vector<PyObject*> out(params.size());
    if (!bind_args(p, argv.data(), nargs, kwargs.size() ? kwnames.ptr() : nullptr, out.data()))
        throw py::error_already_set();
    // Owned references, so the result can outlive args and kwargs.
    std::vector<py::object> bound(params.size());
    for (size_t i = 0; i < params.size(); ++i)
        bound[i] = out[i] ? py::reinterpret_borrow<py::object>(out[i]) : params[i].fallback;
    return bound;
}

}  // namespace orvane::bind
