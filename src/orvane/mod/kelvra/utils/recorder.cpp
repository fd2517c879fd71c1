// Run loggers of the process: `log`, the user-facing log of a run, `in_log`,
// its internal records, and `LogEncoder`, the JSON encoder that writes what
// JSON cannot hold as text.
//
// The logging methods sit on the hot path of every run (the engine's user
// loggers are pointed at `log`), so their bodies are plain CPython calls;
// the loggers themselves are ordinary Python objects whose fields live in
// their __dict__ and can be read and set from Python as usual.
#include "call_args.hpp"
#include "fast_method.hpp"
#include "function_wrapper.hpp"
#include "host_def.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"

namespace py = pybind11;
namespace ob = orvane::bind;

namespace {

constexpr const char* kModule = "orvane.mod.kelvra.utils.recorder";
constexpr long kLevelInfo = 1;
constexpr long kLevelWarn = 2;
constexpr long kLevelError = 3;

// The module's globals, read at call time as a Python module reads its
// own: a logger or environment class swapped on the module takes effect.
PyObject* g_globals = nullptr;

struct Names {
    PyObject *key, *limited, *log_num, *is_limit, *has_error, *LOG_LIMIT_NUM;
    PyObject *info, *warn, *error, *message, *datetime, *env;
    PyObject *Environment, *user_normal_log;
} n;

PyObject* g_empty_bytes = nullptr;
PyObject* g_space = nullptr;
PyObject* g_cap_notice = nullptr;
// Data of the native bodies that read no keyword argument.
PyObject* g_ignores_keywords = nullptr;

// A module global: new reference, or null with NameError.
PyObject* global(PyObject* name) { return ob::module_global_raw(g_globals, name); }

py::object global_object(const char* name) { return ob::module_global(g_globals, name); }

using ob::compare_raw;

// self.limited > level
int level_dropped(PyObject* self, long level) {
    PyObject* limited = PyObject_GetAttr(self, n.limited);
    if (!limited) return -1;
    PyObject* lv = PyLong_FromLong(level);
    int r = lv ? compare_raw(limited, lv, Py_GT) : -1;
    Py_XDECREF(lv);
    Py_DECREF(limited);
    return r;
}

// self.key == b"": the research platform, where entries are written.
int key_empty(PyObject* self) {
    PyObject* key = PyObject_GetAttr(self, n.key);
    if (!key) return -1;
    int r = PyBytes_CheckExact(key) ? PyBytes_GET_SIZE(key) == 0 : PyObject_RichCompareBool(key, g_empty_bytes, Py_EQ);
    Py_DECREF(key);
    return r;
}

// The entry text: every positional argument after the logger through str,
// joined by single spaces.
PyObject* entry_text(PyObject* args) {
    Py_ssize_t count = PyTuple_GET_SIZE(args) - 1;
    if (count == 0) return PyUnicode_FromString("");
    if (count == 1) return PyObject_Str(PyTuple_GET_ITEM(args, 1));
    PyObject* parts = PyList_New(count);
    if (!parts) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* s = PyObject_Str(PyTuple_GET_ITEM(args, i + 1));
        if (!s) {
            Py_DECREF(parts);
            return nullptr;
        }
        PyList_SET_ITEM(parts, i, s);
    }
    PyObject* text = PyUnicode_Join(g_space, parts);
    Py_DECREF(parts);
    return text;
}

