// Strategy API functions shared by backtests and real-time passes
// (`set_benchmark`, `record`, `record_json`, `enable_profile`) and the
// decorators that publish them and switch them off in one kind of run.
#include "call_args.hpp"
#include "fast_method.hpp"
#include "function_wrapper.hpp"
#include "host_def.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"

namespace py = pybind11;
namespace ob = orvane::bind;

namespace {

constexpr const char* kModule = "orvane.mod.kelvra.api.api_shared";

// The module's globals, read at call time like a Python module's own.
py::handle g_globals;

py::object current_config() { return ob::module_global(g_globals, "Environment").attr("get_instance")().attr("config"); }

bool resume_mode() { return py::bool_(current_config().attr("base").attr("resume_mode")); }

// ---- run-mode decorators ---------------------------------------------------

// The mode is read at every call, so a function decorated at import follows
// the run that calls it.
PyObject* resume_func(PyObject* func, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] { return resume_mode() ? py::none() : ob::apply(func, args, kwargs); });
}

PyObject* handle_func(PyObject* func, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] { return resume_mode() ? ob::apply(func, args, kwargs) : py::none(); });
}

py::object mode_wrapper(ob::native_body body, py::object func, const char* name, const char* qualname) {
    py::object wrapper = ob::make_function(body, func, name, qualname, kModule);
    return ob::module_global(g_globals, "wraps")(func)(wrapper);
}

py::object resume_mode_noeffect(py::object func) {
    return mode_wrapper(resume_func, func, "resume_func", "resume_mode_noeffect.<locals>.resume_func");
}

py::object backtest_mode_noeffect(py::object func) {
    return mode_wrapper(handle_func, func, "handle_func", "backtest_mode_noeffect.<locals>.handle_func");
}

py::object export_as_api(py::object func) {
    ob::module_global(g_globals, "__all__").attr("append")(func.attr("__name__"));
    return ob::module_global(g_globals, "decorate_api_exc")(func);
}

// ---- the published functions -----------------------------------------------

PyObject* enable_profile(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        // A fresh empty list per call: the engine keeps the list it is given.
        py::object functions =
            ob::bind_params("enable_profile", {{"func_list", py::list()}}, ob::args_of(args), ob::kwargs_of(kwargs))[0];
        if (!PyList_Check(functions.ptr())) {
            ob::module_global(g_globals, "log").attr("error")("enable_profile 参数不是 list() 类型");
            return py::none();
        }
        current_config().attr("extra").attr("enable_profiler") = true;
        current_config().attr("extra").attr("profiler_functions") = functions;
        return py::none();
    });
}

// Positional arguments only: keywords are refused as unexpected.
std::vector<py::object> bind_positional(const char* func, const std::vector<ob::Param>& params, PyObject* args,
                                        PyObject* kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs)) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        PyDict_Next(kwargs, &pos, &key, &value);
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", func, key);
        throw py::error_already_set();
    }
    return ob::bind_params(func, params, ob::args_of(args), py::kwargs());
}

PyObject* set_benchmark(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        py::object order_book_id = bind_positional("set_benchmark", {{"order_book_id", {}}}, args, kwargs)[0];
        ob::module_global(g_globals, "verify_that")("order_book_id").attr("_is_valid_instrument")("set_benchmark", order_book_id);
        current_config().attr("base").attr("benchmark") = order_book_id;
        ob::module_global(g_globals, "in_log").attr("info")(order_book_id, py::arg("type") = "BENCHMARK");
        return py::none();
    });
}

PyObject* record(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        ob::bind_params("record", {}, ob::args_of(args), py::kwargs());
        py::object env = ob::module_global(g_globals, "Environment").attr("_env");
        if (!py::bool_(env)) return py::none();
        // The call's own copy of its keywords, shared with no caller.
        py::dict values = kwargs ? py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs)) : py::dict();
        if (!values) throw py::error_already_set();
        // An unset mapping counts as empty; any other error reaches the caller.
        PyObject* current = PyObject_GetAttrString(env.ptr(), "record_dict");
        if (!current) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        py::object recorded = current ? py::reinterpret_steal<py::object>(current) : py::object(py::none());
        if (py::bool_(recorded))
            recorded.attr("update")(values);
        else
            env.attr("record_dict") = values;
        return py::none();
    });
}

PyObject* record_json(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        ob::bind_params("record_json", {}, ob::args_of(args), py::kwargs());
        // Every value is converted before anything is recorded: one that
        // JSON cannot encode stops the call with nothing stored.
        py::dict texts;
        if (kwargs) {
            py::object dumps = ob::module_global(g_globals, "json").attr("dumps");
            // The call's own copy: the keyword map may be the caller's, and
            // encoding runs host code that may change it.
            py::dict values = ob::own(PyDict_Copy(kwargs));
            for (auto item : values) texts[item.first] = dumps(item.second);
        }
        ob::apply(ob::module_global(g_globals, "record"), py::tuple(), texts);
        return py::none();
    });
}

}  // namespace

ORVANE_MODULE(api_shared, m) {
    py::options options;
    options.disable_function_signatures();
    g_globals = py::object(m.attr("__dict__")).release();

    m.attr("json") = py::module_::import("json");
    m.attr("wraps") = py::module_::import("functools").attr("wraps");
    m.attr("decorate_api_exc") = ob::import_attr("trovex.api.api_base", "decorate_api_exc");
    m.attr("EXECUTION_PHASE") = ob::import_attr("trovex.const", "EXECUTION_PHASE");
    m.attr("Environment") = ob::import_attr("trovex.environment", "Environment");
    m.attr("ExecutionContext") = ob::import_attr("trovex.execution_context", "ExecutionContext");
    m.attr("verify_that") = ob::import_attr("trovex.utils.arg_checker", "verify_that");
    py::module_ recorder = py::module_::import("orvane.mod.kelvra.utils.recorder");
    m.attr("log") = recorder.attr("log");
    m.attr("in_log") = recorder.attr("in_log");

    py::list all;
    all.append("enable_profile");
    m.attr("__all__") = all;

    ob::def_host(m, "export_as_api", {ob::Param{"func", {}}}, export_as_api);
    ob::def_function(m, "noop", [](py::args, py::kwargs) {});
    ob::def_host(m, "resume_mode_noeffect", {ob::Param{"func", {}}}, resume_mode_noeffect);
    ob::def_host(m, "backtest_mode_noeffect", {ob::Param{"func", {}}}, backtest_mode_noeffect);
    py::object publish = m.attr("export_as_api");
    py::object resume = m.attr("resume_mode_noeffect");

    auto body = [](ob::native_body fn, const char* name, const char* signature, const char* doc = nullptr) {
        return ob::make_function(fn, py::none(), name, name, kModule, doc, signature);
    };
    m.attr("enable_profile") = resume(body(enable_profile, "enable_profile", "(func_list=[])"));

    py::object phase = m.attr("EXECUTION_PHASE").attr("ON_INIT");
    py::object on_init = m.attr("ExecutionContext").attr("enforce_phase")(phase);
    m.attr("set_benchmark") =
        publish(on_init(resume(body(set_benchmark, "set_benchmark", "(order_book_id)", "\n    设置基准\n    "))));
    m.attr("record") = publish(body(record, "record", "(**kwargs)"));
    m.attr("record_json") = publish(body(record_json, "record_json", "(**kwargs)"));
}
