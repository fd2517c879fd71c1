// core: rt kv fsio
// The engine extension of real-time runs: `RealtimeTradeMod` hangs the
// order relay on the run's environment, has the engine keep its state in the
// strategy's store folder, rewrites the fill log `trade_logs` with the
// holdings the pass starts from, appends every fill and, in signal mode,
// sends each fill as a real order through the relay.
//
// Log lines are written as the host's json.dumps with LogEncoder writes
// them (insertion order, ", " and ": ", ASCII only, unknown values as their
// text), by a native writer: every fill of a run passes through it.
#include "module_globals.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "os_errors.hpp"
#include "truth.hpp"
#include "type_init.hpp"

#include <kv/files.hpp>
#include <fsio/replace_file.hpp>
#include <rt/json_text.hpp>

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;
namespace ob = orvane::bind;

namespace {

constexpr const char* kModule = "orvane.mod.realtime.mod";
constexpr const char* kNoApi = "暂未绑定trade_api接口, 订单信号执行不生效.";
constexpr const char* kOrderOk = "realtime_trade订单({} 数量:{} 价格:{})执行成功,订单编号: {}";
constexpr const char* kOrderFail = "realtime_trade订单({} 数量:{} 价格:{})执行失败,失败原因: {}";
constexpr const char* kNoLog = "realtime trade mod: no persist_path in mod.realtime, trade_logs is not kept for this run";

ob::ModuleGlobals g;
// LogEncoder as the run loggers' module made it, and its `default`: while
// the module's LogEncoder is still that class, an unknown value is written
// as its text (what that `default` gives) without an encoder object.
py::handle g_base_encoder, g_base_default;

// ---- JSON writer -------------------------------------------------------------

// Nesting as the host's encoder counts it: one recursion level per list, map
// and replaced value, RecursionError beyond the host's limit.
class Depth {
public:
    Depth() {
        if (Py_EnterRecursiveCall(" while encoding a JSON object")) throw py::error_already_set();
    }
    ~Depth() { Py_LeaveRecursiveCall(); }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
};

class Writer {
public:
    std::string out;

    Writer() {
        py::object enc = g["LogEncoder"];
        if (!enc.is(g_base_encoder) || !py::object(enc.attr("default")).is(g_base_default))
            default_ = enc().attr("default");
    }

    // Containers are read as the host's encoder reads them, since writing a
    // value may run Python code (a replaced value's text form) that changes
    // them: a list's length is read again at every item and each item is
    // held while it is written; a map is walked as the host's version walks
    // it (a list of its items, or the map itself), each member held.
    void value(PyObject* o) {
        if (o == Py_None) {
            out += "null";
        } else if (o == Py_True) {
            out += "true";
        } else if (o == Py_False) {
            out += "false";
        } else if (PyUnicode_Check(o)) {
            text(o);
        } else if (PyLong_Check(o)) {
            integer(o);
        } else if (PyFloat_Check(o)) {
            real(PyFloat_AS_DOUBLE(o));
        } else if (PyList_Check(o) || PyTuple_Check(o)) {
            Depth depth;
            sequence(o);
        } else if (PyDict_Check(o)) {
            Depth depth;
            mapping(o);
        } else {
            replaced(o);
        }
    }

private:
    void sequence(PyObject* o) {
        py::object seq = ob::own(PySequence_Fast(o, "_iterencode_list needs a sequence"));
        if (PySequence_Fast_GET_SIZE(seq.ptr()) == 0) {
            out += "[]";
            return;
        }
        Mark mark(*this, o);
        out += '[';
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
            if (i) out += ", ";
            py::object item = ob::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
            value(item.ptr());
        }
        out += ']';
    }

    void mapping(PyObject* o) {
        if (PyDict_GET_SIZE(o) == 0) {
            out += "{}";
            return;
        }
        Mark mark(*this, o);
        out += '{';
        bool first = true;
#if PY_VERSION_HEX >= 0x030c0000
        // The host walks a plain map itself from 3.12 on.
        if (PyDict_CheckExact(o)) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(o, &pos, &k, &v)) {
                py::object held_key = ob::borrow(k), held_value = ob::borrow(v);
                member(first, k, v);
            }
            out += '}';
            return;
        }