// user_normal_log.<level>(message); 0 on success.
int write(PyObject* level, PyObject* message) {
    PyObject* logger = global(n.user_normal_log);
    if (!logger) return -1;
#if PY_VERSION_HEX >= 0x03090000
    // One call per entry on the research platform: no bound method, no
    // argument tuple.
    PyObject* argv[] = {nullptr, logger, message};  // argv[0]: the spare slot the offset flag allows
    PyObject* r = PyObject_VectorcallMethod(level, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
#else
    PyObject* r = PyObject_CallMethodObjArgs(logger, level, message, nullptr);
#endif
    Py_DECREF(logger);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// Re-raises the exception the caller is handling, as a bare `raise` does.
// With none being handled there is nothing to re-raise: the error has been
// reported and the call returns None.
PyObject* reraise_handled() {
    PyObject *type, *value, *tb;
    PyErr_GetExcInfo(&type, &value, &tb);
    if (!value || value == Py_None) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        Py_RETURN_NONE;
    }
    PyErr_Restore(type, value, tb);
    return nullptr;
}

bool exception_handled() {
    PyObject *type, *value, *tb;
    PyErr_GetExcInfo(&type, &value, &tb);
    bool handled = value && value != Py_None;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return handled;
}

// An error while a backtest key is set: nothing is written; the first one
// re-raises the handled exception so the run stops, later ones are silent.
// Without a handled exception nothing is raised and the flag stays clear, so
// the run's first real error still stops it.
PyObject* keyed_error(PyObject* self) {
    PyObject* flag = PyObject_GetAttr(self, n.has_error);
    if (!flag) return nullptr;
    int set = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    if (set < 0) return nullptr;
    if (set || !exception_handled()) Py_RETURN_NONE;
    if (PyObject_SetAttr(self, n.has_error, Py_True) < 0) return nullptr;
    return reraise_handled();
}

PyObject* self_of(PyObject* args, const char* name) {
    if (PyTuple_GET_SIZE(args) > 0) return PyTuple_GET_ITEM(args, 0);
    PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: 'self'", name);
    return nullptr;
}

// ---- Log -----------------------------------------------------------------

PyObject* log_init(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        py::object self = ob::bind_params("__init__", {{"self", {}}}, ob::args_of(args), ob::kwargs_of(kwargs))[0];
        self.attr("key") = py::bytes("");
        self.attr("limited") = 0;
        self.attr("log_num") = 0;
        self.attr("is_limit") = true;
        return py::none();
    });
}

PyObject* log_info(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "log.info");
    return nullptr;
}

PyObject* log_error(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "log.error");
    return nullptr;
}

void log_set_key(py::object self, py::object key) {
    self.attr("log_num") = 0;
    self.attr("is_limit") = true;
    // A new run starts with no error reported yet.
    self.attr("has_error") = false;
    if (!PyBytes_Check(key.ptr())) {
        try {
            key = key.attr("encode")("utf-8");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            const char* text = "回测标示编码失败！";
            global_object("system_log").attr("error")(text);
            ob::raise(PyExc_Exception, text);
        }
    }
    self.attr("key") = key;
}

void log_set_limited(py::object self, py::object values, py::object is_limit) {
    py::object lowered = values.attr("lower")();
    self.attr("is_limit") = is_limit;
    const char* const levels[][2] = {{"info", "INFO"}, {"warn", "WARN"}, {"error", "ERROR"}};
    for (const auto& level : levels) {
        if (lowered.equal(py::str(level[0]))) {
            self.attr("limited") = self.attr("LIMIT_MSG")[level[1]];
            return;
        }
    }
}

py::object log_set_tofile(py::object self, py::object filename) {
    int empty = key_empty(self.ptr());
    if (empty < 0) throw py::error_already_set();
    if (!empty) return py::bool_(false);
    return global_object("log_tofile")(global_object("user_normal_log"), filename);
}

// ---- BacktestLog -----------------------------------------------------------

// The `message` argument, by position or keyword: a new reference, since
// the keyword map may be the caller's and the logger's own attributes, read
// next, may change it.
PyObject* message_of(PyObject* args, PyObject* kwargs, const char* name) {
    PyObject* by_key = kwargs ? PyDict_GetItemWithError(kwargs, n.message) : nullptr;
    if (!by_key && PyErr_Occurred()) return nullptr;
    PyObject* message = PyTuple_GET_SIZE(args) >= 2 ? (by_key ? nullptr : PyTuple_GET_ITEM(args, 1)) : by_key;
    if (message) {
        Py_INCREF(message);
        return message;
    }
    PyErr_Format(PyExc_TypeError,
                 by_key ? "%s() got multiple values for argument 'message'"
                        : "%s() missing 1 required positional argument: 'message'",
                 name);
    return nullptr;
}

