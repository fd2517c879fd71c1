// core: rt fsio
// The real-time run service: `realtime_trade` runs a strategy once per due
// point of today's schedule through `RealtimeService`, which keeps the
// strategy's store folder (the attribute file `__attrs__`, read anew at every
// access, and the fill log `trade_logs` the trading mod writes), waits for
// the run window, and runs one resuming engine pass per due point.
#include "module_globals.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "os_errors.hpp"
#include "truth.hpp"
#include "type_init.hpp"

#include <pybind11/numpy.h>

#include <kv/files.hpp>
#include <fsio/replace_file.hpp>
#include <rt/json_text.hpp>
#include <rt/order_book.hpp>
#include <rt/schedule.hpp>
#include <rt/timefmt.hpp>

#include <cmath>
#include <limits>
#include <charconv>
#include <deque>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
namespace ob = orvane::bind;
namespace rt = orvane::rt;

namespace {

constexpr const char* kModule = "orvane.mod.realtime.realtime";
constexpr const char* kSignalMismatch = "该策略原signal_mode与传入不匹配";

// Filled when the module is set up: the names read below as g["..."] are attributes that the init
// at the end of the file sets on the module, the types made there included. A new use of g needs
// its attribute set there too.
ob::ModuleGlobals g;

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// ---- times -----------------------------------------------------------------

py::object timestamp_of_ns(int64_t ns) { return g["Timestamp"](ns); }

// A timestamp's nanoseconds. Pandas holds a time outside 1677..2262 only at
// a coarser unit; such a time is refused as pandas refuses it at
// nanoseconds.
int64_t ns_value(py::handle ts) {
    // Read through the C interface so that the overflow pandas raises here can be told from other
    // errors. It is cleared before the out-of-bounds error is raised in its place.
    PyObject* v = PyObject_GetAttrString(ts.ptr(), "value");
    if (!v && PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        ob::raise(g["OutOfBoundsDatetime"], "Out of bounds nanosecond timestamp: " + std::string(py::str(ts)));
    }
    py::object value = ob::own(v);
    const long long r = PyLong_AsLongLong(value.ptr());
    // -1 is also a real value, the nanosecond before the epoch, so it counts as a failure only
    // with an error pending.
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// Works on single times; the answer of pandas is reduced to one truth value.
bool is_nat(py::handle ts) { return ob::truthy(g["isna"](ts)); }
bool has_zone(py::handle ts) { return !ob::getattr_or(ts, "tzinfo", py::none()).is_none(); }

// A timestamp's nanoseconds; the service keeps local times without a zone.
int64_t ns_of(py::handle ts, const char* what) {
    // Tested before the number is read: pandas stores its missing time as the smallest 64-bit
    // integer, which would otherwise go on as a time before every other.
    if (is_nat(ts))
        ob::raise(PyExc_ValueError, std::string(what) + " is not a valid time: " + std::string(py::repr(ts)));
    if (has_zone(ts)) ob::raise(PyExc_TypeError, "Cannot compare tz-naive and tz-aware timestamps");
    return ns_value(ts);
}

// The caught error again, of its kind, its text behind `context` (which
// names the file, and the line); the caught error is its cause.
[[noreturn]] void raise_in(py::error_already_set& e, const std::string& context) {
    // The new error is made by calling the caught error's class with one text. Classes that need
    // more arguments, such as UnicodeDecodeError, cannot be made so and become ValueError. Reading
    // "x.json" with a ValueError "bad" gives ValueError "x.json: bad".
    py::object original = e.value();
    const std::string text = context + ": " + std::string(py::str(original));
    py::object exc;
    try {
        exc = py::type::of(original)(text);
    } catch (py::error_already_set& made) {
        // An interrupt that arrives while the new error is being made goes through as it is and is
        // not turned into a ValueError.
        if (!made.matches(PyExc_Exception)) throw;
        exc = py::reinterpret_borrow<py::object>(PyExc_ValueError)(text);
    }
    // Setting a cause takes over a reference, which is why the handle is released here and not
    // just passed.
    PyException_SetCause(exc.ptr(), original.release().ptr());
    ob::raise_with(py::type::of(exc), exc);
}

// Booleans are integers to Python, so they are sorted out first: True and False have meanings of
// their own as a resume value. The last test takes in numbers that are neither int nor float, such
// as Decimal.
bool is_number_not_bool(py::handle v) {
    if (PyBool_Check(v.ptr())) return false;
    return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || py::isinstance(v, g["_Number"]);
}

// The type is tested first, so comparing with a timestamp or an array never runs that object's own
// comparison.
bool is_text(py::handle v, const char* text) { return PyUnicode_Check(v.ptr()) && py::str(v).equal(py::str(text)); }

// A resume value as the day loops take it: "now" reads the clock at every
// use; anything else is one fixed time.
rt::Resume resume_of(py::handle v) {
    // The empty Resume stands for the moving clock. Callers that want the present moment held
    // fixed pass a timestamp instead, as service_start does for an explicit "now".
    if (is_text(v, "now")) return rt::Resume{};
    // Pandas would take a bare number as nanoseconds since the epoch: 20240105 would become about
    // 0.02 seconds into 1970 instead of a day in 2024. Refusing it keeps such a slip from choosing
    // a resume time.
    if (is_number_not_bool(v))
        ob::raise(PyExc_TypeError, "recover_dt must be a time, True, False or \"today\", not the number " +
                                       std::string(py::repr(v)));
    py::object ts = g["Timestamp"](v);
    return rt::Resume{ns_of(ts, "recover_dt")};
}

// The scheduler's one source of the present time: local time without a zone, as nanoseconds, and
// checked like any other time, so a replaced clock that gives a zone is refused.
int64_t clock_ns() { return ns_of(g["_now"](), "the current time"); }

// ---- JSONAttrs ---------------------------------------------------------------

// The file's content; a missing file reads as an empty mapping, a damaged
// one raises the parser's error naming the file.
py::object attrs_read(py::object self) {
    // The path is read from the object at each call and nothing is kept between calls, so a change
    // made to the file by another process shows at the next access.
    py::object path = self.attr("path");
    py::object text;
    try {
        py::object f = builtin("open")(path);
        try {
            text = f.attr("read")();
        } catch (...) {
            // The file is closed on the error path too, before the read error goes on to the
            // handler below.
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    } catch (py::error_already_set& e) {
        // This is also the answer when the folder itself is gone. Other failures to open or read,
        // such as a refused permission, are raised, so they cannot be mistaken for a new strategy.
        if (e.matches(PyExc_FileNotFoundError)) return py::dict();
        throw;
    }
    py::object json = g["json"];
    try {
        return json.attr("loads")(text);
    } catch (py::error_already_set& e) {
        // Rebuilt by hand and not through raise_in, because this error class takes three
        // arguments: message, document and position. Made from one text it would end up as a plain
        // ValueError and lose the position.
        if (!e.matches(json.attr("JSONDecodeError"))) throw;
        py::object err = e.value();
        std::string msg = py::str(err.attr("msg"));
        py::object renamed = json.attr("JSONDecodeError")(msg + " in " + std::string(py::str(path)), err.attr("doc"),
                                                          err.attr("pos"));
        PyException_SetCause(renamed.ptr(), err.release().ptr());
        ob::raise_with(py::type::of(renamed), renamed);
    }
}

// The common entry of the accessors below. A file can be valid JSON and still hold a list or a
// number; that is refused here, so the accessors may rely on a map.
py::dict attrs_mapping(py::object self) {
    py::object content = attrs_read(self);
    if (!PyDict_Check(content.ptr()))
        ob::raise(PyExc_TypeError, "attribute file " + std::string(py::str(self.attr("path"))) +
                                       " holds no JSON object but " + std::string(py::repr(content)));
    return py::reinterpret_borrow<py::dict>(content);
}

// The fallback is used only when the name is absent. A stored null comes back as None, so a caller
// who must tell the two apart passes a fallback of its own, as last_run_dt does.
py::object attrs_get(py::object self, py::object name, py::object fallback) {
    py::dict d = attrs_mapping(self);
    return d.contains(name) ? py::object(d[name]) : fallback;
}

// With no fallback to give, a name that is not in the file raises KeyError, and so does any name
// while the file does not exist yet.
py::object attrs_getitem(py::object self, py::object name) { return attrs_mapping(self)[name]; }

// Encoded first, then written to a temporary file beside the old one and
// renamed over it: a failure leaves the old file whole. A missing folder
// fails the assignment (it is not made again).
void attrs_setitem(py::object self, py::object name, py::object value) {
    // The whole file is read back first so that its other members survive the write. If the
    // present content is damaged or no object, the read raises and nothing is written.
    py::dict current = attrs_mapping(self);
    py::dict updated(current);
    updated[name] = value;
    std::string text = py::str(g["json"].attr("dumps")(updated));
    std::string path = py::str(builtin("str")(self.attr("path")));
    ob::check_errno(orvane::fsio::replace_file(path, text, orvane::fsio::Mode::keep), path);
}

bool attrs_exists(py::object self) { return ob::truthy(g["os"].attr("path").attr("exists")(self.attr("path"))); }

// ---- RealtimeService: construction and files ----------------------------------

// The strategy name names a folder under the user's "persist" folder: it
// must stay one plain folder name.
void check_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        ob::raise(PyExc_TypeError, "strategy name must be a text, not " + std::string(Py_TYPE(name.ptr())->tp_name));
    std::string s = py::str(name);
    // "a/b" would reach into a deeper folder, ".." would leave the persist folder, and "." or an
    // empty name would mean the persist folder itself. A zero character cannot stand in a path at
    // all.
    bool bad = s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos ||
               s.find('\0') != std::string::npos;
    if (bad) ob::raise(PyExc_ValueError, "invalid strategy name " + std::string(py::repr(name)) +
                                             ": it must be one plain folder name");
}

// Worked out and checked at every access, since `name` is a plain attribute that can be set after
// construction. The log reader, the pass configuration and the constructor all take their folder
// from here.
py::object persist_path(py::object self) {
    py::object name = self.attr("name");
    check_name(name);
    return g["get_user_path"](g["os"].attr("path").attr("join")("persist", name));
}

// Compares by identity over the three allowed values, so equality across types does not count: a
// stored 1 does not match True, and any value besides True, False and None fails even against
// itself.
bool same_flag(py::handle a, py::handle b) {
    for (PyObject* v : {Py_True, Py_False, Py_None})
        if (a.ptr() == v && b.ptr() == v) return true;
    return false;
}

void service_init(py::object self, py::object stock_market, py::object frequency, py::object start_time,
                  py::object end_time, py::object name, py::object source_code, py::object capital_base,
                  py::object benchmark, py::object trade_api, py::object signal_mode) {
    // The order matters from here on: the base is set up first, then the name, which persist_path
    // needs, then the folder, which must exist before the first attribute is stored because
    // storing does not make it.
    g["SimulateService"].attr("__init__")(self, stock_market, frequency, start_time, end_time);
    self.attr("name") = name;
    py::object path = persist_path(self);
    py::object os = g["os"];
    if (!ob::truthy(os.attr("path").attr("exists")(path))) os.attr("makedirs")(path);
    py::object attrs = g["JSONAttrs"](os.attr("path").attr("join")(path, "__attrs__"));
    self.attr("attrs") = attrs;
    self.attr("frequency") = frequency;
    self.attr("source_code") = source_code;
    self.attr("capital_base") = capital_base;
    self.attr("benchmark") = benchmark;
    self.attr("trade_api") = trade_api;
    // Made whether or not the host runs with assertions on.
    if (ob::truthy(attrs.attr("exists"))) {
        // A file that has no signal_mode counts as true. A strategy first made with false and
        // opened again with the default of true is therefore refused, before its stored mode is
        // touched.
        py::object stored = attrs.attr("get")("signal_mode", true);
        if (!same_flag(stored, signal_mode)) ob::raise(PyExc_AssertionError, kSignalMismatch);
    }
    self.attr("signal_mode") = signal_mode;
    // Stored on the first construction as well, so the attribute file exists afterwards and the
    // comparison above applies from the second construction on. A refused mode does not get this
    // far.
    attrs.attr("__setitem__")("signal_mode", signal_mode);
}

py::object last_run_dt(py::object self) {
    // A fresh object cannot equal anything from the file, so it tells a missing last_run_dt (no
    // run yet, answered with None) from a stored null, which is reported as a bad value.
    py::object absent = builtin("object")();
    py::object stored = self.attr("attrs").attr("get")("last_run_dt", absent);
    if (stored.is(absent)) return py::none();
    try {
        py::object ts = g["Timestamp"](stored);
        // Called for its checks alone: a missing time, a zone or a time outside the nanosecond
        // range raises here, and the handler below adds the stored value and the file to the
        // message.
        ns_of(ts, "last_run_dt");
        return ts;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_in(e, "stored last_run_dt " + std::string(py::repr(stored)) + " in " +
                        std::string(py::str(self.attr("attrs").attr("path"))));
    }
}

py::object get_task_async(py::object self, py::object tick_dt) {
    py::dict record;
    record["_id"] = self.attr("name");
    record["user_id"] = g["get_user_id"]();
    record["benchmark"] = self.attr("benchmark");
    // Must be read before the next store. On the first pass no last run is stored and this is
    // true; read after the store it would be false on each pass, and pass_config would not ask for
    // the strategy's init to be run.
    record["non_init"] = self.attr("last_run_dt").is_none();
    // Stored before the engine pass starts, so a pass that fails still counts as the last run:
    // resuming with True afterwards goes on behind it and does not repeat it.
    self.attr("attrs").attr("__setitem__")("last_run_dt", builtin("str")(tick_dt));
    return std::move(record);
}

// ---- scheduler -----------------------------------------------------------------

class ServiceHost : public rt::ScheduleHost {
public:
    // Ties the day loop to the Python service. Times cross as local nanoseconds, and methods are
    // looked up on the service object, so a subclass's own get_task_async or run_one is used.
    // Where target_time is None, due_points must not be asked for, since None cannot be walked.
    ServiceHost(py::object self, py::object target_time) : self_(std::move(self)), targets_(std::move(target_time)) {}

    int64_t now() override { return clock_ns(); }
    // The host's sleep takes seconds: 1500000000 nanoseconds become 1.5.
    void sleep_ns(int64_t ns) override { g["_sleep"](static_cast<double>(ns) / 1e9); }
    bool is_trading_day(int64_t midnight) override {
        return ob::truthy(self_.attr("_is_trading_day")(timestamp_of_ns(midnight)));
    }
    std::pair<int64_t, int64_t> window(int64_t midnight) override {
        // start_time and end_time are durations from midnight, so they must be Timedelta values
        // and not texts. A start of 04:00:00 on the 5th gives 04:00 of the 5th.
        py::object day = timestamp_of_ns(midnight);
        return {ns_of(day + self_.attr("start_time"), "start of the run window"),
                ns_of(day + self_.attr("end_time"), "end of the run window")};
    }
    std::vector<int64_t> due_points(int64_t midnight) override {
        // The points are kept as durations and placed on the asked day at each call, in the order
        // given; nothing is sorted or dropped here.
        py::object day = timestamp_of_ns(midnight);
        std::vector<int64_t> out;
        for (py::handle point : targets_) out.push_back(ns_of(day + point, "due point"));
        return out;
    }
    void pass(int64_t dt) override {
        py::object t = timestamp_of_ns(dt);
        // get_task_async makes a new record for each pass and run_one takes entries out of it, so
        // a record serves one pass. The call also stores dt as the last run before the engine
        // starts.
        py::object record = self_.attr("get_task_async")(t);
        self_.attr("run_one")(t, record);
    }
    void started() override { g["basic_system_log"].attr("info")("start listen realtime service."); }

private:
    py::object self_;
    py::object targets_;
};

bool service_run(py::object self, py::object recover_dt) {
    rt::Resume resume = resume_of(recover_dt);
    // The step in nanoseconds; one minute is 60000000000. A missing duration is the smallest
    // 64-bit integer in pandas, so the test below refuses it along with zero and negative steps.
    const int64_t step = ob::index_ll(g["Timedelta"](self.attr("time_delta")).attr("value"));
    if (step <= 0) ob::raise(PyExc_ValueError, "time_delta must be a positive duration");
    ServiceHost host(self, py::none());
    rt::day_loop(host, resume, false, step);
    return false;
}

bool service_run_target(py::object self, py::object target_time, py::object recover_dt) {
    rt::Resume resume = resume_of(recover_dt);
    // The same loop as service_run, but with the listed due points as the times to run at and a
    // fixed step of one minute.
    ServiceHost host(self, target_time);
    rt::day_loop(host, resume, true, rt::kMinute);
    return false;
}

// Turns recover_dt into one resume value and hands over to run_target or run. True goes on after
// the last stored run, "today" first makes up for today's points, False follows the clock, and
// anything else is a fixed time. The service is returned once the loop has ended.
py::object service_start(py::object self, py::object target_time, py::object recover_dt) {
    py::object resume;
    if (recover_dt.ptr() == Py_True) {
        py::object last = self.attr("last_run_dt");
        // One minute past the last run, so that point is not run twice: a last run at 09:31
        // resumes from 09:32. A strategy that has never run starts from the clock.
        resume = last.is_none() ? py::object(py::str("now")) : py::object(last + g["Timedelta"](py::arg("minutes") = 1));
    } else if (is_text(recover_dt, "today")) {
        int64_t today = rt::floor_day(clock_ns());
        py::object last = self.attr("last_run_dt");
        // Catching up is done only when the strategy has not run since midnight. With a last run
        // today, even one before dawn, the call goes straight on to the clock.
        if (last.is_none() || ns_of(last, "stored last_run_dt") < today) {
            // The last item of a table entry is its list of due points. The DAILY list is used
            // whatever the service's own frequency is, since the MINUTE lists are empty.
            py::object points = g["runtime_conf"][self.attr("stock_market")]["DAILY"][py::int_(-1)];
            py::object day = timestamp_of_ns(today);
            std::vector<int64_t> due;
            for (py::handle p : points) due.push_back(ns_of(day + g["Timedelta"](p), "due point"));
            // Target times are not needed here, because the due points are handed to catch_up
            // directly as full times of today.
            ServiceHost host(self, py::none());
            // The last argument is today's 09:30: 9 * 3600 = 32400 seconds plus 30 minutes, 34200
            // seconds after midnight, in nanoseconds.
            rt::catch_up(host, due, today + 9 * 3600 * rt::kSecond + 30 * rt::kMinute);
        }
        resume = py::str("now");
    } else if (recover_dt.ptr() == Py_False) {
        resume = py::str("now");
    } else {
        if (is_number_not_bool(recover_dt))
            ob::raise(PyExc_TypeError, "recover_dt must be a time, True, False or \"today\", not the number " +
                                           std::string(py::repr(recover_dt)));
        // An explicit "now" is fixed to one time at this moment. False differs from it: that
        // branch hands on the text "now", and the clock is then read at each use.
        resume = is_text(recover_dt, "now") ? timestamp_of_ns(clock_ns()) : g["Timestamp"](recover_dt);
        ns_of(resume, "recover_dt");
    }
    // An empty list goes to run, with its step by time_delta. That is how the MINUTE entries of
    // runtime_conf, which carry no points, get their loop.
    if (ob::truthy(target_time))
        self.attr("run_target")(target_time, resume);
    else
        self.attr("run")(resume);
    return self;
}

// ---- one engine pass --------------------------------------------------------------

py::object format3(const char* pattern, py::handle a, py::handle b, py::handle c) {
    return py::str(pattern).attr("format")(a, b, c);
}

py::dict section(std::initializer_list<std::pair<const char*, py::object>> items) {
    py::dict d;
    for (const auto& [k, v] : items) d[k] = v;
    return d;
}

py::object pass_config(py::object self, py::object dt, py::dict backtest) {
    // run_one has already taken _id and user_id out of the map. A missing benchmark becomes None,
    // while non_init is required and raises KeyError when absent.
    py::object benchmark = backtest.contains("benchmark") ? py::object(backtest["benchmark"]) : py::none();
    py::object non_init = backtest["non_init"];
    py::object frequency = self.attr("map_frequncy").attr("get")(self.attr("frequency"));
    // Start, end and current time are all the due point, so one pass covers that single moment and
    // takes its earlier state from what was persisted.
    py::dict base = section({{"frequency", frequency},
                             {"start_date", dt},
                             {"end_date", dt},
                             {"benchmark", benchmark},
                             {"current_dt", dt},
                             {"resume_mode", py::bool_(true)},
                             {"persist", py::bool_(true)},
                             {"persist_mode", py::str("on_normal_exit")}});
    py::dict extra = section({{"force_run_init_when_pt_resume", non_init}});
    py::dict kelvra = section({{"enable_stream_sink", py::bool_(false)}});
    // These are the settings the trading mod reads when it starts up. Its persist_path must stay
    // the service's own folder: the mod writes trade_logs there and get_tradelogs reads it from
    // there.
    py::dict realtime = section({{"enabled", py::bool_(true)},
                                 {"priority", py::int_(110)},
                                 {"persist_path", self.attr("persist_path")},
                                 {"trade_api", self.attr("trade_api")},
                                 {"signal_mode", self.attr("signal_mode")}});
    py::dict mod = section({{"kelvra", kelvra}, {"realtime", realtime}});
    return section({{"base", base}, {"extra", extra}, {"mod", mod}});
}

py::object total_seconds(py::object later, py::object earlier) {
    return py::object(later - earlier).attr("total_seconds")();
}

// `later` raised while `earlier` was being handled: its context, as the
// host chains an error raised in an except block.
void set_context(py::error_already_set& later, py::error_already_set& earlier) {
    // An error set as its own context would make a chain that loops, hence the identity test.
    // Setting a context takes over a reference, so a fresh one is made and released.
    if (!later.value().is(earlier.value()))
        PyException_SetContext(later.value().ptr(), py::object(earlier.value()).release().ptr());
}

void run_one(py::object self, py::object dt, py::object backtest) {
    // Both entries are removed from the caller's map, not copied, so the same map cannot be given
    // twice. What is left is what pass_config reads.
    py::object backtest_id = backtest.attr("pop")("_id");
    py::object user_id = backtest.attr("pop")("user_id");
    py::object log = g["basic_system_log"];
    const char* status = "start";
    py::object start = g["_now"]();
    // Reads `status` by reference, so it reports the value at the time of the call. run_delta
    // counts from the due time and usetime from the real start: due at 09:31:00, started at
    // 09:31:02 and ended at 09:31:07, they are 7.0 and 5.0 seconds.
    auto record = [&]() {
        py::object end = g["_now"]();
        py::dict extra;
        extra["run_delta"] = total_seconds(end, dt);
        extra["run_target_dt"] = builtin("str")(dt);
        extra["run_end_dt"] = builtin("str")(end);
        extra["backtest_id"] = builtin("str")(backtest_id);
        extra["usetime"] = total_seconds(end, start);
        extra["user_id"] = user_id;
        extra["market"] = self.attr("stock_market");
        extra["frequency"] = self.attr("frequency");
        extra["status"] = status;
        log.attr("info")("realtime_run_time_delta", py::arg("extra") = extra);
    };
    // The record on the failure path: an error of its own leaves in place
    // of `pending`, with `pending` as its context.
    auto record_after = [&](py::error_already_set& pending) {
        try {
            record();
        } catch (py::error_already_set& own) {
            set_context(own, pending);
            throw;
        }
    };
    try {
        try {
            log.attr("info")(format3("start run realtime({0}, {1}, {2})", backtest_id, dt, user_id));
            py::object source_code = self.attr("source_code");
            py::object market = self.attr("stock_market").attr("lower")();
            py::object config = pass_config(self, dt, backtest);
            py::object run_config = self.attr("gen_mod_config")(config, market, self.attr("capital_base"),
                                                                py::arg("source_code") = source_code);
            g["main"].attr("run")(run_config, py::arg("source_code") = source_code);
            log.attr("info")(format3("end run realtime({0}, {1}, {2})", backtest_id, dt, user_id));
            status = "success";
        } catch (const py::error_already_set&) {
            // This handler has to come first. The Python error is itself a standard exception, and
            // the handler below would turn it into a RuntimeError and lose its type and traceback.
            throw;
        } catch (const std::exception& e) {
            // Other C++ failures are made into Python errors here, so the outer handler can log,
            // record and chain them in the same way.
            PyErr_SetString(PyExc_RuntimeError, e.what());
            throw py::error_already_set();
        }
    } catch (py::error_already_set& e) {
        // The record is written also when the failure branch itself fails
        // (its status then still "start"); that error leaves in place of
        // the pass's, which becomes its context.
        try {
            // Reached for interrupts and exits as well, since the handler does not ask for an
            // ordinary Exception: a pass stopped by hand is also logged and recorded before the
            // error goes on.
            log.attr("info")(format3("fail run realtime({0}, {1}, {2})", backtest_id, dt, user_id));
            // An error made in native code may carry no traceback; the formatter takes None for
            // that.
            py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
            py::object lines = g["traceback"].attr("format_exception")(e.type(), e.value(), trace);
            log.attr("warn")(py::str("").attr("join")(lines));
            status = "fail";
        } catch (py::error_already_set& branch) {
            // Chained before the record is written. If the record fails too, its error leaves with
            // this one as context, and this one keeps the pass's error, so all three stay visible.
            set_context(branch, e);
            record_after(branch);
            throw;
        }
        record_after(e);
        throw;
    }
    // Kept outside the try blocks, so an error from writing this record leaves as itself: it is
    // not logged as a failed pass, and no second record is tried.
    record();
}

// ---- RunTime -------------------------------------------------------------------------

void runtime_init(py::object self, py::object user_id) { g["User"].attr("user_id") = user_id; }

void runtime_enter(py::object self) {
    // Entering makes the user's folder the working directory. The user was chosen when the object
    // was made, by setting user_id on the shared User class, so that choice holds for the whole
    // process and not for this object alone.
    g["os"].attr("chdir")(g["get_user_path"]());
    py::object path = g["sys"].attr("path");
    // An empty entry in sys.path means the current directory, so modules in the user's folder can
    // be imported. It is looked for first, so repeated entries do not pile up, and leaving does
    // not take it out again.
    py::str empty("");
    if (!ob::contains(path.ptr(), empty.ptr())) path.attr("insert")(0, empty);
}

// Goes back to WORK_DIR, not to the directory that was current on entry. It returns nothing, so an
// error raised in the with block is not swallowed.
void runtime_exit(py::object self, py::args) { g["os"].attr("chdir")(g["WORK_DIR"]); }

// ---- trade-log reader --------------------------------------------------------------

// Texts made once and handed out again: keys and short values (codes,
// sides, kinds) repeat from row to row, and texts are immutable.
class TextCache {
public:
    // The limit bounds the memory: a full cache is emptied and starts anew, with no count of use.
    // Texts already handed out live on by their own references.
    explicit TextCache(size_t limit) : limit_(limit) {}
    template <class Make>
    py::object get(std::string_view s, Make&& make) {
        auto it = map_.find(s);
        if (it != map_.end()) return it->second;
        if (map_.size() >= limit_) {
            // The map goes first, because its keys are views into the strings of the store.
            map_.clear();
            store_.clear();
        }
        // A deque does not move its elements when it grows at the end. In a vector, short strings
        // kept inside the string object would move and leave the map's views dangling.
        store_.emplace_back(s);
        py::object v = make();
        map_.emplace(std::string_view(store_.back()), v);
        return v;
    }

private:
    size_t limit_;
    std::unordered_map<std::string_view, py::object> map_;
    std::deque<std::string> store_;  // stable storage of the keys above
};

// Builds the host's values of one JSON line: what json.loads gives. The
// members of an object are gathered and the map made at its end: a row
// whose keys are those of the row before (the rule in a log) is made as a
// copy of that row's key layout, with no growing and no probing. The time
// of a top-level "dt" text that reads natively is kept as `row_dt`, with a
// placeholder in the row (the caller puts the timestamp there).
struct PyBuilder {
    using Value = py::object;
    // The caches, the last keys and values and the layout last over all lines read by one builder;
    // that is where the time is saved. The members below row by row are cleared by begin_line.
    TextCache keys{4096};
    TextCache short_texts{65536};
    std::vector<std::pair<std::string, py::object>> last_keys;    // keys of the row before, by position
    std::vector<std::pair<std::string, py::object>> last_values;  // its short text values, by position
    py::object layout;                                           // its keys, each with None
    std::vector<std::pair<py::object, py::object>> members;      // of the objects being read
    std::vector<size_t> starts;                                  // where each open object's members begin
    size_t key_at = 0;
    bool dt_next = false;
    std::optional<int64_t> row_dt;

    // To be called before each text. A row_dt left from the line before would be taken for the
    // time of this one.
    void begin_line() {
        members.clear();
        starts.clear();
        key_at = 0;
        dt_next = false;
        row_dt.reset();
    }

    // Like the other plain values, it goes through take, which clears dt_next: only the value that
    // directly follows a "dt" key may be read as the row's time.
    Value null() { return take(py::none()); }
    Value boolean(bool b) { return take(py::bool_(b)); }
    Value nan() { return take(py::float_(std::numeric_limits<double>::quiet_NaN())); }
    Value inf(bool neg) { return take(py::float_(neg ? -HUGE_VAL : HUGE_VAL)); }
    Value number(std::string_view t, bool integral) {
        dt_next = false;
        if (integral) {
            long long v;
            auto r = std::from_chars(t.data(), t.data() + t.size(), v);
            // Taken only when the whole text fits 64 bits. 9223372036854775808 is one too large
            // and goes to Python's own parser, which needs a terminated copy of the text and may
            // refuse very long numbers; read_value reports that.
            if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return py::int_(v);
            return py::reinterpret_steal<py::object>(check(PyLong_FromString(std::string(t).c_str(), nullptr, 10)));
        }
        double d;
        auto r = std::from_chars(t.data(), t.data() + t.size(), d);
        if (r.ec != std::errc()) {
            // Numbers beyond the range of a double come here. With no overflow error asked for,
            // 1e400 becomes infinity, as json.loads gives it.
            d = PyOS_string_to_double(std::string(t).c_str(), nullptr, nullptr);
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        }
        return py::float_(d);
    }
    static PyObject* check(PyObject* o) {
        if (!o) throw py::error_already_set();
        return o;
    }
    static py::object make_text(std::string_view s, bool ascii) {
        // Lone surrogates, which JSON escapes can spell, are let through by the second decoder;
        // strict UTF-8 would refuse them.
        PyObject* o = ascii ? PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))
                            : PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
        return py::reinterpret_steal<py::object>(check(o));
    }
    Value string(std::string_view s, bool ascii) {
        // A time the native parser cannot read falls through and becomes an ordinary text, which
        // get_tradelogs then gives to the host's parser. A time that is read returns before the
        // caches, so changing times do not fill them.
        if (dt_next) {
            dt_next = false;
            if (auto t = rt::parse_time_text(s)) {
                row_dt = t;
                return py::none();
            }
        }
        // Longer texts skip both memories. "BUY" is remembered, while a full time such as
        // "2024-01-05 09:31:00", with 19 bytes, is made anew.
        if (s.size() > 16) return make_text(s, ascii);
        // The value under the same key of the row before comes first (kinds,
        // sides), then the cache of short texts.
        const size_t i = key_at - 1;
        // For a text outside an object key_at may be 0, and i then wraps round to the largest
        // number; the two tests keep such an index from being used.
        const bool top = starts.size() == 1 && i < last_values.size();
        if (top && last_values[i].second && last_values[i].first == s) return last_values[i].second;
        py::object v = short_texts.get(s, [&] { return make_text(s, ascii); });
        if (top) last_values[i] = {std::string(s), v};
        return v;
    }
    Value key(std::string_view s, bool ascii) {
        // Keys of inner objects advance the count too. In {"a": {"b": 1}, "c": 2} the keys a, b
        // and c stand at 0, 1 and 2, and lines of the same shape get the same positions again.
        size_t i = key_at++;
        dt_next = starts.size() == 1 && s == "dt";
        if (dt_next) row_dt.reset();  // the last "dt" of a row counts, as in a map
        if (i < last_keys.size() && last_keys[i].first == s) return last_keys[i].second;
        py::object k = keys.get(s, [&] { return make_text(s, ascii); });
        // Only the outermost object teaches the positions, and only its first 64, so an unusually
        // wide line cannot make these lists grow without end. Keys beyond that still come from the
        // key cache.
        if (starts.size() == 1 && i < 64) {
            if (i >= last_keys.size()) {
                last_keys.resize(i + 1);
                last_values.resize(i + 1);
            }
            last_keys[i] = {std::string(s), k};
            // The value remembered here belonged to another key and is dropped.
            last_values[i] = {};
        }
        return k;
    }
    Value object() {
        dt_next = false;
        // Members of nested objects share one stack, and this marks where the new object's part
        // begins. In {"a": 1, "b": {"c": 2}} the outer part begins at 0 and the inner at 1. The
        // value returned is empty until end_object makes the map.
        starts.push_back(members.size());
        if (starts.size() == 1) key_at = 0;
        return py::object();
    }
    void put(Value&, Value&& k, Value&& v) { members.emplace_back(std::move(k), std::move(v)); }
    void end_object(Value& o) {
        const size_t from = starts.back();
        starts.pop_back();
        const size_t n = members.size() - from;
        const bool top = starts.empty();
        // The layout may be copied only if the count and each key in order agree. Inner objects
        // are left out.
        bool same = top && layout && static_cast<size_t>(PyDict_GET_SIZE(layout.ptr())) == n;
        if (same) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            // Keys are compared by identity, which is enough because equal keys come from the same
            // cache. After the cache has been emptied an equal key may be another object; the row
            // is then built the slower way, with the same result.
            for (size_t i = from; same && PyDict_Next(layout.ptr(), &pos, &k, &v); ++i) same = k == members[i].first.ptr();
        }
        o = py::reinterpret_steal<py::object>(check(same ? PyDict_Copy(layout.ptr()) : PyDict_New()));
        // Set in reading order, so the last of repeated keys wins, as in json.loads. In a copied
        // layout this replaces the None under each key.
        for (size_t i = from; i < members.size(); ++i)
            if (PyDict_SetItem(o.ptr(), members[i].first.ptr(), members[i].second.ptr()) < 0)
                throw py::error_already_set();
        // A row becomes the new layout only if no key was repeated: {"a": 1, "a": 2} has two
        // members but a map of one, and its count would not fit its keys.
        if (top && !same && static_cast<size_t>(PyDict_GET_SIZE(o.ptr())) == n) {
            layout = py::reinterpret_steal<py::object>(check(PyDict_New()));
            for (size_t i = from; i < members.size(); ++i)
                if (PyDict_SetItem(layout.ptr(), members[i].first.ptr(), Py_None) < 0) throw py::error_already_set();
        }
        // Takes off this object's members only; those of the objects around it are still waiting
        // below.
        members.resize(from);
    }
    Value array() {
        dt_next = false;
        return py::reinterpret_steal<py::object>(check(PyList_New(0)));
    }
    void push(Value& a, Value&& v) {
        if (PyList_Append(a.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }

private:
    Value take(py::object v) {
        dt_next = false;
        return v;
    }
};

// The host's cyclic collector stays off while rows are built: they hold no
// cycles, and a collection every few hundred new maps costs more than the
// rows themselves.
class GcPause {
public:
    // The former state is remembered, so a collector the caller had already switched off stays off
    // afterwards.
    GcPause() : gc_(py::module_::import("gc")), was_on_(py::object(gc_.attr("isenabled")()).cast<bool>()) {
        if (was_on_) gc_.attr("disable")();
    }
    ~GcPause() {
        if (!was_on_) return;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);  // an error in flight stays as it is
        // A failure to switch it on again is dropped, since the restore below puts back the
        // earlier error state and a destructor must not throw.
        PyObject* r = PyObject_CallMethod(gc_.ptr(), "enable", nullptr);
        Py_XDECREF(r);
        PyErr_Restore(t, v, tb);
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    py::object gc_;
    bool was_on_;
};

std::string where(const std::string& path, size_t line) { return path + " line " + std::to_string(line); }

[[noreturn]] void raise_json(const std::string& path, size_t line, std::string_view text, const rt::json::Error& err) {
    // The document given to the error is this one line, so the position counts within the line;
    // the line's place in the file stands in the message.
    py::object doc = PyBuilder::make_text(text, false);
    py::object exc = g["json"].attr("JSONDecodeError")(std::string(err.message) + " in " + where(path, line), doc,
                                                       err.pos);
    ob::raise_with(py::type::of(exc), exc);
}

py::object read_value(PyBuilder& b, const std::string& path, size_t line, std::string_view text) {
    b.begin_line();
    rt::json::Reader<PyBuilder> reader(b, text.data(), text.size());
    py::object v;
    bool read = false;
    try {
        // Two kinds of failure are kept apart: bad JSON makes the reader answer false, while a
        // Python error met in building a value comes as an exception.
        read = reader.read(v);
    } catch (py::error_already_set& e) {
        // A value the host refuses to make (an integer beyond its digit limit).
        if (!e.matches(PyExc_Exception)) throw;
        raise_in(e, where(path, line));
    }
    if (!read) raise_json(path, line, text, reader.error());
    return v;
}

struct Bound {
    // Empty means that this side is open.
    std::optional<int64_t> ns;
    bool aware = false;
};

// Bounds and rows compare as points in time: a zone on one side only
// cannot be compared.
void check_zones(bool a, bool b) {
    if (a != b) ob::raise(PyExc_TypeError, "Cannot compare tz-naive and tz-aware timestamps");
}

Bound bound_of(py::handle v) {
    Bound b;
    // None and an empty text both leave the side open.
    if (!ob::truthy(v)) return b;
    py::object ts = g["Timestamp"](v);
    if (is_nat(ts)) ob::raise(PyExc_ValueError, "time bound is not a valid time");
    // With a zone the number counts from UTC, without one it is the local clock reading. 09:00 at
    // +08:00 is stored as 01:00, so the two kinds must not be compared and the flag is kept beside
    // the number.
    b.aware = has_zone(ts);
    b.ns = ns_value(ts);
    return b;
}

struct Row {
    int64_t key;
    py::object dict;
    py::object ts;  // set when the host's parser read the time
    bool aware;
};

// A time the host's parser reads (forms the native reader leaves to it);
// its error names the file and the line.
void host_time(Row& row, py::object raw, const std::string& path, size_t line) {
    try {
        row.ts = g["Timestamp"](raw);
        // A missing time, such as a null dt, leaves the try block for the error at the end; raised
        // inside it, that message would be wrapped a second time.
        if (!is_nat(row.ts)) {
            row.aware = has_zone(row.ts);
            row.key = ns_value(row.ts);
            return;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_in(e, "bad dt " + std::string(py::repr(raw)) + " in " + where(path, line));
    }
    ob::raise(PyExc_ValueError, "dt is not a valid time in " + where(path, line));
}

// Reads the fill log into a list of maps in time order, each with its dt as a timestamp. Without
// bounds each line is built at once; with bounds a line is first scanned for its dt and built only
// if kept. Timestamps are put in at the end, in one batch.
py::object get_tradelogs(py::object self, py::object start_time, py::object end_time) {
    // The bounds are read before the file, so a bad bound fails without the cost of reading the
    // log.
    Bound lo = bound_of(start_time), hi = bound_of(end_time);
    std::string path = py::str(g["os"].attr("path").attr("join")(self.attr("persist_path"), "trade_logs"));
    std::string data;
    ob::check_errno(orvane::fsio::read_file(path, data), path);
    const bool bounded = lo.ns || hi.ns;
    py::str dt_key("dt");
    // Lasts until the function is left, by return or by error.
    GcPause pause;
    PyBuilder builder;
    std::vector<Row> rows;
    bool any_aware = false, any_naive = false;
    size_t line_no = 0, at = 0;
    while (at < data.size()) {
        // Lines end at "\n", "\r\n" or "\r", as text reading sees them.
        size_t end = at;
        while (end < data.size() && data[end] != '\n' && data[end] != '\r') ++end;
        size_t next = end;
        if (end < data.size()) {
            // In "x\r\ny" the line ends at 1 and the next begins at 3, so the pair counts as one
            // ending. A line ending at the end of the file makes no further row, but an empty line
            // in between is read as a row and fails as JSON.
            next = end + 1;
            if (data[end] == '\r' && next < data.size() && data[next] == '\n') ++next;
        }
        ++line_no;
        std::string_view text(data.data() + at, end - at);
        at = next;
        Row row{0, py::object(), py::object(), false};
        if (!bounded) {
            // Every row is kept: build it at once and read its time.
            row.dict = read_value(builder, path, line_no, text);
            // Checked before row_dt is used, because an object inside a list can set row_dt as
            // well.
            if (!PyDict_Check(row.dict.ptr()))
                ob::raise(PyExc_TypeError, "fill row is no JSON object in " + where(path, line_no));
            // Times the native parser reads carry no zone, so aware stays false. The None in the
            // map's dt is replaced at the end.
            if (builder.row_dt) {
                row.key = *builder.row_dt;
                (row.aware ? any_aware : any_naive) = true;
                rows.push_back(std::move(row));
                continue;
            }
            PyObject* dt = PyDict_GetItemWithError(row.dict.ptr(), dt_key.ptr());
            // A missing key and a failed lookup both give null; the pending error tells them
            // apart.
            if (!dt) {
                if (PyErr_Occurred()) throw py::error_already_set();
                ob::raise(PyExc_KeyError, "dt (missing in " + where(path, line_no) + ")");
            }
            std::optional<int64_t> key;
            if (PyUnicode_Check(dt)) {
                Py_ssize_t n;
                const char* utf8 = PyUnicode_AsUTF8AndSize(dt, &n);
                if (!utf8) throw py::error_already_set();
                key = rt::parse_time_text(std::string_view(utf8, static_cast<size_t>(n)));
            }
            if (key)
                row.key = *key;
            else
                host_time(row, py::reinterpret_borrow<py::object>(dt), path, line_no);
        } else {
            rt::json::Found found;
            // Lines outside the bounds are checked as well, so a damaged line raises even if its
            // row would have been left out.
            if (auto err = rt::json::check(text.data(), text.size(), "dt", found)) raise_json(path, line_no, text, err);
            if (!found.object) ob::raise(PyExc_TypeError, "fill row is no JSON object in " + where(path, line_no));
            if (!found.has) ob::raise(PyExc_KeyError, "dt (missing in " + where(path, line_no) + ")");
            std::optional<int64_t> key;
            // A text with escapes is held here as written in the file, so it cannot be parsed yet;
            // the JSON reader has to decode it first.
            if (found.is_string && !found.string_escaped) key = rt::parse_time_text(found.value);
            if (key) {
                row.key = *key;
            } else {
                // For an escaped text the view is widened by one byte on each side to take in its
                // quotes, which the reader needs: 19 bytes become 21. A dt that is no text is read
                // as it stands.
                py::object raw = found.is_string && !found.string_escaped
                                     ? PyBuilder::make_text(found.value, false)
                                     : read_value(builder, path, line_no,
                                                  found.is_string ? std::string_view(found.value.data() - 1,
                                                                                     found.value.size() + 2)
                                                                  : found.value);
                host_time(row, raw, path, line_no);
            }
            // Has to come before the comparison with the bounds, and it applies to rows that would
            // be left out as well.
            if (lo.ns) check_zones(lo.aware, row.aware);
            if (hi.ns) check_zones(hi.aware, row.aware);
            if (!rt::Bounds{lo.ns, hi.ns}.keeps(row.key)) continue;
            row.dict = read_value(builder, path, line_no, text);
        }
        (row.aware ? any_aware : any_naive) = true;
        rows.push_back(std::move(row));
    }
    // Kept rows with and without a zone have no common order, so the sort is refused. Rows left
    // out by the bounds do not count, as the flags are set only for kept ones.
    if (any_aware && any_naive && rows.size() > 1) check_zones(true, false);

    std::vector<int64_t> keys;
    keys.reserve(rows.size());
    for (const Row& r : rows) keys.push_back(r.key);
    std::vector<size_t> order = rt::time_order(keys);

    // One timestamp per distinct time, made in one call of the host's
    // datetime index; rows of the same time share it (timestamps are
    // immutable).
    std::vector<int64_t> distinct;
    std::vector<size_t> slot(rows.size());
    for (size_t i : order) {
        // A time read by the host's parser keeps its own timestamp, which may carry a zone that
        // the number alone does not hold.
        if (rows[i].ts) continue;
        // Comparing with the last entry is enough because rows come in time order and equal times
        // stand together. Keys 5, 5, 9 give the distinct times 5 and 9 and the slots 0, 0, 1.
        if (distinct.empty() || distinct.back() != rows[i].key) distinct.push_back(rows[i].key);
        slot[i] = distinct.size() - 1;
    }
    py::list boxed;
    if (!distinct.empty()) {
        py::array_t<int64_t> arr(static_cast<py::ssize_t>(distinct.size()), distinct.data());
        boxed = g["DatetimeIndex"](arr).attr("tolist")();
    }
    py::list result(0);
    for (size_t i : order) {
        Row& r = rows[i];
        py::object ts = r.ts ? r.ts : py::object(boxed[slot[i]]);
        // The dt key is already in the map, so this replaces the placeholder or raw value and
        // keeps the key's place.
        if (PyDict_SetItem(r.dict.ptr(), dt_key.ptr(), ts.ptr()) < 0) throw py::error_already_set();
        result.append(r.dict);
    }
    return std::move(result);
}

// ---- realtime_trade --------------------------------------------------------------------

py::object runtime_conf() {
    auto texts = [](std::initializer_list<const char*> items) {
        py::list l;
        for (const char* t : items) l.append(t);
        return l;
    };
    // An entry is a list of window start, window end and due points, in this order; realtime_trade
    // reads it by position and service_start takes the points as the last item.
    auto entry = [&](const char* start, const char* end, py::list points) {
        py::list e;
        e.append(start);
        e.append(end);
        e.append(points);
        return e;
    };
    // Makes a new list at each call, so the two markets that use it do not share one and changing
    // one leaves the other as it is.
    auto futures_points = [&] {
        return texts({"04:00:00", "08:30:00", "09:00:00", "09:01:00", "09:26:00", "09:30:00", "09:31:00", "15:15:00",
                      "15:30:00", "20:30:00", "21:01:00"});
    };
    py::dict conf, stock, futures, stkfus, fund;
    stock["DAILY"] = entry("04:00:00", "15:30:00",
                           texts({"04:00:00", "09:00:00", "09:01:00", "09:26:00", "09:30:00", "09:31:00", "15:15:00",
                                  "15:30:00"}));
    // No points are listed for MINUTE, which makes service_start choose run and its regular step.
    stock["MINUTE"] = entry("04:00:00", "15:30:00", py::list());
    futures["DAILY"] = entry("04:00:00", "21:01:00", futures_points());
    futures["MINUTE"] = entry("04:00:00", "21:01:00", py::list());
    stkfus["DAILY"] = entry("04:00:00", "21:01:00", futures_points());
    stkfus["MINUTE"] = entry("04:00:00", "21:01:00", py::list());
    fund["DAILY"] = entry("09:00:00", "15:30:00", texts({"09:00:00", "09:31:00", "15:15:00", "15:30:00"}));
    conf["STOCK"] = stock;
    conf["FUTURES"] = futures;
    conf["STKFUS"] = stkfus;
    conf["FUND"] = fund;
    return std::move(conf);
}

py::object realtime_trade(py::object stock_market, py::object frequency, py::object dry_run, py::object recover_dt,
                          py::dict kwargs) {
    // An unknown market or frequency raises KeyError here, before a service or a folder is made.
    py::object entry = g["runtime_conf"][stock_market][frequency];
    py::object timedelta = g["Timedelta"];
    py::object start = timedelta(entry[py::int_(0)]);
    py::object end = timedelta(entry[py::int_(1)]);
    py::list points;
    for (py::handle p : entry[py::int_(2)]) points.append(timedelta(p));
    // The window comes from the table and is written into the map below; without this test a
    // caller's own value would be replaced without a word.
    for (const char* dup : {"start_time", "end_time"})
        if (kwargs.contains(dup))
            ob::raise(PyExc_TypeError,
                      std::string("RealtimeService() got multiple values for keyword argument '") + dup + "'");
    py::dict call = kwargs;
    call["stock_market"] = stock_market;
    call["frequency"] = frequency;
    call["start_time"] = start;
    call["end_time"] = end;
    py::object service = g["RealtimeService"](**call);
    // A dry run still makes the service, and with it the strategy's folder and stored signal_mode;
    // only the waiting and the passes are left out.
    if (ob::truthy(dry_run)) return service;
    return service.attr("start")(points, recover_dt);
}

}  // namespace

ORVANE_MODULE(realtime, m) {
    // Comes first, since the imports and types set below are reached through g once the functions
    // run.
    g.bind(m);
    m.attr("basic_system_log") = ob::import_attr("trovex.utils.logger", "basic_system_log");
    m.attr("ZtPaper") = ob::import_attr("orvane.mod.kelvra.modules.ztcelery_utils.ztpaper", "ZtPaper");
    for (const char* name : {"User", "get_user_id", "get_user_path", "WORK_DIR"})
        m.attr(name) = ob::import_attr("orvane.mod.kelvra.utils.paths", name);
    m.attr("SimulateService") = ob::import_attr("orvane.mod.kelvra.simulate", "SimulateService");
    m.attr("main") = ob::import_attr("orvane.mod.kelvra.simulate", "main");
    m.attr("StatisticsMixin") = ob::import_attr("orvane.mod.realtime.statistics", "StatisticsMixin");
    m.attr("os") = py::module_::import("os");
    m.attr("sys") = py::module_::import("sys");
    m.attr("json") = py::module_::import("json");
    m.attr("traceback") = py::module_::import("traceback");
    py::module_ pd = py::module_::import("pandas");
    m.attr("Timestamp") = pd.attr("Timestamp");
    m.attr("Timedelta") = pd.attr("Timedelta");
    m.attr("DatetimeIndex") = pd.attr("DatetimeIndex");
    m.attr("isna") = pd.attr("isna");
    m.attr("OutOfBoundsDatetime") = ob::import_attr("pandas.errors", "OutOfBoundsDatetime");
    m.attr("_Number") = ob::import_attr("numbers", "Number");
    // The clock and the sleep of the scheduler, in one place tests replace.
    m.attr("_now") = pd.attr("Timestamp").attr("now");
    m.attr("_sleep") = ob::import_attr("time", "sleep");

    py::tuple plain = py::make_tuple(builtin("object"));

    py::object attrs = ob::make_type("JSONAttrs", plain, py::dict(), kModule);
    ob::def_init(attrs, [](py::object self, py::object path) { self.attr("path") = path; }, py::arg("path"));
    // A property, so it is read without a call; the constructor of the service relies on that.
    ob::def_property(attrs, "exists", attrs_exists);
    ob::def_method(attrs, "read", attrs_read);
    ob::def_method(attrs, "get", attrs_get, py::arg("name"), py::arg("default") = py::none());
    ob::def_method(attrs, "__getitem__", attrs_getitem, py::arg("name"));
    ob::def_method(attrs, "__setitem__", attrs_setitem, py::arg("name"), py::arg("value"));
    m.attr("JSONAttrs") = attrs;

    py::dict ns;
    ns["__doc__"] = "只能当天运行，运行完指定时间就退出";
    py::object service =
        ob::make_type("RealtimeService", py::make_tuple(m.attr("SimulateService"), m.attr("StatisticsMixin")), ns, kModule);
    ob::def_init(service, service_init, py::arg("stock_market"), py::arg("frequency"), py::arg("start_time"),
                 py::arg("end_time"), py::arg("name"), py::arg("source_code"), py::arg("capital_base"),
                 py::arg("benchmark"), py::arg("trade_api") = py::none(), py::arg("signal_mode") = true);
    ob::def_property(service, "persist_path", persist_path);
    ob::def_property(service, "last_run_dt", last_run_dt);
    ob::def_method(service, "get_task_async", get_task_async, py::arg("tick_dt"));
    ob::def_method(service, "start", service_start, py::arg("target_time"), py::arg("recover_dt") = false);
    ob::def_method(service, "run", service_run, py::arg("recover_dt"));
    ob::def_method(service, "run_target", service_run_target, py::arg("target_time"), py::arg("recover_dt"));
    ob::def_method(service, "run_one", run_one, py::arg("dt"), py::arg("backtest"));
    ob::def_method(service, "get_tradelogs", get_tradelogs, py::arg("start_time") = py::none(),
                   py::arg("end_time") = py::none());
    // Makes a new object at each access, from the service's values at that moment.
    ob::def_property(service, "persist", [](py::object self) {
        return g["ZtPaper"](self.attr("stock_market"), self.attr("frequency"), self.attr("name"),
                            self.attr("capital_base"), self.attr("persist_path"));
    });
    m.attr("RealtimeService") = service;

    py::object runtime = ob::make_type("RunTime", plain, py::dict(), kModule);
    ob::def_init(runtime, runtime_init, py::arg("user_id"));
    ob::def_method(runtime, "__enter__", runtime_enter);
    ob::def_method(runtime, "__exit__", runtime_exit);
    m.attr("RunTime") = runtime;

    m.attr("runtime_conf") = runtime_conf();
    // The further keywords go on in a map of their own.
    ob::def_function(m, "realtime_trade",
                     [](py::object stock_market, py::object frequency, py::object dry_run, py::object recover_dt,
                        py::kwargs kwargs) { return realtime_trade(stock_market, frequency, dry_run, recover_dt, kwargs); },
                     py::arg("stock_market") = "STOCK", py::arg("frequency") = "DAILY", py::arg("dry_run") = false, py::arg("recover_dt") = false);
}
