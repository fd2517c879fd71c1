// core: quest intervals
// Research query API: futures and stock prices, candles of any step,
// dominant contracts, contract and security lists, dividends, option codes
// and ticks as data frames, over the process's data source.
#include "call_args.hpp"
#include "fast_method.hpp"
#include "interval_call.hpp"
#include "function_wrapper.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "signature.hpp"
#include "truth.hpp"

#include "intervals/intervals.hpp"
#include "quest/candles.hpp"
#include "quest/ranking.hpp"
#include "quest/relabel.hpp"

#include <pybind11/numpy.h>

#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;
namespace ob = orvane::bind;
namespace oq = orvane::quest;
using namespace pybind11::literals;

namespace {

// Passed to make_function during module init as the module name of each function created there, so
// it has to stay equal to the path under which Python imports this module.
constexpr const char* kModule = "orvane.mod.stock.quest_api";

// ---- module globals, read at call time like a Python module's own ---------

py::handle g_globals;

// Looks the name up in the module's dict on each call, so a name rebound on the module from
// Python, such as get_price or data_proxy, takes effect at the next call. Only that dict is
// searched, not Python's builtins, which is why int and the built-in error types are imported from
// builtins where they are needed. A name that is absent raises NameError, as it would in Python
// code.
py::object global(const char* name) {
    auto globals = py::reinterpret_borrow<py::dict>(g_globals);
    if (!globals.contains(name))
        ob::raise(py::module_::import("builtins").attr("NameError"), std::string("name '") + name + "' is not defined");
    return globals[name];
}

py::object pd() { return global("pd"); }
py::object np() { return global("np"); }
// Goes through data_proxy each time instead of keeping the source, so replacing the proxy also
// redirects the functions that ask its data source directly.
py::object data_source() { return global("data_proxy").attr("_data_source"); }

// KVInvalidArgument is fetched from the module's globals when raised. Both overloads are noreturn,
// so code after a call may rely on the rejected condition being false.
[[noreturn]] void invalid(const py::object& message) { ob::raise_with(global("KVInvalidArgument"), message); }
// The pattern is a Python format string with one {} place, filled with the text form of the value;
// str.format is used so that lists and None appear as Python prints them.
[[noreturn]] void invalid(const char* pattern, py::handle value) { invalid(py::str(pattern).format(value)); }

bool is_text(py::handle h) { return py::isinstance<py::str>(h); }
bool is_list(py::handle h) { return py::isinstance<py::list>(h); }
bool equal(py::handle a, py::handle b) { return ob::equal(a.ptr(), b.ptr()); }
// Calls the container's own __contains__, so a dict is searched by key, a list by value and a
// pandas column index by label.
bool contains(py::handle seq, py::handle item) { return py::reinterpret_borrow<py::object>(seq).contains(item); }
// Python's own ordering decides, so Timestamps, ints and numpy scalars can be compared here. Types
// that have no order between them raise TypeError instead of giving false.
bool less(py::handle a, py::handle b) {
    return py::reinterpret_borrow<py::object>(a) < py::reinterpret_borrow<py::object>(b);
}
// The merge rule of a field name; anything but a text names none, and so
// does a text that has no UTF-8 form (lone surrogates).
oq::Merge merge_of(py::handle field) {
    if (!is_text(field)) return oq::Merge::Skip;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(field.ptr(), &size);
    if (!utf8) {
        // Only the encoding error means that the name has no merge rule; another failure, such as
        // running out of memory, is thrown on. The handled error has to be cleared, or a later
        // Python call would run with an exception still pending.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return oq::Merge::Skip;
    }
    // The length is passed along so that a name with an embedded NUL is compared whole and not cut
    // off at the NUL.
    return oq::merge_of(std::string_view(utf8, static_cast<size_t>(size)));
}

py::object timestamp(py::handle v) { return pd().attr("Timestamp")(v); }
// The nanosecond key of a date when it is given (truthy), else None.
py::object key_or_none(py::handle v) { return ob::truthy(v) ? timestamp(v).attr("value") : py::object(py::none()); }

py::object call_kw(const py::object& f, py::tuple args, py::dict kwargs) { return f(*args, **kwargs); }

// int64 keys in one contiguous block, as the core reads them.
using Keys = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// Time labels of a frame's index as naive int64 nanoseconds.
Keys index_keys(const py::object& frame) {
    // The axis is read as a plain array first, because the keys must be raw numbers in row order:
    // row i of the frame has key i, and the spans found from these keys are used as row positions.
    py::object values = np().attr("asarray")(frame.attr("index").attr("values"));
    py::object dtype = values.attr("dtype");
    // Any other time unit is converted before the view below, since viewing changes no bits: a
    // datetime64[s] value viewed directly would yield seconds where nanoseconds are expected.
    if (!equal(dtype, py::str("datetime64[ns]"))) values = values.attr("astype")("datetime64[ns]");
    return values.attr("view")("i8").cast<Keys>();
}

// The inverse of index_keys: the numbers are copied into a new array and reinterpreted as
// datetime64[ns] without scaling. The result is a numpy array, which reindex accepts as new
// labels, and it does not depend on the vector after the call.
py::object datetime_index(const std::vector<int64_t>& keys) {
    py::array_t<int64_t> a(static_cast<py::ssize_t>(keys.size()));
    std::copy(keys.begin(), keys.end(), a.mutable_data());
    return a.attr("view")("datetime64[ns]");
}

// Takes a dict of frames, one per security. In pandas's Panel the "minor" orientation makes the
// frames' columns the items and puts the dict's keys on the minor axis.
py::object panel(const py::object& frames) {
    return global("pd_Panel").attr("from_dict")(frames, "orient"_a = "minor");
}

// ---- the default day of the lists and of the dominant contract ------------

// Without a date: the previous execution day of the run's trading time, or
// of now outside a run, at midnight.  A date given is passed on as it is.
py::object default_day(py::object date) {
    // Read before the date is looked at, so the Environment global has to be present even when a
    // date is given.
    py::object env = global("Environment").attr("_env");
    // Only None selects the default; an empty string or another falsy date is passed on and left
    // to the caller's own conversion.
    if (date.is_none()) {
        py::object moment = env.is_none() ? pd().attr("Timestamp").attr("now")() : timestamp(env.attr("trading_dt"));
        date = global("data_proxy").attr("previous_execution_day")(moment).attr("normalize")();
    }
    return date;
}

// The one day a list answers for, at midnight.
py::object research_day(py::object date) { return timestamp(default_day(std::move(date))).attr("normalize")(); }

// ---- functions -------------------------------------------------------------

using Params = std::vector<ob::Param>;


// The values come back in the order of the parameter list, and callers read them by position as
// a[0], a[1] and so on. Reordering a list in the module init therefore means renumbering those
// reads as well.
std::vector<py::object> bound_args(const char* name, const Params& params, PyObject* args, PyObject* kwargs) {
    return ob::bind_params(name, params, ob::args_of(args), ob::kwargs_of(kwargs));
}

// Parameter lists, built once at import (defaults are fixed then). They hold
// Python objects and live as long as the module, so they are never
// destroyed: a destructor run at process exit would release them after the
// interpreter is gone.
Params& P_price_future = *new Params;
Params& P_price_stock = *new Params;
Params& P_candle = *new Params;
Params& P_operate_index = *new Params;
Params& P_minute_step = *new Params;
Params& P_trade_minutes = *new Params;
Params& P_day_step = *new Params;
Params& P_generate = *new Params;
Params& P_interval = *new Params;
Params& P_future_code = *new Params;
Params& P_futures_info = *new Params;
Params& P_dominate = *new Params;
Params& P_securities = *new Params;
Params& P_dividend = *new Params;
Params& P_option = *new Params;
Params& P_tick = *new Params;

// ---- bar aggregation --------------------------------------------------------

// One value per span of a column, with the merge rule of its field.
py::object merged_column(const py::object& frame, const py::object& field, oq::Merge how,
                         const std::vector<oq::Span>& spans) {
    // The spans hold row positions with both ends included, and they must lie inside the frame,
    // because the numeric branches below index raw memory with them.
    py::object column = frame[field];
    py::object values = np().attr("asarray")(column);
    std::string kind = py::str(values.attr("dtype").attr("kind"));
    const py::ssize_t n = static_cast<py::ssize_t>(spans.size());
    // The first or last value is copied by position and not computed, so this works for a column
    // of any type and keeps its dtype.
    if (how == oq::Merge::First || how == oq::Merge::Last) {
        py::array_t<int64_t> pos(n);
        for (py::ssize_t i = 0; i < n; ++i) pos.mutable_data()[i] = how == oq::Merge::First ? spans[i].first : spans[i].last;
        return values.attr("take")(pos);
    }
    // The raw loop is kept to exact float64. Other float widths, such as float32, go on to the
    // last branch, where pandas reduces the column in its own type.
    if (kind == "f" && py::str(values.attr("dtype")).cast<std::string>() == "float64") {
        auto a = values.cast<py::array_t<double, py::array::c_style | py::array::forcecast>>();
        py::array_t<double> out(n);
        for (py::ssize_t i = 0; i < n; ++i) out.mutable_data()[i] = oq::reduce(a.data(), spans[i], how);
        return std::move(out);
    }
    // Narrower integer columns are widened to int64 before reducing, so a sum of int32 volumes is
    // accumulated in 64 bits, and the merged column is int64 whatever the input width was.
    if (kind == "i" || kind == "u") {
        auto a = values.cast<py::array_t<int64_t, py::array::c_style | py::array::forcecast>>();
        py::array_t<int64_t> out(n);
        for (py::ssize_t i = 0; i < n; ++i) out.mutable_data()[i] = oq::reduce(a.data(), spans[i], how);
        return std::move(out);
    }
    // Other kinds of column: the column's own sum, max and min per span.
    const char* op = how == oq::Merge::Sum ? "sum" : how == oq::Merge::Max ? "max" : "min";
    py::list out;
    // The part is taken by position and not by label. The span's last row is included while a
    // slice's end is not, hence the + 1: span 3 to 5 becomes slice(3, 6), which is three rows.
    py::object iloc = column.attr("iloc");
    for (const auto& s : spans) {
        py::object part = iloc[py::slice(s.first, s.last + 1, 1)];
        out.append(part.attr(op)());
    }
    return std::move(out);
}

// One candle per span of `frame`, labelled with the span's last bar, one
// column per recognised name of `fields` in its order of first appearance.
py::object candle_frame(const py::object& frame, const std::vector<oq::Span>& spans, const py::object& fields) {
    // The label position is the span's last row, whatever merge rule its columns use. For spans 0
    // to 4 and 5 to 9, the candles carry the times of rows 4 and 9.
    py::array_t<int64_t> pos(static_cast<py::ssize_t>(spans.size()));
    for (size_t i = 0; i < spans.size(); ++i) pos.mutable_data()[i] = spans[i].last;
    // Renaming to None drops the name of the source index, so the candle frame's index is unnamed.
    py::object index = frame.attr("index").attr("take")(pos).attr("rename")(py::none());
    py::dict columns;
    for (py::handle field : fields) {
        oq::Merge how = merge_of(field);
        // A name repeated in the list gives one column, at its first place, and a name without a
        // merge rule is left out without an error. With no recognised name the frame has its index
        // and no columns.
        if (how == oq::Merge::Skip || columns.contains(field)) continue;
        columns[field] = merged_column(frame, py::reinterpret_borrow<py::object>(field), how, spans);
    }
    // The dict holds arrays and lists, not Series, so pandas pairs them with the index by
    // position. A Series would be aligned by its labels instead, which are those of the source
    // rows.
    return pd().attr("DataFrame")(columns, "index"_a = index);
}

PyObject* generate_pd_data(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        auto a = bound_args("generate_pd_data", P_generate, args, kwargs);
        const py::object &data = a[0], &fields = a[1];
        // No rows means no last row to take a label from, so an empty frame is returned before the
        // span is built; its end would otherwise be -1.
        if (py::len(data) == 0) return pd().attr("DataFrame")();
        // Names are walked even when none is recognised.
        py::iter(fields);
        // The whole frame is a single span: 240 one-minute rows become the span 0 to 239 and thus
        // one candle labelled with row 239.
        return candle_frame(data, {oq::Span{0, static_cast<std::ptrdiff_t>(py::len(data)) - 1}}, fields);
    });
}