PyObject* backtest_info(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* self = self_of(args, "info");
    if (!self) return nullptr;
    PyObject* message = message_of(args, kwargs, "info");
    if (!message) return nullptr;
    int empty = key_empty(self);
    const int rc = empty < 0 || (empty && write(n.info, message) < 0) ? -1 : 0;
    Py_DECREF(message);
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* backtest_error(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* self = self_of(args, "error");
    if (!self) return nullptr;
    PyObject* message = message_of(args, kwargs, "error");
    if (!message) return nullptr;
    int empty = key_empty(self);
    const int rc = empty > 0 ? write(n.error, message) : empty;
    Py_DECREF(message);
    if (rc < 0) return nullptr;
    if (!empty) return keyed_error(self);
    Py_RETURN_NONE;
}

// ---- ShowLog ---------------------------------------------------------------

// Counts an info entry against the cap. 1: write `*text` (possibly replaced
// by the notice), 0: drop it, -1: error.
int count_entry(PyObject* self, PyObject** text) {
    PyObject* flag = PyObject_GetAttr(self, n.is_limit);
    if (!flag) return -1;
    int limit = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    if (limit <= 0) return limit < 0 ? -1 : 1;
    PyObject* num = PyObject_GetAttr(self, n.log_num);
    if (!num) return -1;
    PyObject* cap = PyObject_GetAttr(self, n.LOG_LIMIT_NUM);
    int result = -1;
    int over, at;
    PyObject* one = nullptr;
    PyObject* next = nullptr;
    if (!cap) goto done;
    if ((over = compare_raw(num, cap, Py_GT)) < 0) goto done;
    if (over) {
        result = 0;
        goto done;
    }
    if ((at = compare_raw(num, cap, Py_EQ)) < 0) goto done;
    if (!(one = PyLong_FromLong(1)) || !(next = PyNumber_Add(num, one))) goto done;
    if (PyObject_SetAttr(self, n.log_num, next) < 0) goto done;
    if (at) {
        Py_INCREF(g_cap_notice);
        Py_SETREF(*text, g_cap_notice);
    }
    result = 1;
done:
    Py_XDECREF(next);
    Py_XDECREF(one);
    Py_XDECREF(cap);
    Py_DECREF(num);
    return result;
}

// One ShowLog call at `level`, written through `method` of the engine
// logger.
PyObject* show_entry(PyObject* args, long level, const char* name, PyObject* method) {
    PyObject* self = self_of(args, name);
    if (!self) return nullptr;
    int dropped = level_dropped(self, level);
    if (dropped) return dropped < 0 ? nullptr : (Py_INCREF(Py_None), Py_None);
    PyObject* text = entry_text(args);
    if (!text) return nullptr;
    // Only info entries are counted against the cap.
    int keep = level == kLevelInfo ? count_entry(self, &text) : 1;
    int empty = keep > 0 ? key_empty(self) : 0;
    if (keep >= 0 && empty == 0 && level == kLevelError) {
        Py_DECREF(text);
        return keyed_error(self);
    }
    int rc = (keep < 0 || empty < 0 || (empty > 0 && write(method, text) < 0)) ? -1 : 0;
    Py_DECREF(text);
    if (rc < 0) return nullptr;
    if (level == kLevelError) return reraise_handled();
    Py_RETURN_NONE;
}

PyObject* show_info(PyObject*, PyObject* args, PyObject*) { return show_entry(args, kLevelInfo, "info", n.info); }
PyObject* show_warn(PyObject*, PyObject* args, PyObject*) { return show_entry(args, kLevelWarn, "warn", n.warn); }
PyObject* show_error(PyObject*, PyObject* args, PyObject*) { return show_entry(args, kLevelError, "error", n.error); }

// ---- logtime_support ------------------------------------------------------

// The value of the keyword "datetime": the named time of the current
// environment, None without one or when it lacks that time. New reference.
PyObject* current_time(PyObject* dt_field) {
    PyObject* env_class = global(n.Environment);
    if (!env_class) return nullptr;
    PyObject* env = PyObject_GetAttr(env_class, n.env);
    Py_DECREF(env_class);
    if (!env) return nullptr;
    PyObject* dt = env == Py_None ? nullptr : PyObject_GetAttr(env, dt_field);
    Py_DECREF(env);
    if (dt) return dt;
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    }
    Py_RETURN_NONE;
}

