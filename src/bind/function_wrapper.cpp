#include "function_wrapper.hpp"

#include "cpython_private.hpp"

#include <cstddef>
#include <new>
#include <stdexcept>

namespace orvane::bind {

namespace {

struct NativeFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;  // null for a body of the tuple form
    native_body body;
    PyObject* data;
    PyObject* dict;
    void* callable;  // the C++ body of make_native, and how to call and drop it
    function_impl::fast_body fast;
    void (*drop)(void*);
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
    auto* f = reinterpret_cast<NativeFunction*>(self);
    if (f->callable) f->drop(f->callable);
    Py_TYPE(self)->tp_free(self);
}

PyObject* nf_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    return f->fast(f->callable, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// Calls with a tuple and a dict (and every call when the vectorcall flag is
// left off): a fast body gets them unpacked into its array form.
PyObject* nf_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    if (f->body) return f->body(f->data, args, kwargs);
    return PyVectorcall_Call(self, args, kwargs);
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

// Pickled by reference, as a def is: by the qualified name it carries
// (functools.wraps gives it the wrapped function's).  copy and deepcopy
// then give the function itself.
PyObject* nf_reduce(PyObject* self, PyObject*) {
    PyObject* qualname = PyObject_GetAttrString(self, "__qualname__");
    if (!qualname && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "cannot pickle a native function without a __qualname__");
    }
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

// Every module links its own copy of these helpers; the first to make a
// function readies its type and leaves it as orvane_bind.native_function (a
// module of that name in sys.modules), and the others take that one, so the
// package has one function type.  The slots stay valid: an extension module
// is never unloaded.
PyTypeObject* ready_type() {
    PyTypeObject& t = native_function_type;
    t.tp_name = "orvane_bind.native_function";
    t.tp_basicsize = sizeof(NativeFunction);
    // METHOD_DESCRIPTOR lets obj.method(...) call us with obj first,
    // without building a bound method, exactly as __get__ would.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_vectorcall_offset = offsetof(NativeFunction, vectorcall);
    if (priv::fast_paths()) t.tp_flags |= priv::kHaveVectorcall;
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
    return &t;
}

PyTypeObject* function_type() {
    static PyTypeObject* type = nullptr;
    if (type) return type;
    PyObject* home = PyImport_AddModule("orvane_bind");  // borrowed; sys.modules holds it
    if (!home) throw py::error_already_set();
    PyObject* shared = PyObject_GetAttrString(home, "native_function");
    if (!shared) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        shared = reinterpret_cast<PyObject*>(ready_type());
        Py_INCREF(shared);
        if (PyObject_SetAttrString(home, "native_function", shared) < 0) {
            Py_DECREF(shared);
            throw py::error_already_set();
        }
    }
    auto* t = reinterpret_cast<PyTypeObject*>(shared);
    if (!PyType_Check(shared) || t->tp_basicsize != static_cast<Py_ssize_t>(sizeof(NativeFunction)) ||
        t->tp_vectorcall_offset != static_cast<Py_ssize_t>(offsetof(NativeFunction, vectorcall))) {
        Py_DECREF(shared);
        PyErr_SetString(PyExc_ImportError, "orvane_bind.native_function is not this build's function type");
        throw py::error_already_set();
    }
    type = t;  // the reference is kept for the process
    return type;
}

py::object text_or_none(const char* s) { return s ? py::object(py::str(s)) : py::object(py::none()); }

void set_info(py::handle fn, const FunctionInfo& info) {
    fn.attr("__name__") = py::str(info.name);
    fn.attr("__qualname__") = py::str(info.qualname ? info.qualname : info.name);
    fn.attr("__module__") = text_or_none(info.module);
    fn.attr("__doc__") = text_or_none(info.doc);
    fn.attr("__text_signature__") = text_or_none(info.signature);
}

}  // namespace

py::object make_function(native_body body, py::object data) {
    PyTypeObject* type = function_type();
    auto* f = PyObject_GC_New(NativeFunction, type);
    if (!f) throw py::error_already_set();
    f->vectorcall = nullptr;
    f->body = body;
    f->data = data.release().ptr();
    f->dict = nullptr;
    f->callable = nullptr;
    f->fast = nullptr;
    f->drop = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

py::object make_function(native_body body, py::object data, const char* name, const char* qualname,
                         const char* module, const char* doc, const char* signature) {
    py::object fn = make_function(body, std::move(data));
    set_info(fn, FunctionInfo{name, qualname, module, doc, signature});
    return fn;
}

namespace function_impl {

py::object make(void* callable, fast_body body, void (*drop)(void*), const FunctionInfo& info) {
    py::object fn = make_function(nullptr, py::none());
    set_info(fn, info);
    // Nothing below throws: the function owns the callable from here on.
    auto* f = reinterpret_cast<NativeFunction*>(fn.ptr());
    f->callable = callable;
    f->fast = body;
    f->drop = drop;
    f->vectorcall = nf_vectorcall;
    return fn;
}

// The mapping of pybind11's default translator (a module registers none
// of its own).
void set_error_of_current() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Caught an unknown exception!");
    }
}

}  // namespace function_impl

ScopedName scoped_name(py::handle scope, const char* name) {
    ScopedName n{name, ""};
    if (!scope) return n;
    if (PyModule_Check(scope.ptr())) {
        n.module = py::str(scope.attr("__name__"));
    } else {
        n.qualname = std::string(py::str(scope.attr("__qualname__"))) + "." + name;
        n.module = py::str(scope.attr("__module__"));
    }
    return n;
}

PyObject* function_data(PyObject* fn) {
    if (Py_TYPE(fn) != function_type()) return nullptr;
    return reinterpret_cast<NativeFunction*>(fn)->data;
}

}  // namespace orvane::bind
