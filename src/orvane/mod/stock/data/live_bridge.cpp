// core: live fees
// Live bars for the running engine: today's bars of one instrument fetched
// through the quote requests, repaired against the caller's last bar, and
// appended to the caller's bar array; the day's adjustment factors and the
// ex-rights previous close of stocks.
#include <Python.h>
#include <datetime.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <deque>
#include <string_view>
#include <unordered_map>

#include "fast_method.hpp"
#include "fastcall.hpp"
#include "function_wrapper.hpp"
#include "host_number.hpp"
#include "live/repair.hpp"
#include "live/timecode.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "text_utf8.hpp"
#include "truth.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using orvane::bind::is_text;
using orvane::bind::truthy;
namespace lv = orvane::live;

namespace {

// Passed as the module name for the functions added at start-up and for the closures that fetch
// and real_pre_field hand out.
constexpr const char* kModule = "orvane.mod.stock.data.live_bridge";

// Python objects shared by the whole module. They are plain handles, not owning objects, so no
// destructor touches Python at process exit. The references come from keep() during module
// start-up and are not given back.
struct Refs {
    py::handle module, np, pd, partial, nat, timestamp, time_time, value_error;
    py::handle s_trade_date, s_date, s_ticker, s_order_book_id, s_open, s_useless, s_rm_before_dt;
    py::handle s_close, s_high, s_low, s_volume, s_turnover, s_high_limit, s_is_st, s_is_paused, s_factor,
        s_avg_price, s_turnover_rate, s_pre_field_fn, s_settle, s_open_interest, s_main_contract;
    py::handle s_low_limit, s_prev_close, s_quote_rate, s_amp_rate, s_change, s_change1, s_prev_settle, s_pos_change,
        s_quote, s_delta, s_iv, s_exercise, s_volume_num;
    // Keys that the futures repair carries over from the caller's last values. They are filled by
    // index at start-up, and the array length must match the loops and the merge list in
    // data_future_fix.
    py::handle future_copied[11];
    py::handle zero, one, nan;
};
// Filled by the module entry point before any function of the module can be called. Do not confuse
// it with the locals named R_, which are the bar record being repaired.
Refs R;

// Gives up ownership on purpose: the reference count stays raised, so the returned handle remains
// valid without an owner.
py::handle keep(py::object o) { return o.release(); }
// Interned, so a dict key spelled the same in Python code is usually the very same object and the
// look-up succeeds on identity before comparing characters.
py::handle text(const char* s) { return keep(orvane::bind::own(PyUnicode_InternFromString(s))); }
// Reads the attribute at call time rather than once at start-up, so a collaborator replaced on the
// module takes effect at the next call.
py::object mod(const char* name) { return R.module.attr(name); }

// float(v) of a setting or clock reading, with the host's error.
double as_double(py::handle v) {
    // -1.0 is both the error signal and a legal value, so the error indicator has to be asked as
    // well.
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// ------------------------------------------------------------ record access

// The value of `key` in a record map, or a null object when missing.  The
// maps are dicts: other mappings are read through a dict copy (`readable`).
// Held at once: the next key's hash or comparison, or the value's own
// conversion, is host code that may drop it from the map.
py::object lookup(PyObject* map, PyObject* key) {
    // Returns a borrowed reference, and null without an error for a missing key. Errors from the
    // key's hash or comparison are kept, so they can be told from a plain miss. `map` must be a
    // dict, which is what readable() provides.
    PyObject* v = PyDict_GetItemWithError(map, key);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
}

// `m` itself when it is a dict, else a dict of its items to read from.
py::object readable(PyObject* m) {
    // A dict subclass passes too and is read in place, without its own __getitem__ or __missing__
    // being consulted.
    if (PyDict_Check(m)) return py::reinterpret_borrow<py::object>(m);
    // The copy is a snapshot for reading. Writes have to go to the original mapping, which is why
    // the repairs keep both the object passed in and its readable form.
    return orvane::bind::own(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyDict_Type), m, nullptr));
}

// Sorts a Python value into the four cases the repair arithmetic tells apart: missing key, None,
// number, and anything else, of which just the truth value is kept.
lv::Val val_of(PyObject* o) {
    if (!o) return lv::Val::missing();
    if (o == Py_None) return lv::Val::null();
    if (PyFloat_Check(o)) return lv::Val::num(PyFloat_AS_DOUBLE(o));
    // bool is an int subclass, so True arrives here and becomes 1.0.
    if (PyLong_Check(o)) {
        double d = PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            // An int beyond the range of a double, such as 10**400, raises OverflowError. It is
            // then kept as a true non-number, since such an int cannot be zero. Interrupts and
            // exit requests are not Exception subclasses and go on to the caller.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            return lv::Val::other(true);
        }
        return lv::Val::num(d);
    }
    // Takes number-like objects such as Decimal or numpy's int64 and float32 scalars through their
    // own float conversion. Text and bytes are shut out first, so a str subclass that defines
    // __float__ still counts as text.
    if (!PyUnicode_Check(o) && !PyBytes_Check(o) && Py_TYPE(o)->tp_as_number &&
        Py_TYPE(o)->tp_as_number->nb_float) {
        PyObject* f = PyNumber_Float(o);
        if (f) {
            double d = PyFloat_AS_DOUBLE(f);
            Py_DECREF(f);
            return lv::Val::num(d);
        }
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    }
    return lv::Val::other(truthy(o));
}

// The temporary object from lookup lives until the end of the full expression, so the value stays
// held while val_of runs its conversion.
lv::Val get(PyObject* map, py::handle key) { return val_of(lookup(map, key.ptr()).ptr()); }

// X.k|d as an object.
py::object get_or(PyObject* map, py::handle key, py::handle fallback) {
    // The fallback replaces a missing key, not a stored None: {"factor": None} gives None here
    // whatever the fallback is.
    py::object v = lookup(map, key.ptr());
    return v ? v : py::reinterpret_borrow<py::object>(fallback);
}

// Turns a bar down. The repairs and after_body raise it before they change any field of the
// record.
[[noreturn]] void useless() { orvane::bind::raise(PyExc_ValueError, "useless value."); }
// Raised when a repair calculation reports that its inputs could not be used as numbers; at that
// point the record has not been written to.
[[noreturn]] void not_a_number() { throw py::type_error("unsupported operand type for the bar repair"); }

// The record's trade_date formatted "%H%M": the four digits of a date-time,
// else the text its own strftime gives.
struct HourMinute {
    // Four digits and a terminating zero. The zero fill supplies the terminator, since hour_minute
    // writes just the first four places.
    char digits[5] = {0};
    py::object text;  // set when the time is no date-time

    bool is(const char* want) const { return text ? is_text(text, want) : std::strcmp(digits, want) == 0; }
};

// Read with a subscript instead of lookup, so a record without trade_date raises KeyError rather
// than passing for a bar with no time.
HourMinute hour_minute(PyObject* record) {
    py::object td = orvane::bind::own(PyObject_GetItem(record, R.s_trade_date.ptr()));
    PyObject* t = td.ptr();
    HourMinute hm;
    // pandas' NaT passes the date-time check although it holds no real time, so it is excluded by
    // identity and left to its own strftime. A pandas Timestamp is a datetime subclass and takes
    // this quick path.
    if (t != R.nat.ptr() && PyDateTime_Check(t)) {
        const int h = PyDateTime_DATE_GET_HOUR(t), m = PyDateTime_DATE_GET_MINUTE(t);
        // Formats without calling Python: 09:30 gives 0 and 9 from the hour 9, then 3 and 0 from
        // the minute 30, which makes "0930".
        hm.digits[0] = char('0' + h / 10);
        hm.digits[1] = char('0' + h % 10);
        hm.digits[2] = char('0' + m / 10);
        hm.digits[3] = char('0' + m % 10);
        return hm;
    }
    hm.text = td.attr("strftime")("%H%M");
    return hm;
}

