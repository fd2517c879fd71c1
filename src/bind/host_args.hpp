// Members bound with def_method, def_classmethod, def_staticmethod and
// def_init take their arguments as a def would: they are the package's
// native functions (function_wrapper.hpp), called through the fast calling
// convention, which bind the call by the parameter names with the host's
// TypeError words (bind_args) and convert each argument as the host reads
// it: truth values with truthy(), integers with operator.index, floats with
// float's rules; any other C++ type is refused with a plain TypeError,
// never pybind11's listing of overloads or cast text.  A trailing py::args / py::kwargs takes what a def's *args /
// **kwargs would.
#pragma once

#include <pybind11/pybind11.h>

#include "call_args.hpp"
#include "function_wrapper.hpp"
#include "objects.hpp"
#include "truth.hpp"

#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane::bind::host_args {

namespace py = pybind11;

template <typename T>
struct traits : traits<decltype(&T::operator())> {};
template <typename R, typename... A>
struct traits<R (*)(A...)> {
    using ret = R;
    using args = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct traits<R (C::*)(A...) const> : traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct traits<R (C::*)(A...)> : traits<R (*)(A...)> {};

template <typename T>
constexpr bool is_variadic_v = std::is_same_v<std::decay_t<T>, py::args> || std::is_same_v<std::decay_t<T>, py::kwargs>;

template <typename E>
constexpr bool is_arg_v = std::is_same_v<E, py::arg> || std::is_same_v<E, py::arg_v>;
// py::scope is taken for a member's class, which names it anyway.
template <typename E>
constexpr bool is_extra_v = is_arg_v<E> || std::is_same_v<E, py::doc> || std::is_same_v<E, py::scope>;

// The Python name of the kinds a parameter of a pybind11 object type takes.
template <typename U>
const char* kind_name() {
    if constexpr (std::is_same_v<U, py::str>) return "str";
    else if constexpr (std::is_same_v<U, py::bytes>) return "bytes";
    else if constexpr (std::is_same_v<U, py::dict>) return "dict";
    else if constexpr (std::is_same_v<U, py::list>) return "list";
    else if constexpr (std::is_same_v<U, py::tuple>) return "tuple";
    else if constexpr (std::is_same_v<U, py::int_>) return "int";
    else if constexpr (std::is_same_v<U, py::float_>) return "float";
    else if constexpr (std::is_same_v<U, py::bool_>) return "bool";
    else if constexpr (std::is_same_v<U, py::function>) return "callable";
    else return nullptr;
}

[[noreturn]] inline void wrong_kind(const char* func, const char* arg, const char* want, py::handle v) {
    if (want)
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.200s", func, arg, want, Py_TYPE(v.ptr())->tp_name);
    else
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' cannot be %.200s", func, arg, Py_TYPE(v.ptr())->tp_name);
    throw py::error_already_set();
}

// One argument as the parameter's C++ type, by the host's rules.
template <typename T>
auto convert(py::object v, const char* func, const char* arg) {
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, py::object> || std::is_same_v<U, py::handle>) {
        return v;
    } else if constexpr (std::is_same_v<U, bool>) {
        return truthy(v);
    } else if constexpr (std::is_integral_v<U>) {
        const long long x = index_ll(v);
        if constexpr (!std::is_same_v<U, long long>) {
            if ((std::is_unsigned_v<U> && x < 0) ||
                (x > 0 && static_cast<unsigned long long>(x) > std::numeric_limits<U>::max()) ||
                (std::is_signed_v<U> && x < static_cast<long long>(std::numeric_limits<U>::min()))) {
                PyErr_Format(PyExc_OverflowError, "%s() argument '%s' out of range", func, arg);
                throw py::error_already_set();
            }
        }
        return static_cast<U>(x);
    } else if constexpr (std::is_floating_point_v<U>) {
        const double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return static_cast<U>(d);
    } else if constexpr (std::is_base_of_v<py::object, U>) {
        if (!py::isinstance<U>(v)) wrong_kind(func, arg, kind_name<U>(), v);
        return py::reinterpret_borrow<U>(v);
    } else {
        try {
            return v.cast<U>();
        } catch (const py::cast_error&) {
            wrong_kind(func, arg, std::is_same_v<U, std::string> ? "str" : nullptr, v);
        }
    }
}

struct Binding {
    std::string func;               // the name the messages give
    std::vector<std::string> names; // every parameter, self/cls included
    std::vector<Param> params;
    std::string doc;                // the function's own documentation
};

template <typename... Extra>
Binding make_binding(const char* func, size_t nparams, bool self_first, const Extra&... extra) {
    Binding s;
    s.func = func;
    if (self_first) s.names.push_back("self");
    std::vector<py::object> defaults;
    [[maybe_unused]] auto add = [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, py::doc>) {
            s.doc += e.value;
        } else if constexpr (is_arg_v<E>) {
            s.names.push_back(e.name ? e.name : "");
            if constexpr (std::is_same_v<E, py::arg_v>)
                defaults.resize(s.names.size(), py::object()), defaults.back() = e.value;
        }
    };
    (add(extra), ...);
    for (size_t i = s.names.size(); i < nparams; ++i) s.names.push_back("arg" + std::to_string(i - (self_first ? 1 : 0)));
    defaults.resize(s.names.size());
    for (size_t i = 0; i < s.names.size(); ++i) s.params.push_back(Param{nullptr, defaults[i]});
    return s;
}

