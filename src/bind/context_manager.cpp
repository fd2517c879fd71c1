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
        // An error raised before any frame ran (a call refused at its
        // arguments) has no traceback: the exit hook is given None, as a
        // with statement gives it.
        auto or_none = [](py::handle h) { return h ? py::reinterpret_borrow<py::object>(h) : py::none(); };
        if (truthy(exit(manager, or_none(error->type()), or_none(error->value()), or_none(error->trace()))))
            return py::none();
        throw std::move(*error);
    }
    exit(manager, py::none(), py::none(), py::none());
    return result;
}

}  // namespace orvane::bind