// `hm` is in the removal list (compared as texts, as `in` does).
bool listed(PyObject* list, const HourMinute& hm) {
    if (hm.text) return orvane::bind::contains(list, hm.text.ptr());
    const char* text = hm.digits;
    // Quick path for an exact list of exact strings, compared without building a Python string.
    // The first element of another type ends it, because its own equality has to be asked; the
    // general containment test below then starts over.
    if (PyList_CheckExact(list)) {
        bool plain = true;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list) && plain; ++i) {
            PyObject* e = PyList_GET_ITEM(list, i);
            if (!PyUnicode_CheckExact(e)) {
                plain = false;
                break;
            }
            if (PyUnicode_CompareWithASCIIString(e, text) == 0) return true;
        }
        if (plain) return false;
    }
    py::str t(text);
    // Returns -1 on error, 0 or 1 otherwise, so the error case must be split off before the result
    // is read as a yes or no.
    int in = PySequence_Contains(list, t.ptr());
    if (in < 0) throw py::error_already_set();
    return in == 1;
}

// text.endswith(suffix) / text.startswith(prefixes) as the host's text
// methods answer them (other objects are asked themselves).
bool ends_with(py::handle text, const char* suffix) {
    // Exact strings only: a subclass may define its own endswith, which the call at the end
    // respects. Comparing UTF-8 bytes gives the same answer as comparing characters, because no
    // character's encoding begins inside another's.
    if (PyUnicode_CheckExact(text.ptr())) {
        Py_ssize_t n;
        const char* u = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (!u) throw py::error_already_set();
        size_t k = std::strlen(suffix);
        // The length test comes first and keeps u + n - k from pointing before the start of a text
        // shorter than the suffix.
        return size_t(n) >= k && std::memcmp(u + n - k, suffix, k) == 0;
    }
    return truthy(text.attr("endswith")(suffix));
}

// Same split as ends_with: bytes for exact strings, the object's own method for others. An empty
// prefix list would give false.
bool starts_with_any(py::handle text, std::initializer_list<const char*> prefixes) {
    if (PyUnicode_CheckExact(text.ptr())) {
        Py_ssize_t n;
        const char* u = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (!u) throw py::error_already_set();
        for (const char* p : prefixes) {
            size_t k = std::strlen(p);
            if (size_t(n) >= k && std::memcmp(u, p, k) == 0) return true;
        }
        return false;
    }
    // str.startswith accepts a tuple of prefixes, so one call asks for all of them.
    py::tuple t(prefixes.size());
    size_t i = 0;
    for (const char* p : prefixes) t[i++] = py::str(p);
    return truthy(text.attr("startswith")(t));
}

// Sets the computed fields into the record, in order, after all are made.
void merge(PyObject* record, std::initializer_list<std::pair<py::handle, py::object>> out) {
    // The list is built by the caller before this runs, so an error while computing a value leaves
    // the record untouched. Writing goes through the mapping's own __setitem__, which also serves
    // records that are no dicts.
    for (const auto& kv : out)
        if (PyObject_SetItem(record, kv.first.ptr(), kv.second.ptr()) < 0) throw py::error_already_set();
}

py::object f(double v) { return py::float_(v); }

// ------------------------------------------------------------ stock repair

py::object data_fix(PyObject* record, PyObject* L_in, PyObject* P_in, PyObject* rm_mins) {
    // L holds the caller's last bar and the extras that fetch adds, P the previous symbol record
    // given by the caller of the hook. These owners keep the raw pointers below alive to the end
    // of the function.
    py::object Rk = readable(record), Lk = readable(L_in), Pk = readable(P_in);
    PyObject *R_ = Rk.ptr(), *L = Lk.ptr(), *P = Pk.ptr();
    const Py_ssize_t n_rm = PyObject_Length(rm_mins);
    if (n_rm < 0) throw py::error_already_set();
    // An empty removal list is the one sign of a daily bar. fetch passes ["0930"] for minute bars
    // and leaves the argument out for daily ones, so giving daily bars a list would switch them to
    // the minute rules.
    const bool is_daily = n_rm == 0;
    HourMinute hm = hour_minute(R_);
    if (!is_daily && listed(rm_mins, hm)) useless();
    lv::StockIn in;
    // Without a true previous high limit there is no limit band to work out, and neither the order
    // book id nor the ticker is read.
    lv::Val high_limit = get(L, R.s_high_limit);
    if (!high_limit.is_true()) {
        in.ratio = lv::LimitRatio::None;
    } else {
        PyObject* obid = PyObject_GetItem(L, R.s_order_book_id.ptr());
        if (!obid) throw py::error_already_set();
        py::object o = py::reinterpret_steal<py::object>(obid);
        // The order of these tests decides the band. The ".BJ" suffix wins over the ticker prefix,
        // and the prefix wins over the ST flag: ticker "688123" with is_st true is Growth,
        // "600123" with is_st true is St, and "600123" without it is Main.
        if (ends_with(o, ".BJ")) {
            in.ratio = lv::LimitRatio::Bj;
        } else {
            // The ticker comes from the new bar while the order book id and the ST flag come from
            // the previous values. A missing ticker raises KeyError instead of falling through to
            // Main.
            PyObject* tk = PyObject_GetItem(R_, R.s_ticker.ptr());
            if (!tk) throw py::error_already_set();
            py::object ticker = py::reinterpret_steal<py::object>(tk);
            if (starts_with_any(ticker, {"30", "688", "689"}))
                in.ratio = lv::LimitRatio::Growth;
            else if (get(L, R.s_is_st).is_true())
                in.ratio = lv::LimitRatio::St;
            else
                in.ratio = lv::LimitRatio::Main;
        }
    }
    // The r_, l_ and p_ inputs come from the new bar, the caller's last bar and the previous
    // symbol record. get() turns an absent key into a missing value, so an incomplete record does
    // not fail at this step.
    in.r_close = get(R_, R.s_close);
    in.r_high = get(R_, R.s_high);
    in.r_low = get(R_, R.s_low);
    in.r_volume = get(R_, R.s_volume);
    in.r_turnover = get(R_, R.s_turnover);
    in.l_close = get(L, R.s_close);
    in.l_volume = get(L, R.s_volume);
    in.l_turnover_rate = get(L, R.s_turnover_rate);
    in.p_close = get(P, R.s_close);
    in.p_volume = get(P, R.s_volume);
    in.p_turnover_rate = get(P, R.s_turnover_rate);
    lv::StockOut o = lv::repair_stock(in);
    if (!o.ok) not_a_number();

    py::object prev_close;
    // A daily bar takes the caller's last close as previous close, passed through the ex-rights
    // conversion when fetch supplied one. A minute bar takes the close of the previous symbol
    // record and falls back to the caller's last bar.
    if (is_daily) {
        py::object fn = lookup(L, R.s_pre_field_fn.ptr());
        py::object close = get_or(L, R.s_close, Py_None);
        prev_close = fn ? fn(close) : close;
    } else {
        prev_close = get_or(P, R.s_close, get_or(L, R.s_close, Py_None));
    }
    py::object is_paused;
    if (o.is_paused == 0) {
        is_paused = f(0.0);
    } else {
        // The calculation found the bar not plainly trading, so the flag of the caller's last bar
        // decides, turned into a float.
        py::object flag = lookup(L, R.s_is_paused.ptr());
        // No paused flag among the fields: a bar without volume is paused.
        is_paused = !flag || flag.is_none() ? f(1.0) : py::reinterpret_steal<py::object>(PyNumber_Float(flag.ptr()));
        // Null here means that the float conversion of the flag failed and its Python error is
        // still set.
        if (!is_paused) throw py::error_already_set();
    }
    // An average that could not be computed is carried forward: first from the previous symbol
    // record, then from the caller's last bar, and 1 when neither has one. The turnover rate below
    // follows the same chain.
    py::object avg = o.avg_computed ? f(o.avg_price) : get_or(P, R.s_avg_price, get_or(L, R.s_avg_price, R.one));
    py::object turnover = o.turnover_computed ? f(o.turnover_rate)
                                              : get_or(P, R.s_turnover_rate, get_or(L, R.s_turnover_rate, R.one));
    // Written to the object passed in, not to its readable copy. The factor and the ST flag are
    // taken over from the caller's last bar, with None when absent.
    merge(record, {{R.s_high_limit, f(o.high_limit)},
               {R.s_low_limit, f(o.low_limit)},
               {R.s_factor, get_or(L, R.s_factor, Py_None)},
               {R.s_prev_close, prev_close},
               {R.s_is_paused, is_paused},
               {R.s_is_st, get_or(L, R.s_is_st, Py_None)},
               {R.s_avg_price, avg},
               {R.s_quote_rate, f(o.quote_rate)},
               {R.s_turnover_rate, turnover},
               {R.s_amp_rate, f(o.amp_rate)}});
    return py::reinterpret_borrow<py::object>(record);
}