// ---- calendar intervals -----------------------------------------------------

using IntervalFn = std::vector<orvane::intervals::Row> (*)(const orvane::intervals::Date&, long long);

// Shared body of the three interval functions, which differ only in the name used for binding and
// in the core function that yields the rows. They also share one parameter list, so a change to it
// reaches all three.
py::object intervals_of(const char* name, IntervalFn fn, PyObject* args, PyObject* kwargs) {
    auto a = bound_args(name, P_interval, args, kwargs);
    return ob::interval_rows(a[0], a[1], fn);
}

PyObject* get_wek_interval(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] { return intervals_of("get_wek_interval", orvane::intervals::week_intervals, args, kwargs); });
}
PyObject* get_mon_interval(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] { return intervals_of("get_mon_interval", orvane::intervals::month_intervals, args, kwargs); });
}
PyObject* get_yea_interval(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] { return intervals_of("get_yea_interval", orvane::intervals::year_intervals, args, kwargs); });
}

// ---- week, month and year candles --------------------------------------------

PyObject* day_step_process(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        auto a = bound_args("day_step_process", P_day_step, args, kwargs);
        const py::object &date_list = a[1], &securities = a[2], &fields = a[3], &skip_paused = a[4], &fq = a[5],
                         &bar_count = a[6], &is_panel = a[7];
        // The periods must come newest first: the start of the last entry and the end of the first
        // one frame a single daily query that covers them all. An empty list raises IndexError
        // here.
        py::object first = date_list[py::int_(0)], last = date_list[py::int_(-1)];
        py::object bars = call_kw(global("get_price"),
                                  py::make_tuple(securities, last[py::int_(0)], first[py::int_(1)], "1d", fields,
                                                 skip_paused, fq),
                                  py::dict("bar_count"_a = 0));
        // A list of securities makes the query's answer a mapping from code to frame; otherwise
        // the answer is itself the frame. Both forms are brought into the vectors below, so that
        // one loop serves them, with a single frame at index 0.
        const bool map_form = is_list(securities);
        std::vector<py::object> keys, frames, shown;
        if (map_form) {
            // The order of the keys is fixed once here; keys, frames, labels, shown and the spans
            // further down share the same index k for one security.
            for (py::handle k : bars) keys.push_back(py::reinterpret_borrow<py::object>(k));
            for (auto& k : keys) frames.push_back(bars[k]);
        } else {
            frames.push_back(bars);
        }
        // These arrays own the memory that span_of reads through raw pointers, so they have to
        // outlive the period loop.
        std::vector<Keys> labels;
        bool has_columns = false;
        for (auto& f : frames) {
            labels.push_back(index_keys(f));
            // Without a field list the candles merge the columns the query gave.
            shown.push_back(fields.is_none() ? py::object(py::list(f.attr("columns"))) : fields);
        }
        // Checked for the single form only, where there is exactly one frame: it notes whether at
        // least one of the names shown has a merge rule and so would give a column.
        if (!map_form)
            for (py::handle name : shown[0]) has_columns = has_columns || merge_of(name) != oq::Merge::Skip;
        // The count is compared as the host compares `len(frame) >= bar_count`.
        oq::PeriodFold fold(frames.size(), map_form, has_columns, [&](long long rows) {
            return ob::compare(py::int_(rows), bar_count, Py_GE);
        });
        py::object trade_days = global("get_trade_days");
        std::vector<oq::Span> spans(frames.size());
        // Going from the newest period back lets the loop stop as soon as the fold reports that it
        // is done, without looking up trade days for older periods.
        for (py::handle period : date_list) {
            if (fold.done()) break;
            py::object start = period[py::int_(0)], end = period[py::int_(1)];
            // A period without a trade day, such as a week that is entirely holiday, is passed
            // over before the fold sees it, so it adds no candle.
            if (py::len(trade_days(start, end)) == 0) continue;
            const int64_t s = timestamp(start).attr("value").cast<int64_t>();
            const int64_t e = timestamp(end).attr("value").cast<int64_t>();
            // Each frame is searched on its own, as a newly listed or paused security may have
            // fewer rows in the period. The vector is reused, which works because each of its
            // entries is overwritten before it is handed to the fold.
            for (size_t k = 0; k < frames.size(); ++k)
                spans[k] = oq::span_of(labels[k].data(), static_cast<size_t>(labels[k].size()), s, e);
            fold.add(spans);
        }
        auto result_of = [&](size_t k) -> py::object {
            std::vector<oq::Span> candles = fold.candles(k);
            // A security without candles gets a plain empty frame, with no columns at all, rather
            // than one with the requested columns and no rows.
            if (candles.empty()) return pd().attr("DataFrame")();
            return candle_frame(frames[k], candles, shown[k]);
        };
        if (!map_form) return result_of(0);
        py::dict out;
        // Without a started fold the mapping stays empty instead of pairing each code with an
        // empty frame; the panel, when asked for, is then built from that empty mapping.
        if (fold.started())
            for (size_t k = 0; k < keys.size(); ++k) out[keys[k]] = result_of(k);
        if (ob::truthy(is_panel)) return panel(out);
        return py::object(std::move(out));
    });
}

