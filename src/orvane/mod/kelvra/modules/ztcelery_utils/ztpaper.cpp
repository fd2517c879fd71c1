// A read-only view of a paper account that a real-time run stored on disk:
// an offline engine environment with the market's configuration, into which
// the stored portfolio (and broker) state is restored on first use; four
// account figures and the position rows come from it.
#include "module_globals.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "type_init.hpp"

namespace py = pybind11;
namespace ob = orvane::bind;

namespace {

constexpr const char* kModule = "orvane.mod.kelvra.modules.ztcelery_utils.ztpaper";

// Bound to the module when it loads. The functions below look up their imported classes here by
// name at call time, so those names must stay set on the module.
ob::ModuleGlobals g;

// Opens only the store at `path`; the engine environment waits until `portfolio` is first read. A
// wrong market or frequency word therefore fails there and not here.
void paper_init(py::object self, py::object stock_market, py::object frequency, py::object paper_id,
                py::object capital_base, py::object path) {
    self.attr("stock_market") = stock_market;
    self.attr("frequency") = frequency;
    self.attr("paper_id") = paper_id;
    self.attr("capital_base") = capital_base;
    self.attr("cluster_conn") = g["DiskPersistProvider"](path);
}

// Whether `obj` offers `name`: a failing lookup counts as absence, but an
// interruption goes on.
bool has_member(py::handle obj, const char* name) {
    // Gives a new reference on success, hence the release before returning true.
    PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they are rethrown. Any
    // other error must be cleared, or it would stay pending into the next Python call.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

py::object build_portfolio(py::object self) {
    // The four arguments only set the service's market, time step, start and end, which neither
    // `map_frequncy` nor `gen_mod_config` reads, so None will do.
    py::object service = g["SimulateService"](py::none(), py::none(), py::none(), py::none());
    py::dict base, config;
    // The key must be exactly "DAILY", "MINUTE" or "TICK": "MINUTE" gives "1m", while "minute"
    // raises KeyError.
    base["frequency"] = service.attr("map_frequncy")[self.attr("frequency")];
    config["base"] = base;
    // The service's tables have lower-case keys, so "STOCK" has to become "stock" before the
    // lookup. For "futures" the capital also goes to the "stock" account.
    py::object market = self.attr("stock_market").attr("lower")();
    py::object run_config = service.attr("gen_mod_config")(config, market, self.attr("capital_base"));
    py::object env = g["Environment"](run_config);
    // Remembered at once: the destructor drops only an environment this
    // view made, also after a failed build.
    self.attr("_own_env") = env;
    // The mods start before `data_proxy` and `broker` are read from the environment below; keep
    // that order.
    py::object handler = g["ModHandler"]();
    handler.attr("set_env")(env);
    handler.attr("start_up")();
    // Taken once, so the bars and the calendar carry the same moment.
    py::object now = g["datetime"].attr("now")();
    py::object bars = g["BarMap"](env.attr("data_proxy"), env.attr("config").attr("base").attr("frequency"));
    bars.attr("update_dt")(now);
    env.attr("set_bar_dict")(bars);
    env.attr("calendar_dt") = now;
    py::object broker = env.attr("broker");
    py::object portfolio = broker.attr("get_portfolio")();
    py::object conn = self.attr("cluster_conn");
    py::object state = conn.attr("load")("portfolio");
    // With nothing stored, the portfolio stays as the broker gave it.
    if (!state.is_none()) portfolio.attr("set_state")(state);
    if (has_member(broker, "set_state_conf")) {
        // The environment gets the restored portfolio before the broker takes its own state.
        env.attr("portfolio") = portfolio;
        py::object broker_state = conn.attr("load")("broker");
        if (!broker_state.is_none()) broker.attr("set_state_conf")(broker_state);
    }
    return portfolio;
}

py::object positions(py::object self) {
    // One local time, without a zone, shared by every row of this call. It is taken before the
    // portfolio is read, which on first use also builds it.
    py::str stamp = g["datetime"].attr("now")().attr("strftime")("%Y-%m-%dT%H:%M:%S");
    py::object held = self.attr("portfolio").attr("positions");
    // Only an exact dict is walked by its values. A dict subclass or other mapping goes through
    // its own `items()`, and the position is then the second member of each pair.
    py::object each = PyDict_CheckExact(held.ptr()) ? held.attr("values")() : py::object(held.attr("items")());
    const bool pairs = !PyDict_CheckExact(held.ptr());
    py::object dict_type = py::module_::import("builtins").attr("dict");
    py::list rows;
    for (py::handle item : each) {
        py::object position = pairs ? py::object(py::reinterpret_borrow<py::object>(item)[py::int_(1)])
                                    : py::reinterpret_borrow<py::object>(item);
        for (py::handle element : position.attr("output_json")()) {
            // A new dict for each row, so the stamp is not written into what `output_json`
            // returned.
            py::object row = dict_type(element);
            row["position_date"] = stamp;
            rows.append(row);
        }
    }
    return std::move(rows);
}

// Drops the engine's current environment only while it is the one this
// view made; failures here reach no caller.
void paper_del(py::object self) {
    try {
        // None when no environment was made: `portfolio` was never read, or its build failed
        // earlier.
        py::object own = ob::getattr_or(self, "_own_env", py::none());
        if (own.is_none()) return;
        py::object env_class = g["Environment"];
        // Compared by identity, so an environment that has since become current, such as a later
        // view's, is left in place.
        if (py::object(env_class.attr("get_instance")()).is(own)) env_class.attr("del_instance")();
    } catch (py::error_already_set&) {
    }
}

// The first figure read triggers the whole build, so errors from the configuration or the store
// can surface here.
py::object figure(py::object self, const char* name) { return self.attr("portfolio").attr(name); }

}  // namespace

ORVANE_MODULE(ztpaper, m) {
    g.bind(m);
    m.attr("datetime") = ob::import_attr("datetime", "datetime");
    m.attr("ModHandler") = ob::import_attr("trovex.mod", "ModHandler");
    m.attr("Environment") = ob::import_attr("trovex.environment", "Environment");
    m.attr("BarMap") = ob::import_attr("trovex.model.bar", "BarMap");
    m.attr("DiskPersistProvider") = ob::import_attr("trovex.utils.disk_persist_provider", "DiskPersistProvider");
    m.attr("lazy_property") = ob::import_attr("orvane.mod.kelvra.utils.memo_tools", "lazy_property");
    m.attr("SimulateService") = ob::import_attr("orvane.mod.kelvra.simulate", "SimulateService");

    py::dict ns;
    ns["__doc__"] = "\n    实时读取模拟运行的序列化状态\n    portfolio: 当前组合\n    ";
    py::object cls = ob::make_type("ZtPaper", py::make_tuple(py::module_::import("builtins").attr("object")), ns, kModule);
    ob::def_init(cls, paper_init, py::arg("stock_market"), py::arg("frequency"), py::arg("paper_id"),
                 py::arg("capital_base"), py::arg("path"));
    // A plain function taking `self`, which `lazy_property` wraps to make the class attribute.
    py::cpp_function build(build_portfolio, py::name("portfolio"), py::arg("self"));
    py::setattr(cls, "portfolio", m.attr("lazy_property")(build));
    // Some public names differ from the portfolio's own: `ending_cash` reads `available_cash`, and
    // `profit_and_loss` reads `pnl`.
    ob::def_property(cls, "total_asset_value", [](py::object self) { return figure(self, "total_value"); });
    ob::def_property(cls, "ending_cash", [](py::object self) { return figure(self, "available_cash"); });
    ob::def_property(cls, "market_value", [](py::object self) { return figure(self, "market_value"); });
    ob::def_property(cls, "profit_and_loss", [](py::object self) { return figure(self, "pnl"); });
    ob::def_property(cls, "positions", positions);
    ob::def_method(cls, "__del__", paper_del);
    m.attr("ZtPaper") = cls;
}