// Allocated and not freed, so no Python object is destroyed by a static destructor after the
// interpreter has shut down.
py::list& empty_rm_mins() {
    static py::list* shared = new py::list();  // the default, never changed
    return *shared;
}

PyObject* data_fix_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"symbol_dict", "last_data", "last_symbol_dict", "rm_mins"};
    static const orvane::bind::Params p{"_data_fix", names, 4, 3, 0};
    PyObject* a[4];
    if (!orvane::bind::bind_args(p, args, nargs, kwnames, a)) return nullptr;
    // a[3] stays null when rm_mins is left out; the shared empty list then stands in and makes the
    // bar a daily one.
    return orvane::bind::guarded([&] { return data_fix(a[0], a[1], a[2], a[3] ? a[3] : empty_rm_mins().ptr()); });
}

// ------------------------------------------------------------ futures and options

// S: the bar's settlement price when true, else its close (0 when missing).
py::object settle_of(PyObject* R_) {
    // The test is for truth, not presence: settle 0 with close 3512 gives 3512, and so does settle
    // None. The object itself is returned, so its Python type survives into the record.
    py::object s = lookup(R_, R.s_settle.ptr());
    if (s && truthy(s)) return s;
    return get_or(R_, R.s_close, R.zero);
}

// The fetch's first bar at an opening time (09:00, 09:30, 21:00): it sets
// the marker in the previous values (`L` read from, `L_in` written to) and is
// the one bar the futures repair drops.
bool first_opening_bar(PyObject* record, PyObject* L, PyObject* L_in) {
    // The marker lives in the previous values, and fetch builds those anew per call, so one fetch
    // drops at most one opening bar. If 09:00 and 21:00 bars arrive in that order, 09:00 is
    // dropped and 21:00 is kept.
    HourMinute hm = hour_minute(record);
    if (!hm.is("0900") && !hm.is("0930") && !hm.is("2100")) return false;
    // Presence of the key counts, whatever its value.
    if (lookup(L, R.s_rm_before_dt.ptr())) return false;
    // Written to the original mapping: when L is a dict copy, a marker set there would be lost
    // before the next bar.
    if (PyObject_SetItem(L_in, R.s_rm_before_dt.ptr(), Py_True) < 0) throw py::error_already_set();
    return true;
}

py::object data_future_fix(PyObject* record, PyObject* L_in) {
    py::object Rk = readable(record), Lk = readable(L_in);
    PyObject *R_ = Rk.ptr(), *L = Lk.ptr();
    // Runs ahead of everything else because it may write the marker. A bar dropped here leaves its
    // own record unchanged.
    if (first_opening_bar(R_, L, L_in)) useless();
    // One settlement object feeds both the calculation and the stored settle field, so the two
    // cannot disagree.
    py::object S = settle_of(R_);
    lv::FutureIn in;
    in.r_close = get(R_, R.s_close);
    in.r_high = get(R_, R.s_high);
    in.r_low = get(R_, R.s_low);
    in.r_open_interest = get(R_, R.s_open_interest);
    in.settle = val_of(S.ptr());
    in.l_settle = get(L, R.s_settle);
    in.l_open_interest = get(L, R.s_open_interest);
    lv::FutureOut o = lv::repair_future(in);
    if (!o.ok) not_a_number();
    py::object copied[11];
    // Margins and fees do not come with the live bar, so the values of the caller's last bar are
    // repeated, with the integer 0 for those it lacks.
    for (int i = 0; i < 11; ++i) copied[i] = get_or(L, R.future_copied[i], R.zero);
    // Both limit prices are set to NaN for futures. The previous close and previous settlement are
    // the caller's last close and settle, which are read from L before the record is written.
    merge(record, {{R.s_change, f(o.change)},
               {R.s_change1, f(o.change1)},
               {R.s_amp_rate, f(o.amp_rate)},
               {R.s_high_limit, f(lv::kNaN)},
               {R.s_low_limit, f(lv::kNaN)},
               {R.s_settle, S},
               {R.s_prev_close, get_or(L, R.s_close, R.zero)},
               {R.s_prev_settle, get_or(L, R.s_settle, R.zero)},
               {R.future_copied[0], copied[0]},
               {R.future_copied[1], copied[1]},
               {R.future_copied[2], copied[2]},
               {R.future_copied[3], copied[3]},
               {R.future_copied[4], copied[4]},
               {R.future_copied[5], copied[5]},
               {R.future_copied[6], copied[6]},
               {R.future_copied[7], copied[7]},
               {R.future_copied[8], copied[8]},
               {R.future_copied[9], copied[9]},
               {R.future_copied[10], copied[10]},
               {R.s_quote_rate, f(o.quote_rate)},
               {R.s_main_contract, get_or(L, R.s_main_contract, R.zero)},
               {R.s_pos_change, f(o.pos_change)}});
    return py::reinterpret_borrow<py::object>(record);
}

PyObject* data_future_fix_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"symbol_dict", "last_data"};
    static const orvane::bind::Params p{"_data_future_fix", names, 2, 2, 0};
    PyObject* a[2];
    if (!orvane::bind::bind_args(p, args, nargs, kwnames, a)) return nullptr;
    return orvane::bind::guarded([&] { return data_future_fix(a[0], a[1]); });
}

py::object data_option_fix(PyObject* record, PyObject* L_in, PyObject* P_in) {
    py::object Rk = readable(record), Lk = readable(L_in), Pk = readable(P_in);
    PyObject *R_ = Rk.ptr(), *L = Lk.ptr(), *P = Pk.ptr();
    // Each 09:30 bar is dropped here, without the marker that the futures repair uses to drop just
    // the first.
    if (hour_minute(R_).is("0930")) useless();
    py::object S = settle_of(R_);
    lv::OptionIn in;
    in.r_close = get(R_, R.s_close);
    in.r_volume = get(R_, R.s_volume);
    in.r_turnover = get(R_, R.s_turnover);
    in.settle = val_of(S.ptr());
    in.l_settle = get(L, R.s_settle);
    in.l_close = get(L, R.s_close);
    lv::OptionOut o = lv::repair_option(in);
    if (!o.ok) not_a_number();
    // The same carry-forward chain as in the stock repair: previous symbol record, caller's last
    // bar, then 1.
    py::object avg = o.avg_computed ? f(o.avg_price) : get_or(P, R.s_avg_price, get_or(L, R.s_avg_price, R.one));
    // date repeats the bar's trade_date, because option bars carry their time under both names.
    // The greeks and exercise fields keep the bar's own values and are filled with 0 when absent,
    // so that later column selection finds them.
    merge(record, {{R.s_change, f(o.change)},
               {R.s_change1, f(o.change1)},
               {R.s_prev_close, get_or(L, R.s_close, R.zero)},
               {R.s_prev_settle, get_or(L, R.s_settle, R.zero)},
               {R.s_quote, f(o.quote)},
               {R.s_quote_rate, f(o.quote_rate)},
               {R.s_settle, S},
               {R.s_avg_price, avg},
               {R.s_date, get_or(R_, R.s_trade_date, R.zero)},
               {R.s_delta, get_or(R_, R.s_delta, R.zero)},
               {R.s_iv, get_or(R_, R.s_iv, R.zero)},
               {R.s_exercise, get_or(R_, R.s_exercise, R.zero)},
               {R.s_volume_num, get_or(R_, R.s_volume_num, R.zero)}});
    return py::reinterpret_borrow<py::object>(record);
}

