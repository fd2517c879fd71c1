// Run-output listener: turns the engine's events of one run into the run
// log's start snapshot, day summaries and snapshots, trade, record and
// profiler messages.  The listener is a plain Python object (its fields in
// its __dict__, its handlers overridable); the module's globals are read at
// call time, as a Python module reads its own.
#include "context_manager.hpp"
#include "module_globals.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "truth.hpp"
#include "type_init.hpp"
#include "unpack.hpp"

namespace py = pybind11;
namespace ob = orvane::bind;
using namespace pybind11::literals;

namespace {

// Each handler answers one engine event and passes what it gathers to the run log.
// `register_event` attaches the handlers to the event bus and must be called once the object is
// built, since the constructor subscribes to nothing. Shared state lives in the instance:
// `_trading_length` comes from the calendar, `_process` counts settled days, and `trade_log` is
// emptied before trading, filled by trades and read at settlement. `get_backtest_data` builds the
// snapshot from that state and the portfolio, for both the start message and the daily ones.
constexpr const char* kModule = "orvane.mod.kelvra.stream_sink";

ob::ModuleGlobals global;

void init(py::object self, py::object env, py::object daily_last_event, py::object collect_trade, py::object style) {
    self.attr("_env") = env;
    // Zero until `system_init` has run; a snapshot taken earlier reports progress 0.
    self.attr("_trading_length") = 0;
    self.attr("_process") = 0;
    self.attr("_daily_last_event") = daily_last_event;
    self.attr("_collect_trade") = collect_trade;
    self.attr("_style") = style;
    self.attr("trade_log") = py::list();
}

// Handlers are fetched through `self`, so a subclass's overrides are the ones subscribed.
// Replacing a handler on the instance afterwards has no effect on the bus, which already holds the
// bound method.
void register_event(py::object self) {
    py::module_ logger = py::module_::import("trovex.utils.logger");
    py::object user_log = logger.attr("user_log"), user_system_log = logger.attr("user_system_log");
    py::object log = global("log");
    for (const char* level : {"info", "warn", "error"}) {
        py::object method = log.attr(level);
        // This rebinds the methods on the shared logger objects themselves, so whatever logs
        // through them in this process now reaches the run's `log`.
        py::setattr(user_log, level, method);
        py::setattr(user_system_log, level, method);
    }
    py::object add = self.attr("_env").attr("event_bus").attr("add_listener");
    py::object event = global("EVENT");
    add(event.attr("POST_USER_INIT"), self.attr("process_init"));
    add(event.attr("POST_SYSTEM_INIT"), self.attr("system_init"));
    add(event.attr("PRE_BEFORE_TRADING"), self.attr("trade_init"));
    add(event.attr("TRADE"), self.attr("trade_add"));
    add(event.attr("POST_SETTLEMENT"), self.attr("backtest_trade_data"));
    // The event that closes a day is chosen by the caller of the constructor, unlike the fixed
    // events around it.
    add(self.attr("_daily_last_event"), self.attr("output_record"));
    add(event.attr("ON_LINE_PROFILER_RESULT"), self.attr("output_profile"));
}

py::object get_backtest_data(py::object self) {
    py::dict out;
    // Both keys are set up front so that a style other than NORMAL still yields them, just empty.
    out["tradelogs"] = py::list();
    out["positions"] = py::dict();
    // Progress is settled days over calendar days by true division: 5 of 20 gives 0.25.
    py::object length = self.attr("_trading_length");
    // A calendar without entries gives its own length (0), never a division.
    out["progress"] = length.not_equal(py::int_(0)) ? py::object(py::object(self.attr("_process")) / length) : length;
    py::object portfolio = self.attr("_env").attr("portfolio");
    if (py::object(self.attr("_style")).equal(py::str("NORMAL"))) {
        // A copy: the day's list is emptied in place when the next day starts.
        out["tradelogs"] = py::module_::import("builtins").attr("list")(self.attr("trade_log"));
        py::dict positions;
        for (py::handle account : portfolio.attr("accounts").attr("values")()) {
            py::object items = account.attr("positions").attr("items")();
            for (py::handle item : items) {
                auto [symbol, position] = ob::unpack_pair(item);
                positions[symbol] = position.attr("output_json")();
            }
        }
        out["positions"] = positions;
    }
    out["portfolio_value"] = portfolio.attr("portfolio_value");
    out["ending_cash"] = portfolio.attr("cash");
    out["pnl"] = portfolio.attr("pnl");
    return out;
}

void process_init(py::object self, py::object event) {
    py::object env = self.attr("_env");
    // The start snapshot is stamped 15:30 on the trading day before the start date, which places
    // it ahead of the first simulated day.
    py::object day = env.attr("data_proxy").attr("get_previous_trading_date")(env.attr("config").attr("base").attr("start_date"));
    py::object snapshot = self.attr("get_backtest_data")();
    global("in_log").attr("info")(snapshot, "datetime"_a = day.attr("replace")("hour"_a = 15, "minute"_a = 30));
}

void system_init(py::object self, py::object event) {
    self.attr("_trading_length") = py::len(self.attr("_env").attr("config").attr("base").attr("trading_calendar"));
}

// The same list object is emptied and reused, which is why a snapshot must hold its own copy.
void trade_init(py::object self, py::object event) { self.attr("trade_log").attr("clear")(); }

void trade_add(py::object self, py::object event) {
    // An event with no `trade`, or with a falsy one, is ignored.
    py::object trade = ob::getattr_or(event, "trade", py::none());
    if (!ob::truthy(trade)) return;
    py::object row = trade.attr("output_json")();
    // Collected trades wait for the settlement snapshot. Otherwise each one is sent at once and
    // `trade_log` stays empty, so no trade is reported twice.
    if (ob::truthy(self.attr("_collect_trade"))) {
        self.attr("trade_log").attr("append")(row);
        return;
    }
    // The single row is wrapped in a list so `tradelogs` has the same shape here as in a snapshot.
    py::list rows;
    rows.append(row);
    global("in_log").attr("info")(py::dict("tradelogs"_a = rows), "type"_a = "TRADE");
}

void backtest_trade_data(py::object self, py::object event) {
    // Counted before the snapshot is built, so progress includes the day just settled: the first
    // of 20 days reports 0.05.
    self.attr("_process") = py::object(self.attr("_process")) + py::int_(1);
    py::object snapshot = self.attr("get_backtest_data")();
    py::dict summary;
    // The summary is picked from the snapshot, not computed again, so both messages agree. An
    // override of `get_backtest_data` must keep these four keys, or the lookup raises KeyError.
    for (const char* key : {"progress", "portfolio_value", "ending_cash", "pnl"}) summary[key] = snapshot[key];
    py::object in_log = global("in_log");
    in_log.attr("info")(summary);
    in_log.attr("info")(snapshot);
}

void output_record(py::object self, py::object event) {
    py::object env = self.attr("_env");
    py::object records = env.attr("record_dict");
    if (!ob::truthy(records)) return;
    global("in_log").attr("info")(records, "type"_a = "RECORD");
    // A fresh dict replaces the sent one instead of clearing it, so the object handed to the log
    // keeps its rows. If logging throws, this line is not reached and the records stay for the
    // next event.
    env.attr("record_dict") = py::dict();
}

void output_profile(py::object self, py::object event) {
    ob::run_in_context(global("TempDir")(), [&]() -> py::object {
        // The statistics are printed into memory first, so they go out as one log message without
        // trailing whitespace.
        py::object buffer = global("six").attr("StringIO")();
        self.attr("_env").attr("profile_deco").attr("print_stats")(buffer);
        global("log").attr("info")(buffer.attr("getvalue")().attr("rstrip")());
        return py::none();
    });
}

}  // namespace