// ---- minute candles -----------------------------------------------------------

PyObject* operate_index(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        auto a = bound_args("operate_index", P_operate_index, args, kwargs);
        const py::object &frame = a[0], &end_dt = a[1];
        const bool oneminute = ob::truthy(a[2]);
        py::object index = frame.attr("index");
        const size_t n = py::len(index);
        // Returns the very object that was passed in, not a copy.
        if (n == 0) return frame;
        // The labels are the index's values, however many its length claims.
        std::vector<int64_t> keys;
        // Nanosecond labels take the direct path and are copied in one block; the vector makes
        // both paths look the same to relabel.
        if (equal(index.attr("values").attr("dtype"), py::str("datetime64[ns]"))) {
            Keys a = index_keys(frame);
            keys.assign(a.data(), a.data() + a.size());
        } else {
            // Labels of another kind are read one by one, each as a timestamp.
            for (py::handle v : index.attr("values")) keys.push_back(ob::index_ll(timestamp(v).attr("value")));
        }
        // Compared as the host compares: the missing time (None, "", NaT) has
        // a NaN hour and minute, which differ from 14 and 59.
        auto end_admits = [&] {
            // The end time is parsed when relabel asks for it and not before, so an end_dt that
            // cannot be parsed raises an error only in a call where the question comes up.
            py::object t = timestamp(end_dt);
            return ob::compare(t.attr("hour"), py::int_(14), Py_NE) && ob::compare(t.attr("minute"), py::int_(59), Py_NE);
        };
        std::vector<int64_t> labels = oq::relabel(keys.data(), keys.size(), oneminute, end_admits);
        // Padding gives each new label the row of the latest old label at or before it. pandas
        // requires the old index to be sorted for this, and a label earlier than the first row
        // gets missing values.
        py::object out = frame.attr("reindex")(datetime_index(labels), "method"_a = "pad");
        // Relabelling may have added labels in one-minute mode, and then the first row is dropped:
        // with 241 labels for 240 rows, rows 1 to 240 are kept. When the count has not grown
        // nothing is cut.
        if (oneminute && labels.size() > n) out = out.attr("iloc")[py::slice(py::int_(1), py::none(), py::none())];
        return out;
    });
}

PyObject* get_trade_minutes(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        auto a = bound_args("get_trade_minutes", P_trade_minutes, args, kwargs);
        py::object symbol = a[0];
        const py::object &start = a[1], &end = a[2], &count = a[3];
        // For a list, the first security's minutes stand for all of them. An empty list raises
        // IndexError.
        if (is_list(symbol)) symbol = symbol[py::int_(0)];
        py::dict kw("skip_paused"_a = false, "fq"_a = "pre");
        // Only the index of the answer is used, so a single column is requested to keep the query
        // small.
        py::list open_only;
        open_only.append("open");
        py::object bars;
        // With a start the window is set by the two dates and count is not used; without one,
        // count asks for that many one-minute bars up to the end.
        if (ob::truthy(start)) {
            bars = call_kw(global("get_price"), py::make_tuple(symbol, start, end, "1m", open_only), kw);
        } else {
            kw["bar_count"] = count;
            bars = call_kw(global("get_price"), py::make_tuple(symbol, py::none(), end, "1m", open_only), kw);
        }
        // No bars is reported as None and not as an empty list. Both callers in this module test
        // for None before they walk the answer, so changing this means changing them too.
        if (py::len(bars) == 0) return py::object(py::none());
        return py::object(py::list(bars.attr("index")));
    });
}

PyObject* minute_step_process(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        auto a = bound_args("minute_step_process", P_minute_step, args, kwargs);
        const py::object &securities = a[0], &fre_step = a[1], &fields = a[2], &skip_paused = a[3], &fq = a[4],
                         &end_date = a[5], &step = a[6], &bar_count = a[7], &frequency = a[8], &is_panel = a[9];
        py::object get_price = global("get_price"), trade_minutes = global("get_trade_minutes");
        // Asks for the last `step` one-minute times up to end_date. The function is taken from the
        // module's globals, so a replacement set from Python is used here as well.
        auto minutes = [&] {
            return trade_minutes(securities, py::none(), "end_date"_a = end_date, "count"_a = step);
        };
        py::list minute_list;
        // No one-minute bar up to the end: no minutes, the complete candles decide.
        py::object found = minutes();
        if (!found.is_none())
            for (py::handle m : found) minute_list.append(m.attr("to_pydatetime")());
        // If the loop below finds no boundary, cut stays at the end date and forming stays None,
        // so the answer rests on the complete candles alone.
        py::object cut = end_date, forming = py::none();
        py::list forming_minutes;
        long long temp_step = 0;
        const py::ssize_t n = static_cast<py::ssize_t>(py::len(minute_list));
        // Walks back from the newest minute to find where the candle still forming began.
        // temp_step counts the minutes visited, including the current one, and number is 0 for the
        // newest minute, which is not accepted as a boundary itself.
        for (py::ssize_t i = n - 1, number = 0; i >= 0; --i, ++number) {
            py::object minute = minute_list[py::int_(i)];
            py::object m = minute.attr("minute");
            ++temp_step;
            // The remainder is computed by Python, so step can be whatever number the caller
            // passed. With step 5 and minutes 9:59 to 10:03, the walk passes 10:03, 10:02 and
            // 10:01 and stops at 10:00, where temp_step is 4.
            if (!ob::truthy(py::module_::import("operator").attr("mod")(m, step)) && number != 0) {
                cut = minute;
                forming_minutes = py::list(minutes());
                py::object begin = forming_minutes[py::int_(0)].attr("to_pydatetime")();
                py::object finish = forming_minutes[py::int_(-1)];
                // The visited minutes and the unit make up the step of the partial candle: 4 and
                // "m" give "4m" in the example above.
                py::str freq = py::str(py::int_(temp_step)).attr("__add__")(frequency);
                forming = call_kw(get_price, py::make_tuple(securities, begin, finish, freq, fields, skip_paused, fq),
                                  py::dict("bar_count"_a = 0));
                // Only a non-empty answer ends the search. The cut then moves one minute before
                // the boundary, 9:59 in the example, so the boundary minute itself is left out of
                // the complete candles. After an empty answer the walk goes on to an older
                // boundary.
                if (py::len(forming) > 0) {
                    cut = minute - global("timedelta")("seconds"_a = 60);
                    break;
                }
            }
        }
        // One candle fewer is requested, which leaves room in bar_count for the forming one. The
        // subtraction is made whether or not a forming candle was found.
        py::object data = call_kw(get_price, py::make_tuple(securities, py::none(), cut, fre_step, fields, skip_paused, fq),
                                  py::dict("bar_count"_a = bar_count - py::int_(1)));
        py::object operate = global("operate_index");
        if (is_list(securities)) {
            bool extend = false;
            // The first security decides for the whole list whether forming rows are appended.
            // None has to be ruled out first, since it cannot be iterated.
            if (!forming.is_none() && ob::truthy(forming)) {
                py::object first_key = py::reinterpret_borrow<py::object>(*py::iter(forming));
                extend = py::len(forming[first_key]) > 0;
            }
            if (extend) {
                // The keys are listed beforehand, so that the loop does not walk the mapping while
                // its values are being replaced. Each code in data must also be in forming, or the
                // lookup raises KeyError.
                for (py::handle key : py::list(data)) {
                    py::list parts;
                    parts.append(data[key]);
                    parts.append(forming[key]);
                    data[key] = operate(pd().attr("concat")(parts), end_date);
                }
            }
            return ob::truthy(is_panel) ? panel(data) : data;
        }
        // A single security always passes through operate_index, even when no forming row is
        // appended, while a list does so only when it was extended.
        if (is_text(securities)) {
            py::object frame = data;
            if (py::len(forming_minutes) > 0 && !forming.is_none() && py::len(forming) > 0) {
                py::list parts;
                parts.append(data);
                py::list label;
                // The label is wrapped in a list so that loc returns a one-row frame; a bare label
                // could return a Series, which concat would not stack as a row. A label that is
                // not in the index raises KeyError.
                label.append(forming_minutes[py::int_(-1)]);
                parts.append(forming.attr("loc")[label]);
                frame = pd().attr("concat")(parts);
            }
            return operate(frame, end_date);
        }
        return py::object(py::none());
    });
}

