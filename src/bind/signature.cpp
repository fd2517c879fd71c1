#include "signature.hpp"

namespace orvane::bind {

void set_signature(py::handle fn, const std::vector<Param>& params) {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    py::list items;
    for (const Param& p : params) {
        if (p.fallback)
            items.append(parameter(p.name, kind, py::arg("default") = p.fallback));
        else
            items.append(parameter(p.name, kind));
    }
    fn.attr("__signature__") = inspect.attr("Signature")(items);
}

}  // namespace orvane::bind
