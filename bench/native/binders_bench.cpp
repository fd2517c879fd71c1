// Bench-only module (never installed): the data source's calendar methods
// and a no-op, each bound through every one of the shared binders and
// through pybind11's own def, over the very same C++ bodies.  It is built
// against a source tree (ORVANE_ROOT, see CMakeLists.txt here), so the
// binders of two trees can be timed side by side: the data source's source
// is compiled in whole and its module init run on this module, which gives
// this module its own FastDataSource and the calendar bodies.
#include "orvane/mod/stock/data/rapid_feed.cpp"

#include "host_def.hpp"
#include "orvane_bind.hpp"
#include "type_init.hpp"

#include <deque>

namespace {

namespace ob = orvane::bind;

using body_fn = py::object (*)(py::handle self, py::handle dt);

py::object noop(py::handle, py::handle) { return py::none(); }

// The instance the class-level kinds (classmethod, staticmethod, __init__,
// module function) run their body on.
py::object& source = *new py::object();

struct Body {
    const char* name;
    body_fn fn;
};

template <body_fn B>
void bind_all(py::module_& m, py::handle cls, const char* name) {
    const std::string n(name);
    static std::deque<std::string> names;  // the functions keep pointers to their names
    auto key = [&](const char* kind) {
        names.push_back(n + "_" + kind);
        return &names.back();
    };
    const ob::Param method_params[] = {{"self", py::object()}, {"trading_dt", py::object()}};
    const ob::Param fn_params[] = {{"trading_dt", py::object()}};

    // Module function.
    ob::def_host(m, key("def_host")->c_str(), fn_params, [](py::object dt) { return B(source, dt); });
    m.def(key("pybind")->c_str(), [](py::object dt) { return B(source, dt); }, py::arg("trading_dt"));

    // Method, as FastDataSource binds its calendar (def_host_method), and
    // through def_method.
    ob::def_host_method(cls, key("def_host_method")->c_str(), method_params,
                        [](py::object self, py::object dt) { return B(self, dt); });
    ob::def_method(cls, key("def_method")->c_str(), [](py::object self, py::object dt) { return B(self, dt); },
                   py::arg("trading_dt"));
    const char* pm = key("pybind_method")->c_str();
    py::setattr(cls, pm,
                py::cpp_function([](py::object self, py::object dt) { return B(self, dt); }, py::name(pm),
                                 py::is_method(cls), py::arg("trading_dt")));

    // Classmethod and staticmethod.
    ob::def_classmethod(cls, key("def_classmethod")->c_str(), [](py::object, py::object dt) { return B(source, dt); },
                        py::arg("cls"), py::arg("trading_dt"));
    const char* pc = key("pybind_classmethod")->c_str();
    py::cpp_function c([](py::object, py::object dt) { return B(source, dt); }, py::name(pc), py::arg("cls"),
                       py::arg("trading_dt"));
    py::setattr(cls, pc, ob::own(PyClassMethod_New(c.ptr())));
    ob::def_staticmethod(cls, key("def_staticmethod")->c_str(), [](py::object dt) { return B(source, dt); },
                         py::arg("trading_dt"));
    const char* ps = key("pybind_staticmethod")->c_str();
    py::setattr(cls, ps, py::staticmethod(py::cpp_function([](py::object dt) { return B(source, dt); }, py::name(ps),
                                                           py::arg("trading_dt"))));

    // __init__ of a class of its own each (pybind11 makes any of its
    // functions named __init__ a constructor of its own instances: it is
    // named init, as pybind11's own class_::def would not do for a type()
    // class).
    py::object object = py::module_::import("builtins").attr("object");
    py::object host = make_type(n + "_def_init", py::make_tuple(object), py::dict(), "binders_bench");
    ob::def_init(host, [](py::object, py::object dt) { B(source, dt); }, py::arg("trading_dt"));
    m.attr(key("def_init")->c_str()) = host;
    py::object plain = make_type(n + "_pybind_init", py::make_tuple(object), py::dict(), "binders_bench");
    py::setattr(plain, "__init__",
                py::cpp_function([](py::object, py::object dt) { B(source, dt); }, py::name("init"),
                                 py::is_method(plain), py::arg("trading_dt")));
    m.attr(key("pybind_init")->c_str()) = plain;
}

}  // namespace

ORVANE_MODULE(binders_bench, m) {
    orvane_init_rapid_feed(m);
    py::object cls = m.attr("FastDataSource");
    bind_all<noop>(m, cls, "noop");
    bind_all<pre_trade_date>(m, cls, "get_pre_trade_date");
    bind_all<after_trade_date>(m, cls, "get_after_trade_date");
    bind_all<trading_date>(m, cls, "get_trading_date");
    m.def("set_source", [](py::object s) { source = s; });
}
