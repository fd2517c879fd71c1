// __init__ for classes built with make_type; it takes its arguments as a def
// does (host_args.hpp), and inspect.signature(cls) reads its parameters.
// pybind11 treats any of its functions named "__init__" as a constructor of
// its own instances and reads the object's memory as one of them, so the
// pybind11 form (other extras) is made under another name.
#pragma once

#include "orvane_bind.hpp"

namespace orvane::bind {

template <typename F, typename... Extra>
void def_init(py::handle cls, F&& f, const Extra&... extra) {
    if constexpr (host_args::applies<F, Extra...>()) {
        py::setattr(cls, "__init__", host_args::make("__init__", "__init__", true, std::forward<F>(f), cls, extra...));
    } else {
        py::cpp_function cf(std::forward<F>(f), py::name("init"), py::is_method(cls), extra...);
        py::setattr(cls, "__init__", cf);
    }
}

}  // namespace orvane::bind
