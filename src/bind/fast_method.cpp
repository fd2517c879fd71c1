#include "fast_method.hpp"

#include "orvane_bind.hpp"

namespace orvane::bind {

void add_method(py::handle cls, PyMethodDef* def) {
    py::object d = own(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    py::setattr(cls, def->ml_name, d);
}

void add_classmethod(py::handle cls, PyMethodDef* def) {
    py::object d = own(PyDescr_NewClassMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    py::setattr(cls, def->ml_name, d);
}

void add_staticmethod(py::handle cls, PyMethodDef* def) {
    py::object f = own(PyCFunction_NewEx(def, nullptr, nullptr));
    py::setattr(cls, def->ml_name, own(PyStaticMethod_New(f.ptr())));
}

py::object concrete_class(const char* name, py::handle base, py::tuple slots, const char* module,
                          std::initializer_list<PyMethodDef*> methods) {
    py::dict ns;
    ns["__slots__"] = slots;
    py::object cls = make_type(name, py::make_tuple(base), ns, module);
    for (PyMethodDef* def : methods) add_method(cls, def);
    cls.attr("__abstractmethods__") = py::module_::import("builtins").attr("frozenset")();
    return cls;
}

}  // namespace orvane::bind
