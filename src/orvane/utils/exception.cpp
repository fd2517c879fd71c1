// The system's own exception kinds.  They derive from the host's Exception,
// so they are built with type() and raised and caught like built-in kinds.
#include "orvane_bind.hpp"
#include "call_args.hpp"
#include "type_init.hpp"
#include "module_init.hpp"

namespace py = pybind11;
using orvane::bind::make_type;

namespace {

constexpr const char* kModule = "orvane.utils.exception";

py::object subclass(py::module_& m, const char* name, py::handle base, const char* doc) {
    py::dict ns;
    if (doc) ns["__doc__"] = py::str(doc);
    py::object cls = make_type(name, py::make_tuple(base), ns, kModule);
    m.attr(name) = cls;
    return cls;
}

}  // namespace

ORVANE_MODULE(exception, m) {
    py::object root = subclass(m, "KVException", PyExc_Exception, nullptr);
    // The base initialiser is not called: args come from BaseException.__new__,
    // which captured the positional arguments, so a keyword-only construction
    // leaves args empty.  Wrong arguments get the host's TypeError.
    orvane::bind::def_init(root, [](py::handle self, py::args args, py::kwargs kwargs) {
        auto bound = orvane::bind::bind_params("__init__", {{"error", py::object()}}, args, kwargs, 1);
        self.attr("error") = bound[0];
    });
    root.attr("__init__").attr("__text_signature__") = "(self, error)";
    subclass(m, "APIException", root, nullptr);
    py::object trade = subclass(m, "TradeException", root, "交易API通用异常");
    subclass(m, "OrderException", trade, nullptr);
}