// The shape of a function's parameters: `named` ones, then perhaps
// py::args, then perhaps py::kwargs.
template <typename F>
struct shape {
    using Args = typename traits<std::decay_t<F>>::args;
    static constexpr size_t n = std::tuple_size_v<Args>;
    template <size_t i, typename T>
    static constexpr bool at() {
        if constexpr (i < n) return std::is_same_v<std::decay_t<std::tuple_element_t<i, Args>>, T>;
        else return false;
    }
    static constexpr bool kwargs = n > 0 && at<n - 1, py::kwargs>();
    static constexpr bool args = n > size_t(kwargs) && at<n - 1 - size_t(kwargs), py::args>();
    static constexpr size_t named = n - size_t(kwargs) - size_t(args);
    template <size_t... I>
    static constexpr bool plain_head(std::index_sequence<I...>) {
        return (!is_variadic_v<std::tuple_element_t<I, Args>> && ...);
    }
};

template <typename R>
py::object result(R&& r) {
    using D = std::decay_t<R>;
    if constexpr (std::is_base_of_v<py::handle, D>) return py::reinterpret_borrow<py::object>(r);
    else if constexpr (std::is_convertible_v<D, py::object>) return py::object(std::forward<R>(r));  // accessors
    else return py::cast(std::forward<R>(r));
}

template <typename F, size_t... I>
py::object invoke(F& f, const ParamTable& t, PyObject* const* bound, py::args& rest, py::kwargs& extra,
                  std::index_sequence<I...>) {
    using S = shape<F>;
    using R = typename traits<std::decay_t<F>>::ret;
    auto call = [&](auto&... tail) -> decltype(auto) {
        return f(convert<std::tuple_element_t<I, typename S::Args>>(borrow(bound[I]), t.func(), t.name(I))..., tail...);
    };
    auto run = [&](auto&... tail) {
        if constexpr (std::is_void_v<R>) {
            call(tail...);
            return py::object(py::none());
        } else {
            return result(call(tail...));
        }
    };
    if constexpr (S::args && S::kwargs) return run(rest, extra);
    else if constexpr (S::args) return run(rest);
    else if constexpr (S::kwargs) return run(extra);
    else return run();
}

// Binds a fast call to `f`: positional arguments beyond the named
// parameters go to a trailing py::args, keywords that name none to a
// trailing py::kwargs.
template <typename F>
py::object call(F& f, const ParamTable& t, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using S = shape<F>;
    constexpr size_t n = S::named;
    PyObject* bound[n + 1];
    // Made only for a function that takes them.
    py::args rest = S::args ? py::args() : py::reinterpret_steal<py::args>(py::handle());
    py::kwargs extra = S::kwargs ? py::kwargs() : py::reinterpret_steal<py::kwargs>(py::handle());
    if constexpr (!S::args && !S::kwargs) {
        if (!t.bind(args, nargs, kwnames, bound)) throw py::error_already_set();
    } else {
        // The call without what goes to *args / **kwargs, in the same form.
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        Py_ssize_t head = nargs;
        if (S::args && nargs > static_cast<Py_ssize_t>(n)) {
            head = n;
            rest = py::reinterpret_steal<py::args>(own(PyTuple_New(nargs - head)).release());
            for (Py_ssize_t j = head; j < nargs; ++j) {
                Py_INCREF(args[j]);
                PyTuple_SET_ITEM(rest.ptr(), j - head, args[j]);
            }
        }
        std::vector<PyObject*> argv(args, args + head);
        py::list known;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (!S::kwargs || t.names(key)) {
                known.append(borrow(key));
                argv.push_back(args[nargs + k]);
            } else if (PyDict_SetItem(extra.ptr(), key, args[nargs + k]) < 0) {
                throw py::error_already_set();
            }
        }
        py::tuple names(known);
        if (!t.bind(argv.data(), head, known.empty() ? nullptr : names.ptr(), bound)) throw py::error_already_set();
    }
    return invoke(f, t, bound, rest, extra, std::make_index_sequence<n>());
}

// Whether `F` with these extras is bound by this file (else by pybind11):
// the extras name parameters (or document the function), and py::args /
// py::kwargs come last.
template <typename F, typename... Extra>
constexpr bool applies() {
    using S = shape<F>;
    return S::plain_head(std::make_index_sequence<S::named>()) && (is_extra_v<Extra> && ...);
}

// A native function (function_wrapper.hpp) over `f` that binds as
// described above, named `name` (`func` in its messages) and defined in
// `scope` (a class, or none).  `self_first`: the first parameter is the
// instance.
template <typename F, typename... Extra>
py::object make(const char* name, const char* func, bool self_first, F&& f, py::handle scope,
                const Extra&... extra) {
    using S = shape<F>;
    constexpr size_t n = S::named;
    Binding binding = make_binding(func, n, self_first, extra...);
    binding.names.resize(n);
    binding.params.resize(n);
    for (size_t i = 0; i < n; ++i) binding.params[i].name = binding.names[i].c_str();
    // self and cls are plain first parameters of the text signature ("$self"
    // would be dropped twice: by the text signature's reader and by the bound
    // method).
    const std::string variadic =
        std::string(S::args ? "*args" : "") + (S::args && S::kwargs ? ", " : "") + (S::kwargs ? "**kwargs" : "");
    const std::string signature = parameter_text(binding.params, variadic);
    auto table = std::make_shared<const ParamTable>(func, binding.params);
    auto body = [table, f = std::decay_t<F>(std::forward<F>(f))](PyObject* const* args, Py_ssize_t nargs,
                                                                 PyObject* kwnames) mutable {
        return call(f, *table, args, nargs, kwnames);
    };
    return make_native(std::move(body), scoped_name(scope, name).info(name, binding.doc, signature));
}

}  // namespace orvane::bind::host_args
