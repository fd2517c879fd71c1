// Bar times of user-defined bars: a datetime that also carries the name of
// the bar it belongs to.  It must derive from the host's datetime, so the
// class is built with type(); its three members are C functions that bind
// their arguments as the host binds a def.
#include <Python.h>

#include "fast_method.hpp"
#include "function_wrapper.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "truth.hpp"
#include "unpack.hpp"

namespace py = pybind11;
using namespace orvane::bind;

namespace {

// datetime.datetime.__new__, kept for the life of the process like the class.
PyObject* g_base_new = nullptr;

#define S(text) ORVANE_STR(text)

[[noreturn]] void type_error(const char* message) { raise(PyExc_TypeError, message); }

// __new__(cls, *args, **kwargs): the keyword bar_name is taken out, the
// rest goes to the base type's construction.
PyObject* new_datetime(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        // A copy: the caller's own map of a call f(**d) must stay as it was.
        py::object kw = own(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
        PyObject* named_cls = PyDict_GetItemWithError(kw.ptr(), S("cls"));
        if (!named_cls && PyErr_Occurred()) throw py::error_already_set();
        const Py_ssize_t n = PyTuple_GET_SIZE(args);
        if (n > 0 && named_cls) type_error("__new__() got multiple values for argument 'cls'");
        if (n == 0 && !named_cls) type_error("__new__() missing 1 required positional argument: 'cls'");
        py::object base_args;
        if (n > 0) {
            base_args = borrow(args);
        } else {
            base_args = own(PyTuple_Pack(1, named_cls));
            if (PyDict_DelItem(kw.ptr(), S("cls")) < 0) throw py::error_already_set();
        }
        py::object bar_name = py::none();
        if (PyObject* v = PyDict_GetItemWithError(kw.ptr(), S("bar_name"))) {
            bar_name = borrow(v);
            if (PyDict_DelItem(kw.ptr(), S("bar_name")) < 0) throw py::error_already_set();
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        py::object self = own(PyObject_Call(g_base_new, base_args.ptr(), kw.ptr()));
        set_attr(self.ptr(), S("bar_name"), bar_name.ptr());
        return self;
    });
}

const char* const kReplaceNames[] = {"year", "month", "day", "hour", "minute", "second", "microsecond", "tzinfo"};
const Params kReplace{"replace", kReplaceNames, 8, 0, 1};

PyObject* replace(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[8];
    if (!bind_args(kReplace, args, nargs, kwnames, a)) return nullptr;
    return guarded([&] {
        py::object v[8];
        for (int k = 0; k < 7; ++k)
            v[k] = a[k] && a[k] != Py_None ? borrow(a[k]) : getattr_(self, py::str(kReplaceNames[k]).ptr());
        // True (the default) marks "no time zone passed"; None removes it.
        v[7] = a[7] && a[7] != Py_True ? borrow(a[7]) : getattr_(self, S("tzinfo"));
        py::object bar_name = getattr_(self, S("bar_name"));
        py::tuple pos(8);
        for (int k = 0; k < 8; ++k) pos[static_cast<size_t>(k)] = v[k];
        py::dict kw;
        kw["bar_name"] = bar_name;
        return apply(reinterpret_cast<PyObject*>(Py_TYPE(self)), pos, kw);
    });
}

const char* const kMakeDtNames[] = {"dt", "delta", "bar_name"};
const Params kMakeDt{"make_dt", kMakeDtNames, 3, 1, 1};

PyObject* make_dt(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    if (!bind_args(kMakeDt, args, nargs, kwnames, a)) return nullptr;
    return guarded([&] {
        PyObject* dt = a[0];
        PyObject* delta = a[1] ? a[1] : Py_None;
        PyObject* bar_name = a[2] ? a[2] : Py_None;
        py::object hms[3];
        if (truthy(delta)) {
            unpack(call_method(delta, S("split"), S(":")), hms);
        } else {
            hms[0] = getattr_(dt, S("hour"));
            hms[1] = getattr_(dt, S("minute"));
            hms[2] = getattr_(dt, S("second"));
        }
        py::dict kw;
        kw["year"] = getattr_(dt, S("year"));
        kw["month"] = getattr_(dt, S("month"));
        kw["day"] = getattr_(dt, S("day"));
        kw["hour"] = own(PyNumber_Long(hms[0].ptr()));
        kw["minute"] = own(PyNumber_Long(hms[1].ptr()));
        kw["second"] = own(PyNumber_Long(hms[2].ptr()));
        kw["bar_name"] = borrow(bar_name);
        return apply(cls, py::tuple(), kw);
    });
}

PyMethodDef kReplaceDef{
    "replace", as_cfunction(replace), METH_FASTCALL | METH_KEYWORDS,
    "replace($self, /, year=None, month=None, day=None, hour=None, minute=None, second=None, microsecond=None, "
    "tzinfo=True)\n--\n\nReturn a new datetime with new values for the specified fields."};
PyMethodDef kMakeDtDef{"make_dt", as_cfunction(make_dt), METH_FASTCALL | METH_KEYWORDS,
                       "make_dt($cls, /, dt, delta=None, bar_name=None)\n--\n\n"};

}  // namespace

ORVANE_MODULE(custom_bar, m) {
    py::module_ datetime = py::module_::import("datetime");
    m.attr("datetime") = datetime;
    py::object base = datetime.attr("datetime");
    g_base_new = keep(base.attr("__new__"));

    const char* module = "orvane.mod.stock.utils.custom_bar";
    py::dict ns;
    // The package's own function kind, which inspect.signature(DateTime)
    // reads (a built-in __new__ it passes over).
    py::object construct =
        make_function(new_datetime, py::none(), "__new__", "DateTime.__new__", module, nullptr, "(cls, *args, **kwargs)");
    ns["__new__"] = own(PyStaticMethod_New(construct.ptr()));
    py::object DateTime = make_type("DateTime", py::make_tuple(base), ns, module);
    add_method(DateTime, &kReplaceDef);
    add_classmethod(DateTime, &kMakeDtDef);
    m.attr("DateTime") = DateTime;
}