PyObject* data_option_fix_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"symbol_dict", "last_data", "last_symbol_dict"};
    static const orvane::bind::Params p{"_data_option_fix", names, 3, 3, 0};
    PyObject* a[3];
    if (!orvane::bind::bind_args(p, args, nargs, kwnames, a)) return nullptr;
    return orvane::bind::guarded([&] { return data_option_fix(a[0], a[1], a[2]); });
}

// ------------------------------------------------------------ factors

// The host's clock (seconds since the epoch), through the module attribute
// `_clock` that tests replace.
// A module attribute by its interned name, straight from the module's dict.
py::object mod_fast(PyObject* name) {
    // The dict look-up gives a borrowed reference and skips the attribute machinery. A miss goes
    // to the ordinary attribute access, which raises the usual AttributeError if the name is
    // really absent.
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(R.module.ptr()), name);
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return orvane::bind::getattr_(R.module.ptr(), name);
}

double clock_now() {
    py::object c = mod_fast(ORVANE_STR("_clock"));
    // While the attribute is still time.time itself, the C clock answers without a Python call, in
    // whole seconds. A replacement is called instead and may return fractions.
    if (c.is(R.time_time)) return double(std::time(nullptr));
    return as_double(c());
}

lv::Fields local_day(double now) {
    // Rounds down before the conversion, so a fractional clock stays in the second it belongs to,
    // also for times before 1970.
    std::time_t t = std::time_t(std::floor(now));
    std::tm tm{};
    // Uses the time zone of the process, so "today" changes at local midnight. The C fields count
    // years from 1900 and months from 0, hence the offsets below.
    localtime_r(&t, &tm);
    lv::Fields f;
    f.year = tm.tm_year + 1900;
    f.month = tm.tm_mon + 1;
    f.day = tm.tm_mday;
    return f;
}

// Zero padding gives a fixed width: 5 March 2024 becomes "2024-03-05". The text serves as the
// query date, as the cache's load marker and as the start of each cache key.
std::string day_text(const lv::Fields& d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
    return buf;
}

// The entries the last load wrote, by symbol, as the look-up returns them
// (a float, or None for a value that is no number): while the cache object
// is the one that load filled, the day is the same and the load is younger
// than the cache's ttl, a look-up is answered from here without a call into
// the cache.  Nothing but _real_factor writes the cache.
struct FactorMirror {
    // Holding the cache alive matters for the identity test in serves(): a freed cache's address
    // could be reused by a new object, which would then pass for the old one.
    PyObject* owner = nullptr;  // strong reference while set
    std::string day;
    double loaded_at = 0, ttl = 0;
    // A deque leaves its elements where they are when it grows at the end. A vector would move
    // them, and short strings keep their characters inside the object, so the views used as map
    // keys would dangle.
    std::deque<std::string> symbols;  // the keys of `values` point here
    std::unordered_map<std::string_view, py::object> values;

    // With owner null, serves() answers false until a later load has filled the mirror again.
    void reset() {
        symbols.clear();
        Py_CLEAR(owner);
        values.clear();
    }
    // Uses the same strict bound as needs_load: with a ttl of 72000 and a load at 1000, times
    // below 73000 are served and 73000 itself is not.
    bool serves(PyObject* cache, const std::string& today, double now) const {
        return owner == cache && day == today && now - loaded_at < ttl;
    }
};
// Never destroyed: its references must not be dropped after the interpreter
// has finalized (at process exit).
FactorMirror& g_mirror = *new FactorMirror();

py::object factor_value(py::handle value) {
    PyObject* fl = PyNumber_Float(value.ptr());
    if (!fl) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        if (PyUnicode_Check(value.ptr())) fl = PyFloat_FromString(value.ptr());
        if (!fl) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            return py::none();
        }
    }
    return py::reinterpret_steal<py::object>(fl);
}

// The cache key of a symbol's factor on a day: "{day}-{symbol}".
py::object factor_key(const std::string& day, py::handle symbol) {
    // %S puts in str(symbol), so "ABC" on 5 March 2024 gives "2024-03-05-ABC". The day in the key
    // keeps yesterday's entries from answering for today.
    return orvane::bind::own(PyUnicode_FromFormat("%s-%S", day.c_str(), symbol.ptr()));
}

