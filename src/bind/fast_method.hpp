// Hot methods for classes built with make_type or as native types: plain
// METH_FASTCALL C functions bound through the interpreter's own method
// descriptors, with host-style argument binding (each parameter by position
// or keyword, optional ones defaulted) and C++ errors turned back into the
// Python error that is set.
#pragma once

#include <Python.h>
#include <structmember.h>
#include <pybind11/pybind11.h>

#include "fastcall.hpp"
#include "objects.hpp"

#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace orvane::bind {

namespace py = pybind11;

using fast_fn = fastcall_fn;

inline PyCFunction as_cfunction(fast_fn fn) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)); }

// Interned text made once per call site (the GIL is held).
#define ORVANE_STR(text)                                                 \
    ([]() -> PyObject* {                                                 \
        static PyObject* s_interned = PyUnicode_InternFromString(text);  \
        return s_interned;                                               \
    }())

// Runs `body` (returning py::object) and hands the interpreter a new
// reference, or null with the error set.
template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body().release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// Adds `def` (METH_FASTCALL | METH_KEYWORDS, static storage) to `cls` as an
// instance method, a class method or a static method.  An __init__ becomes
// the package's native function (function_wrapper.hpp) over the same body,
// with the text signature of its doc, which inspect.signature(cls) reads on
// every host version.
void add_method(py::handle cls, PyMethodDef* def);
void add_classmethod(py::handle cls, PyMethodDef* def);
void add_staticmethod(py::handle cls, PyMethodDef* def);

// A concrete subclass of an abstract base (type()-built, with `slots` as its
// __slots__) holding `methods` as instance methods.  They are attached after
// the class exists, so the abstract set abc computed from the base is cleared
// once they are there.
py::object concrete_class(const char* name, py::handle base, py::tuple slots, const char* module,
                          std::initializer_list<PyMethodDef*> methods);

// Remembers a class as it was when a lookup on it was made (version tags).
using priv::TypeStamp;

// One of the class's own methods, to call its C body directly unless the
// class of `self` (a subclass) resolves the name to something else.
class OwnMethod {
public:
    void bind(py::handle cls, const char* name) {
        name_ = PyUnicode_InternFromString(name);
        descr_ = py::object(cls.attr("__dict__")[name]).release().ptr();
    }
    bool is_own(PyObject* self) {
        if (stamp_.same(Py_TYPE(self))) return true;
        if (priv::type_lookup(Py_TYPE(self), name_) != descr_) return false;
        stamp_.set(Py_TYPE(self));
        return true;
    }
    PyObject* name() const { return name_; }

private:
    PyObject* name_ = nullptr;
    PyObject* descr_ = nullptr;
    TypeStamp stamp_;
};

// cls.name() for a class operation (a classmethod such as the engine's
// Environment.get_instance): the bound operation is kept while the class
// still holds the very same attribute, so hot calls skip binding it anew.
class ClassCall {
public:
    explicit ClassCall(const char* name) : name_(PyUnicode_InternFromString(name)) {}
    py::object operator()(PyObject* cls) {
        if (!PyType_Check(cls)) return call_method(cls, name_);
        auto* type = reinterpret_cast<PyTypeObject*>(cls);
        if (!bound_ || !stamp_.same(type)) {
            Py_XSETREF(bound_, getattr_(cls, name_).release().ptr());
            stamp_ = TypeStamp();
            // Only an attribute of the class itself (not of its metaclass)
            // is kept this way.
            if (priv::type_lookup(type, name_)) stamp_.set(type);
        }
        py::object fn = py::reinterpret_borrow<py::object>(bound_);  // held across the call
        return own(vcall(fn.ptr(), nullptr, 0));
    }

private:
    PyObject* name_;
    PyObject* bound_ = nullptr;
    TypeStamp stamp_;
};

// An instance field declared in a class's __slots__: read straight from
// the object's slot whenever the object's class still resolves the name to
// that slot (subclasses that leave it alone included), else as any
// attribute.
class SlotField {
public:
    void bind(py::handle cls, const char* name) {
        name_ = PyUnicode_InternFromString(name);
        descr_ = getattr_(cls.ptr(), name_).release().ptr();
        if (Py_TYPE(descr_) != &PyMemberDescr_Type) throw std::runtime_error(std::string(name) + " is not a slot");
        offset_ = priv::slot_offset(descr_);
    }
    py::object get(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        bool direct = offset_ >= 0 && stamp_.same(type);
        if (!direct && offset_ >= 0 && priv::type_lookup(type, name_) == descr_) {
            stamp_.set(type);
            direct = true;
        }
        if (direct) {
            if (PyObject* v = priv::slot_value(self, offset_)) return py::reinterpret_borrow<py::object>(v);
        }
        return getattr_(self, name_);
    }
    PyObject* name() const { return name_; }

private:
    PyObject* name_ = nullptr;
    PyObject* descr_ = nullptr;
    Py_ssize_t offset_ = -1;
    TypeStamp stamp_;
};

// The engine's current run environment: `environment_class`.get_instance().
inline py::object current_environment(PyObject* environment_class) {
    static ClassCall get_instance("get_instance");
    return get_instance(environment_class);
}

}  // namespace orvane::bind