// Calls the wrapped method with the keyword "datetime" added unless the
// caller gave one. Returns None whatever the method returns.
PyObject* logtime_call(PyObject* data, PyObject* args, PyObject* kwargs) {
    PyObject* dt_field = PyTuple_GET_ITEM(data, 0);
    PyObject* wrapped = PyTuple_GET_ITEM(data, 1);
    int has = kwargs ? PyDict_Contains(kwargs, n.datetime) : 0;
    if (has < 0) return nullptr;
    PyObject* result;
    if (ob::function_data(wrapped) == g_ignores_keywords) {
        // ShowLog's own bodies read no keyword: the time is looked up all
        // the same (its errors reach the caller), but no keyword map is built.
        if (!has) {
            PyObject* dt = current_time(dt_field);
            if (!dt) return nullptr;
            Py_DECREF(dt);
        }
        result = PyObject_Call(wrapped, args, nullptr);
    } else {
        PyObject* kw = kwargs ? PyDict_Copy(kwargs) : PyDict_New();
        if (!kw) return nullptr;
        PyObject* dt = has ? nullptr : current_time(dt_field);
        if (!has && (!dt || PyDict_SetItem(kw, n.datetime, dt) < 0)) {
            Py_XDECREF(dt);
            Py_DECREF(kw);
            return nullptr;
        }
        Py_XDECREF(dt);
        result = PyObject_Call(wrapped, args, kw);
        Py_DECREF(kw);
    }
    if (!result) return nullptr;
    Py_DECREF(result);
    Py_RETURN_NONE;
}

py::object logtime_support(py::object dt_field) {
    return ob::host_function("decorator", {ob::Param{"func", {}}}, [dt_field](py::object func) {
        py::object wrapper = ob::make_function(logtime_call, py::make_tuple(dt_field, func));
        return global_object("wraps")(func)(wrapper);
    });
}

// ---- LogEncoder -------------------------------------------------------------

py::object encoder_default(py::object self, py::object value) {
    // Kept for the life of the process (never released at exit).
    static py::handle base_default =
        py::object(py::module_::import("json").attr("JSONEncoder").attr("default")).release();
    try {
        return base_default(self, value);
    } catch (py::error_already_set&) {
        return py::str(value);
    }
}

void intern_names() {
    auto in = [](const char* t) {
        PyObject* s = PyUnicode_InternFromString(t);
        if (!s) throw py::error_already_set();
        return s;
    };
    n = Names{in("key"),  in("limited"), in("log_num"), in("is_limit"),    in("has_error"), in("LOG_LIMIT_NUM"),
              in("info"), in("warn"),    in("error"),   in("message"),     in("datetime"),  in("_env"),
              in("Environment"), in("user_normal_log")};
    g_empty_bytes = PyBytes_FromStringAndSize("", 0);
    g_space = in(" ");
    g_cap_notice = in("日志条数超过限制,以下日志省略");
    g_ignores_keywords = PyObject_CallObject(reinterpret_cast<PyObject*>(&PyBaseObject_Type), nullptr);
    if (!g_empty_bytes || !g_ignores_keywords) throw py::error_already_set();
}

// A logging method of one of the classes, as a native function with the
// text signature `signature`.
py::object method(ob::native_body body, const char* cls, const char* name, const char* signature,
                  bool reads_keywords = true) {
    std::string qualname = std::string(cls) + "." + name;
    py::object data = py::reinterpret_borrow<py::object>(reads_keywords ? Py_None : g_ignores_keywords);
    return ob::make_function(body, data, name, qualname.c_str(), kModule, nullptr, signature);
}

