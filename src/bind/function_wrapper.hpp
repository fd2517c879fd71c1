// The package's one kind of native function: every def-style binder
// (def_host, def_method, def_init, ..., host_args.hpp) and make_function
// make it.  It behaves as a def does: stored on a class it binds as a method
// (obj.method(...) is called with obj first, without a bound method being
// built), it carries __name__, __qualname__, __module__, __doc__ and a
// __text_signature__ that inspect reads, a __dict__ (functools.wraps), and
// pickles by reference (copy and deepcopy give the function itself).  It is
// called through the interpreter's fast calling convention: the positional
// arguments as an array, the keyword names apart.
//
// Text signatures: `signature` below (or the attribute __text_signature__,
// which any function of this kind takes, as functools.wraps sets others) is
// the parameter list in parentheses, as inspect reads it from a built-in:
// "(self, key, default=None, *args, **kwargs)".  Defaults are literals
// (None, numbers, texts, bytes, tuples, lists, dicts); self or cls are plain
// first parameters, which a bound method or inspect.signature(cls) drops.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace orvane::bind {

namespace py = pybind11;

// What a function shows of itself, as a def would.  Null: qualname is name;
// module, doc and signature are None.
struct FunctionInfo {
    const char* name;
    const char* qualname = nullptr;
    const char* module = nullptr;
    const char* doc = nullptr;        // without a signature line
    const char* signature = nullptr;  // "(a, b=1)": the text signature
};

// __qualname__ and __module__ of a function `name` defined in `scope`: a
// module (qualified name `name`), a class ("Class.name", the class's
// module), or nothing (no module).
struct ScopedName {
    std::string qualname;
    std::string module;  // empty: None
    FunctionInfo info(const char* name, const std::string& doc, const std::string& signature) const {
        return FunctionInfo{name, qualname.c_str(), module.empty() ? nullptr : module.c_str(),
                            doc.empty() ? nullptr : doc.c_str(), signature.empty() ? nullptr : signature.c_str()};
    }
};
ScopedName scoped_name(py::handle scope, const char* name);

// Body of a native function in the tuple form: `data` is the object the
// function was built with; `args` holds the positional arguments (the
// instance first when called as a method); `kwargs` may be null.  Returns a
// new reference, or null with a Python error set.
using native_body = PyObject* (*)(PyObject* data, PyObject* args, PyObject* kwargs);

// A native function over `body` and `data`, with no attributes set.
py::object make_function(native_body body, py::object data);

// The same, named like a function defined in `module` (qualified name
// `qualname`, documentation `doc`, or None when null), with the text
// signature `signature` (see above; None when null).
py::object make_function(native_body body, py::object data, const char* name, const char* qualname,
                         const char* module, const char* doc = nullptr, const char* signature = nullptr);

// `data` of a native function built by make_function (borrowed), or null
// when `fn` is not one.
PyObject* function_data(PyObject* fn);

// A native body's arguments as pybind11 objects, e.g. for bind_params
// (call_args.hpp); `guarded` (fast_method.hpp) runs a body written with
// pybind11.
inline py::args args_of(PyObject* args) { return py::reinterpret_borrow<py::args>(args); }
inline py::kwargs kwargs_of(PyObject* kwargs) {
    return kwargs ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs();
}

namespace function_impl {

using fast_body = PyObject* (*)(void* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Inside a catch block: sets the Python error pybind11's own functions would
// give for the exception in flight.
void set_error_of_current() noexcept;

template <class C>
PyObject* trampoline(void* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    try {
        return (*static_cast<C*>(callable))(args, nargs, kwnames).release().ptr();
    } catch (...) {
        set_error_of_current();
        return nullptr;
    }
}

template <class C>
void drop(void* callable) noexcept {
    std::unique_ptr<C>(static_cast<C*>(callable));
}

// Takes ownership of `callable` only when it returns.
py::object make(void* callable, fast_body body, void (*drop)(void*), const FunctionInfo& info);

}  // namespace function_impl

// A native function over the C++ callable `f`, called as
// `py::object f(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)`:
// the positional arguments args[0..nargs) (borrowed, held by the caller for
// the call), then one value for each name of the tuple `kwnames` (null when
// there are none).  `f` throws for an error (py::error_already_set, or any
// C++ exception, which becomes the Python error pybind11 would give).  `f`
// lives on the heap as long as the function does.
template <class F>
py::object make_native(F&& f, const FunctionInfo& info) {
    using C = std::decay_t<F>;
    auto callable = std::make_unique<C>(std::forward<F>(f));
    py::object fn =
        function_impl::make(callable.get(), &function_impl::trampoline<C>, &function_impl::drop<C>, info);
    callable.release();
    return fn;
}

}  // namespace orvane::bind
