#include "call_args.hpp"

#include <string>

namespace orvane::bind {

namespace {
[[noreturn]] void type_error(const std::string& msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw py::error_already_set();
}
std::string plural(size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }
}  // namespace

std::vector<py::object> bind_params(const char* func, const std::vector<Param>& params, const py::args& args,
                                    const py::kwargs& kwargs, size_t shown_extra) {
    const std::string fn = std::string(func) + "()";
    const size_t npos = args.size();
    if (npos > params.size()) {
        size_t required = 0;
        for (const auto& p : params) required += p.fallback ? 0 : 1;
        std::string takes = required == params.size()
                                ? plural(params.size() + shown_extra, "positional argument")
                                : "from " + std::to_string(required + shown_extra) + " to " +
                                      plural(params.size() + shown_extra, "positional argument");
        type_error(fn + " takes " + takes + " but " + std::to_string(npos + shown_extra) +
                   (npos + shown_extra == 1 ? " was" : " were") + " given");
    }
    std::vector<py::object> out(params.size());
    for (size_t i = 0; i < npos; ++i) out[i] = args[i];
    for (auto item : kwargs) {
        std::string key = py::str(item.first);
        size_t i = 0;
        while (i < params.size() && key != params[i].name) ++i;
        if (i == params.size()) type_error(fn + " got an unexpected keyword argument '" + key + "'");
        if (out[i]) type_error(fn + " got multiple values for argument '" + key + "'");
        out[i] = py::reinterpret_borrow<py::object>(item.second);
    }
    std::vector<std::string> missing;
    for (size_t i = 0; i < params.size(); ++i) {
        if (!out[i]) {
            if (params[i].fallback)
                out[i] = params[i].fallback;
            else
                missing.push_back(std::string("'") + params[i].name + "'");
        }
    }
    if (!missing.empty()) {
        std::string names;
        for (size_t i = 0; i < missing.size(); ++i) {
            if (i) names += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
            names += missing[i];
        }
        type_error(fn + " missing " + plural(missing.size(), "required positional argument") + ": " + names);
    }
    return out;
}

}  // namespace orvane::bind
