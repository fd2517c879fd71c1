// Shared binding helpers: classes built with type() at module init, lazy
// imports, and raising Python exceptions with exact messages.
#pragma once

#include <pybind11/pybind11.h>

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
// binds like a Python method (first argument is self).
template <typename F, typename... Extra>
void def_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::is_method(cls),
                        py::sibling(py::getattr(cls, name, py::none())), extra...);
    py::setattr(cls, name, cf);
}

// Adds a classmethod (first argument is the class).
template <typename F, typename... Extra>
void def_classmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
    py::setattr(cls, name, py::reinterpret_steal<py::object>(PyClassMethod_New(cf.ptr())));
}

// Adds a staticmethod.
template <typename F, typename... Extra>
void def_staticmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), extra...);
    py::setattr(cls, name, py::reinterpret_steal<py::object>(PyStaticMethod_New(cf.ptr())));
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