// Loads the day's factor table into the cache; the load marker `date` and
// the load time `loaded_at` are kept on the cache object.  A failed or empty
// load is retried after FACTOR_RETRY_DELAY seconds.
void load_factors(py::handle cache, const std::string& day, double now) {
    // Asks for the whole day in one query, so later look-ups of other symbols need no further
    // read.
    std::string sql = "select symbol, factor from last_stock_factor where trade_date = '" + day + "';";
    try {
        py::object store = mod("SideHDFCache")();
        py::object entered = store.attr("__enter__")();
        py::object frame;
        // A with statement written out: the exit method runs on success and on failure. In the
        // failing case its result is ignored and the original error goes on.
        try {
            frame = store.attr("read")(sql);
        } catch (...) {
            store.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        store.attr("__exit__")(py::none(), py::none(), py::none());
        // An empty table is treated as not published yet. Just the retry time is set, while the
        // load marker and the mirror stay as they were.
        if (py::len(frame.attr("index")) == 0) {
            cache.attr("retry_at") = now + as_double(mod("FACTOR_RETRY_DELAY"));
            return;
        }
        py::list symbols = frame.attr("__getitem__")("symbol").attr("tolist")();
        py::list factors = frame.attr("__getitem__")("factor").attr("tolist")();
        // Emptied before the first cache write, so the mirror cannot answer with old values while
        // the cache is changing. If a row fails further down, it stays empty and look-ups go to
        // the cache.
        g_mirror.reset();
        std::deque<std::string> names;
        std::unordered_map<std::string_view, py::object> values;
        for (size_t i = 0; i < py::len(symbols); ++i) {
            py::str symbol(symbols[i]);
            // The cache receives the value as read, and look-ups convert it on the way out. The
            // mirror below stores the converted value, which saves that step.
            cache[factor_key(day, symbol)] = factors[i];
            // A symbol without a UTF-8 form is looked up in the cache itself.
            Py_ssize_t n;
            const char* u = PyUnicode_AsUTF8AndSize(symbol.ptr(), &n);
            if (!u) {
                if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
                PyErr_Clear();
                continue;
            }
            // The text is stored first, then its view becomes the key. For a repeated symbol the
            // later row replaces the value, as it does in the cache.
            names.emplace_back(u, size_t(n));
            values[names.back()] = factor_value(factors[i]);
        }
        // Set after the last row, so a load that broke off halfway is not taken for a finished one
        // by needs_load.
        cache.attr("date") = day;
        cache.attr("loaded_at") = now;
        // Moving the deque hands over its storage without relocating the strings, so the views in
        // the moved map still point at them.
        g_mirror.symbols = std::move(names);
        g_mirror.values = std::move(values);
        g_mirror.day = day;
        g_mirror.loaded_at = now;
        // A cache without a ttl gets 0 here, which makes serves() false at once and leaves the
        // work to the cache. needs_load takes the opposite default, an unlimited lifetime.
        g_mirror.ttl = as_double(orvane::bind::getattr_or(cache, "ttl", py::float_(0.0)));
        // Set last: until then serves() is false, so an error in the lines above leaves a mirror
        // that is not used. release() passes the strong reference to the raw pointer, and reset()
        // gives it back.
        g_mirror.owner = py::reinterpret_borrow<py::object>(cache).release().ptr();
    } catch (py::error_already_set& e) {
        // Ordinary errors are logged and put off until the retry time. Interrupts and exit
        // requests are passed on.
        if (!e.matches(PyExc_Exception)) throw;
        cache.attr("retry_at") = now + as_double(mod("FACTOR_RETRY_DELAY"));
        py::dict extra;
        extra["date"] = day;
        extra["reason"] = py::str(e.value());
        mod("system_log").attr("warn")("real_factor_load_fail", "extra"_a = extra);
    }
}

bool needs_load(py::handle cache, const std::string& day, double now) {
    using orvane::bind::getattr_or;
    // Decides between two waits. A finished load of the same day holds until its ttl is over;
    // otherwise the retry time set by a failed or empty load has to pass.
    if (is_text(getattr_or(cache, "date", py::none()), day.c_str())) {
        // The table's entries age out after the cache's ttl: load again then.
        double loaded = as_double(getattr_or(cache, "loaded_at", py::float_(now)));
        double ttl = as_double(getattr_or(cache, "ttl", py::float_(HUGE_VAL)));
        if (now - loaded < ttl) return false;
    }
    // Also consulted after a change of day or an expired ttl. With a failure at 1000 and a delay
    // of 60, a call at 1030 does not load and a call at 1060 does.
    py::object retry = getattr_or(cache, "retry_at", py::none());
    return retry.is_none() || now >= as_double(retry);
}

// The day text of `now`, remembered for the second it was made in.
const std::string& day_of(double now) {
    // Many look-ups fall within one second, and this spares them the time zone conversion and the
    // formatting.
    static long long second = -1;
    static std::string text;
    long long sec = (long long)std::floor(now);
    if (sec != second) {
        text = day_text(local_day(now));
        second = sec;
    }
    return text;
}

py::object real_factor(py::handle symbol) {
    try {
        // One clock reading serves the whole look-up, so the day, the ttl test and the retry test
        // cannot straddle midnight.
        double now = clock_now();
        const std::string& day = day_of(now);
        py::object cache = mod_fast(ORVANE_STR("real_factor_cache"));
        // Other symbol types skip the mirror, because its keys are compared as UTF-8 text while
        // the cache key is built from str(symbol).
        if (g_mirror.serves(cache.ptr(), day, now) && PyUnicode_Check(symbol.ptr())) {
            Py_ssize_t n;
            const char* s = PyUnicode_AsUTF8AndSize(symbol.ptr(), &n);
            if (s) {
                auto it = g_mirror.values.find(std::string_view(s, size_t(n)));
                // The mirror holds the complete load, so a symbol absent from it is answered with
                // None without asking the cache.
                return it == g_mirror.values.end() ? py::none() : it->second;
            }
            // No UTF-8 form (lone surrogates): asked of the cache itself.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        // A failed load does not end the look-up: the cache is still asked, and a miss there gives
        // None.
        if (needs_load(cache, day, now)) load_factors(cache, day, now);
        py::object k = factor_key(day, symbol);
        PyObject* v = PyObject_GetItem(cache.ptr(), k.ptr());
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
            return py::none();
        }
        return factor_value(py::reinterpret_steal<py::object>(v));
    } catch (py::error_already_set& e) {
        // The caller gets None instead of an ordinary error, which lets fetch fall back to the
        // factor of the last bar held.
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

PyObject* real_factor_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"symbol"};
    static const orvane::bind::Params p{"_real_factor", names, 1, 1, 0};
    PyObject* a[1];
    if (!orvane::bind::bind_args(p, args, nargs, kwnames, a)) return nullptr;
    return orvane::bind::guarded([&] { return real_factor(a[0]); });
}

// The ex-rights conversion of one corporate-action record.
PyObject* ex_rights_body(PyObject* data, PyObject* args, PyObject* kwargs) {
    return orvane::bind::guarded([&]() -> py::object {
        if (kwargs && PyDict_GET_SIZE(kwargs)) throw py::type_error("the ex-rights conversion takes no keyword");
        if (PyTuple_GET_SIZE(args) != 1) throw py::type_error("the ex-rights conversion takes one number");
        PyObject* x = PyTuple_GET_ITEM(args, 0);
        // `data` is the tuple of eight values packed by real_pre_field; its length was settled
        // there, so the indexes up to 7 need no check here.
        PyObject* const* v = &PyTuple_GET_ITEM(data, 0);
        // With floats and exact ints the arithmetic runs on doubles. One value of another type,
        // Decimal for instance, sends the whole calculation through Python's own operators so that
        // its precision rules apply. A bool counts as another type.
        bool plain = PyFloat_Check(x) || PyLong_CheckExact(x);
        for (int i = 0; i < 8 && plain; ++i) plain = PyFloat_Check(v[i]) || PyLong_CheckExact(v[i]);
        py::object hundredths;
        if (plain) {
            double d[9];
            // The price takes place 0 and shifts the record's values by one, so d[3] is v[2] and
            // d[8] is v[7].
            PyObject* all[9] = {x, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
            for (int i = 0; i < 9; ++i) {
                d[i] = PyFloat_AsDouble(all[i]);
                if (d[i] == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            }
            lv::Dividend div{d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8]};
            // The split ratio is tested before it is used as a divisor. The denominator is worked
            // out here just for the zero test below.
            double den = d[3] == 0 ? 0 : div.dividend_ratio + 1 / div.split_ratio + div.allotment_num + div.consideration_num;
            // C++ division by zero would give an infinity or NaN, while Python raises. The error
            // is raised by hand so that both branches behave alike.
            if (d[3] == 0 || d[8] == 0 || den == 0) {
                PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
                throw py::error_already_set();
            }
            hundredths = py::float_(lv::ex_rights_hundredths(div, d[0]));
        } else {
            using orvane::bind::HostNum;
            auto h = [](PyObject* o) { return HostNum{py::reinterpret_borrow<py::object>(o)}; };
            // Worked example: price 10.5 with v[0] = 0.5, v[1] = 0.25, v[2] = 1, v[7] = 1 and the
            // rest 0 gives num = 10 and den = 0.25 + 1 = 1.25, so 10 / 1.25 / 1 * 100 = 800
            // hundredths, a price of 8.
            HostNum num = h(x) - h(v[0]) + h(v[3]) * h(v[4]) - h(v[5]);
            HostNum one{py::int_(1)}, hundred{py::int_(100)};
            HostNum den = h(v[1]) + one / h(v[2]) + h(v[4]) + h(v[6]);
            hundredths = (num / den / h(v[7]) * hundred).o;
        }
        // Half to even, as the host's round() gives the whole number.
        py::object whole = py::module_::import("builtins").attr("round")(hundredths);
        // Brings whole hundredths back to a price with two decimals: 1234.5 hundredths round to
        // the even 1234, which gives 12.34.
        return orvane::bind::own(PyNumber_TrueDivide(whole.ptr(), py::int_(100).ptr()));
    });
}

// The conversion for a day without a corporate action: the same object comes back with a new
// reference, so its type and value are unchanged.
PyObject* identity_body(PyObject*, PyObject* args, PyObject* kwargs) {
    if ((kwargs && PyDict_GET_SIZE(kwargs)) || PyTuple_GET_SIZE(args) != 1) {
        PyErr_SetString(PyExc_TypeError, "the conversion takes one number");
        return nullptr;
    }
    PyObject* x = PyTuple_GET_ITEM(args, 0);
    Py_INCREF(x);
    return x;
}

py::object real_pre_field(py::handle symbol) {
    // Imported when called, not at module load, so rapid_feed is not needed until a daily stock
    // fetch asks for the previous close.
    py::object source = orvane::bind::import_attr("orvane.mod.stock.data.rapid_feed", "FastDataSource")();
    lv::Fields day = local_day(clock_now());
    long long key = lv::to_ns(day);
    // Start and end are the same key, which limits the search to today. Of several records the
    // first is used.
    py::object records = source.attr("_dividends").attr("get_pre_with_symbol")(symbol, key, key);
    if (py::len(records) == 0)
        return orvane::bind::make_function(identity_body, py::none(), "<lambda>", "_real_pre_field.<locals>.<lambda>",
                                           kModule);
    py::tuple rec = py::tuple(py::reinterpret_borrow<py::object>(records[py::int_(0)]));
    // ex_rights_body indexes the packed values without a length check, so a record of another size
    // has to be refused here.
    if (py::len(rec) != 9)
        throw py::value_error("a corporate-action record holds " + std::to_string(py::len(rec)) +
                              " values, not 9");
    // The record's first value is left out; values 1 to 8 become v[0] to v[7] of the conversion.
    py::tuple nums(8);
    for (int i = 0; i < 8; ++i) nums[i] = rec[i + 1];
    return orvane::bind::make_function(ex_rights_body, nums, "pre_field_fn", "_real_pre_field.<locals>.pre_field_fn",
                                       kModule);
}

PyObject* real_pre_field_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"symbol"};
    static const orvane::bind::Params p{"_real_pre_field", names, 1, 1, 0};
    PyObject* a[1];
    if (!orvane::bind::bind_args(p, args, nargs, kwnames, a)) return nullptr;
    return orvane::bind::guarded([&] { return real_pre_field(a[0]); });
}

