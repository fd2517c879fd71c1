// Shared binding helpers: classes built with type() at module init, lazy
// imports, and raising Python exceptions with exact messages.
//
// How to bind (the headers of src/bind, each with one job):
// - A module is src/orvane/<dotted path>.cpp; "// core: x" on its first line
//   links src/core/x, where its rules live as plain C++ over plain structs.
//   The binding converts arguments, calls the core, maps errors to the
//   exact Python exceptions and builds the result.
// - Entry point: ORVANE_MODULE (module_init.hpp): the import fails with the
//   very error raised at init, as a Python module's load would.
// - Classes that derive from a Python class: make_type (here), with
//   def_method, def_classmethod, def_staticmethod, def_property and def_init
//   (type_init.hpp) for members written with pybind11 (they bind arguments
//   as a def does: host_args.hpp); hot members are METH_FASTCALL C
//   functions added with add_method / add_classmethod / add_staticmethod
//   (fast_method.hpp), errors turned back with guarded().
// - Module functions: def_host (host_def.hpp) for plain parameters,
//   def_function (here) for a trailing *args / **kwargs.
// - Every function these binders make is the one native function type of
//   function_wrapper.hpp (called through the fast calling convention, binds
//   as a method, takes functools.wraps, pickles by reference, carries a text
//   signature); make_function with function_data, args_of, kwargs_of makes
//   one over a C body, make_native over a C++ callable.
// - Arguments: one binder, the host's rules and messages: bind_args over a
//   Params table for fast calls (fastcall.hpp), bind_params for
//   *args/**kwargs (call_args.hpp).
// - Objects: own() adopts a new reference, borrow() a borrowed one; keep()
//   fills a module-level reference once at init; call, apply, call_method,
//   compare, equal, contains, is_instance, get_item_or_null, module_global
//   (objects.hpp); truthy (truth.hpp); check_errno (os_errors.hpp);
//   run_in_context for with-statement semantics (context_manager.hpp);
//   host_eval for fee formulas over host numbers (host_number.hpp).
// - CPython's private API, version tags, struct layouts and pybind11's
//   detail namespace appear only in cpython_private.hpp/.cpp, guarded by
//   version with a public fallback (ORVANE_PUBLIC_API=1 takes it); a module
//   reaches them only on a path that a benchmark names.  Everywhere else:
//   pybind11 objects.
#pragma once

#include <pybind11/pybind11.h>

#include "host_args.hpp"
#include "objects.hpp"

#include <string>
#include <utility>

namespace orvane::bind {

namespace py = pybind11;

// Imports `module` and returns its attribute `attr` (dotted attrs allowed).
py::object import_attr(const char* module, const char* attr);

// Builds a Python class with type(name, bases, ns); __module__ and
// __qualname__ are set so repr, pickle and inspect see the real location.
py::object make_type(const std::string& name, py::tuple bases, py::dict ns, const std::string& module);

// Raises `exc_type(message)` as a C++ exception that pybind11 turns back
// into that Python exception.
[[noreturn]] void raise(py::handle exc_type, const std::string& message);
[[noreturn]] void raise_with(py::handle exc_type, py::object value);

// Adds an instance method to a class built with make_type: the function
// binds like a Python method (first argument is self), and takes its
// arguments as a def does (host_args.hpp).
template <typename F, typename... Extra>
void def_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    if constexpr (host_args::applies<F, Extra...>()) {
        py::setattr(cls, name, host_args::make(name, name, true, std::forward<F>(f), cls, extra...));
    } else {
        py::cpp_function cf(std::forward<F>(f), py::name(name), py::is_method(cls),
                            py::sibling(getattr_or(cls, name, py::none())), extra...);
        py::setattr(cls, name, cf);
    }
}

// The function under a classmethod or staticmethod (`scope`: the class,
// which names it).
template <typename F, typename... Extra>
py::object unbound_function_in(py::handle scope, const char* name, F&& f, const Extra&... extra) {
    if constexpr (host_args::applies<F, Extra...>())
        return host_args::make(name, name, false, std::forward<F>(f), scope, extra...);
    else
        return py::cpp_function(std::forward<F>(f), py::name(name), extra...);
}

template <typename F, typename... Extra>
py::object unbound_function(const char* name, F&& f, const Extra&... extra) {
    return unbound_function_in(py::handle(), name, std::forward<F>(f), extra...);
}

// Adds a function to module `m`, bound as def_method binds a member (a
// trailing py::args / py::kwargs included); its __module__ is the module's.
template <typename F, typename... Extra>
void def_function(py::module_& m, const char* name, F&& f, const Extra&... extra) {
    static_assert(host_args::applies<F, Extra...>(), "parameters a def-style binder takes");
    m.attr(name) = host_args::make(name, name, false, std::forward<F>(f), m, extra...);
}

// Adds a classmethod (first argument is the class).
template <typename F, typename... Extra>
void def_classmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::object cf = unbound_function_in(cls, name, std::forward<F>(f), extra...);
    py::setattr(cls, name, own(PyClassMethod_New(cf.ptr())));
}

// Adds a staticmethod.
template <typename F, typename... Extra>
void def_staticmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::object cf = unbound_function_in(cls, name, std::forward<F>(f), extra...);
    py::setattr(cls, name, own(PyStaticMethod_New(cf.ptr())));
}

// Adds a property from a getter (self) -> value and an optional setter
// (self, value).
template <typename G>
void def_property(py::handle cls, const char* name, G&& getter, const char* doc = nullptr) {
    py::cpp_function g(std::forward<G>(getter), py::is_method(cls));
    py::object prop = py::module_::import("builtins").attr("property")(g, py::none(), py::none(),
                                                                        doc ? py::str(doc) : py::object(py::none()));
    py::setattr(cls, name, prop);
}

template <typename G, typename S>
void def_property(py::handle cls, const char* name, G&& getter, S&& setter, const char* doc = nullptr) {
    py::cpp_function g(std::forward<G>(getter), py::is_method(cls));
    py::cpp_function s(std::forward<S>(setter), py::is_method(cls));
    py::object prop = py::module_::import("builtins").attr("property")(g, s, py::none(),
                                                                        doc ? py::str(doc) : py::object(py::none()));
    py::setattr(cls, name, prop);
}

}  // namespace orvane::bind
