// Bar times of user-defined bars: a datetime that also carries the name of
// the bar it belongs to.  It must derive from the host's datetime, so the
// class is built with type().
#include "orvane_bind.hpp"

namespace py = pybind11;
using namespace orvane::bind;

namespace {

// Kept for the life of the process, like the class built on it.
py::handle g_datetime_type;

py::object new_datetime(py::object cls, py::args args, py::kwargs kwargs) {
    // The bar name is taken out by keyword; the rest is the base type's.
    py::object bar_name = kwargs.contains("bar_name") ? py::object(kwargs.attr("pop")("bar_name")) : py::none();
    py::object self = g_datetime_type.attr("__new__")(cls, *args, **kwargs);
    self.attr("bar_name") = bar_name;
    return self;
}

py::object replace(py::object self, py::object year, py::object month, py::object day, py::object hour,
                   py::object minute, py::object second, py::object microsecond, py::object tzinfo) {
    auto keep = [&](py::object& v, const char* name) {
        if (v.is_none()) v = self.attr(name);
    };
    keep(year, "year");
    keep(month, "month");
    keep(day, "day");
    keep(hour, "hour");
    keep(minute, "minute");
    keep(second, "second");
    keep(microsecond, "microsecond");
    // True marks "no time zone passed"; None removes the time zone.
    if (tzinfo.ptr() == Py_True) tzinfo = self.attr("tzinfo");
    py::object cls = py::type::of(self);
    return cls(year, month, day, hour, minute, second, microsecond, tzinfo, py::arg("bar_name") = self.attr("bar_name"));
}

py::object make_dt(py::object cls, py::object dt, py::object delta, py::object bar_name) {
    py::object hour, minute, second;
    if (PyObject_IsTrue(delta.ptr()) == 1) {
        py::list parts = delta.attr("split")(":");
        const size_t n = py::len(parts);
        if (n < 3) throw py::value_error("not enough values to unpack (expected 3, got " + std::to_string(n) + ")");
        if (n > 3) throw py::value_error("too many values to unpack (expected 3)");
        hour = parts[0];
        minute = parts[1];
        second = parts[2];
    } else {
        if (PyErr_Occurred()) throw py::error_already_set();
        hour = dt.attr("hour");
        minute = dt.attr("minute");
        second = dt.attr("second");
    }
    py::object year = dt.attr("year"), month = dt.attr("month"), day = dt.attr("day");
    py::int_ h(hour), mi(minute), s(second);
    return cls(py::arg("year") = year, py::arg("month") = month, py::arg("day") = day, py::arg("hour") = h,
               py::arg("minute") = mi, py::arg("second") = s, py::arg("bar_name") = bar_name);
}

}  // namespace

PYBIND11_MODULE(custom_bar, m) {
    py::options options;
    options.disable_function_signatures();

    py::module_ datetime = py::module_::import("datetime");
    m.attr("datetime") = datetime;
    g_datetime_type = py::object(datetime.attr("datetime")).release();

    py::dict ns;
    py::cpp_function construct(&new_datetime, py::name("__new__"));
    ns["__new__"] = py::reinterpret_steal<py::object>(PyStaticMethod_New(construct.ptr()));
    py::object DateTime = make_type("DateTime", py::make_tuple(py::reinterpret_borrow<py::object>(g_datetime_type)), ns, "orvane.mod.stock.utils.custom_bar");
    // Not def_method: it would try to overload the base type's replace.
    py::cpp_function replace_fn(&replace, py::name("replace"), py::is_method(DateTime), py::arg("year") = py::none(), py::arg("month") = py::none(),
               py::arg("day") = py::none(), py::arg("hour") = py::none(), py::arg("minute") = py::none(),
               py::arg("second") = py::none(), py::arg("microsecond") = py::none(), py::arg("tzinfo") = true,
               py::doc("Return a new datetime with new values for the specified fields."));
    DateTime.attr("replace") = replace_fn;
    def_classmethod(DateTime, "make_dt", &make_dt, py::arg("cls"), py::arg("dt"), py::arg("delta") = py::none(),
                    py::arg("bar_name") = py::none());
    m.attr("DateTime") = DateTime;
}