PyObject* get_candle_stick_future(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        auto a = bound_args("get_candle_stick_future", P_candle, args, kwargs);
        const py::object &securities = a[0], &fields = a[3], &skip_paused = a[4], &fq = a[5], &bar_count = a[6],
                         &is_panel = a[7];
        py::object end_date = a[1], fre_step = a[2];
        // Answered before the step is parsed, so with no securities or a negative count even a
        // malformed step gives None instead of an error.
        if (securities.is_none() || less(bar_count, py::int_(0))) return py::object(py::none());
        py::object frequency, step = py::none();
        // These words must be recognised before the parsing below, which takes the last character
        // as the unit and would read "week" as unit "k" with the count "wee".
        if (equal(fre_step, py::str("week")) || equal(fre_step, py::str("month")) || equal(fre_step, py::str("year"))) {
            frequency = fre_step;
        } else {
            py::object stripped = fre_step.attr("strip")();
            // A bare unit means a step of one: "m" becomes step 1 and the text "1m". Otherwise
            // "15m" is split into 15 and "m", and a count that is not a number raises Python's
            // ValueError.
            if (py::len(stripped) == 1) {
                frequency = stripped;
                step = py::int_(1);
                fre_step = py::str("1").attr("__add__")(frequency);
            } else {
                step = py::module_::import("builtins").attr("int")(fre_step[py::slice(0, -1, 1)]);
                frequency = fre_step[py::int_(-1)];
            }
        }
        py::object get_price = global("get_price");
        // Each query of this function goes through here with no start date, so its window is set
        // by the end and the count. The positional order has to match get_price, as only the last
        // two arguments are named.
        auto price = [&](py::object end, py::object step_text, py::object count, py::object as_panel) {
            return call_kw(get_price, py::make_tuple(securities, py::none(), end, step_text, fields, skip_paused, fq),
                           py::dict("bar_count"_a = count, "is_panel"_a = as_panel));
        };
        if (equal(frequency, py::str("m"))) {
            bool served = false;
            // Other minute steps, such as 3 or 120, are answered with None before any query is
            // made.
            for (int v : {1, 5, 15, 30, 60}) served = served || equal(step, py::int_(v));
            if (!served) return py::object(py::none());
            const long long s = ob::index_ll(step);
            py::object Timestamp = pd().attr("Timestamp");
            // An end in the future is pulled back to the current minute, with the seconds set to
            // 00, because no bar can exist beyond it and the alignment test below has to look at
            // real minutes.
            if (less(Timestamp.attr("now")(), Timestamp(end_date)))
                end_date = Timestamp.attr("now")().attr("strftime")("%Y%m%d %H:%M:00");
            py::list date_list;
            py::object found = global("get_trade_minutes")(securities, py::none(), "end_date"_a = end_date, "count"_a = step);
            // No one-minute bar up to the end: no minutes, so the end counts as aligned.
            if (!found.is_none())
                for (py::handle m : found) date_list.append(m.attr("to_pydatetime")());
            // Newest first, so that the index found below is the number of bars lying after the
            // boundary.
            date_list.attr("sort")("reverse"_a = true);
            const size_t n = py::len(date_list);
            size_t index = 0;
            // Tested as the host tests the minute (a missing time's NaN minute
            // lies on no boundary).
            py::object zero = py::int_(0);
            // index is set before the test, so if no minute matches it ends at the oldest one, n -
            // 1. With no minutes at all the loop does not run and index stays 0.
            for (size_t i = 0; i < n; ++i) {
                index = i;
                py::object minute = Timestamp(date_list[py::int_(i)]).attr("minute");
                // For 60 the minute is tested directly, since a full hour has minute 0; the
                // smaller steps need the remainder.
                if (s != 60) minute = ob::own(PyNumber_Remainder(minute.ptr(), step.ptr()));
                if (ob::compare(minute, zero, Py_EQ)) break;
            }
            // A boundary found 59 minutes back means that the sixty minutes fetched run from a
            // full hour to the end, as 10:00 to 10:59 do, and the end is then treated as aligned.
            if (s == 60 && index == 59) index = 0;
            // An aligned end needs one plain query. Step 1 always lands here, because any minute
            // modulo 1 is 0.
            if (index == 0) return price(end_date, fre_step, bar_count, is_panel);
            // With a bar_count of 0 or 1 there is no room for both a complete candle and the
            // current bar, so the one-minute query alone is returned.
            if (!less(py::int_(1), bar_count)) return price(end_date, py::str("1m"), bar_count, is_panel);
            // The newest one-minute bar stands in for the candle still forming. For "5m", end
            // 10:03 and bar_count 3, the boundary is 10:00: two five-minute candles up to 10:00
            // plus the bar of 10:03 make three rows. Both parts are requested without the panel
            // form, so they can be joined per code.
            py::object e_data = price(end_date, py::str("1m"), py::int_(1), py::bool_(false));
            py::object boundary = Timestamp(date_list[py::int_(index)]).attr("strftime")("%Y%m%d %H:%M:00");
            py::object data = price(boundary, fre_step, bar_count - py::int_(1), py::bool_(false));
            if (is_list(securities)) {
                for (py::handle code : securities) {
                    // A code found in both answers gets its candles followed by the current bar.
                    // One that has only a current bar gets that bar alone, and one that has only
                    // candles keeps them unchanged.
                    if (contains(e_data, code) && contains(data, code)) {
                        py::list parts;
                        parts.append(data[code]);
                        parts.append(e_data[code]);
                        data[code] = pd().attr("concat")(parts, "axis"_a = 0);
                    } else if (contains(e_data, code)) {
                        data[code] = e_data[code];
                    }
                }
                // The panel is built last, since the join above needs the mapping from code to
                // frame.
                if (ob::truthy(is_panel)) data = panel(data);
            } else if (is_text(securities)) {
                py::list parts;
                parts.append(data);
                parts.append(e_data);
                data = pd().attr("concat")(parts, "axis"_a = 0);
            }
            return data;
        }
        if (equal(frequency, py::str("d"))) return price(end_date, fre_step, bar_count, is_panel);
        // The name and not the function is chosen here, because the interval functions are called
        // through the module's globals and a replacement set from Python should be used.
        const char* fn = equal(frequency, py::str("week"))    ? "get_wek_interval"
                         : equal(frequency, py::str("month")) ? "get_mon_interval"
                         : equal(frequency, py::str("year"))  ? "get_yea_interval"
                                                              : nullptr;
        if (!fn) return py::object(py::none());
        py::list periods = global(fn)(end_date, bar_count);
        // day_step_process wants the newest period first, as it takes the query's start from the
        // last entry and its end from the first.
        periods.attr("reverse")();
        return global("day_step_process")("d", periods, securities, fields, skip_paused, fq, bar_count, is_panel);
    });
}

// ---- futures and stock prices ---------------------------------------------------

