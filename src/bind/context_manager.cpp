#include "context_manager.hpp"

#include "truth.hpp"

#include <optional>

namespace orvane::bind {

namespace py = pybind11;

py::object run_in_context(py::handle manager, const std::function<py::object()>& body) {
    // Looked up on the type, as the with statement does.
    py::object type = py::type::of(manager);
    py::object exit = type.attr("__exit__");
    type.attr("__enter__")(manager);
    py::object result;
    std::optional<py::error_already_set> error;
    try {
        result = body();
    } catch (py::error_already_set& e) {
        error.emplace(std::move(e));
    } catch (py::builtin_exception& e) {
        e.set_error();
        error.emplace();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        error.emplace();
    }
    if (error) {
        if (truthy(exit(manager, error->type(), error->value(), error->trace()))) return py::none();
        throw std::move(*error);
    }
    exit(manager, py::none(), py::none(), py::none());
    return result;
}

}  // namespace orvane::bind
