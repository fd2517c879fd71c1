// Module functions bound as the host binds a plain def: each parameter by
// position or keyword, defaults, the host's TypeError words for a wrong
// call (pybind11's own binder answers with its overload listing), and a
// text signature that inspect reads.
#pragma once

#include "call_args.hpp"
#include "orvane_bind.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane::bind {

namespace host_def_impl {

template <class F, size_t... I>
py::object call_bound(const F& f, std::vector<py::object>& v, std::index_sequence<I...>) {
    using R = decltype(f(std::move(v[I])...));
    if constexpr (std::is_void_v<R>) {
        f(std::move(v[I])...);
        return py::none();
    } else {
        return py::object(f(std::move(v[I])...));
    }
}

}  // namespace host_def_impl

// f takes one py::object per parameter, in order; a parameter with a null
// fallback is required (those come first, as in a def).
template <size_t N, class F>
py::cpp_function host_function(const char* name, const Param (&params)[N], F f, const char* doc = "") {
    std::vector<Param> list(params, params + N);
    const std::string full_doc = text_signature(name, list) + doc;
    py::options options;
    options.disable_function_signatures();
    return py::cpp_function(
        [name, list, f](py::args args, py::kwargs kwargs) {
            std::vector<py::object> bound = bind_params(name, list, args, kwargs);
            return host_def_impl::call_bound(f, bound, std::make_index_sequence<N>());
        },
        py::name(name), py::doc(full_doc.c_str()));
}

template <size_t N, class F>
void def_host(py::module_& m, const char* name, const Param (&params)[N], F f, const char* doc = "") {
    m.attr(name) = host_function(name, params, std::move(f), doc);
}

// A method of a class built with make_type, bound as a def in the class
// body is: its first parameter is self.
template <size_t N, class F>
void def_host_method(py::handle cls, const char* name, const Param (&params)[N], F f, const char* doc = "") {
    py::object fn = host_function(name, params, std::move(f), doc);
    py::setattr(cls, name, own(PyInstanceMethod_New(fn.ptr())));
}

}  // namespace orvane::bind