#endif
        py::object items = ob::own(PyMapping_Items(o));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            py::object item = ob::borrow(PyList_GET_ITEM(items.ptr(), i));
            if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2)
                ob::raise(PyExc_ValueError, "items must return 2-tuples");
            member(first, PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1));
        }
        out += '}';
    }

    void member(bool& first, PyObject* k, PyObject* v) {
        if (!first) out += ", ";
        first = false;
        key(k);
        out += ": ";
        value(v);
    }

    // A value JSON cannot hold is written as what the encoder's `default`
    // gives for it (its text form, for the run loggers' encoder).
    void replaced(PyObject* o) {
        Mark mark(*this, o);
        py::object held = ob::borrow(o);
        py::object r = default_ ? default_(held) : ob::own(PyObject_Str(o));
        Depth depth;
        value(r.ptr());
    }

    void text(PyObject* s) {
#if PY_VERSION_HEX < 0x030c0000
        if (PyUnicode_READY(s) < 0) throw py::error_already_set();
#endif
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        const void* data = PyUnicode_DATA(s);
        switch (PyUnicode_KIND(s)) {
            case PyUnicode_1BYTE_KIND:
                orvane::rt::json::append_quoted(out, static_cast<const Py_UCS1*>(data), static_cast<size_t>(n));
                break;
            case PyUnicode_2BYTE_KIND:
                orvane::rt::json::append_quoted(out, static_cast<const Py_UCS2*>(data), static_cast<size_t>(n));
                break;
            default:
                orvane::rt::json::append_quoted(out, static_cast<const Py_UCS4*>(data), static_cast<size_t>(n));
        }
    }

    void integer(PyObject* o) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v);
            out.append(buf, r.ptr);
            return;
        }
        py::object s = ob::own(PyLong_Type.tp_repr(o));
        out += std::string(py::str(s));
    }

    void real(double d) {
        if (std::isnan(d)) {
            out += "NaN";
        } else if (std::isinf(d)) {
            out += d > 0 ? "Infinity" : "-Infinity";
        } else {
            char* s = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!s) throw py::error_already_set();
            out += s;
            PyMem_Free(s);
        }
    }

    void key(PyObject* k) {
        if (PyUnicode_Check(k)) return text(k);
        out += '"';
        if (k == Py_True) {
            out += "true";
        } else if (k == Py_False) {
            out += "false";
        } else if (k == Py_None) {
            out += "null";
        } else if (PyLong_Check(k)) {
            integer(k);
        } else if (PyFloat_Check(k)) {
            real(PyFloat_AS_DOUBLE(k));
        } else {
            PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                         Py_TYPE(k)->tp_name);
            throw py::error_already_set();
        }
        out += '"';
    }

    // The containers and replaced values being written, innermost last: one
    // met again inside itself is a cycle.
    class Mark {
    public:
        Mark(Writer& w, PyObject* o) : path_(w.path_) {
            for (PyObject* p : path_)
                if (p == o) ob::raise(PyExc_ValueError, "Circular reference detected");
            path_.push_back(o);
        }
        ~Mark() { path_.pop_back(); }
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;

    private:
        std::vector<PyObject*>& path_;
    };

    py::object default_;
    std::vector<PyObject*> path_;
};

// ---- the trade log -------------------------------------------------------------

// The log's path, or an empty text when the run keeps no log.
std::string log_path(py::handle self) {
    py::object folder = self.attr("_persist_path");
    if (!ob::truthy(folder)) return std::string();
    if (PyUnicode_Check(folder.ptr())) return orvane::kv::path_join(std::string(py::str(folder)), "trade_logs");
    return py::str(g["os"].attr("path").attr("join")(folder, "trade_logs"));
}

bool is_mapping(py::handle o) { return PyDict_Check(o.ptr()) || py::isinstance(o, g["_Mapping"]); }

// One seed row per display row of every held position, all serialised
// before the file is touched; the log is then replaced whole, so a failure
// never empties the old one.
void process_init(py::object self, py::object event) {
    std::string path = log_path(self);
    if (path.empty()) return;
    py::object env = self.attr("_env");
    py::object start = env.attr("config").attr("base").attr("start_date");
    py::object previous = env.attr("data_proxy").attr("get_previous_trading_date")(start);
    std::vector<py::object> rows;
    for (py::handle account : env.attr("portfolio").attr("accounts").attr("values")()) {
        for (py::handle position : account.attr("positions").attr("values")()) {
            py::object shown = position.attr("output_json")();
            if (is_mapping(shown)) {
                rows.push_back(shown);
                continue;
            }
            for (py::handle row : shown) rows.push_back(py::reinterpret_borrow<py::object>(row));
        }
    }
    // Each seed row is written straight from the display row's values, in
    // the row's key order: what json.dumps gives for the map of them.
    Writer w;
    py::str asset_code("asset_code"), avg_price("avg_price"), pos_amount("pos_amount"), pos_value("pos_value");
    for (size_t i = 0; i < rows.size(); ++i) {
        py::object& r = rows[i];
        py::object code = r[asset_code], price = r[avg_price], amount = r[pos_amount], value = r[pos_value];
        w.out += "{\"asset_code\": ";
        w.value(code.ptr());
        w.out += ", \"trade_price\": ";
        w.value(price.ptr());
        w.out += ", \"trade_amount\": ";
        w.value(amount.ptr());
        w.out += ", \"operation_type\": \"BUY\", \"cost\": null, \"trade_value\": ";
        w.value(value.ptr());
        w.out += ", \"order_id\": \"" + std::to_string(i) + "\", \"dt\": ";
        w.value(previous.ptr());
        w.out += ", \"commissions\": 0, \"symbol_ty\": \"INIT\"}\n";
    }
    ob::check_errno(orvane::fsio::replace_file(path, w.out, orvane::fsio::Mode::keep), path);
}