const char* const kHalvingExchanges[] = {"上海期货交易所", "郑州商品交易所", "大连商品交易所"};
// Figures counted in contracts or money, which the halving applies to; prices are not among them.
// Only those that were also requested are touched.
const char* const kVolumeFields[] = {"volume", "turnover", "open_interest", "pos_change"};

// Forward-adjusted bars of three exchanges before 2020-01-02 carry doubled
// volume-type figures.
void halve_early_volumes(py::object& frame, const py::object& fields) {
    py::list columns;
    for (const char* name : kVolumeFields)
        if (contains(fields, py::str(name))) columns.append(name);
    if (py::len(columns) == 0) return;
    // The frame must already be labelled with its bar times, so index_by_trade_date has to run
    // before this. The text stands for midnight, and the comparison is strict: a bar labelled
    // 2020-01-02 00:00 keeps its figures and an earlier one is halved.
    py::object mask = frame.attr("index").attr("__lt__")("2020-01-02");
    if (!ob::truthy(mask.attr("any")())) return;
    for (py::handle c : columns) {
        py::object column = frame[c];
        std::string kind = py::str(column.attr("dtype").attr("kind"));
        // Half of an odd count is not whole, 1001 becoming 500.5, so an integer column is turned
        // into floats before the halves are written. This is skipped when no early bar exists,
        // which leaves the column's type as it was.
        if (kind != "f") frame[c] = column.attr("astype")("float64");
    }
    py::object loc = frame.attr("loc");
    py::tuple where = py::make_tuple(mask, columns);
    py::object block = loc[where];
    // The result is written through loc on the frame itself; changing the selected block instead
    // would alter a copy and leave the frame as it was.
    loc[where] = block / py::int_(2);
}

// The bars' "trade_date" times as keys.
Keys trade_date_keys(const py::object& frame) {
    py::object values = np().attr("asarray")(frame["trade_date"]);
    // A datetime64[ns] column becomes its nanosecond count, and an int64 column is taken as
    // holding such counts already.
    if (!equal(values.attr("dtype"), py::str("int64"))) values = values.attr("astype")("int64");
    return values.cast<Keys>();
}

// Bars are labelled with their own trade_date times.
void index_by_trade_date(py::object& frame, const Keys& keys) {
    py::object index = frame.attr("index");
    // The name of the old index is carried over, so only the labels change.
    frame.attr("index") = pd().attr("DatetimeIndex")(keys.attr("view")("datetime64[ns]"), "name"_a = index.attr("name"));
}

// The trading date of each bar: one data-source answer per day and side of
// 20:00, spread over the rows.
py::object calendar_dates(const Keys& keys) {
    const size_t n = static_cast<size_t>(keys.size());
    // Asking the data source for each bar would repeat the same question many times, so rows with
    // the same answer share a group, and the group's first row supplies the moment to ask about.
    oq::DateGroups groups = oq::trading_date_groups(keys.data(), n);
    py::object answers = np().attr("empty")(groups.first_row.size(), "dtype"_a = "object");
    py::object ask = data_source().attr("get_trading_date");
    py::object Timestamp = pd().attr("Timestamp");
    for (size_t g = 0; g < groups.first_row.size(); ++g) {
        py::object moment = Timestamp(np().attr("datetime64")(keys.data()[groups.first_row[g]], "ns"));
        answers[py::int_(g)] = ask(moment);
    }
    py::array_t<int32_t> code(static_cast<py::ssize_t>(n));
    std::copy(groups.code.begin(), groups.code.end(), code.mutable_data());
    // Each row picks its group's answer: with the codes 0, 0, 1 and the answers A and B, the rows
    // get A, A, B. The object dtype lets the answers stay the Python objects that the source
    // returned.
    return answers.attr("take")(code);
}

PyObject* get_price_future(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        auto a = bound_args("get_price_future", P_price_future, args, kwargs);
        py::object symbol_list = a[0], fields = a[4];
        const py::object &start_date = a[1], &end_date = a[2], &fre_step = a[3], &skip_paused = a[5], &fq = a[6],
                         &bar_count = a[7], &is_panel = a[8];
        py::str calendar("calendar_date"), trade_date("trade_date");
        bool want_calendar = false;
        // calendar_date is computed here and not queried, so it is taken out before the names are
        // checked against the standard list. The remaining names go into a new list, which leaves
        // the caller's own list unchanged. If nothing else was requested, the empty-list check
        // below rejects the call.
        if (ob::truthy(fields) && is_list(fields) && contains(fields, calendar)) {
            want_calendar = true;
            py::list rest;
            for (py::handle f : fields)
                if (!equal(f, calendar)) rest.append(f);
            fields = rest;
        }
        // Remembered because the symbol is wrapped in a list below: a text symbol is answered with
        // its frame, a list with a mapping or a panel.
        const bool single = is_text(symbol_list);
        if (single) {
            py::list one;
            one.append(symbol_list);
            symbol_list = one;
        } else if (!is_list(symbol_list)) {
            invalid("Unknown symbol_list type: {}", symbol_list);
        }
        py::object unit = fre_step[py::int_(-1)];
        py::object count_text = fre_step[py::slice(0, -1, 1)];
        const bool daily = equal(unit, py::str("d"));
        if (!daily && !equal(unit, py::str("m"))) invalid("Unsupported fre_step: {}", fre_step);
        py::object start = key_or_none(start_date), end = key_or_none(end_date);
        // A count that is not a number and one below 1 end in the same error. "xd" fails inside
        // int, while "0d" parses and is rejected by the comparison.
        try {
            py::object count = py::module_::import("builtins").attr("int")(count_text);
            if (!less(py::int_(0), count)) invalid("Unsupported fre_step: {}", fre_step);
        } catch (py::error_already_set& e) {
            // The error raised by the comparison above also passes through here. It is thrown on
            // as it is, even if its type derives from ValueError; only int's own ValueError is
            // translated.
            if (!e.matches(py::module_::import("builtins").attr("ValueError")) || e.matches(global("KVInvalidArgument")))
                throw;
            invalid("Unsupported fre_step: {}", fre_step);
        }
        py::object standard = global(daily ? "FUTURES_DAILY_FIELDS" : "FUTURES_MINUTE_FIELDS");
        py::object proxy = global("data_proxy");
        py::object source = proxy.attr("_data_source");
        py::dict result;
        for (py::handle code : py::list(symbol_list)) {
            py::object inst = proxy.attr("instruments")(code);
            if (inst.is_none()) invalid("Unknown symbol_list: {}", code);
            // fields is settled inside the loop and carried over to the next contract. After the
            // first pass a list is checked again and gives the same result, provided the standard
            // list contains trade_date, which is added here.
            if (fields.is_none()) {
                fields = standard;
            } else if (is_list(fields)) {
                // The unknown names come from a set difference, so their order in the message is
                // not that of the request.
                py::object unknown = py::set(fields).attr("difference")(py::set(standard));
                if (py::len(unknown) != 0) invalid("Unknown fields: {}", py::list(unknown));
                if (py::len(fields) == 0) invalid(py::str("fields can not be empty"));
                py::list settled;
                // trade_date is put first, and once, even if it was not requested, since the bars'
                // labels and the trading dates are made from it.
                settled.append(trade_date);
                for (py::handle f : fields)
                    if (!equal(f, trade_date)) settled.append(f);
                fields = settled;
            }
            py::object frame = source.attr("history_window")(inst.attr("order_book_id"), end, bar_count, fre_step, fields,
                                                             skip_paused, fq, start);
            const bool has_trade_date = contains(frame.attr("columns"), trade_date);
            Keys keys;
            if (has_trade_date) {
                // The labels are replaced before the halving, which picks the early bars by index,
                // and the keys are kept for the trading dates.
                keys = trade_date_keys(frame);
                index_by_trade_date(frame, keys);
            }
            if (equal(fq, py::str("pre"))) {
                py::object exchange = inst.attr("exchange");
                for (const char* x : kHalvingExchanges)
                    if (equal(exchange, py::str(x))) {
                        halve_early_volumes(frame, fields);
                        break;
                    }
            }
            if (want_calendar) {
                if (!has_trade_date) frame["trade_date"];  // the frame's own missing-column error
                frame["calendar_date"] = calendar_dates(keys);
            }
            // The times now live in the index, so the column is dropped, even for a caller who
            // named it in fields.
            frame.attr("__delitem__")(trade_date);
            result[code] = frame;
        }
        if (single) return py::object(result[symbol_list[py::int_(0)]]);
        if (ob::truthy(is_panel)) return panel(result);
        return py::object(std::move(result));
    });
}

