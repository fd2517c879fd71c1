// __init__ for classes built with make_type.  pybind11 treats any function
// named "__init__" (or "__setstate__") as a constructor of its own instances
// and reads the object's memory as one of them, so def_method(cls,
// "__init__", ...) is unsafe there.  The function is made under another name
// and bound as __init__; it takes its arguments as a def does
// (host_args.hpp).
#pragma once

#include "orvane_bind.hpp"

namespace orvane::bind {

template <typename F, typename... Extra>
void def_init(py::handle cls, F&& f, const Extra&... extra) {
    if constexpr (host_args::applies<F, Extra...>()) {
        py::setattr(cls, "__init__", host_args::make("init", "__init__", true, std::forward<F>(f), cls, extra...));
    } else {
        py::cpp_function cf(std::forward<F>(f), py::name("init"), py::is_method(cls), extra...);
        py::setattr(cls, "__init__", cf);
    }
}

}  // namespace orvane::bind