// ------------------------------------------------------------ fetchers

// A hook that drops (before any repair) the records whose bar time is not
// after the last bar held; `data` is (after_ns, to_midnight, hook, marks):
// `marks`, the futures previous values or None, still takes the marker of a
// dropped first opening bar, so the repair drops no later one in its place.
PyObject* after_body(PyObject* data, PyObject* args, PyObject* kwargs) {
    return orvane::bind::guarded([&]() -> py::object {
        py::handle after(PyTuple_GET_ITEM(data, 0));
        // An identity test is enough, because Python has a single True object and fetch stores a
        // real bool.
        const bool daily = PyTuple_GET_ITEM(data, 1) == Py_True;
        py::handle hook(PyTuple_GET_ITEM(data, 2));
        PyObject* marks = PyTuple_GET_ITEM(data, 3);
        if (PyTuple_GET_SIZE(args) >= 1) {
            PyObject* rec = PyTuple_GET_ITEM(args, 0);
            py::object ts = PyDict_Check(rec) ? lookup(rec, R.s_trade_date.ptr()) : py::object();
            // Records that are no dicts, or whose time is missing, NaT or no Timestamp, are not
            // filtered and go straight to the repair.
            if (ts && !ts.is_none() && !ts.is(R.nat) && orvane::bind::is_instance(ts.ptr(), R.timestamp.ptr())) {
                // Held daily bars are keyed by midnight, so a bar stamped 15:00 on the held day
                // must be cut to midnight to be recognised as the same day.
                if (daily) ts = ts.attr("normalize")();
                // Equality counts as already held: a bar with exactly the last held time is
                // dropped, which keeps it from being appended twice.
                if (orvane::bind::compare(ts.attr("value"), after, Py_LE)) {
                    if (marks != Py_None) first_opening_bar(rec, marks, marks);
                    useless();
                }
            }
        }
        // The remaining bars reach the repair with their arguments unchanged, and an error from
        // it, the refusal of a bar included, passes through to the caller.
        PyObject* r = PyObject_Call(hook.ptr(), args, kwargs);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    });
}

// The fixed choices that tell the fetchers apart. `daily` also decides whether times are cut to
// midnight, and `option` whether the two time columns are handled.
struct Kind {
    const char* request;  // request class name in live_quotes
    const char* repair;   // repair function name here
    bool daily;
    bool option;
};

py::object fetch(const Kind& k, py::object instrument, py::object start, py::object end, py::object field,
                 py::object last_data, bool stock) {
    // A copy, because "open" may be added below and the caller's field list must not change.
    py::list work = py::list(field.attr("copy")());
    const size_t n = py::len(work);
    bool only_time = false;
    if (n == 1) only_time = is_text(work[0], "trade_date") || (k.option && is_text(work[0], "date"));
    // "open" is a temporary companion for a request of the time column alone. It is taken out
    // again before the columns are selected, so the appended rows keep the width of last_data.
    if (only_time) work.append(R.s_open);
    // Needs at least one held bar: an empty array raises IndexError here, which
    // quotation_get_remote logs before returning the array unchanged.
    py::object last_row = last_data[py::int_(-1)];
    py::dict last;
    {
        // Names and values are paired by position, so `field` must list the columns in the order
        // of last_data. zip stops at the shorter side, so a temporary "open" without a held value
        // gets no entry.
        py::object zipped = py::module_::import("builtins").attr("zip")(work, last_row);
        for (py::handle pair : zipped) last[pair[py::int_(0)]] = pair[py::int_(1)];
    }
    py::object hook_kw = py::dict();
    if (stock) {
        // data_fix needs the id to choose the limit band and raises KeyError without it when a
        // previous high limit is present.
        last[R.s_order_book_id] = instrument.attr("order_book_id");
        if (work.contains(R.s_factor)) {
            // A factor that is None or 0 is replaced by the one in the last bar held, or by None
            // when that bar has none.
            py::object factor = mod("_real_factor")(instrument.attr("order_book_id"));
            if (truthy(factor))
                last[R.s_factor] = factor;
            else
                last[R.s_factor] = last.contains(R.s_factor) ? py::object(last[R.s_factor]) : py::object(py::none());
        }
        // Looked up just when the previous close was asked for, since it opens a data source.
        // Minute bars take their previous close from the preceding record instead.
        if (k.daily && work.contains(R.s_prev_close))
            last[R.s_pre_field_fn] = mod("_real_pre_field")(instrument.attr("order_book_id"));
    }
    py::object partial_hook;
    if (stock && !k.daily) {
        // This list does two jobs in data_fix: it removes the 09:30 bar and marks the record as a
        // minute bar.
        py::list rm;
        rm.append("0930");
        partial_hook = R.partial(mod(k.repair), "last_data"_a = last, "rm_mins"_a = rm);
    } else {
        partial_hook = R.partial(mod(k.repair), "last_data"_a = last);
    }
    // The held bars' last time: fetched bars not after it are dropped.
    // Option bars carry their time twice (date, trade_date); either keys them.
    py::handle key_name = k.option && k.daily ? R.s_date : R.s_trade_date;
    // Daily option bars prefer `date` and minute ones `trade_date`; when the preferred name is not
    // among the fields, the other one is tried.
    if (k.option && !last.contains(key_name)) key_name = k.daily ? R.s_trade_date : R.s_date;
    py::object hook = partial_hook;
    // Without a held time the repair is used directly, and no bar is filtered out by age.
    if (last.contains(key_name)) {
        // A held time that is no whole number (NaN) bounds nothing.
        PyObject* after = PyNumber_Long(py::object(last[key_name]).ptr());
        if (!after) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
        } else {
            // For futures this is the very dict bound into the repair as last_data, so a marker
            // set while filtering is seen by first_opening_bar later in the same fetch. Stocks and
            // options use no marker.
            py::object marks = stock || k.option ? py::none() : py::object(last);
            hook = orvane::bind::make_function(
                after_body,
                py::make_tuple(py::reinterpret_steal<py::object>(after), py::bool_(k.daily), partial_hook, marks),
                "_after_last_bar", "_after_last_bar", kModule);
        }
    }
    const char* date_type = k.daily ? "daily" : "minute";
    py::object frame;
    if (stock) {
        // Called through the module attribute. It builds the request and the runner itself, with
        // the hook travelling among its extra keyword parameters.
        frame = mod("stock_base")(instrument, start, end, k.daily ? "daily" : "minute", "data_fix_fn"_a = hook);
    } else {
        py::object request = mod(k.request)(instrument, "data_fix_fn"_a = hook);
        py::object runner = mod("RealData")(mod("system_log"), request);
        frame = runner.attr("get_live_quotes")(R.timestamp(start), R.timestamp(end), date_type);
    }
    // Nothing new: the caller gets its own array object back, not a copy.
    if (frame.is_none() || truthy(frame.attr("empty"))) return last_data;
    py::object DatetimeIndex = R.pd.attr("DatetimeIndex");
    std::vector<py::handle> times;
    if (k.option) {
        times = {R.s_trade_date, R.s_date};
    } else {
        times = {R.s_trade_date};
    }
    for (py::handle name : times) {
        // An option frame may carry one of the two time columns, so a missing one is skipped. For
        // stocks and futures trade_date has to be there.
        if (k.option && !truthy(frame.attr("__contains__")(name))) continue;
        // Keys in nanoseconds whatever unit the frame library gave the times.
        py::object idx = DatetimeIndex(frame[name]).attr("as_unit")("ns");
        // Gives daily bars the midnight keys that after_body compares against in the next fetch.
        if (k.daily) idx = idx.attr("normalize")();
        frame[name] = idx.attr("astype")("int64");
    }
    if (only_time) work.attr("remove")(R.s_open);
    // Selecting by the field list puts the columns in the order of last_data, which the joining by
    // position relies on.
    py::object pad = frame[work].attr("values");
    // Builds a new array and leaves last_data unchanged: 240 held rows and 3 new ones of the same
    // width give 243 rows.
    return R.np.attr("concatenate")(py::make_tuple(last_data, pad));
}