PyObject* get_price_stock(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        auto a = bound_args("get_price_stock", P_price_stock, args, kwargs);
        py::object ids = a[0];
        const py::object &start_date = a[1], &end_date = a[2], &fre_step = a[3], &fields = a[4], &bar_count = a[5],
                         &fq = a[6];
        // A single id is wrapped in a list but not unwrapped at the end: the answer is a mapping
        // from id to its bars in either case.
        if (is_text(ids)) {
            py::list one;
            one.append(ids);
            ids = one;
        } else if (!is_list(ids)) {
            invalid("Unknown inst_id_list type: {}", ids);
        }
        // None is the parameter's default, yet it is rejected, so a caller has to name the fields.
        if (fields.is_none()) invalid("Unknown fields: {}", fields);
        py::object start = key_or_none(start_date), end = key_or_none(end_date);
        py::object window = data_source().attr("history_window");
        py::dict result;
        // The window takes its arguments in its own order, with the end before the count and the
        // start last. Paused bars are not skipped, as that argument is fixed to false.
        for (py::handle id : py::list(ids))
            result[id] = window(id, end, bar_count, fre_step, fields, false, fq, start);
        return py::object(std::move(result));
    });
}

// ---- dominant contract, contract and security lists --------------------------

PyObject* get_futures_dominate(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        auto a = bound_args("get_futures_dominate", P_dominate, args, kwargs);
        const py::object &symbol = a[0], &seq = a[2];
        py::object date = a[1];
        // A negative seq would index the list from its end and return a far contract, so it is
        // refused first.
        if (less(seq, py::int_(0))) invalid(global("_")(py::str("seq {} 不合法").format(seq)));
        py::object proxy = global("data_proxy");
        date = proxy.attr("ensure_execution_day")(timestamp(default_day(date)), -1);
        py::object Timestamp = pd().attr("Timestamp");
        py::object today = Timestamp.attr("today")().attr("normalize")();
        py::object yesterday = today - pd().attr("Timedelta")("days"_a = 1);
        py::list contracts = global("get_future_code")(symbol, date);
        auto pick = [&](const py::list& l) -> py::object {
            // A position past the end gives None rather than IndexError: with two contracts, seq 1
            // is the second one and seq 2 is None.
            return less(seq, py::int_(py::len(l))) ? py::object(l[seq]) : py::object(py::none());
        };
        // A date after today has no bars to rank by, so the contracts are returned in the order in
        // which get_future_code lists them.
        if (less(today, date)) return pick(contracts);
        py::list ranked;
        py::object price_future = global("get_price_future");
        py::list main_fields;
        main_fields.append("trade_date");
        main_fields.append("main_contract");
        py::object mains = price_future(contracts, date, date, "1d", main_fields);
        for (py::handle code : mains) {
            py::object frame = mains[code];
            if (py::len(frame) == 0) continue;
            // The flag in the day's first bar marks the main contract. It goes to the front and
            // leaves the list of contracts, so that the volume ranking cannot add it a second
            // time; the search stops at the first one found.
            if (less(py::int_(0), frame["main_contract"].attr("iloc")[py::int_(0)])) {
                ranked.append(code);
                contracts.attr("remove")(code);
                break;
            }
        }
        // The window ends before today, and never after the date asked for.
        py::object window_end = less(date, yesterday) ? date : yesterday;
        py::object days = call_kw(global("get_trade_days"), py::tuple(),
                                  py::dict("end_date"_a = window_end, "count"_a = 5));
        // Without trade days there are no volumes to compare, so the main contract, if there is
        // one, is followed by the others in list order.
        if (py::len(days) == 0) {
            for (py::handle c : contracts) ranked.append(c);
            return pick(ranked);
        }
        py::list volume_fields;
        volume_fields.append("trade_date");
        volume_fields.append("volume");
        py::object volumes = price_future(contracts, days[py::int_(0)], days[py::int_(-1)], "1d", volume_fields);
        std::vector<py::object> codes;
        std::vector<oq::Volume> totals;
        for (py::handle code : volumes) {
            py::object frame = volumes[code];
            oq::Volume v;
            if (py::len(frame) != 0) {
                // Missing values are not skipped, so a single missing day makes the whole total
                // NaN, which is flagged for the ranking. Skipping them would rank the contract by
                // a partial sum. A contract without bars keeps the default Volume.
                v.total = PyFloat_AsDouble(frame["volume"].attr("sum")("skipna"_a = false).ptr());
                // PyFloat_AsDouble returns -1.0 on failure, but that is also a possible value, so
                // the pending error has to be checked as well.
                if (v.total == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                v.nan = v.total != v.total;
            }
            codes.push_back(py::reinterpret_borrow<py::object>(code));
            totals.push_back(v);
        }
        // The ranking returns positions, which are valid for codes because both vectors were
        // filled in the same loop.
        for (size_t i : oq::rank_by_volume(totals)) ranked.append(codes[i]);
        return pick(ranked);
    });
}

PyObject* get_future_code(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        auto a = bound_args("get_future_code", P_future_code, args, kwargs);
        py::object day = research_day(a[1]);
        return global("data_proxy").attr("get_future_contracts")(a[0], timestamp(day));
    });
}

PyObject* get_futures_info(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        auto a = bound_args("get_futures_info", P_futures_info, args, kwargs);
        const py::object& symbol = a[0];
        py::object day = research_day(a[1]);
        // The lookup uses the symbol in upper case, so "if" and "IF" find the same entry, while
        // the error message repeats the symbol as it was typed.
        py::object info = global("data_proxy").attr("get_futures_info")(symbol.attr("upper")(), day);
        if (!ob::truthy(info))
            invalid(global("_")(py::str("找不到 ‘%s’ 品种的信息").attr("__mod__")(py::make_tuple(symbol))));
        return info;
    });
}

PyObject* get_all_securities(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        auto a = bound_args("get_all_securities", P_securities, args, kwargs);
        const py::object& ty = a[0];
        py::object day = research_day(a[1]);
        py::list rows;
        // None and other falsy types mean no filter at all.
        const bool any_type = !ob::truthy(ty);
        for (py::handle inst : data_source().attr("get_all_instruments")())
            if (any_type || equal(inst.attr("type"), ty)) rows.append(inst.attr("show_valid_fields")());
        py::object frame = pd().attr("DataFrame")(rows);
        // No instrument left: an empty list indexed by symbol.
        if (py::len(rows) == 0) frame = pd().attr("DataFrame")("columns"_a = py::make_tuple("symbol", "start_date", "end_date"));
        frame = frame.attr("set_index")("symbol");
        // Both ends count: an instrument whose end_date is 2020-06-30 at midnight is still listed
        // on that day and gone on 2020-07-01.
        py::object listed = frame["start_date"].attr("__le__")(day).attr("__and__")(frame["end_date"].attr("__ge__")(day));
        return py::object(frame[listed]);
    });
}

// The names as stored. Three of them are renamed before the result is cut to the requested
// columns, so callers ask for cash_dividends, give_stock and transfer_stock rather than for the
// stored names.
const char* const kStoredDividendFields[] = {"ex_date", "amount", "dividend_ratio", "split_ratio", "allotment_price",
                                             "allotment_num", "consideration_cash", "consideration_num",
                                             "share_split_num"};

