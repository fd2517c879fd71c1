// Bridge between the host's numbers and the fee kernels (src/core/fees):
// exact ints and floats go through fees::Num; anything else (numpy scalars,
// Decimal, texts, None, huge ints) and every Num fallback goes through the
// host's own number protocol, so results match the host's arithmetic.
#pragma once

#include <pybind11/pybind11.h>

#include <fees/num.hpp>

#include <cstddef>
#include <utility>

namespace orvane::bind {

namespace py = pybind11;

// A host number inside a kernel formula.
struct HostNum {
    py::object o;
};

inline HostNum host_op(PyObject* r) {
    if (!r) throw py::error_already_set();
    return HostNum{py::reinterpret_steal<py::object>(r)};
}
inline HostNum operator+(const HostNum& a, const HostNum& b) { return host_op(PyNumber_Add(a.o.ptr(), b.o.ptr())); }
inline HostNum operator-(const HostNum& a, const HostNum& b) {
    return host_op(PyNumber_Subtract(a.o.ptr(), b.o.ptr()));
}
inline HostNum operator*(const HostNum& a, const HostNum& b) {
    return host_op(PyNumber_Multiply(a.o.ptr(), b.o.ptr()));
}
inline HostNum operator/(const HostNum& a, const HostNum& b) {
    return host_op(PyNumber_TrueDivide(a.o.ptr(), b.o.ptr()));
}
inline bool less(const HostNum& a, const HostNum& b) {
    int r = PyObject_RichCompareBool(a.o.ptr(), b.o.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
inline HostNum lit(const HostNum&, long long v) { return host_op(PyLong_FromLongLong(v)); }

// Exact ints and floats only: subclasses (bool, numpy float64) keep their
// own arithmetic and result types.
inline bool to_num(PyObject* o, fees::Num& out) {
    if (PyFloat_CheckExact(o)) {
        out = fees::Num::real(PyFloat_AS_DOUBLE(o));
        return true;
    }
    if (PyLong_CheckExact(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow) return false;
        out = fees::Num::integer(v);
        return true;
    }
    return false;
}

inline py::object from_num(const fees::Num& n) {
    PyObject* r = n.is_int ? PyLong_FromLongLong(n.i) : PyFloat_FromDouble(n.d);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

inline py::object result(const HostNum& h) { return h.o; }
inline py::object result(const fees::Num& n) { return from_num(n); }

template <class F, size_t... K>
py::object host_eval_impl(F& formula, PyObject* const* in, std::index_sequence<K...>) {
    constexpr size_t n = sizeof...(K);
    fees::Num nums[n];
    bool native = true;
    for (size_t k = 0; k < n && native; ++k) native = to_num(in[k], nums[k]);
    if (native) {
        try {
            return result(formula(nums[K]...));
        } catch (const fees::Fallback&) {
        }
    }
    HostNum hs[n] = {HostNum{py::reinterpret_borrow<py::object>(in[K])}...};
    return result(formula(hs[K]...));
}

// Runs `formula` over the host numbers `objs` (borrowed): natively when
// every one is an exact int or float and no step bails out, else with the
// host's arithmetic.  `formula` is a generic callable of as many values.
template <class F, class... O>
py::object host_eval(F&& formula, O... objs) {
    PyObject* in[sizeof...(O)] = {objs...};
    return host_eval_impl(formula, in, std::index_sequence_for<O...>{});
}

}  // namespace orvane::bind