// These objects are template arguments by reference, which requires static storage; each one gives
// fetcher_fast its own instantiation.
const Kind kStockDaily{"StockBaseDataRequest", "_data_fix", true, false};
const Kind kStockMinute{"StockBaseDataRequest", "_data_fix", false, false};
const Kind kFutureDaily{"FutureBaseDataRequest", "_data_future_fix", true, false};
const Kind kFutureMinute{"FutureBaseDataRequest", "_data_future_fix", false, false};
const Kind kOptionDaily{"OptionBaseDataRequest", "_data_option_fix", true, true};
const Kind kOptionMinute{"OptionBaseDataRequest", "_data_option_fix", false, true};

// One wrapper per fetcher, so the kind is fixed at compile time and the static name and parameter
// table are separate for each.
template <const Kind& K, bool Stock>
PyObject* fetcher_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"instrument", "start_dt", "end_dt", "field", "last_data"};
    // Static because the parameter table keeps a pointer into this string. For kFutureDaily
    // without Stock it reads "futures_daily_quotation_get".
    static const std::string fname = std::string(Stock ? "stock" : (K.option ? "option" : "futures")) +
                                     (K.daily ? "_daily_quotation_get" : "_minute_quotation_get");
    static const orvane::bind::Params p{fname.c_str(), names, 5, 5, 0};
    PyObject* a[5];
    if (!orvane::bind::bind_args(p, args, nargs, kwnames, a)) return nullptr;
    return orvane::bind::guarded([&] {
        // The entries of `args` are borrowed, and fetch takes owning objects, so a reference is
        // added for each.
        auto b = [](PyObject* o) { return py::reinterpret_borrow<py::object>(o); };
        return fetch(K, b(a[0]), b(a[1]), b(a[2]), b(a[3]), b(a[4]), Stock);
    });
}

// Binds its arguments by hand because unknown keywords are not errors here: they are collected and
// handed to the request class.
PyObject* stock_base_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return orvane::bind::guarded([&]() -> py::object {
        // stock_base(instrument, start_dt=None, end_dt=None, date_type="minute", **extra_params)
        static const char* const names[] = {"instrument", "start_dt", "end_dt", "date_type"};
        PyObject* a[4] = {nullptr, nullptr, nullptr, nullptr};
        if (nargs > 4) throw py::type_error("stock_base() takes from 1 to 4 positional arguments but " +
                                            std::to_string(nargs) + " were given");
        for (Py_ssize_t i = 0; i < nargs; ++i) a[i] = args[i];
        py::dict extra;
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t j = orvane::bind::keyword_index(key, names, 4);
            if (j < 0) {
                // Keyword values follow the positional ones in the same array, so keyword k sits
                // at nargs + k. The data_fix_fn given by fetch ends up here.
                extra[py::handle(key)] = py::handle(args[nargs + k]);
                continue;
            }
            // The slot is already filled when the argument was also given by position, which
            // Python reports as a TypeError.
            if (a[j])
                throw py::type_error(std::string("stock_base() got multiple values for argument '") + names[j] + "'");
            a[j] = args[nargs + k];
        }
        if (!a[0]) throw py::type_error("stock_base() missing 1 required positional argument: 'instrument'");
        py::object instrument = py::reinterpret_borrow<py::object>(a[0]);
        py::object start = a[1] ? py::reinterpret_borrow<py::object>(a[1]) : py::none();
        py::object end = a[2] ? py::reinterpret_borrow<py::object>(a[2]) : py::none();
        py::object date_type = a[3] ? py::reinterpret_borrow<py::object>(a[3]) : py::str("minute");
        py::object request = mod("StockBaseDataRequest")(instrument, **extra);
        py::object runner = mod("RealData")(mod("system_log"), request);
        // An omitted start or end is None at this point, which pandas turns into NaT.
        return runner.attr("get_live_quotes")(R.timestamp(start), R.timestamp(end), date_type);
    });
}

// ------------------------------------------------------------ entry point

py::object text_or_placeholder(py::handle v) {
    // str() runs the object's own code and may fail. The type name then takes its place, so the
    // log record of an earlier error can still be written.
    PyObject* s = PyObject_Str(v.ptr());
    if (s) return py::reinterpret_steal<py::object>(s);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::str("<unprintable " + std::string(Py_TYPE(v.ptr())->tp_name) + ">");
}

py::object quotation_get_remote(py::object instrument, py::object start, py::object end, py::object last_data,
                                py::object fre, py::object fields) {
    try {
        // "1d" selects daily bars; any other frequency value is handled as minute bars.
        const bool daily = is_text(fre, "1d");
        auto member = [&](const char* collection) {
            // A failed containment test returns -1, which is not 1, so the second half checks for
            // a pending error and throws instead of reporting "no member".
            return PySequence_Contains(mod(collection).ptr(), instrument.attr("enum_type").ptr()) == 1 ||
                   (PyErr_Occurred() ? throw py::error_already_set() : false);
        };
        // The order changes here: this function receives last_data before the fields, while the
        // fetchers expect the fields first. The fetcher is looked up by name on the module at each
        // call.
        auto call = [&](const char* name) { return mod(name)(instrument, start, end, fields, last_data); };
        // The account groups are tried in the order futures, stocks, options, and the first match
        // decides.
        if (member("INST_TYPE_IN_FUTURE_ACCOUNT"))
            return call(daily ? "futures_daily_quotation_get" : "futures_minute_quotation_get");
        if (member("INST_TYPE_IN_STOCK_ACCOUNT"))
            return call(daily ? "stock_daily_quotation_get" : "stock_minute_quotation_get");
        if (member("INST_TYPE_IN_OPTION_ACCOUNT"))
            return call(daily ? "option_daily_quotation_get" : "option_minute_quotation_get");
        // An instrument in none of the three groups has no live source, so the bars come back as
        // they were.
        return last_data;
    } catch (py::error_already_set& e) {
        // An ordinary failure costs the caller just the new bars: it is logged and the held ones
        // are returned. Interrupts and exit requests still go through.
        if (!e.matches(PyExc_Exception)) throw;
        // The record is built from what can be read: it never fails.
        py::dict extra;
        py::object obid = py::none();
        try {
            obid = orvane::bind::getattr_or(instrument, "order_book_id", py::none());
        } catch (py::error_already_set& inner) {
            if (!inner.matches(PyExc_Exception)) throw;
        }
        extra["symbol"] = obid;
        extra["start_date"] = text_or_placeholder(start);
        extra["end_date"] = text_or_placeholder(end);
        extra["reason"] = text_or_placeholder(e.value());
        // A logger that fails must not replace the fallback result, so its ordinary errors are
        // dropped.
        try {
            mod("system_log").attr("error")("quotation_get_remote_fail", "extra"_a = extra);
        } catch (py::error_already_set& inner) {
            if (!inner.matches(PyExc_Exception)) throw;
        }
        return last_data;
    }
}

