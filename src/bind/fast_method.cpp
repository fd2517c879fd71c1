#include "fast_method.hpp"

#include "function_wrapper.hpp"
#include "orvane_bind.hpp"

#include <cstring>
#include <string>

namespace orvane::bind {

namespace {

// "__init__($self, /, a, b=1)\n--\n\n<doc>" as a def shows it: the
// parameters "(self, a, b=1)" and the documentation "<doc>".
void split_doc(const char* doc, std::string& params, std::string& rest) {
    const std::string text = doc ? doc : "";
    const size_t open = text.find('('), end = text.find(")\n--\n\n");
    if (open == std::string::npos || end == std::string::npos || end < open) {
        rest = text;
        return;
    }
    std::string inside = text.substr(open + 1, end - open - 1);
    if (!inside.empty() && inside[0] == '$') inside.erase(0, 1);
    const size_t comma = inside.find(',');
    if (comma != std::string::npos && inside.compare(comma, 3, ", /") == 0) inside.erase(comma, 3);
    params = "(" + inside + ")";
    rest = text.substr(end + 6);
}

// A class's __init__ as the package's function kind rather than a method
// descriptor: inspect.signature(cls) binds __init__ to the class itself to
// read it (3.13), which a method descriptor refuses.  It takes the instance
// first and checks it as the descriptor did, since the body reads the
// instance's own layout.
py::object init_function(py::handle cls, PyMethodDef* def) {
    std::string params, doc;
    split_doc(def->ml_doc, params, doc);
    py::object owner = py::reinterpret_borrow<py::object>(cls);
    auto body = reinterpret_cast<fastcall_fn>(reinterpret_cast<void (*)(void)>(def->ml_meth));
    return make_native(
        [owner, body](PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) -> py::object {
            auto* type = reinterpret_cast<PyTypeObject*>(owner.ptr());
            if (nargs < 1) {
                PyErr_Format(PyExc_TypeError, "descriptor '__init__' of '%s' object needs an argument", type->tp_name);
                throw py::error_already_set();
            }
            if (!PyObject_TypeCheck(args[0], type)) {
                PyErr_Format(PyExc_TypeError, "descriptor '__init__' requires a '%s' object but received a '%s'",
                             type->tp_name, Py_TYPE(args[0])->tp_name);
                throw py::error_already_set();
            }
            return own(body(args[0], args + 1, nargs - 1, kwnames));
        },
        scoped_name(cls, "__init__").info("__init__", doc, params));
}

}  // namespace

void add_method(py::handle cls, PyMethodDef* def) {
    if (std::strcmp(def->ml_name, "__init__") == 0 && def->ml_flags == (METH_FASTCALL | METH_KEYWORDS)) {
        py::setattr(cls, "__init__", init_function(cls, def));
        return;
    }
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
