#include "orvane_bind.hpp"

namespace orvane::bind {

py::object import_attr(const char* module, const char* attr) {
    py::object obj = py::module_::import(module);
    std::string rest(attr);
    size_t pos = 0;
    while (true) {
        size_t dot = rest.find('.', pos);
        obj = obj.attr(py::str(rest.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos)));
        if (dot == std::string::npos) break;
        pos = dot + 1;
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
