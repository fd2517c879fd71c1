// Module functions bound as the host binds a plain def: each parameter by
// position or keyword, defaults, the host's TypeError words for a wrong
// call (pybind11's own binder answers with its overload listing), and a
// text signature that inspect reads.  They are the package's native
// functions (function_wrapper.hpp).
#pragma once

#include "call_args.hpp"
#include "orvane_bind.hpp"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane::bind {

namespace host_def_impl {

template <class F, size_t... I>
py::object call_bound(F& f, PyObject* const* bound, std::index_sequence<I...>) {
    using R = decltype(f(borrow(bound[I])...));
    if constexpr (std::is_void_v<R>) {
        f(borrow(bound[I])...);
        return py::none();
    } else {
        return py::object(f(borrow(bound[I])...));
    }
}

template <size_t N, class F>
py::object make(py::handle scope, const char* name, const Param (&params)[N], F f, const char* doc) {
    const std::vector<Param> list(params, params + N);
    auto table = std::make_shared<const ParamTable>(name, list);
    auto body = [table, f = std::move(f)](PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) mutable {
        PyObject* bound[N + 1];
        if (!table->bind(args, nargs, kwnames, bound)) throw py::error_already_set();
        return call_bound(f, bound, std::make_index_sequence<N>());
    };
    return make_native(std::move(body), scoped_name(scope, name).info(name, doc ? doc : "", parameter_text(list)));
}

}  // namespace host_def_impl

// f takes one py::object per parameter, in order; a parameter with a null
// fallback is required (those come first, as in a def).
template <size_t N, class F>
py::object host_function(const char* name, const Param (&params)[N], F f, const char* doc = "") {
    return host_def_impl::make(py::handle(), name, params, std::move(f), doc);
}

// A function of module `m`: its __module__ is the module's name.
template <size_t N, class F>
void def_host(py::module_& m, const char* name, const Param (&params)[N], F f, const char* doc = "") {
    m.attr(name) = host_def_impl::make(m, name, params, std::move(f), doc);
}

// A method of a class built with make_type, bound as a def in the class
// body is: its first parameter is self.
template <size_t N, class F>
void def_host_method(py::handle cls, const char* name, const Param (&params)[N], F f, const char* doc = "") {
    py::setattr(cls, name, host_def_impl::make(cls, name, params, std::move(f), doc));
}

}  // namespace orvane::bind