PyObject* get_dividend_information(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        auto a = bound_args("get_dividend_information", P_dividend, args, kwargs);
        py::object symbols = a[0], fields = a[3];
        if (is_text(symbols)) {
            py::list one;
            one.append(symbols);
            symbols = one;
        }
        if (fields.is_none()) {
            py::list standard;
            for (const char* f : {"cash_dividends", "give_stock", "transfer_stock"}) standard.append(f);
            fields = standard;
        }
        py::object start = timestamp(a[1]).attr("value");
        // No end date: every record from the start on.
        py::object end = a[2].is_none() ? py::object(py::int_(INT64_MAX)) : timestamp(a[2]).attr("value");
        py::list stored;
        for (const char* f : kStoredDividendFields) stored.append(f);
        py::dict renames("amount"_a = "cash_dividends", "dividend_ratio"_a = "give_stock",
                         "split_ratio"_a = "transfer_stock");
        py::object DataFrame = pd().attr("DataFrame");
        py::object store = global("data_proxy").attr("_dividends");
        py::list parts;
        for (py::handle code : symbols) {
            py::object records = store.attr("get_pre_with_symbol")(code, start, end);
            py::object frame = DataFrame(records, "columns"_a = stored);
            if (py::len(frame) != 0) {
                frame["symbol"] = code;
                frame["ex_date"] = pd().attr("to_datetime")(frame["ex_date"]);
                py::object s = frame["split_ratio"];
                // A stored ratio of 0 has no transfer figure.
                py::object ratio = (py::int_(1) - s) / s;
                frame["split_ratio"] = ratio.attr("where")(s.attr("__ne__")(0), np().attr("nan"));
            } else {
                // A symbol without records still gets a frame with the same columns, because
                // set_index below needs ex_date and symbol, and concat then sees frames of one
                // layout.
                py::list columns;
                columns.append("symbol");
                for (py::handle f : stored) columns.append(f);
                frame = DataFrame("columns"_a = columns);
            }
            frame = frame.attr("rename")("columns"_a = renames);
            py::list levels;
            levels.append("ex_date");
            levels.append("symbol");
            parts.append(frame.attr("set_index")(levels));
        }
        py::list wanted;
        // symbol comes first in the result whether or not it was requested. A requested name that
        // is not a column raises KeyError when the columns are picked.
        wanted.append("symbol");
        for (py::handle f : fields) wanted.append(f);
        // With an empty list of symbols concat would raise an error, so an empty frame of the same
        // shape is built by hand, indexed by ex_date.
        if (py::len(parts) == 0) {
            py::list columns;
            columns.append("ex_date");
            for (py::handle f : wanted) columns.append(f);
            return DataFrame("columns"_a = columns).attr("set_index")("ex_date");
        }
        py::object joined = pd().attr("concat")(parts);
        py::object index = joined.attr("index");
        // Set from the index values, which match the rows by position. This has to come before the
        // index is reduced to ex_date, the step that drops the symbol level.
        joined["symbol"] = index.attr("get_level_values")(1);
        joined = joined[wanted];
        joined.attr("index") = index.attr("get_level_values")(0).attr("rename")("ex_date");
        return joined;
    });
}

// The month text of an option's name, or None; digits are those of any
// script, as the host's regular expressions read them.
py::object option_month(const py::object& name) {
    if (!PyUnicode_Check(name.ptr()))
        throw py::type_error(PyBytes_Check(name.ptr()) || PyByteArray_Check(name.ptr())
                                 ? "cannot use a string pattern on a bytes-like object"
                                 : "expected string or bytes-like object");
    const Py_ssize_t n = PyUnicode_GetLength(name.ptr());
    if (n < 0) throw py::error_already_set();
    // One class character per code point, not per UTF-8 byte, so a position found in this text is
    // also a position in the name. With bytes, Chinese characters would shift the cut.
    std::string classes(static_cast<size_t>(n), ' ');
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(name.ptr(), i);
        if (c == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw py::error_already_set();
        // The comma counts as a letter too. Anything that is neither a letter nor a decimal digit,
        // Chinese characters included, becomes a blank.
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ',';
        classes[static_cast<size_t>(i)] = Py_UNICODE_ISDECIMAL(c) ? oq::kDigit : letter ? oq::kLetter : ' ';
    }
    auto month = oq::option_month(classes);
    if (!month) return py::none();
    // The pair is used as start and end of the cut, with the end not included, and the original
    // characters are returned, so digits of another script stay as they were written.
    return ob::own(PyUnicode_Substring(name.ptr(), static_cast<Py_ssize_t>(month->first),
                                       static_cast<Py_ssize_t>(month->second)));
}

PyObject* get_option_code(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        auto a = bound_args("get_option_code", P_option, args, kwargs);
        const py::object& date = a[0];
        py::object env = global("Environment").attr("_env");
        py::object Timestamp = pd().attr("Timestamp");
        // A given date comes first, then the current time outside a run, then the run's trading
        // time. The day examined is the trade date before this one.
        py::object day = !date.is_none() ? Timestamp(date)
                         : env.is_none() ? global("datetime").attr("now")()
                                         : Timestamp(env.attr("trading_dt"));
        py::object source = data_source();
        py::object previous = source.attr("get_pre_trade_date")(day);
        py::list columns;
        columns.append("symbol");
        columns.append("month");
        py::list rows;
        // Before the calendar's first day nothing traded the day before.
        if (!previous.is_none()) {
            const int64_t key = timestamp(previous).attr("value").cast<int64_t>();
            py::object catalogue = source.attr("instruments_df");
            py::object options = catalogue[catalogue["type"].attr("__eq__")("option")]["symbol"];
            py::object records = source.attr("instrument_dict");
            py::str date_field("date"), volume_field("volume");
            for (py::handle symbol : options) {
                py::object inst = records[symbol];
                py::object bar = source.attr("get_bar")(inst, previous, "1d");
                if (bar.is_none()) continue;
                py::object when = bar.attr("get")(date_field), volume = bar.attr("get")(volume_field);
                if (when.is_none() || volume.is_none()) continue;
                // The bar has to belong to exactly the previous trade date; one from an earlier
                // day means that the option did not trade then, so it is left out.
                if (!equal(when, py::int_(key))) continue;
                // Traded means a volume above 0; a missing volume does not count.
                if (!less(py::int_(0), volume)) continue;
                rows.append(py::make_tuple(symbol, option_month(inst.attr("name"))));
            }
        }
        // Object columns: a month that is not there stays None (a text
        // column would make it NaN).
        return pd().attr("DataFrame")(rows, "columns"_a = columns, "dtype"_a = "object");
    });
}

PyObject* get_tick(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] {
        auto a = bound_args("get_tick", P_tick, args, kwargs);
        py::object securities = a[0], start = a[1], end = a[2];
        const py::object& fields = a[3];
        // Both ends are converted together or not at all: if either is missing, the other is
        // passed to get_ticks as it was given.
        if (ob::truthy(start) && ob::truthy(end)) {
            start = timestamp(start);
            end = timestamp(end);
        }
        if (is_text(securities)) {
            py::list one;
            one.append(securities);
            securities = one;
        }
        // Checked after a text has been wrapped, so this catches None and an empty list, with
        // which concat would have nothing to join.
        if (!ob::truthy(securities)) return py::object(py::none());
        py::object proxy = global("data_proxy");
        py::dict frames;
        for (py::handle code : securities)
            frames[code] = proxy.attr("get_ticks")(code, start, end, fields).attr("set_index")("trade_date");
        py::list names;
        names.append("id_stock");
        names.append("trade_date");
        // The mapping's keys become the outer index level, id_stock, above each frame's
        // trade_date; reset_index then turns both levels into ordinary columns and numbers the
        // rows from 0.
        py::object joined = pd().attr("concat")(frames, "names"_a = names);
        return joined.attr("reset_index")();
    });
}

// Calls the benchmarks time against the functions.
PyObject* noop(PyObject*, PyObject* args, PyObject* kwargs) {
    return ob::guarded([&] { return py::object(py::none()); });
}

}  // namespace

