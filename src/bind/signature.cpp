/*
 * Builds the signature out of Python's own inspect.Parameter objects, one per entry in order, then
 * stores the result on the function.
 */
#include "signature.hpp"

namespace orvane::bind {

py::object make_signature(const std::vector<Param>& params, const char* var_args, const char* var_kwargs) {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    py::list items;
    for (const Param& p : params) {
        // Tests for a null handle, not Python truth, so a default of None, 0 or False is still
        // recorded.
        if (p.fallback)
            items.append(parameter(p.name, kind, py::arg("default") = p.fallback));
        else
            items.append(parameter(p.name, kind));
    }
    if (var_args) items.append(parameter(var_args, parameter.attr("VAR_POSITIONAL")));
    if (var_kwargs) items.append(parameter(var_kwargs, parameter.attr("VAR_KEYWORD")));
    // Signature itself raises ValueError for a repeated name or a required parameter after a
    // defaulted one.
    return inspect.attr("Signature")(items);
}

void set_signature(py::handle fn, const std::vector<Param>& params, const char* var_args, const char* var_kwargs) {
    fn.attr("__signature__") = make_signature(params, var_args, var_kwargs);
}

}  // namespace orvane::bind