PyObject* quotation_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"instrument", "start_date", "end_date", "last_data", "fre", "fields"};
    static const orvane::bind::Params p{"quotation_get_remote", names, 6, 6, 0};
    PyObject* a[6];
    if (!orvane::bind::bind_args(p, args, nargs, kwnames, a)) return nullptr;
    return orvane::bind::guarded([&] {
        auto b = [](PyObject* o) { return py::reinterpret_borrow<py::object>(o); };
        return quotation_get_remote(b(a[0]), b(a[1]), b(a[2]), b(a[3]), b(a[4]), b(a[5]));
    });
}

// `name` must be a string literal, because it is joined to the signature text at compile time.
// Python reads the part before the "--" line as the function's signature for introspection.
#define FETCHER_DEF(name, kind, stock)                                                                          \
    orvane::bind::fastcall_def(name, fetcher_fast<kind, stock>, name "(instrument, start_dt, end_dt, field, " \
                                                                     "last_data)\n--\n\n")

// Python's function objects keep pointers to these entries, so the table must live as long as the
// process. It is walked by a range loop and needs no terminating entry.
PyMethodDef g_defs[] = {
    orvane::bind::fastcall_def("quotation_get_remote", quotation_fast,
                               "quotation_get_remote(instrument, start_date, end_date, last_data, fre, fields)\n--\n\n"),
    FETCHER_DEF("option_daily_quotation_get", kOptionDaily, false),
    FETCHER_DEF("option_minute_quotation_get", kOptionMinute, false),
    FETCHER_DEF("futures_minute_quotation_get", kFutureMinute, false),
    FETCHER_DEF("futures_daily_quotation_get", kFutureDaily, false),
    orvane::bind::fastcall_def("stock_base", stock_base_fast,
                               "stock_base(instrument, start_dt=None, end_dt=None, date_type='minute', "
                               "**extra_params)\n--\n\n"),
    FETCHER_DEF("stock_daily_quotation_get", kStockDaily, true),
    FETCHER_DEF("stock_minute_quotation_get", kStockMinute, true),
};

// Added after the factor cache exists. The functions find one another and the cache by name when
// called, so the order affects just how the module's dict is filled.
PyMethodDef g_late[] = {
    orvane::bind::fastcall_def("_real_factor", real_factor_fast, "_real_factor(symbol)\n--\n\n"),
    orvane::bind::fastcall_def("_real_pre_field", real_pre_field_fast, "_real_pre_field(symbol)\n--\n\n"),
    orvane::bind::fastcall_def("_data_fix", data_fix_fast,
                               "_data_fix(symbol_dict, last_data, last_symbol_dict, rm_mins=[])\n--\n\n"),
    orvane::bind::fastcall_def("_data_future_fix", data_future_fix_fast,
                               "_data_future_fix(symbol_dict, last_data)\n--\n\n"),
    orvane::bind::fastcall_def("_data_option_fix", data_option_fix_fast,
                               "_data_option_fix(symbol_dict, last_data, last_symbol_dict)\n--\n\n"),
};

void add_function(py::module_& m, PyMethodDef* def) {
    py::object name = py::str(kModule);
    // The null self arrives as the unused first parameter of the wrappers. The third argument
    // becomes the function's __module__.
    PyObject* fn = PyCFunction_NewEx(def, nullptr, name.ptr());
    if (!fn) throw py::error_already_set();
    m.attr(def->ml_name) = py::reinterpret_steal<py::object>(fn);
}

}  // namespace

ORVANE_MODULE(live_bridge, m) {
    // Loads the C interface of datetime into a static pointer of this source file.
    // PyDateTime_Check in hour_minute reads through it, so this has to come before any bar is
    // repaired.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    R.module = py::reinterpret_borrow<py::object>(m).release();
    R.np = keep(py::module_::import("numpy"));
    R.pd = keep(py::module_::import("pandas"));
    // Published for users of the module. The code here uses the handles in R for np, pd and
    // partial, so replacing these attributes does not change its behaviour, unlike names read
    // through mod().
    m.attr("np") = R.np;
    m.attr("pd") = R.pd;
    R.partial = keep(orvane::bind::import_attr("functools", "partial"));
    m.attr("partial") = R.partial;
    m.attr("TTLCache") = orvane::bind::import_attr("cachetools", "TTLCache");
    m.attr("system_log") = orvane::bind::import_attr("trovex.utils.logger", "system_log");
    m.attr("SideHDFCache") = orvane::bind::import_attr("orvane.mod.kelvra.data.side_hdf_cache", "SideHDFCache");
    for (const char* n : {"INST_TYPE_IN_STOCK_ACCOUNT", "INST_TYPE_IN_FUTURE_ACCOUNT", "INST_TYPE_IN_OPTION_ACCOUNT"})
        m.attr(n) = orvane::bind::import_attr("orvane.mod.stock.model", n);
    for (const char* n : {"FutureBaseDataRequest", "RealData", "StockBaseDataRequest", "OptionBaseDataRequest"})
        m.attr(n) = orvane::bind::import_attr("orvane.mod.stock.data.live_quotes", n);
    R.timestamp = keep(R.pd.attr("Timestamp"));
    R.nat = keep(R.pd.attr("NaT"));
    R.time_time = keep(orvane::bind::import_attr("time", "time"));
    // Must be the same object as R.time_time, since clock_now compares the two by identity to
    // choose the quick path.
    m.attr("_clock") = R.time_time;
    // Seconds before a failed or empty factor load is tried again.
    m.attr("FACTOR_RETRY_DELAY") = 60;

    R.s_trade_date = text("trade_date");
    R.s_date = text("date");
    R.s_ticker = text("ticker");
    R.s_order_book_id = text("order_book_id");
    R.s_open = text("open");
    R.s_rm_before_dt = text("rm_before_dt");
    R.s_close = text("close");
    R.s_high = text("high");
    R.s_low = text("low");
    R.s_volume = text("volume");
    R.s_turnover = text("turnover");
    R.s_high_limit = text("high_limit");
    R.s_low_limit = text("low_limit");
    R.s_is_st = text("is_st");
    R.s_is_paused = text("is_paused");
    R.s_factor = text("factor");
    R.s_avg_price = text("avg_price");
    R.s_turnover_rate = text("turnover_rate");
    R.s_pre_field_fn = text("pre_field_fn");
    R.s_settle = text("settle");
    R.s_open_interest = text("open_interest");
    R.s_main_contract = text("main_contract");
    R.s_prev_close = text("prev_close");
    R.s_quote_rate = text("quote_rate");
    R.s_amp_rate = text("amp_rate");
    R.s_change = text("change");
    R.s_change1 = text("change1");
    R.s_prev_settle = text("prev_settle");
    R.s_pos_change = text("pos_change");
    R.s_quote = text("quote");
    R.s_delta = text("delta");
    R.s_iv = text("implied_volatility");
    R.s_exercise = text("exercise_amount");
    R.s_volume_num = text("volume_num");
    // The order matches future_copied by index and sets the order in which the futures repair
    // writes these keys into a record.
    const char* copied[11] = {"buy_margin",     "sell_margin",    "flat_fee",       "float_fee",
                              "float_today",    "d1_buy_margin",  "d1_sell_margin", "d2_buy_margin",
                              "d2_sell_margin", "d3_buy_margin",  "d3_sell_margin"};
    for (int i = 0; i < 11; ++i) R.future_copied[i] = text(copied[i]);
    // Integer defaults: a field filled from these stays a Python int, in contrast to the computed
    // fields, which are floats.
    R.zero = keep(py::int_(0));
    R.one = keep(py::int_(1));

    for (auto& d : g_defs) add_function(m, &d);
    // 72000 seconds are 20 hours, so a process that keeps running loads again on a change of day
    // or after that time, whichever comes first. The load marker, load time and retry time are
    // added to this object later as attributes.
    m.attr("real_factor_cache") = m.attr("TTLCache")("maxsize"_a = 10240, "ttl"_a = 72000);
    for (auto& d : g_late) add_function(m, &d);
}