ORVANE_MODULE(quest_api, m) {
    // Has to be set before anything calls global(). The reference is released from its owner and
    // not given back, so the dict stays valid for the handle for the rest of the process.
    g_globals = py::object(m.attr("__dict__")).release();
    auto take = [&](const char* name, const char* module, const char* attr) {
        m.attr(name) = ob::import_attr(module, attr);
    };
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    take("datetime", "datetime", "datetime");
    take("timedelta", "datetime", "timedelta");
    take("string_types", "six", "string_types");
    take("DataProxy", "orvane.mod.stock.data.data_proxy", "DataProxy");
    take("FastDataSource", "orvane.mod.stock.data.rapid_feed", "FastDataSource");
    take("KVInvalidArgument", "trovex.utils.exception", "KVInvalidArgument");
    take("pd_Panel", "orvane.mod.kelvra.utils.compat", "pd_Panel");
    take("accepts", "orvane.mod.kelvra.utils.pyvalid", "accepts");
    take("DateValidator", "orvane.mod.kelvra.utils.pyvalid", "DateValidator");
    take("get_price", "orvane.mod.kelvra.research.quest_api", "get_price");
    take("get_trade_days", "orvane.mod.kelvra.research.quest_api", "get_trade_days");
    take("FUTURES_DAILY_FIELDS", "orvane.mod.stock.utils.const", "FUTURES_DAILY_FIELDS");
    take("FUTURES_MINUTE_FIELDS", "orvane.mod.stock.utils.const", "FUTURES_MINUTE_FIELDS");
    take("Environment", "trovex.environment", "Environment");
    take("_", "orvane.mod.stock.utils.i18n", "gettext");

    // Built while the module is being imported, so the classes taken above must be in place, and a
    // failure in either constructor makes the import fail.
    m.attr("data_proxy") = m.attr("DataProxy")(m.attr("FastDataSource")());

    py::object none = py::none(), no = py::bool_(false), zero = py::int_(0);
    // The order in each list fixes the positions at which the functions read their bound values.
    // An entry written with {} carries no default object, which differs from none, a default of
    // Python's None. The lists are filled before the functions are created below.
    P_price_future = {{"symbol_list", {}}, {"start_date", {}}, {"end_date", {}}, {"fre_step", {}}, {"fields", none},
                      {"skip_paused", no}, {"fq", none}, {"bar_count", zero}, {"is_panel", zero}};
    P_price_stock = {{"inst_id_list", {}}, {"start_date", {}}, {"end_date", {}}, {"fre_step", py::str("1d")},
                     {"fields", none}, {"bar_count", zero}, {"fq", py::str("pre")}};
    P_candle = {{"securities", {}}, {"end_date", py::str("20180101")}, {"fre_step", py::str("1d")}, {"fields", none},
                {"skip_paused", no}, {"fq", py::str("pre")}, {"bar_count", zero}, {"is_panel", no}};
    P_operate_index = {{"result_frame", {}}, {"end_dt", {}}, {"oneminute", no}};
    P_minute_step = {{"securities", {}}, {"fre_step", {}}, {"fields", {}}, {"skip_paused", {}}, {"fq", {}},
                     {"end_date", {}}, {"step", {}}, {"bar_count", {}}, {"frequency", {}}, {"is_panel", {}}};
    P_trade_minutes = {{"symbol", {}}, {"start_date", {}}, {"end_date", {}}, {"count", {}}};
    P_day_step = {{"frequency", {}}, {"date_list", {}}, {"securities", {}}, {"fields", {}},
                  {"skip_paused", {}}, {"fq", {}}, {"bar_count", {}}, {"is_panel", {}}};
    P_generate = {{"orgin_data", {}}, {"show_fields", {}}};
    P_interval = {{"dtstr", {}}, {"n", {}}};
    P_future_code = {{"underlying_symbol", {}}, {"date", none}};
    P_futures_info = {{"symbol", {}}, {"date", none}};
    P_dominate = {{"symbol", {}}, {"date", none}, {"seq", zero}};
    P_securities = {{"ty", none}, {"date", none}};
    P_dividend = {{"symbol", {}}, {"start_date", {}}, {"end_date", {}}, {"fields", none}};
    P_option = {{"date", none}};
    P_tick = {{"securities", {}}, {"start_date", {}}, {"end_date", {}}, {"fields", {}}};

    py::object text = py::module_::import("builtins").attr("str");
    py::object list = py::module_::import("builtins").attr("list");
    py::object integer = py::module_::import("builtins").attr("int");
    py::object text_or_list = py::make_tuple(text, list);
    py::object DateValidator = m.attr("DateValidator");
    auto date = [&] { return DateValidator(); };

    struct Entry {
        const char* name;
        ob::native_body body;
        const Params* params;
        const char* doc;
        std::vector<py::object> checks;  // empty: not wrapped
    };
    const char* future_code_doc =
        "\n    获取某一期货品种在策略当前日期的可交易合约order_book_id列表。按照到期月份，下标从小到大排列，"
        "返回列表中第一个合约对应的就是该品种的近月合约。\n\n"
        "    :param str underlying_symbol: 期货合约品种，例如沪深300股指期货为'IF'\n"
        "    :param date 20160101\n"
        "    :return: list[`str`]\n\n"
        "    :example:\n    ";
    const char* dominate_doc =
        "\n    获取期货主力合约、次主力合约等等\n"
        "    :param symbol: 期货合约品种，例如沪深300股指期货为'IF'\n"
        "    :param date: ‘20200308’\n"
        "    :param seq: 默认为0表示主力合约，为1表示次主力合约，依次按序列推，超出序列返回None\n"
        "    :return: str 期货代码\n    ";
    const char* option_doc =
        "\n    获取可交易的50ETF期权代码\n"
        "    :param date: 日期，不传表示当天\n"
        "    :return: pandas.DataFrame\n    ";
    std::vector<Entry> entries = {
        {"get_price_future", get_price_future, &P_price_future, nullptr, {text_or_list, date(), date(), text}},
        {"get_price_stock", get_price_stock, &P_price_stock, nullptr, {}},
        {"get_candle_stick_future", get_candle_stick_future, &P_candle, nullptr, {}},
        {"operate_index", operate_index, &P_operate_index, nullptr, {}},
        {"minute_step_process", minute_step_process, &P_minute_step, nullptr, {}},
        {"get_trade_minutes", get_trade_minutes, &P_trade_minutes, nullptr, {}},
        {"day_step_process", day_step_process, &P_day_step, nullptr, {}},
        {"generate_pd_data", generate_pd_data, &P_generate, nullptr, {}},
        {"get_wek_interval", get_wek_interval, &P_interval, nullptr, {}},
        {"get_mon_interval", get_mon_interval, &P_interval, nullptr, {}},
        {"get_yea_interval", get_yea_interval, &P_interval, nullptr, {}},
        {"get_future_code", get_future_code, &P_future_code, future_code_doc, {text, date()}},
        {"get_futures_info", get_futures_info, &P_futures_info, "\n    获取合约种类的信息\n    ", {text, date()}},
        {"get_futures_dominate", get_futures_dominate, &P_dominate, dominate_doc, {text, date(), integer}},
        {"get_all_securities", get_all_securities, &P_securities, nullptr, {text, date()}},
        {"get_dividend_information", get_dividend_information, &P_dividend, nullptr, {text_or_list, date(), date(), list}},
        {"get_option_code", get_option_code, &P_option, option_doc, {}},
        {"get_tick", get_tick, &P_tick, nullptr, {text_or_list, date(), date(), list}},
    };
    py::object accepts = m.attr("accepts");
    for (auto& e : entries) {
        py::object fn = ob::make_function(e.body, py::none(), e.name, e.name, kModule, e.doc);
        // The signature is set on the bare function, before accepts wraps it, since afterwards fn
        // refers to whatever the decorator returned.
        ob::set_signature(fn, *e.params);
        if (!e.checks.empty()) {
            // The checks are passed in the order of the function's leading parameters, so they
            // must follow the parameter list. Later parameters, such as seq's neighbours in longer
            // lists, have none unless they are listed.
            py::tuple specs(e.checks.size());
            for (size_t i = 0; i < e.checks.size(); ++i) specs[i] = e.checks[i];
            fn = accepts(*specs)(fn);
        }
        // The wrapped function is what global() finds, so calls between functions, such as
        // get_futures_dominate asking get_price_future, pass the argument checks as well.
        m.attr(e.name) = fn;
    }
    m.attr("noop") = ob::make_function(noop, py::none(), "noop", "noop", kModule);

    // Governs only what a star import brings in. get_price_stock, the interval and step helpers
    // and noop are left out but can still be reached as attributes, which global() needs for the
    // helpers.
    py::list all;
    for (const char* name : {"get_price_future", "get_candle_stick_future", "get_futures_dominate", "get_futures_info",
                             "get_future_code", "get_all_securities", "get_dividend_information", "get_option_code",
                             "get_tick"})
        all.append(name);
    m.attr("__all__") = all;
}
