#include "fast_method.hpp"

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

}  // namespace orvane::bind
