// Calls a strategy's own `on_order` and `on_trade` functions on the engine's
// order and trade events: `EventFunc` adds them as listeners of the run's
// event bus when the engine publishes PRE_STRATEGY_RUN.
#include "call_args.hpp"
#include "fast_method.hpp"
#include "function_wrapper.hpp"
#include "host_def.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "truth.hpp"

namespace py = pybind11;
namespace ob = orvane::bind;

namespace {

constexpr const char* kModule = "orvane.mod.kelvra.event_hooks";

// Every event that `on_order` hears, in the order its listener is added;
// a fill (TRADE) passes the fill's order.
constexpr const char* kOrderEvents[] = {
    "ORDER_PENDING_NEW",       "ORDER_CREATION_PASS",       "ORDER_CREATION_REJECT",    "ORDER_PENDING_CANCEL",
    "ORDER_CANCELLATION_PASS", "ORDER_CANCELLATION_REJECT", "ORDER_UNSOLICITED_UPDATE", "TRADE",
};

// The module's globals; `EVENT` is read from them at call time. Kept for
// the life of the process, like the module.
py::handle g_globals;

py::object event_type(const char* member) {
    return py::reinterpret_borrow<py::dict>(g_globals)["EVENT"].attr(member);
}

// A listener over (strategy, hook, event field): hook(strategy.user_context,
// event.<field>), its result handed back to the bus. The context is read at
// every event, so a context the strategy replaces later is the one passed.
PyObject* listener_call(PyObject* data, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        py::object event = ob::bind_params("listener", {{"event", {}}}, ob::args_of(args), ob::kwargs_of(kwargs))[0];
        py::tuple parts = py::reinterpret_borrow<py::tuple>(data);
        py::object context = parts[0].attr("user_context");
        return parts[1](context, event.attr(parts[2]));
    });
}

py::object make_listener(py::object strategy, py::object hook, const char* field) {
    std::string name = std::string(field) + "_listener";
    std::string qualname = "EventFunc.load_strategy.<locals>." + name;
    return ob::make_function(listener_call, py::make_tuple(strategy, hook, py::str(field)), name.c_str(),
                             qualname.c_str(), kModule);
}

PyObject* event_func_init(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        auto bound = ob::bind_params("__init__", {{"self", {}}, {"env", {}}}, ob::args_of(args), ob::kwargs_of(kwargs));
        bound[0].attr("_env") = bound[1];
        return py::none();
    });
}

py::object event_func_register(py::object cls, py::object name) {
    return ob::host_function("_wrapper", {ob::Param{"func", {}}}, [cls, name](py::object func) {
        py::object attr = ob::truthy(name) ? name : func.attr("__name__");
        py::setattr(cls, attr, ob::own(PyStaticMethod_New(func.ptr())));
        return func;
    });
}

void event_func_register_event(py::object self) {
    self.attr("_env").attr("event_bus").attr("add_listener")(event_type("PRE_STRATEGY_RUN"),
                                                             self.attr("load_strategy"));
}

void event_func_load_strategy(py::object self, py::object /*event*/) {
    py::object env = self.attr("_env");
    py::object strategy = env.attr("get_user_strategy")();
    py::object scope = strategy.attr("scope");
    py::object on_order = scope.attr("get")("on_order");
    if (py::bool_(on_order)) {
        py::object listener = make_listener(strategy, on_order, "order");
        for (const char* member : kOrderEvents)
            env.attr("event_bus").attr("add_listener")(event_type(member), listener);
    }
    py::object on_trade = scope.attr("get")("on_trade");
    if (py::bool_(on_trade))
        env.attr("event_bus").attr("add_listener")(event_type("TRADE"), make_listener(strategy, on_trade, "trade"));
}

}  // namespace

ORVANE_MODULE(event_hooks, m) {
    py::options options;
    options.disable_function_signatures();
    g_globals = py::object(m.attr("__dict__")).release();
    m.attr("EVENT") = ob::import_attr("trovex.events", "EVENT");

    py::dict ns;
    ns["__init__"] = ob::make_function(event_func_init, py::none(), "__init__", "EventFunc.__init__", kModule, nullptr,
                                       "(self, env)");
    py::object cls =
        ob::make_type("EventFunc", py::make_tuple(py::module_::import("builtins").attr("object")), ns, kModule);
    ob::def_classmethod(cls, "register", event_func_register, py::arg("cls"),
                        py::arg("name") = py::none());
    ob::def_method(cls, "register_event", event_func_register_event);
    ob::def_method(cls, "load_strategy", event_func_load_strategy, py::arg("event"),
                   py::doc("加载用户策略内事件函数\n        "));
    m.attr("EventFunc") = cls;
}