constexpr const char* kAny = "(self, *args, **kwargs)";
constexpr const char* kMessage = "(self, message, *args, **kwargs)";

}  // namespace

ORVANE_MODULE(recorder, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "\n记录中间数据、日志数据的接口\n";
    intern_names();
    g_globals = m.attr("__dict__").ptr();
    Py_INCREF(g_globals);

    py::module_ json = py::module_::import("json");
    m.attr("json") = json;
    m.attr("wraps") = py::module_::import("functools").attr("wraps");
    m.attr("Environment") = ob::import_attr("trovex.environment", "Environment");
    py::module_ logger = py::module_::import("trovex.utils.logger");
    for (const char* name : {"system_log", "user_normal_log", "log_tofile"}) m.attr(name) = logger.attr(name);

    py::object encoder = ob::make_type("LogEncoder", py::make_tuple(json.attr("JSONEncoder")), py::dict(), kModule);
    // No sibling: the base's own `default` is overridden, not overloaded.
    ob::def_host_method(encoder, "default", {ob::Param{"self", {}}, ob::Param{"o", {}}}, encoder_default);
    m.attr("LogEncoder") = encoder;

    ob::def_host(m, "logtime_support", {ob::Param{"dt_field", {}}}, logtime_support);
    py::object logtime = m.attr("logtime_support");

    py::dict levels;
    levels["ALL"] = 0;
    levels["INFO"] = kLevelInfo;
    levels["WARN"] = kLevelWarn;
    levels["ERROR"] = kLevelError;
    py::dict ns;
    ns["__doc__"] = "记录数据，送入消息中间件\n    ";
    ns["topic"] = "Log";
    ns["has_error"] = false;
    ns["LIMIT_MSG"] = levels;
    ns["LOG_LIMIT_NUM"] = 10000;
    ns["__init__"] = method(log_init, "Log", "__init__", "(self)");
    ns["info"] = method(log_info, "Log", "info", kAny);
    ns["error"] = method(log_error, "Log", "error", kAny);
    py::object object = py::module_::import("builtins").attr("object");
    py::object log_cls = ob::make_type("Log", py::make_tuple(object), ns, kModule);
    ob::def_method(log_cls, "set_key", log_set_key, py::arg("key"));
    ob::def_method(log_cls, "set_limited", log_set_limited, py::arg("values"), py::arg("is_limit") = true);
    ob::def_method(log_cls, "set_tofile", log_set_tofile, py::arg("filename"), py::doc("只有研究平台生效"));
    m.attr("Log") = log_cls;

    py::dict backtest_ns;
    backtest_ns["__doc__"] = "记录内部计算用的日志信息\n    ";
    backtest_ns["info"] = logtime("calendar_dt")(method(backtest_info, "BacktestLog", "info", kMessage));
    backtest_ns["error"] = logtime("calendar_dt")(method(backtest_error, "BacktestLog", "error", kMessage));
    py::object backtest_cls = ob::make_type("BacktestLog", py::make_tuple(log_cls), backtest_ns, kModule);
    m.attr("BacktestLog") = backtest_cls;

    py::dict show_ns;
    show_ns["__doc__"] = "记录外部展示用的日志信息\n    ";
    show_ns["info"] = logtime("trading_dt")(method(show_info, "ShowLog", "info", kAny, false));
    show_ns["error"] = logtime("trading_dt")(method(show_error, "ShowLog", "error", kAny, false));
    show_ns["warn"] = logtime("trading_dt")(method(show_warn, "ShowLog", "warn", kAny, false));
    py::object show_cls = ob::make_type("ShowLog", py::make_tuple(log_cls), show_ns, kModule);
    m.attr("ShowLog") = show_cls;

    m.attr("in_log") = backtest_cls();
    m.attr("log") = show_cls();
    py::list all;
    all.append("in_log");
    all.append("log");
    m.attr("__all__") = all;
}