ORVANE_MODULE(stream_sink, m) {
    // The handlers find `in_log`, `log`, `EVENT` and the rest through this binding, so a name they
    // use must also be set on the module below.
    global.bind(m);
    m.attr("six") = py::module_::import("six");
    m.attr("EVENT") = ob::import_attr("trovex.events", "EVENT");
    py::module_ recorder = py::module_::import("orvane.mod.kelvra.utils.recorder");
    m.attr("in_log") = recorder.attr("in_log");
    m.attr("log") = recorder.attr("log");
    m.attr("TempDir") = ob::import_attr("orvane.mod.kelvra.utils.paths", "TempDir");

    py::object object = py::module_::import("builtins").attr("object");
    py::object cls = ob::make_type("KafkaOutput", py::make_tuple(object), py::dict(), kModule);
    ob::def_init(cls, init, py::arg("env"), py::arg("daily_last_event"), py::arg("collect_trade") = true,
                 py::arg("style") = "NORMAL");
    ob::def_method(cls, "register_event", register_event);
    ob::def_method(cls, "get_backtest_data", get_backtest_data);
    ob::def_method(cls, "process_init", process_init, py::arg("event"));
    ob::def_method(cls, "system_init", system_init, py::arg("event"));
    ob::def_method(cls, "trade_init", trade_init, py::arg("event"));
    ob::def_method(cls, "trade_add", trade_add, py::arg("event"));
    ob::def_method(cls, "backtest_trade_data", backtest_trade_data, py::arg("event"));
    ob::def_method(cls, "output_record", output_record, py::arg("event"));
    ob::def_method(cls, "output_profile", output_profile, py::arg("event"));
    m.attr("KafkaOutput") = cls;
}
