#include "function_wrapper.hpp"

#include <cstddef>

namespace orvane::bind {

namespace {

struct NativeFunction {
    PyObject_HEAD
    native_body body;
    PyObject* data;
    PyObject* dict;
};

// Only the object head is given here; the slots are filled in function_type().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject native_function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

int nf_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    Py_VISIT(f->data);
    Py_VISIT(f->dict);
    return 0;
}

int nf_clear(PyObject* self) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    Py_CLEAR(f->data);
    Py_CLEAR(f->dict);
    return 0;
}

void nf_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    nf_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyObject* nf_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    return f->body(f->data, args, kwargs);
}

// Like a Python function: looked up on an instance it gives a bound method,
// on the class the function itself.
PyObject* nf_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* nf_repr(PyObject* self) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    PyObject* qualname = f->dict ? PyDict_GetItemString(f->dict, "__qualname__") : nullptr;
    if (qualname && PyUnicode_Check(qualname)) return PyUnicode_FromFormat("<function %U at %p>", qualname, self);
    return PyUnicode_FromFormat("<native function at %p>", self);
}

// Pickled and copied by reference, as a module-level function is: the
// qualified name, looked up in the function's module.
PyObject* nf_reduce(PyObject* self, PyObject*) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    PyObject* qualname = f->dict ? PyDict_GetItemString(f->dict, "__qualname__") : nullptr;
    if (!qualname) {
        PyErr_SetString(PyExc_TypeError, "cannot pickle a native function without a qualified name");
        return nullptr;
    }
    Py_INCREF(qualname);
    return qualname;
}

PyMethodDef nf_methods[] = {
    {"__reduce__", nf_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef nf_getset[] = {
    {const_cast<char*>("__dict__"), PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* function_type() {
    static bool ready = false;
    if (!ready) {
        PyTypeObject& t = native_function_type;
        t.tp_name = "orvane_bind.native_function";
        t.tp_basicsize = sizeof(NativeFunction);
        // METHOD_DESCRIPTOR lets obj.method(...) call us with obj first,
        // without building a bound method, exactly as __get__ would.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_dealloc = nf_dealloc;
        t.tp_free = PyObject_GC_Del;
        t.tp_traverse = nf_traverse;
        t.tp_clear = nf_clear;
        t.tp_call = nf_call;
        t.tp_descr_get = nf_get;
        t.tp_repr = nf_repr;
        t.tp_getset = nf_getset;
        t.tp_methods = nf_methods;
        t.tp_dictoffset = offsetof(NativeFunction, dict);
        t.tp_getattro = PyObject_GenericGetAttr;
        t.tp_setattro = PyObject_GenericSetAttr;
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        ready = true;
    }
    return &native_function_type;
}

}  // namespace

py::object make_function(native_body body, py::object data) {
    PyTypeObject* type = function_type();
    auto* f = PyObject_GC_New(NativeFunction, type);
    if (!f) throw py::error_already_set();
    f->body = body;
    f->data = data.release().ptr();
    f->dict = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

py::object make_function(native_body body, py::object data, const char* name, const char* qualname,
                         const char* module, const char* doc) {
    py::object fn = make_function(body, std::move(data));
    fn.attr("__name__") = py::str(name);
    fn.attr("__qualname__") = py::str(qualname);
    fn.attr("__module__") = py::str(module);
    fn.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    return fn;
}

PyObject* function_data(PyObject* fn) {
    if (Py_TYPE(fn) != &native_function_type) return nullptr;
    return reinterpret_cast<NativeFunction*>(fn)->data;
}

}  // namespace orvane::bind