void user_log(const char* level, const char* pattern, py::handle a, py::handle b, py::handle c, py::handle d) {
    g["user_system_log"].attr(level)(py::str(pattern).attr("format")(a, b, c, d));
}

void signal_execute(py::object self, py::object event) {
    py::object row = event.attr("trade").attr("output_json")();
    std::string path = log_path(self);
    if (!path.empty()) {
        Writer w;
        w.value(row.ptr());
        w.out += '\n';
        ob::check_errno(orvane::fsio::append_file(path, w.out), path);
    }
    if (!ob::truthy(self.attr("_signal_mode"))) return;
    py::object relay = self.attr("_env").attr("_order_relay");
    if (py::object(relay.attr("trade_api")).is_none()) {
        g["user_system_log"].attr("warn")(kNoApi);
        return;
    }
    py::object code = row[py::str("asset_code")];
    py::object amount = row[py::str("trade_amount")];
    py::object price = row[py::str("trade_price")];
    try {
        py::object order_id = relay.attr("order")(code, amount, price);
        user_log("info", kOrderOk, code, amount, price, order_id);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object reason = e.value();
        user_log("warn", kOrderFail, code, amount, price, reason);
    }
}

// ---- RealtimeTradeMod ------------------------------------------------------------

void mod_init(py::object self) {
    self.attr("_env") = py::none();
    self.attr("_persist_path") = py::none();
    self.attr("_signal_mode") = true;
}

void start_up(py::object self, py::object env, py::object mod_config) {
    self.attr("_env") = env;
    py::object persist_path = mod_config.attr("persist_path");
    self.attr("_persist_path") = persist_path;
    self.attr("_signal_mode") = mod_config.attr("signal_mode");
    self.attr("_env").attr("_order_relay") =
        g["TradeProxy"](mod_config.attr("trade_api"), mod_config.attr("signal_mode"));
    if (ob::truthy(persist_path))
        env.attr("set_persist_provider")(g["DiskPersistProvider"](persist_path));
    else
        g["system_log"].attr("warn")(kNoLog);
    py::object bus = env.attr("event_bus");
    py::object events = g["EVENT"];
    bus.attr("add_listener")(events.attr("POST_USER_INIT"), self.attr("_process_init"));
    bus.attr("add_listener")(events.attr("TRADE"), self.attr("_signal_execute"));
    py::object api_stock = g["api_stock"];
    py::object publish = g["export_as_api"];
    for (py::handle name : api_stock.attr("__all__")) publish(api_stock.attr(name));
}

}  // namespace

ORVANE_MODULE(mod, m) {
    g.bind(m);
    m.attr("os") = py::module_::import("os");
    m.attr("json") = py::module_::import("json");
    m.attr("AbstractMod") = ob::import_attr("trovex.interface", "AbstractMod");
    m.attr("export_as_api") = ob::import_attr("trovex", "export_as_api");
    m.attr("EVENT") = ob::import_attr("trovex.events", "EVENT");
    m.attr("user_system_log") = ob::import_attr("trovex.utils.logger", "user_system_log");
    m.attr("system_log") = ob::import_attr("trovex.utils.logger", "system_log");
    m.attr("DiskPersistProvider") = ob::import_attr("trovex.utils.disk_persist_provider", "DiskPersistProvider");
    py::object encoder = ob::import_attr("orvane.mod.kelvra.utils.recorder", "LogEncoder");
    m.attr("LogEncoder") = encoder;
    g_base_encoder = encoder.inc_ref();
    g_base_default = py::object(encoder.attr("default")).release();
    m.attr("TradeProxy") = ob::import_attr("orvane.mod.realtime.order_relay", "TradeProxy");
    py::module_::import("orvane.mod.realtime.api_stock");
    m.attr("api_stock") = ob::import_attr("orvane.mod.realtime", "api_stock");
    m.attr("_Mapping") = ob::import_attr("collections.abc", "Mapping");

    // The base's abstract members are named in the class body, so the class
    // is concrete from the start; the native members then take their place.
    py::dict ns;
    ns["start_up"] = py::none();
    ns["tear_down"] = py::none();
    py::object cls = ob::make_type("RealtimeTradeMod", py::make_tuple(m.attr("AbstractMod")), ns, kModule);
    ob::def_init(cls, mod_init);
    ob::def_method(cls, "start_up", start_up, py::arg("env"), py::arg("mod_config"));
    ob::def_method(cls, "_process_init", process_init, py::arg("event"));
    ob::def_method(cls, "_signal_execute", signal_execute, py::arg("event"));
    ob::def_method(
        cls, "tear_down", [](py::object, py::object, py::object) {}, py::arg("code"), py::arg("exception") = py::none());
    m.attr("RealtimeTradeMod") = cls;
}
