#include "fast_method.hpp"

#include "orvane_bind.hpp"

#include <string_view>

using namespace pybind11::literals;

namespace orvane::bind {

namespace {

// inspect reads a class's signature from its __init__ and, from CPython 3.13
// on, first binds that __init__ to the class itself, which a method
// descriptor refuses (TypeError). So the class shows its __init__'s
// parameters, self left out, as __signature__: on the class (and subclasses)
// whose call runs that __init__; anywhere else the attribute is missing and
// inspect goes its own way.
py::object init_signature_get(py::handle self, py::object instance, py::object owner) {
    py::object init = self.attr("_init");
    bool runs = false;
    if (instance.is_none() && PyType_Check(owner.ptr())) {
        py::str new_name("__new__"), init_name("__init__");
        for (py::handle base : py::reinterpret_borrow<py::tuple>(owner.attr("__mro__"))) {
            py::object ns = base.attr("__dict__");
            if (contains(ns.ptr(), new_name.ptr())) break;  // inspect reads __new__ first
            if (!contains(ns.ptr(), init_name.ptr())) continue;
            runs = py::object(ns[init_name]).is(init);
            break;
        }
    }
    if (!runs) raise(PyExc_AttributeError, "__signature__");
    py::object sig = import_attr("inspect", "signature")(init);
    py::list params(sig.attr("parameters").attr("values")());
    return sig.attr("replace")("parameters"_a = params[py::slice(1, PY_SSIZE_T_MAX, 1)]);
}

py::handle init_signature_type() {
    static py::handle type = [] {
        py::dict ns;
        ns["__slots__"] = py::make_tuple("_init");
        py::handle object(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        py::object cls = make_type("InitSignature", py::make_tuple(object), ns, "orvane.bind");
        def_method(cls, "__get__", &init_signature_get, py::arg("instance"), py::arg("owner") = py::none());
        return cls.release();
    }();
    return type;
}

}  // namespace

void add_method(py::handle cls, PyMethodDef* def) {
    py::object d = own(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    py::setattr(cls, def->ml_name, d);
    if (std::string_view(def->ml_name) == "__init__") {
        py::object shown = init_signature_type()();
        shown.attr("_init") = d;
        py::setattr(cls, "__signature__", shown);
    }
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
