#include "orvane_bind.hpp"

#include "import_from.hpp"

namespace orvane::bind {

py::object import_attr(const char* module, const char* attr) {
    // The first name as `from module import name` takes it (a missing one is
    // the host's ImportError), the rest as attributes of it.
    const std::string rest(attr);
    size_t dot = rest.find('.');
    py::object obj = import_from(module, rest.substr(0, dot).c_str());
    while (dot != std::string::npos) {
        const size_t pos = dot + 1;
        dot = rest.find('.', pos);
        obj = obj.attr(py::str(rest.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos)));
    }
    return obj;
}

py::object make_type(const std::string& name, py::tuple bases, py::dict ns, const std::string& module) {
    if (!ns.contains("__module__")) ns["__module__"] = py::str(module);
    if (!ns.contains("__qualname__")) ns["__qualname__"] = py::str(name);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    // type(bases[0]) picks the metaclass (ABCMeta, EnumMeta, ...), as a
    // class statement would.
    if (py::len(bases) > 0) type = py::type::of(bases[0]);
    return type(py::str(name), bases, ns);
}

void raise(py::handle exc_type, const std::string& message) {
    PyErr_SetObject(exc_type.ptr(), py::str(message).ptr());
    throw py::error_already_set();
}

void raise_with(py::handle exc_type, py::object value) {
    PyErr_SetObject(exc_type.ptr(), value.ptr());
    throw py::error_already_set();
}

}  // namespace orvane::bind
