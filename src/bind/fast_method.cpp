#include "fast_method.hpp"

#include <string>

namespace orvane::bind {

namespace {

Py_ssize_t keyword_slot(PyObject* key, const Params& p) {
    if (!PyUnicode_Check(key)) return -1;
    for (Py_ssize_t j = 0; j < p.n; ++j)
        if (PyUnicode_CompareWithASCIIString(key, p.names[j]) == 0) return j;
    return -1;
}

void set_missing(const Params& p, PyObject* const* out) {
    std::string names;
    Py_ssize_t count = 0, total = 0;
    for (Py_ssize_t j = 0; j < p.required; ++j) total += out[j] ? 0 : 1;
    for (Py_ssize_t j = 0; j < p.required; ++j) {
        if (out[j]) continue;
        ++count;
        if (count > 1) names += count == total ? (total > 2 ? ", and " : " and ") : ", ";
        names += std::string("'") + p.names[j] + "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s", p.func, total,
                 total == 1 ? "" : "s", names.c_str());
}

}  // namespace

bool bind_args(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    if (nargs == p.n && !kwnames) {  // every parameter by position: the common call
        for (Py_ssize_t j = 0; j < nargs; ++j) out[j] = args[j];
        return true;
    }
    if (nargs > p.n) {
        const Py_ssize_t given = nargs + p.shown;
        if (p.required == p.n)
            PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", p.func, p.n + p.shown,
                         p.n + p.shown == 1 ? "" : "s", given, given == 1 ? "was" : "were");
        else
            PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd were given", p.func,
                         p.required + p.shown, p.n + p.shown, given);
        return false;
    }
    for (Py_ssize_t j = 0; j < p.n; ++j) out[j] = j < nargs ? args[j] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t j = keyword_slot(key, p);
        if (j < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", p.func, key);
            return false;
        }
        if (out[j]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", p.func, p.names[j]);
            return false;
        }
        out[j] = args[nargs + k];
    }
    for (Py_ssize_t j = 0; j < p.required; ++j)
        if (!out[j]) {
            set_missing(p, out);
            return false;
        }
    return true;
}

void add_method(py::handle cls, PyMethodDef* def) {
    py::object d = own(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    py::setattr(cls, def->ml_name, d);
}

void add_classmethod(py::handle cls, PyMethodDef* def) {
    py::object d = own(PyDescr_NewClassMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
    py::setattr(cls, def->ml_name, d);
}

void add_staticmethod(py::handle cls, PyMethodDef* def) {
    py::object f = own(PyCFunction_NewEx(def, nullptr, nullptr));
    py::setattr(cls, def->ml_name, own(PyStaticMethod_New(f.ptr())));
}

}  // namespace orvane::bind
