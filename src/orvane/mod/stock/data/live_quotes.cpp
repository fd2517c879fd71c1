// core: live
// Real-time quote requests: the stock, futures and option quote services
// reached through the web API's brennic_request, their field tables and
// time codes, and the runner that retries a request.
#include <Python.h>
#include <datetime.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "call_args.hpp"
#include "fast_method.hpp"
#include "fastcall.hpp"
#include "live/json_doc.hpp"
#include "live/repair.hpp"
#include "live/timecode.hpp"
#include "live/xml_reply.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "text_utf8.hpp"
#include "truth.hpp"
#include "type_init.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using orvane::bind::is_text;
using orvane::bind::truthy;
namespace lv = orvane::live;

namespace {

// The Python-side module name. new_class hands it to make_type for the request classes and
// RealData, and add_function passes it to CPython as the module of the plain functions, so both
// report the same home.
constexpr const char* kModule = "orvane.mod.stock.data.live_quotes";

// Objects used on every call; the module lives as long as the process.
struct Refs {
    py::handle module, timestamp, nat, dataframe, np_empty, np_nan, parse_error, api_exception, json_decode_error;
    py::handle getsizeof, base_init, str_last_symbol_dict, kw_last_symbol_dict, str_ticker, str_decode, str_value;
    py::handle str_gb2312, str_trade_date, str_normalize, str_m;
};
// Filled by the module init at the bottom. Until then its handles are null, so no helper that
// reads R may run earlier.
Refs R;

// Gives up the owning wrapper without dropping its reference. The object then stays alive for the
// whole process, and no static destructor touches it after the interpreter has ended.
py::handle keep(py::object o) { return o.release(); }

// Looks the name up on the Python module at call time, so a field list or system_log reassigned
// there is seen by the next call. A request keeps the kv_api it read in base_init.
py::object mod(const char* name) { return R.module.attr(name); }

// A text of the readers (UTF-8, lone surrogates kept) as the host's text.
py::object str_of(std::string_view s) {
    return orvane::bind::own(PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogatepass"));
}

// The UTF-8 form of str(v), lone surrogates kept as the JSON reader keeps them.
std::string wtf8(py::handle v) {
    // The ids in a Table pass through here, so they can be compared byte for byte with the UTF-8
    // ids in a reply. Taking the size from the bytes object keeps a zero byte inside the text.
    py::object b = orvane::bind::own(PyUnicode_AsEncodedString(py::str(v).ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.ptr()), size_t(PyBytes_GET_SIZE(b.ptr())));
}

// ---------------------------------------------------------------- times

py::object timestamp_of_fields(const lv::Fields& f) {
    // Needs the datetime C API that the module init imports. The microsecond argument is 0, so
    // times built here have whole seconds.
    PyObject* dt = PyDateTime_FromDateAndTime(f.year, f.month, f.day, f.hour, f.minute, f.second, 0);
    if (!dt) throw py::error_already_set();
    py::object d = py::reinterpret_steal<py::object>(dt);
    PyObject* argv[1] = {d.ptr()};
    return orvane::bind::own(orvane::bind::vcall(R.timestamp.ptr(), argv, 1));
}

py::object timestamp_of_ns(int64_t ns) { return timestamp_of_fields(lv::from_ns(ns)); }

// A bar time as the reader delivers it: nothing, a nanosecond key, or an
// object the host's parser made (NaT, a zoned time).
struct TimeVal {
    // Null stands for a time that is absent or could not be read, and becomes None in box(). Ns
    // keeps the value as a plain integer, so a column of such times can be built without one
    // Python object per row. With Obj, ns is unused and obj holds the value.
    enum Kind { Null, Ns, Obj } kind = Null;
    int64_t ns = 0;
    py::object obj;
};

// Used where a time must be handed out as a Python object: the _convert_dt result and the rows
// given to a hook. The unhooked path keeps the TimeVal and leaves the conversion to
// TypedFrame.build.
py::object box(const TimeVal& t) {
    if (t.kind == TimeVal::Ns) return timestamp_of_ns(t.ns);
    if (t.kind == TimeVal::Obj) return t.obj;
    return py::none();
}

// The host's Timestamp of a text (its errors propagate).
TimeVal timestamp_text(py::handle text) {
    TimeVal t;
    t.kind = TimeVal::Obj;
    t.obj = R.timestamp(text);
    return t;
}

// Tries the C++ reader first and turns to pandas just for texts it declines. The two outcomes
// differ in kind, Ns or Obj, and a column with even one Obj is later built as a list of objects.
TimeVal time_text(std::string_view s) {
    if (auto f = lv::parse_time_text(s)) return TimeVal{TimeVal::Ns, lv::to_ns(*f), {}};
    return timestamp_text(py::str(s.data(), s.size()));
}

// "{year}-{month}-{day} {hour}:{minute}" of packed fields, as the host's
// parser would read it when the fields are no valid minute.
std::string packed_text(const lv::Fields& f) {
    return std::to_string(f.year) + "-" + std::to_string(f.month) + "-" + std::to_string(f.day) + " " +
           std::to_string(f.hour) + ":" + std::to_string(f.minute);
}

TimeVal decode_packed(py::handle value) {
    // PyNumber_Index accepts integer-like objects such as numpy integers, and raises TypeError for
    // a float or a text instead of rounding or parsing it.
    py::object index = orvane::bind::own(PyNumber_Index(value.ptr()));
    int overflow = 0;
    long long code = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // -1 is both a possible value and the error mark, so the error indicator has to be checked
    // too. An integer too large for long long sets overflow without an exception and is refused by
    // the range test below.
    if (code == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || code < 0 || code >= lv::kPackedLimit) {
        PyErr_Format(PyExc_ValueError, "packed time code %S is outside 0 to 2^28 - 1", index.ptr());
        throw py::error_already_set();
    }
    // Being in range does not make the unpacked fields a real calendar minute. When they are not,
    // they are written out as text and given to Timestamp, so the outcome, mostly an error, is the
    // one pandas gives.
    lv::Fields f = lv::unpack(code);
    if (lv::valid_fields(f)) return TimeVal{TimeVal::Ns, lv::to_ns(f), {}};
    return timestamp_text(py::str(packed_text(f)));
}

// The slow path for decimal codes: the digits are rewritten as a date text that Timestamp parses.
// Digits from which no year can be taken raise ValueError with the digits in the message.
TimeVal decode_decimal_digits(const std::string& digits) {
    int64_t year = 0;
    auto text = lv::decimal_text(digits, &year);
    if (!text) orvane::bind::raise(PyExc_ValueError, "decimal time code " + digits + " has no year");
    return timestamp_text(py::str(*text));
}

TimeVal decode_decimal(py::handle value) {
    // The exact type check sends bool and other int subclasses through str() below, as it does for
    // non-integers. A plain int also goes that way when it overflows long long or when
    // decimal_fields finds no valid time in it.
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long long code = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (!overflow)
            if (auto f = lv::decimal_fields(code)) return TimeVal{TimeVal::Ns, lv::to_ns(*f), {}};
    }
    return decode_decimal_digits(orvane::bind::utf8_of(py::str(value)));
}

// The same two steps as decode_decimal for a code that is already a C++ integer, which spares
// making a Python int for each bar of an XML reply.
TimeVal decode_decimal_int(int64_t code) {
    if (auto f = lv::decimal_fields(code)) return TimeVal{TimeVal::Ns, lv::to_ns(*f), {}};
    return decode_decimal_digits(std::to_string(code));
}

// The packed code of the minute a text names.
long long encode_text(py::handle text) {
    lv::Fields f;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw py::error_already_set();
    // The view points into the UTF-8 buffer cached inside the str object, so text must stay alive
    // while it is parsed.
    if (auto quick = lv::parse_time_text(std::string_view(s, size_t(n)))) {
        f = *quick;
    } else {
        py::object ts = R.timestamp(text);
        // NaT has to be caught before its fields are read: its year, month and so on are NaN, not
        // integers, and the caller would get an error that does not name the text.
        if (ts.is(R.nat)) {
            PyErr_Format(PyExc_ValueError, "%R names no minute", text.ptr());
            throw py::error_already_set();
        }
        using orvane::bind::index_ll;
        // Just the fields down to the minute are copied; seconds in the Timestamp play no part in
        // the packed code.
        f.year = int(index_ll(ts.attr("year")));
        f.month = int(index_ll(ts.attr("month")));
        f.day = int(index_ll(ts.attr("day")));
        f.hour = int(index_ll(ts.attr("hour")));
        f.minute = int(index_ll(ts.attr("minute")));
    }
    // pack gives no value when the year does not fit the code, which becomes a ValueError naming
    // the year.
    auto code = lv::pack(f);
    if (!code)
        orvane::bind::raise(PyExc_ValueError,
                            "year " + std::to_string(f.year) + " is outside the packed time code's 1900 to 2155");
    return *code;
}

py::object convert_dt(py::handle date_obj, py::handle binary) {
    // The argument's type picks the direction. A text is encoded to a packed integer whatever
    // binary says; anything else is decoded, as a packed code when binary is truthy and as a
    // decimal code otherwise.
    if (PyUnicode_Check(date_obj.ptr())) return py::int_(encode_text(date_obj));
    TimeVal t = truthy(binary) ? decode_packed(date_obj) : decode_decimal(date_obj);
    return box(t);
}

PyObject* convert_dt_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"date_obj", "binary"};
    static const orvane::bind::Params p{"_convert_dt", names, 2, 1, 0};
    PyObject* a[2];
    if (!orvane::bind::bind_args(p, args, nargs, kwnames, a)) return nullptr;
    return orvane::bind::guarded([&] {
        // Stands in for an omitted binary, whose slot bind_args leaves null. It is a local object
        // so that the handle passed on stays valid for the whole call.
        py::object zero = py::int_(0);
        return convert_dt(a[0], a[1] ? py::handle(a[1]) : py::handle(zero));
    });
}

// -------------------------------------------------------------- frames

// The reply's bar times in nanoseconds, the unit of the system's time keys.
// The frame library infers the unit of times it is given as objects (parsed
// by the host, or from a hook's rows): nanoseconds in the host's releases,
// the values' own unit (microseconds or coarser) in newer ones.  Times
// beyond the nanosecond range stay as inferred.
py::object nanosecond_times(py::object frame) {
    // An empty frame, or rows from a hook that dropped the column, has no trade_date and is
    // returned as it is.
    if (!truthy(frame.attr("__contains__")(R.str_trade_date))) return frame;
    py::object times = frame[R.str_trade_date];
    py::object dtype = times.attr("dtype");
    // A column of NaN floats or of mixed objects has another dtype kind, and the dt accessor used
    // below would raise on it.
    if (!is_text(dtype.attr("kind"), "M")) return frame;
    const std::string form = orvane::bind::utf8_of(dtype.attr("str"));  // '<M8[ns]'; '|M8[ns]' with a zone
    // The last four characters carry the unit for columns without a zone. For example '<M8[ns]' is
    // left alone, while '<M8[us]' goes on to as_unit("ns").
    if (form.size() >= 4 && form.compare(form.size() - 4, 4, "[ns]") == 0) return frame;
    try {
        frame[R.str_trade_date] = times.attr("dt").attr("as_unit")("ns");
    } catch (py::error_already_set& e) {
        // pandas signals a time outside the nanosecond range with a subclass of ValueError. The
        // assignment has not happened by then, so the frame still holds the inferred column.
        if (!e.matches(PyExc_ValueError)) throw;  // out of range
    }
    return frame;
}

// How a reply spells its bar times. StockMinute reads decimal integer codes and StockDaily date
// texts. Option takes eight characters as a day and anything else as a decimal code. FutureText
// reads texts or digits as a date, and FuturePacked reads packed codes.
enum class TimeMode { StockMinute, StockDaily, Option, FutureText, FuturePacked };

// A column of the reader's own rows: floats or bar times, each row missing
// (0), null (1) or set (2); times the host's parser made stay objects.
struct TypedCol {
    py::object name;
    bool is_time = false;
    std::vector<double> f;
    std::vector<int64_t> t;
    std::vector<uint8_t> st;
    // Pairs of row number and Python object, in rising row order with at most one pair per row.
    // build() walks them with a single cursor and relies on that order.
    std::vector<std::pair<size_t, py::object>> odd;
};

// Collects an unhooked reply column by column. Call new_row first for each record, then col() and
// one of the setters for each field; the setters write to the last row, so they need at least one.
// Every column's st, and its f or t, has exactly rows entries throughout.
struct TypedFrame {
    std::vector<TypedCol> cols;
    std::vector<long> col_of_field;  // field position -> column, or -1
    py::list ticker;
    size_t rows = 0;

    explicit TypedFrame(size_t nfields) : col_of_field(nfields, -1) {}

    void new_row(py::handle code) {
        // Each existing column grows by one entry in state 0, so a field the record never mentions
        // stays marked as missing without further work.
        ticker.append(code);
        ++rows;
        for (auto& c : cols) {
            c.st.push_back(0);
            if (c.is_time)
                c.t.push_back(0);
            else
                c.f.push_back(0);
        }
    }
    TypedCol& col(size_t field, py::handle name, bool is_time) {
        // Columns are made when a field first appears, so their order in the frame follows the
        // reply and fields that never come make no column. A column born in row 3 gets its earlier
        // rows filled with state 0. The returned reference dies when a later call adds a column,
        // so use it before the next col().
        long& k = col_of_field[field];
        if (k < 0) {
            TypedCol c;
            c.name = py::reinterpret_borrow<py::object>(name);
            c.is_time = is_time;
            c.st.assign(rows, 0);
            if (is_time)
                c.t.assign(rows, 0);
            else
                c.f.assign(rows, 0);
            cols.push_back(std::move(c));
            k = long(cols.size() - 1);
        }
        return cols[size_t(k)];
    }
    void set_float(TypedCol& c, bool ok, double v) {
        size_t r = rows - 1;
        // A value that could not be read is a null (1), not a missing field (0). build() needs the
        // difference when a column holds no value at all.
        c.st[r] = ok ? 2 : 1;
        c.f[r] = ok ? v : 0;
    }
    void set_time(TypedCol& c, TimeVal&& v) {
        size_t r = rows - 1;
        // A record can name the same field twice and the last value wins. An object stored for
        // this row by the earlier value must go, or build() would take it in place of the new
        // time.
        for (auto it = c.odd.begin(); it != c.odd.end(); ++it)
            if (it->first == r) {
                c.odd.erase(it);
                break;
            }
        if (v.kind == TimeVal::Null) {
            c.st[r] = 1;
        } else if (v.kind == TimeVal::Ns) {
            c.st[r] = 2;
            c.t[r] = v.ns;
        } else {
            c.st[r] = 2;
            c.odd.emplace_back(r, std::move(v.obj));
        }
    }

    py::object build() const {
        // No records gives a frame without any columns, not even ticker.
        if (rows == 0) return R.dataframe(py::list());
        py::dict data;
        data[R.str_ticker] = ticker;
        // The column type follows from the counts of set and missing rows. With the rows 10.0,
        // null and missing, a float column becomes 10, NaN, NaN. If all rows are null it holds
        // None objects, and if none is set but some are missing it is NaN floats, for a time
        // column too.
        for (const auto& c : cols) {
            size_t nval = 0, nmiss = 0;
            for (uint8_t s : c.st) nval += s == 2, nmiss += s == 0;
            if (!c.odd.empty()) {
                // Times the host parsed itself: let the frame infer the column.
                py::list vals;
                size_t oi = 0;
                for (size_t r = 0; r < rows; ++r) {
                    // Rows are taken from three sources: the host's own object, a Timestamp made
                    // from the nanosecond key, or None or NaN for a null or a missing row. odd is
                    // tested first because such rows also carry state 2 while their t entry is not
                    // the time.
                    if (oi < c.odd.size() && c.odd[oi].first == r) {
                        vals.append(c.odd[oi++].second);
                    } else if (c.st[r] == 2) {
                        vals.append(timestamp_of_ns(c.t[r]));
                    } else {
                        vals.append(c.st[r] == 1 ? py::none() : py::reinterpret_borrow<py::object>(R.np_nan));
                    }
                }
                data[c.name] = vals;
                continue;
            }
            if (nval == 0 && nmiss == 0) {
                // Only nulls: an object column of None, as the frame makes it.
                py::list vals;
                for (size_t r = 0; r < rows; ++r) vals.append(py::none());
                data[c.name] = vals;
                continue;
            }
            if (!c.is_time || nval == 0) {
                py::array_t<double> a(static_cast<py::ssize_t>(rows));
                double* p = a.mutable_data();
                for (size_t r = 0; r < rows; ++r) p[r] = c.st[r] == 2 && !c.is_time ? c.f[r] : lv::kNaN;
                data[c.name] = a;
            } else {
                py::array_t<int64_t> a(static_cast<py::ssize_t>(rows));
                int64_t* p = a.mutable_data();
                // INT64_MIN is the bit pattern numpy uses for NaT, so null and missing rows both
                // show up as NaT.
                for (size_t r = 0; r < rows; ++r) p[r] = c.st[r] == 2 ? c.t[r] : INT64_MIN;
                // view reinterprets the same 64-bit integers as nanosecond datetimes, with no
                // conversion and no copy.
                data[c.name] = a.attr("view")("M8[ns]");
            }
        }
        return R.dataframe(data);
    }
};

bool is_naive_timestamp(PyObject* v) {
    // Exact type, not a subclass. NaT has a type of its own and is therefore no match, which sends
    // a hook's column holding it to the list branch of frame_of_rows.
    if (Py_TYPE(v) != reinterpret_cast<PyTypeObject*>(R.timestamp.ptr())) return false;
    PyObject* tz = PyObject_GetAttrString(v, "tzinfo");
    if (!tz) {
        // An ordinary error from reading tzinfo counts as "not naive", so the column falls back to
        // pandas' own inference. KeyboardInterrupt and its like still propagate.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    bool naive = tz == Py_None;
    Py_DECREF(tz);
    return naive;
}

// The frame of rows made or returned by a hook, with the column types the
// frame library gives a list of such maps.  Anything but plain maps with
// plain text keys goes to the library itself: another key's hash or
// comparison is host code, which may change the rows while they are read.
py::object frame_of_rows(const std::vector<py::object>& rows) {
    // Kept as the fallback argument: whenever the rows do not qualify for the quick path, this
    // list goes to DataFrame unchanged.
    py::list as_list;
    for (const auto& r : rows) as_list.append(r);
    if (rows.empty()) return R.dataframe(as_list);
    // All rows are checked before any is read, so the quick path is taken for the whole set or not
    // at all.
    for (const auto& r : rows) {
        if (!PyDict_CheckExact(r.ptr())) return R.dataframe(as_list);
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(r.ptr(), &pos, &k, &v))
            if (!PyUnicode_CheckExact(k)) return R.dataframe(as_list);
    }
    struct Col {
        py::object key;
        std::vector<py::object> v;  // held: an allocation may run finalizers that change the rows
    };
    std::vector<Col> cols;
    // Maps each key to its position in cols. Columns come in order of first appearance: {a: 1.0}
    // followed by {b: 2.0} gives a = 1.0, NaN and b = NaN, 2.0.
    py::dict index;
    const size_t n = rows.size();
    for (size_t i = 0; i < n; ++i) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        // The size at the start of the row, compared after each entry, since PyDict_Next must not
        // go on over a map that grew or shrank.
        const Py_ssize_t size = PyDict_GET_SIZE(rows[i].ptr());
        while (PyDict_Next(rows[i].ptr(), &pos, &k, &v)) {
            // Takes a reference at once, because k and v are borrowed from the row and the calls
            // below allocate.
            py::object value = py::reinterpret_borrow<py::object>(v);
            PyObject* at = PyDict_GetItemWithError(index.ptr(), k);
            size_t c;
            if (!at) {
                // PyDict_GetItemWithError returns null both for an absent key and for a failure;
                // only the error indicator tells them apart.
                if (PyErr_Occurred()) throw py::error_already_set();
                c = cols.size();
                // The column starts with n null entries. An entry still null at the end means that
                // row lacked the key, which is kept apart from a stored None.
                cols.push_back(Col{py::reinterpret_borrow<py::object>(k), std::vector<py::object>(n)});
                index[py::handle(k)] = py::int_(c);
            } else {
                c = PyLong_AsSize_t(at);
            }
            cols[c].v[i] = std::move(value);
            if (PyDict_GET_SIZE(rows[i].ptr()) != size)
                orvane::bind::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
    }
    py::dict data;
    for (auto& c : cols) {
        // Sorts the column's values into floats, naive timestamps, None, missing and other. An int
        // is "other", so a column with one goes to pandas as a list and its type is inferred
        // there.
        size_t nf = 0, nt = 0, nnone = 0, nmiss = 0, nother = 0;
        for (const py::object& o : c.v) {
            PyObject* v = o.ptr();
            if (!v)
                ++nmiss;
            else if (v == Py_None)
                ++nnone;
            else if (PyFloat_Check(v))
                ++nf;
            else if (is_naive_timestamp(v))
                ++nt;
            else
                ++nother;
        }
        // Floats, with or without gaps: None and missing rows both turn into NaN.
        if (nother == 0 && nf > 0 && nt == 0) {
            py::array_t<double> a(static_cast<py::ssize_t>(n));
            double* p = a.mutable_data();
            for (size_t r = 0; r < n; ++r)
                p[r] = c.v[r] && !c.v[r].is_none() ? PyFloat_AS_DOUBLE(c.v[r].ptr()) : lv::kNaN;
            data[c.key] = a;
        } else if (nother == 0 && nt > 0 && nf == 0) {
            py::array_t<int64_t> a(static_cast<py::ssize_t>(n));
            int64_t* p = a.mutable_data();
            // Timestamp.value is the time in nanoseconds since the epoch, the unit the array is
            // viewed as two lines below. Rows without a time get the NaT pattern.
            for (size_t r = 0; r < n; ++r)
                p[r] = c.v[r] && !c.v[r].is_none() ? c.v[r].attr("value").cast<int64_t>() : INT64_MIN;
            data[c.key] = a.attr("view")("M8[ns]");
        } else if (nother == 0 && nf == 0 && nt == 0 && nmiss > 0) {
            py::array_t<double> a(static_cast<py::ssize_t>(n));
            double* p = a.mutable_data();
            for (size_t r = 0; r < n; ++r) p[r] = lv::kNaN;
            data[c.key] = a;
        } else {
            py::list vals;
            // Mixed or unknown values go in untouched. Just the missing rows need a filler, since
            // a null pointer cannot be put in a list.
            for (const py::object& v : c.v) vals.append(v ? py::handle(v) : R.np_nan);
            data[c.key] = vals;
        }
    }
    return R.dataframe(data);
}

// A hook call: hook(row) or hook(row, last_symbol_dict=prev).  False when
// the hook raised an ordinary error (the record is dropped).
bool call_hook(PyObject* hook, PyObject* row, PyObject* prev, py::object& kept) {
    // In the vectorcall layout keyword values follow the positional ones. argv therefore holds row
    // as the single positional argument, and prev is read as the value of last_symbol_dict when
    // the names tuple is passed. With a null prev the second slot is ignored.
    PyObject* argv[2] = {row, prev};
    PyObject* r = prev ? orvane::bind::vectorcall(hook, argv, 1, R.kw_last_symbol_dict.ptr())
                       : orvane::bind::vectorcall(hook, argv, 1, nullptr);
    if (!r) {
        // Errors derived from Exception cost just this record. Others, such as KeyboardInterrupt,
        // end the whole parse.
        if (PyErr_ExceptionMatches(PyExc_Exception)) {
            PyErr_Clear();
            return false;
        }
        throw py::error_already_set();
    }
    kept = py::reinterpret_steal<py::object>(r);
    return true;
}

// ---------------------------------------------------------- field tables

struct Table {
    // ids and names are parallel: the index found in ids picks the column name from names. The two
    // lists may differ in length, which position() checks when an id is found.
    std::vector<std::string> ids;
    std::vector<py::object> names;

    Table(py::handle names_list, py::handle ids_list) {
        py::list ns(py::reinterpret_borrow<py::object>(names_list)), is(py::reinterpret_borrow<py::object>(ids_list));
        size_t n = std::min(py::len(ns), py::len(is));
        for (size_t i = 0; i < py::len(is); ++i) ids.push_back(wtf8(is[i]));
        for (size_t i = 0; i < py::len(ns); ++i) names.push_back(ns[i]);
        (void)n;
    }
    // The name paired with `id`; a value error as list.index gives it when
    // the id is not in the table.
    size_t position(bool has_id, std::string_view id) const {
        // The first match wins, so an id maps to one position and through it to one column in
        // TypedFrame. An id not in the table ends the parse with ValueError, and so does an item
        // without an id, shown as None.
        if (has_id)
            for (size_t i = 0; i < ids.size(); ++i)
                if (ids[i] == id) {
                    if (i >= names.size()) throw py::index_error("list index out of range");
                    return i;
                }
        py::object shown = has_id ? str_of(id) : py::none();
        PyErr_Format(PyExc_ValueError, "%R is not in list", shown.ptr());
        throw py::error_already_set();
    }
};

// ------------------------------------------------------------ XML replies

// The value of one item: a float, or the bar time under the request's rule.
double read_float_text(std::string_view text, bool& ok) {
    if (auto v = lv::parse_plain_float(text)) {
        ok = true;
        return *v;
    }
    // Other forms (nan, inf, underscores, wide digits) as the host reads them.
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "surrogatepass");
    // A failed decode leaves s null and skips the conversion, so both failures end in the branch
    // below. A text Python's float() refuses, such as "n/a", comes back with ok false and becomes
    // a null cell instead of an error.
    PyObject* f = s ? PyFloat_FromString(s) : nullptr;
    Py_XDECREF(s);
    if (!f) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        ok = false;
        return 0;
    }
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    ok = true;
    return d;
}

TimeVal read_int_time(std::string_view text) {
    // The quick reader covers plain digits. Other forms go through Python's int(), which also
    // accepts surrounding spaces, underscores and wide digits, and raises for the rest;
    // read_time_guarded turns that error into a null.
    if (auto v = lv::parse_plain_int(text)) return decode_decimal_int(*v);
    py::object i = py::module_::import("builtins").attr("int")(py::str(text.data(), text.size()));
    return decode_decimal(i);
}

size_t text_length(std::string_view s) {
    size_t n = 0;
    // Counts the bytes that are not UTF-8 continuation bytes, which gives the number of
    // characters. "中a" is four bytes, E4 B8 AD 61, and two of them (E4 and 61) are counted.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Any ordinary error while reading a time makes it null.
TimeVal read_time_guarded(TimeMode mode, std::string_view text) {
    try {
        switch (mode) {
            case TimeMode::StockMinute: return read_int_time(text);
            case TimeMode::StockDaily: return time_text(text);
            case TimeMode::Option:
                // Eight characters are a plain day such as 20240105, while other lengths are
                // decimal time codes. Characters are counted, not bytes, so wide digits are
                // measured as Python's len() would.
                if (text_length(text) == 8) {
                    if (auto f = lv::parse_time_text(text)) return TimeVal{TimeVal::Ns, lv::to_ns(*f), {}};
                    TimeVal t = timestamp_text(py::str(text.data(), text.size()));
                    // Drops any time of day, so that an option's daily bar is keyed by midnight.
                    t.obj = t.obj.attr("normalize")();
                    return t;
                }
                return read_int_time(text);
            // The two futures modes belong to json_time and do not occur in an XML reply.
            default: return TimeVal{};
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return TimeVal{};
    }
}

// The reply's text as UTF-8: GB2312 decoding is only needed (and only
// checked by the host's codec) when the reply holds bytes beyond ASCII.
struct ReplyText {
    // view points into the buffer of owner, so a ReplyText must outlive all use of the view.
    py::object owner;
    std::string_view view;
};

ReplyText gb2312_text(py::handle reply) {
    ReplyText t;
    if (PyBytes_Check(reply.ptr())) {
        char* data;
        Py_ssize_t n;
        PyBytes_AsStringAndSize(reply.ptr(), &data, &n);
        bool ascii = true;
        // ASCII bytes mean the same in GB2312 and UTF-8. One scan therefore lets such a reply be
        // read in place, without decoding or copying.
        for (Py_ssize_t i = 0; i < n && ascii; ++i) ascii = static_cast<unsigned char>(data[i]) < 0x80;
        if (ascii) {
            t.owner = py::reinterpret_borrow<py::object>(reply);
            t.view = std::string_view(data, size_t(n));
            return t;
        }
        PyObject* s = PyUnicode_Decode(data, n, "gb2312", "strict");
        if (!s) throw py::error_already_set();
        t.owner = py::reinterpret_steal<py::object>(s);
    } else {
        // Whatever the reply is, it is decoded as GB2312 (a text has no
        // decode and fails here, as any value that is no byte string).
        t.owner = reply.attr("decode")(R.str_gb2312);
        if (!PyUnicode_Check(t.owner.ptr())) throw py::type_error("the decoded reply is not a text");
    }
    Py_ssize_t n;
    // The UTF-8 form is cached in the str object and freed with it, which is why owner keeps that
    // object.
    const char* u = PyUnicode_AsUTF8AndSize(t.owner.ptr(), &n);
    if (!u) throw py::error_already_set();
    t.view = std::string_view(u, size_t(n));
    return t;
}

py::object parse_xml(py::handle self, py::handle reply, TimeMode mode) {
    ReplyText text = gb2312_text(reply);
    lv::XmlReply doc;
    lv::XmlError err;
    bool parsed;
    {
        // The parser works on the view and C++ structures alone, while text.owner keeps the buffer
        // alive, so other Python threads can run meanwhile. No Python object may be touched inside
        // this block.
        py::gil_scoped_release unlocked;
        parsed = lv::parse_xml_reply(text.view, doc, err);
    }
    if (!parsed) orvane::bind::raise(R.parse_error, err.message);
    // Tested before the table is built, so a reply without data gives an empty frame without
    // reading fields or fields_id.
    if (!doc.has_data) return R.dataframe(py::list());
    Table table(self.attr("fields"), self.attr("fields_id"));
    py::object hook_obj = self.attr("data_fix_fn");
    const bool hooked = truthy(hook_obj);

    // Makes the ticker value once per code, and all records of that code share it. Unlike item
    // texts, the code is decoded strictly, so malformed UTF-8 raises here.
    auto code_obj = [&](const lv::XmlCodeIndex& c) -> py::object {
        if (!c.has_code) return py::none();
        PyObject* s = PyUnicode_DecodeUTF8(c.code.data(), Py_ssize_t(c.code.size()), "strict");
        if (!s) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(s);
    };

    // Without a hook no Python map is made per record: values go straight into typed columns. The
    // hooked branch further down repeats the same reading rules with boxed values, so a change to
    // one belongs in the other as well.
    if (!hooked) {
        TypedFrame frame(table.ids.size());
        for (const auto& c : doc.codes) {
            py::object code = code_obj(c);
            // Codes, records and items lie in three flat arrays; a code holds a half-open range of
            // records, and a record a half-open range of items.
            for (size_t r = c.record_begin; r < c.record_end; ++r) {
                frame.new_row(code);
                const auto& rec = doc.records[r];
                for (size_t i = rec.item_begin; i < rec.item_end; ++i) {
                    const auto& it = doc.items[i];
                    // Id 5 is paired with "ticker" in the stock table. That column is already
                    // filled from the code, and reading the item as a float would replace it.
                    if (it.has_id && it.id == "5") continue;
                    size_t pos = table.position(it.has_id, it.id);
                    // Id 1 is paired with trade_date in every table set up by the module init, so
                    // it is the one field read as a time.
                    const bool is_time = it.id == "1";
                    TypedCol& col = frame.col(pos, table.names[pos], is_time);
                    if (is_time) {
                        // An item without text is a null, not a missing field.
                        frame.set_time(col, it.has_text ? read_time_guarded(mode, it.text) : TimeVal{});
                    } else {
                        bool ok = false;
                        double v = it.has_text ? read_float_text(it.text, ok) : 0;
                        frame.set_float(col, ok, v);
                    }
                }
            }
        }
        return nanosecond_times(frame.build());
    }

    std::vector<py::object> rows;
    // The hook sees an empty map as the previous row for the first record.
    py::object prev = py::dict();
    for (const auto& c : doc.codes) {
        py::object code = code_obj(c);
        for (size_t r = c.record_begin; r < c.record_end; ++r) {
            py::dict row;
            row[R.str_ticker] = code;
            const auto& rec = doc.records[r];
            for (size_t i = rec.item_begin; i < rec.item_end; ++i) {
                const auto& it = doc.items[i];
                if (it.has_id && it.id == "5") continue;
                size_t pos = table.position(it.has_id, it.id);
                py::object value;
                if (it.id == "1") {
                    value = it.has_text ? box(read_time_guarded(mode, it.text)) : py::none();
                } else {
                    bool ok = false;
                    double v = it.has_text ? read_float_text(it.text, ok) : 0;
                    value = ok ? py::object(py::float_(v)) : py::object(py::none());
                }
                row[table.names[pos]] = value;
            }
            py::object kept;
            // A record whose hook raised is left out, and prev keeps the last row that succeeded.
            // If the second of three records fails, the third is given the first one's result.
            // prev is not reset between codes.
            if (!call_hook(hook_obj.ptr(), row.ptr(), prev.ptr(), kept)) continue;
            rows.push_back(kept);
            prev = kept;
        }
    }
    return nanosecond_times(frame_of_rows(rows));
}

// ------------------------------------------------------------ JSON replies

struct JsonText {
    py::object owner;
    std::string_view view;
};

JsonText json_text(py::handle reply) {
    JsonText t;
    PyObject* o = reply.ptr();
    if (PyUnicode_Check(o)) {
        // Goes through an explicit encode because the str object's cached UTF-8 form is not
        // available for lone surrogates, which a JSON text may hold.
        PyObject* b = PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass");
        if (!b) throw py::error_already_set();
        t.owner = py::reinterpret_steal<py::object>(b);
    } else if (PyBytes_Check(o) || PyByteArray_Check(o)) {
        // The host's JSON reader detects UTF-8, -16 and -32 in bytes.
        py::object enc = py::module_::import("json").attr("detect_encoding")(reply);
        py::object s = reply.attr("decode")(enc, "surrogatepass");
        PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
        if (!b) throw py::error_already_set();
        t.owner = py::reinterpret_steal<py::object>(b);
    } else {
        throw py::type_error(std::string("the JSON object must be str, bytes or bytearray, not ") +
                             Py_TYPE(o)->tp_name);
    }
    t.view = std::string_view(PyBytes_AS_STRING(t.owner.ptr()), size_t(PyBytes_GET_SIZE(t.owner.ptr())));
    return t;
}

// An integer literal as the host reads it (its digit limit included).
py::object int_of(std::string_view digits) {
    // PyLong_FromString needs a terminating zero byte, which a view into the middle of the reply
    // does not have, hence the copy.
    return orvane::bind::own(PyLong_FromString(std::string(digits).c_str(), nullptr, 10));
}

// A JSON value as the host's reader makes it.
py::object json_object(const lv::JsonDoc& d, const lv::JValue& v) {
    switch (v.kind) {
        case lv::JKind::Null: return py::none();
        case lv::JKind::True: return py::bool_(true);
        case lv::JKind::False: return py::bool_(false);
        case lv::JKind::Int: return int_of(v.text);
        case lv::JKind::Float: {
            py::object s = str_of(v.text);
            // Python's JSON reader accepts these three words as numbers. They are mapped directly,
            // and other float literals are parsed from their text.
            if (v.text == "NaN" || v.text == "Infinity" || v.text == "-Infinity")
                return py::float_(v.text == "NaN" ? lv::kNaN
                                                  : (v.text[0] == '-' ? -HUGE_VAL : HUGE_VAL));
            return orvane::bind::own(PyFloat_FromString(s.ptr()));
        }
        case lv::JKind::String: return str_of(v.text);
        case lv::JKind::Array: {
            py::list l;
            // An array's elements lie side by side in d.values from v.first on, so nested values
            // are reached by index and converted by recursion.
            for (uint32_t i = 0; i < v.count; ++i) l.append(json_object(d, d.values[v.first + i]));
            return l;
        }
        case lv::JKind::Object: {
            py::dict m;
            for (uint32_t i = 0; i < v.count; ++i) {
                const auto& mem = d.members[v.first + i];
                // Members store an index into d.values, not the value itself. Assigning in order
                // lets the last value of a repeated key win while the key keeps its first place.
                m[str_of(mem.key)] = json_object(d, d.values[mem.value]);
            }
            return m;
        }
    }
    return py::none();
}

// float(value) of a JSON value; false when it does not convert.
bool json_float(const lv::JsonDoc& d, const lv::JValue& v, double& out) {
    // Follows Python's float(): True is 1.0, False is 0.0 and strings are parsed. Null, arrays and
    // objects do not convert and make a null cell.
    switch (v.kind) {
        case lv::JKind::True: out = 1; return true;
        case lv::JKind::False: out = 0; return true;
        case lv::JKind::Int:
        case lv::JKind::Float: {
            if (auto x = lv::parse_plain_float(v.text)) {
                out = *x;
                return true;
            }
            // Reached when the quick reader declines the literal. An integer too large for a
            // double raises OverflowError here and so becomes a null cell.
            try {
                py::object o = json_object(d, v);
                PyObject* f = PyNumber_Float(o.ptr());
                if (!f) throw py::error_already_set();
                out = PyFloat_AS_DOUBLE(f);
                Py_DECREF(f);
                return true;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return false;
            }
        }
        case lv::JKind::String: {
            bool ok = false;
            out = read_float_text(v.text, ok);
            return ok;
        }
        default: return false;
    }
}

TimeVal json_time(const lv::JsonDoc& d, const lv::JValue& v, TimeMode mode) {
    try {
        if (mode == TimeMode::FuturePacked) {
            if (v.kind == lv::JKind::Int) {
                if (auto x = lv::parse_plain_int(v.text)) {
                    // The limits decode_packed enforces, tested here without raising: its error
                    // would just be caught below and turned into the same null, at a higher cost.
                    if (*x < 0 || *x >= lv::kPackedLimit) return TimeVal{};
                    lv::Fields f = lv::unpack(*x);
                    if (lv::valid_fields(f)) return TimeVal{TimeVal::Ns, lv::to_ns(f), {}};
                    return timestamp_text(py::str(packed_text(f)));
                }
                return decode_packed(json_object(d, v));
            }
            if (v.kind == lv::JKind::String) {
                // A packed code written as digits is the integer it spells.
                py::object i = py::module_::import("builtins").attr("int")(str_of(v.text));
                return decode_packed(i);
            }
            if (v.kind == lv::JKind::Null) return TimeVal{};
            // Other kinds are left to the host's integer rules, so a float or a list raises
            // TypeError and ends as a null. True is an integer to Python and is read as the code
            // 1.
            return decode_packed(json_object(d, v));
        }
        switch (v.kind) {
            case lv::JKind::Null: return TimeVal{};
            case lv::JKind::String: return time_text(v.text);
            // The digits are read as a date text, so 20240105 is 5 January 2024. Timestamp would
            // take the same integer as nanoseconds since 1970.
            case lv::JKind::Int: return time_text(v.text);
            default: return timestamp_text(py::str(json_object(d, v)));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return TimeVal{};
    }
}

[[noreturn]] void json_error(const lv::JsonError& err, const JsonText& t) {
    // The host reader's error, with the document and position it reports.
    py::object doc = str_of(t.view);
    // The parser reports a byte offset, but JSONDecodeError counts characters. With two three-byte
    // characters before the fault, byte 6 becomes position 2.
    size_t chars = text_length(t.view.substr(0, err.pos));
    // The tuple becomes the constructor's arguments (message, document, position), from which
    // JSONDecodeError works out line and column.
    PyErr_SetObject(R.json_decode_error.ptr(),
                    py::make_tuple(err.message, doc, chars).ptr());
    throw py::error_already_set();
}

// The returned reference points into d.values and is valid as long as the document is. The kind is
// tested first, so a wrongly shaped reply gives a TypeError and an absent key a KeyError.
const lv::JValue& json_member(const lv::JsonDoc& d, const lv::JValue& obj, const char* key) {
    if (obj.kind != lv::JKind::Object) throw py::type_error(std::string("reply part holding '") + key + "' is not a map");
    long at = d.find(obj, key);
    if (at < 0) throw py::key_error(key);
    return d.values[size_t(at)];
}

py::object parse_json_reply(py::handle self, py::handle reply, const Table& table, TimeMode mode) {
    JsonText text = json_text(reply);
    lv::JsonDoc doc;
    lv::JsonError err;
    bool ok;
    {
        // Here too the parse reads just the view held alive by text.owner, so the interpreter lock
        // is not needed.
        py::gil_scoped_release unlocked;
        ok = lv::parse_json(text.view, doc, err);
    }
    if (!ok) json_error(err, text);
    // The host's reader refuses the whole text for an integer beyond its
    // digit limit, wherever it stands.
    for (uint32_t i : doc.long_ints) int_of(doc.values[i].text);
    const lv::JValue& top = doc.values[doc.root];
    if (top.kind != lv::JKind::Object) throw py::value_error("the futures quote reply is not a JSON object");
    // The error field must be present even on success, where it is null. It is examined before
    // result, so a refusal is reported as APIException with the service's own value, not as a
    // missing key.
    long e = doc.find(top, "error");
    if (e < 0) throw py::value_error("the futures quote reply holds no error field");
    const lv::JValue& ev = doc.values[size_t(e)];
    if (ev.kind != lv::JKind::Null) {
        PyErr_Format(R.api_exception.ptr(), "futures quote service refused the request: %R",
                     json_object(doc, ev).ptr());
        throw py::error_already_set();
    }
    const lv::JValue& result = json_member(doc, top, "result");
    const lv::JValue& data = json_member(doc, result, "data");
    if (data.kind != lv::JKind::Array) throw py::type_error("the reply's data is not a list");
    if (data.count == 0) throw py::index_error("list index out of range");
    // One instrument is read per reply: the first entry of data supplies the code under "4" and
    // the bars under "table". Further entries are ignored.
    const lv::JValue& first = doc.values[data.first];
    py::object code = json_object(doc, json_member(doc, first, "4"));
    const lv::JValue& tab = json_member(doc, first, "table");
    if (tab.kind != lv::JKind::Array) throw py::type_error("the reply's table is not a list");

    py::object hook_obj = self.attr("data_fix_fn");
    const bool hooked = truthy(hook_obj);
    // Members of a record in first-appearance order with the last value of
    // a repeated key, as a map keeps them.
    std::vector<std::pair<std::string_view, uint32_t>> members;
    // Refills the shared members list for one record. {"7": 1, "9": 2, "7": 3} gives 7 with 3,
    // then 9 with 2. The linear search suits records of about a dozen fields. The keys are views
    // tied to doc and text, so both must stay alive.
    auto collect = [&](const lv::JValue& rec) {
        if (rec.kind != lv::JKind::Object) throw py::type_error("a bar record of the reply is not a map");
        members.clear();
        for (uint32_t k = 0; k < rec.count; ++k) {
            const auto& m = doc.members[rec.first + k];
            bool dup = false;
            for (auto& have : members)
                if (have.first == m.key) {
                    have.second = m.value;
                    dup = true;
                    break;
                }
            if (!dup) members.emplace_back(m.key, m.value);
        }
    };

    // As in parse_xml, the unhooked branch fills typed columns and the hooked one builds a map per
    // record. Both read id 1 as the time and skip id 5.
    if (!hooked) {
        TypedFrame frame(table.ids.size());
        for (uint32_t r = 0; r < tab.count; ++r) {
            collect(doc.values[tab.first + r]);
            frame.new_row(code);
            for (const auto& m : members) {
                if (m.first == "5") continue;
                size_t pos = table.position(true, m.first);
                const lv::JValue& v = doc.values[m.second];
                const bool is_time = m.first == "1";
                TypedCol& col = frame.col(pos, table.names[pos], is_time);
                if (is_time) {
                    frame.set_time(col, json_time(doc, v, mode));
                } else {
                    double x = 0;
                    bool good = json_float(doc, v, x);
                    frame.set_float(col, good, x);
                }
            }
        }
        return nanosecond_times(frame.build());
    }
    std::vector<py::object> rows;
    for (uint32_t r = 0; r < tab.count; ++r) {
        collect(doc.values[tab.first + r]);
        py::dict row;
        row[R.str_ticker] = code;
        for (const auto& m : members) {
            if (m.first == "5") continue;
            size_t pos = table.position(true, m.first);
            const lv::JValue& v = doc.values[m.second];
            py::object value;
            if (m.first == "1") {
                value = box(json_time(doc, v, mode));
            } else {
                double x = 0;
                value = json_float(doc, v, x) ? py::object(py::float_(x)) : py::object(py::none());
            }
            row[table.names[pos]] = value;
        }
        py::object kept;
        // The null prev means a futures hook is called with the row alone, without the
        // last_symbol_dict keyword that XML replies pass.
        if (!call_hook(hook_obj.ptr(), row.ptr(), nullptr, kept)) continue;
        rows.push_back(kept);
    }
    return nanosecond_times(frame_of_rows(rows));
}

// ------------------------------------------------------------ requests

py::object trans_kelvra_code(py::handle instrument, py::handle with_market) {
    // A quote attribute of None counts as missing: the order book id's code
    // is used then.
    try {
        // With a market the result has the form "MARKET(SYMBOL)", which put_code later recognises
        // by its bracket. Without one it is the bare quote symbol.
        if (truthy(with_market)) {
            py::object market = instrument.attr("market_hq");
            py::object symbol = instrument.attr("symbol_hq");
            if (!market.is_none() && !symbol.is_none())
                return orvane::bind::own(PyUnicode_FromFormat("%S(%S)", market.ptr(), symbol.ptr()));
        } else {
            py::object symbol = instrument.attr("symbol_hq");
            if (!symbol.is_none()) return symbol;
        }
    } catch (py::error_already_set& e) {
        // An instrument that lacks the quote attributes raises here, and that is treated like
        // None: control goes on to the order book id.
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object obid = instrument.attr("order_book_id");
    // The part before the first dot, so "ABC.XY" gives "ABC". A code obtained this way has no
    // market and no bracket.
    return obid.attr("split")(".")[py::int_(0)];
}

PyObject* trans_kelvra_code_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"instrument", "with_market"};
    static const orvane::bind::Params p{"trans_kelvra_code", names, 2, 1, 0};
    PyObject* a[2];
    if (!orvane::bind::bind_args(p, args, nargs, kwnames, a)) return nullptr;
    return orvane::bind::guarded([&] { return trans_kelvra_code(a[0], a[1] ? a[1] : Py_False); });
}

// "{freq}({start}-{end})" of two converted bounds, written as the host
// formats them.
py::object range_text(const char* freq, py::handle start, py::handle end) {
    // With the prefix 16384 and the days 20240102 and 20240105 the result is
    // "16384(20240102-20240105)".
    return orvane::bind::own(PyUnicode_FromFormat("%s(%S-%S)", freq, start.ptr(), end.ptr()));
}

// A null bound is no time (a value error).
py::object minute_range(py::handle self) {
    // The mode matters just for bounds that are not text. The texts RealData sets are encoded to
    // packed minute codes whatever the mode.
    py::int_ text_mode(0);
    return range_text("12289", convert_dt(self.attr("start_date"), text_mode),
                      convert_dt(self.attr("end_dates"), text_mode));
}

py::object day_of(py::handle bound) { return R.timestamp(bound).attr("strftime")("%Y%m%d"); }

py::object daily_range(py::handle self) {
    // Daily bounds are written as plain dates, so no time code is involved and any value Timestamp
    // accepts will do.
    return range_text("16384", day_of(self.attr("start_date")), day_of(self.attr("end_dates")));
}

py::object join_ids(py::handle fields, py::handle ids) {
    py::list f(py::reinterpret_borrow<py::object>(fields)), i(py::reinterpret_borrow<py::object>(ids));
    py::list texts;
    // Paired as zip pairs them: str() of an id is host code that may change either list.
    for (size_t k = 0; k < py::len(f) && k < py::len(i); ++k) texts.append(py::str(i[k]));
    return orvane::bind::own(PyUnicode_Join(py::str(",").ptr(), texts.ptr()));
}

void put_code(py::dict& params, py::handle symbol) {
    py::str bracket("(");
    // A symbol with a market, "MARKET(SYMBOL)", goes under "codelist" and a bare one under "code".
    params[orvane::bind::contains(symbol.ptr(), bracket.ptr()) ? "codelist" : "code"] = symbol;
}

double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// One exchange with a quote service, and its log record.
py::object exchange(py::handle self, const char* service, const char* url, py::handle data, bool log) {
    py::object api = self.attr("kv_api");
    double t0 = wall_clock();
    py::object reply = api.attr("brennic_request")("service"_a = service, "url"_a = url, "data"_a = data);
    double t1 = wall_clock();
    if (log) {
        // Logged after the reply has arrived, so a request that raises leaves no record here. size
        // is the memory size of the Python object, which is somewhat larger than the payload.
        py::dict extra;
        extra["usetime"] = t1 - t0;
        extra["size"] = R.getsizeof(reply);
        extra["tradeType"] = self.attr("type");
        mod("system_log").attr("info")("get_live_quotes_end", "extra"_a = extra);
    }
    return reply;
}

// BaseDataRequest

void base_init(py::object self, py::args args, py::kwargs kwargs) {
    // Never destroyed: it would be released after the interpreter is gone.
    static py::object& omitted = *new py::object(py::module_::import("builtins").attr("object")());
    // The private omitted object marks an extra_params that was not passed, so an explicit None is
    // stored as None and not replaced by a map. One argument, instrument, is required.
    auto a = orvane::bind::bind_params(
        "__init__", {{"instrument", py::object()}, {"extra_params", omitted}, {"data_fix_fn", py::none()}}, args,
        kwargs, 1);
    // Every request built without extra_params gets a map of its own.
    self.attr("extra_params") = a[1].is(omitted) ? py::object(py::dict()) : a[1];
    self.attr("instrument") = a[0];
    // A first value: the stock and futures classes replace it with the quote code, while options
    // keep it and add symbol_hq.
    self.attr("symbol") = a[0].attr("order_book_id");
    self.attr("data_fix_fn") = a[2];
    // No range yet. set_start and set_end must be called before handle_minute or handle_daily,
    // since the range texts are built from these two attributes.
    self.attr("start_date") = py::none();
    self.attr("end_dates") = py::none();
    self.attr("type") = "default";
    self.attr("kv_api") = mod("kv_api");
}

void call_base_init(py::handle self, py::args args, py::kwargs kwargs) {
    // R.base_init is the plain function taken from the class, so self has to be put in front of
    // the positional arguments by hand.
    py::tuple full(py::len(args) + 1);
    full[0] = self;
    for (size_t i = 0; i < py::len(args); ++i) full[i + 1] = args[i];
    R.base_init(*full, **kwargs);
}

// StockBaseDataRequest

void stock_init(py::object self, py::args args, py::kwargs kwargs) {
    // The base runs first: it stores the instrument read below and sets default values for type
    // and symbol that the following lines replace.
    call_base_init(self, args, kwargs);
    self.attr("fields") = mod("STOCK_FIELDS_REMOTE");
    self.attr("fields_id") = mod("STOCK_FIELDS_REMOTE_ID");
    self.attr("type") = "stock";
    self.attr("symbol") = trans_kelvra_code(self.attr("instrument"), Py_True);
}

py::object stock_handle_minute(py::handle self, py::handle freq) {
    // Any freq other than "m" means daily. The same flag picks the date range and the time mode,
    // which must agree, because minute replies carry integer codes and daily ones date texts.
    const bool minute = is_text(freq, "m");
    py::dict params;
    params["method"] = "quote";
    put_code(params, self.attr("symbol"));
    params["datetime"] = minute ? minute_range(self) : daily_range(self);
    params["datatype"] = join_ids(self.attr("fields"), self.attr("fields_id"));
    py::object reply = exchange(self, "quotation-level2.quota", "vandrel", params, true);
    return parse_xml(self, reply, minute ? TimeMode::StockMinute : TimeMode::StockDaily);
}

// FutureBaseDataRequest

void future_init(py::object self, py::args args, py::kwargs kwargs) {
    // Positional arguments end at extra_params, so data_fix_fn can be passed by keyword only. The
    // count in the message includes self.
    if (py::len(args) > 2)
        throw py::type_error("__init__() takes from 2 to 3 positional arguments but " +
                             std::to_string(py::len(args) + 1) + " were given");
    py::dict rest;
    // A copy, because the two named arguments are popped from it and the remainder is forwarded to
    // the base.
    for (auto item : kwargs) rest[item.first] = item.second;
    py::object instrument, extra;
    if (py::len(args) >= 1) instrument = args[0];
    if (py::len(args) >= 2) extra = args[1];
    for (const char* name : {"instrument", "extra_params"}) {
        if (!rest.contains(name)) continue;
        py::object& slot = std::string(name) == "instrument" ? instrument : extra;
        // slot is already filled when the argument also came by position. The explicit check gives
        // the same complaint Python makes for an ordinary def.
        if (slot) throw py::type_error(std::string("__init__() got multiple values for argument '") + name + "'");
        slot = rest.attr("pop")(name);
    }
    if (!instrument) throw py::type_error("__init__() missing 1 required positional argument: 'instrument'");
    // The base then receives a fresh map for each request and does not see the argument as
    // omitted.
    if (!extra) extra = py::dict();
    R.base_init(self, instrument, extra, **rest);
    self.attr("symbol") = trans_kelvra_code(self.attr("instrument"), Py_True);
    self.attr("type") = "futures";
}

bool is_ugff(py::handle self) { return is_text(self.attr("instrument").attr("market_hq"), "UGFF"); }

py::dict future_params(py::handle self, bool minute) {
    py::dict params;
    params["method"] = "quote";
    put_code(params, self.attr("symbol"));
    params["datetime"] = minute ? minute_range(self) : daily_range(self);
    // The tables come from the module, not from self as for stocks and options. brennic_quota
    // picks its table by the same minute or daily choice, and the two must match, or ids in the
    // reply would not be found.
    params["datatype"] = minute ? join_ids(mod("FUTURE_FIELDS_REMOTE"), mod("FUTURE_FIELDS_ID"))
                                : join_ids(mod("FUTURE_DAILY_REMOTE"), mod("FUTURE_DAILY_REMOTE_ID"));
    return params;
}

py::object brennic_quota(py::handle self, py::handle freq, const py::dict& data) {
    const bool minute = is_text(freq, "m");
    TimeMode mode = TimeMode::FutureText;
    // Packed time codes are expected just in minute replies of the UGFF market. Other futures
    // replies give their times as date texts or digits.
    if (minute && is_ugff(self)) mode = TimeMode::FuturePacked;
    Table table = minute ? Table(mod("FUTURE_FIELDS_REMOTE"), mod("FUTURE_FIELDS_ID"))
                         : Table(mod("FUTURE_DAILY_REMOTE"), mod("FUTURE_DAILY_REMOTE_ID"));
    // An instrument without a quote market is no "UGFF" contract.
    const bool ugff = is_text(orvane::bind::getattr_or(self.attr("instrument"), "market_hq", py::none()), "UGFF");
    // The market also decides which service is asked, for daily as well as minute data.
    const char* service = ugff ? "qrnhq-serv-ugf" : "cnfutures.quota";
    py::dict params;
    for (auto item : data) params[item.first] = item.second;
    py::object reply = exchange(self, service, "quote", params, false);
    return parse_json_reply(self, reply, table, mode);
}

py::object future_handle(py::handle self, bool minute) {
    py::dict params = future_params(self, minute);
    // Called through the attribute, so an override of brennic_quota in a Python subclass takes
    // effect. The params are spread as keywords and collected again in its **data.
    return orvane::bind::apply(self.attr("brennic_quota"), py::make_tuple(minute ? "m" : "d"), params);
}

// OptionBaseDataRequest

void option_init(py::object self, py::args args, py::kwargs kwargs) {
    call_base_init(self, args, kwargs);
    // Stored beside symbol, not over it: symbol stays the order book id, which RealData writes to
    // its log, while the request uses symbol_hq.
    self.attr("symbol_hq") = trans_kelvra_code(self.attr("instrument"), Py_True);
    self.attr("fields") = mod("OPTION_FIELDS_REMOTE");
    self.attr("fields_id") = mod("OPTION_FIELDS_REMOTE_ID");
    self.attr("type") = "option";
}

py::dict option_gen_params(py::handle self, py::handle fre_type) {
    py::dict params;
    py::object range;
    if (is_text(fre_type, "minute"))
        range = minute_range(self);
    else if (is_text(fre_type, "daily"))
        range = daily_range(self);
    else
        return params;
    params["method"] = "quote";
    params["codelist"] = self.attr("symbol_hq");
    params["datetime"] = range;
    params["datatype"] = join_ids(self.attr("fields"), self.attr("fields_id"));
    return params;
}

py::object option_base(py::handle self, const py::dict& params) {
    py::object reply = exchange(self, "serv-shoptions.quota", "vandrel", params, true);
    // Parsed through the attribute, so a subclass can replace parse_result alone.
    return self.attr("parse_result")(reply);
}

// ------------------------------------------------------------ RealData

py::object with_hm(py::object ts, int hour, int minute) {
    // Seconds and smaller parts are left as they were.
    return ts.attr("replace")("hour"_a = hour, "minute"_a = minute);
}

py::object request_data(py::handle self, py::handle type) {
    py::object request = self.attr("request");
    // Up to three attempts follow one another without a pause. attempt counts from 0 while the log
    // counts from 1, and after the third failure (attempt 2) the last error is passed on once it
    // has been logged.
    for (int attempt = 0;; ++attempt) {
        try {
            // Called on self, so overridden request methods are used, and the whole exchange
            // including the parse is repeated on a retry.
            if (is_text(type, "daily")) return self.attr("request_daily_data")();
            if (is_text(type, "minute")) return self.attr("request_minute_data")();
            PyErr_SetNone(PyExc_NotImplementedError);
            throw py::error_already_set();
        } catch (py::error_already_set& e) {
            // KeyboardInterrupt and other errors outside Exception stop at once, with neither log
            // nor retry.
            if (!e.matches(PyExc_Exception)) throw;
            py::dict extra;
            extra["times"] = attempt + 1;
            extra["reason"] = py::str(e.value());
            extra["tradeType"] = request.attr("type");
            self.attr("logger").attr("warn")("get_live_quotes_retry", "extra"_a = extra);
            if (attempt == 2) throw;
        }
    }
}

py::object get_live_quotes(py::handle self, py::object start, py::object end, py::handle date_type) {
    py::int_ zero(0);
    // A minute query whose end is midnight is taken to mean that whole day: 2024-01-05 00:00
    // becomes 23:59 and is sent as a bound on the 5th. Without this the day's bars would lie after
    // the end.
    if (is_text(date_type, "minute") && py::object(end.attr("hour")).equal(zero) &&
        py::object(end.attr("minute")).equal(zero))
        end = with_hm(end, 23, 59);
    // A daily bound is a date, so its hour and minute are cleared.
    if (is_text(date_type, "daily")) end = with_hm(end, 0, 0);
    // As texts of the form 20240105235900 the bounds take the encoding branch of convert_dt when a
    // minute range is built.
    py::object start_text = start.attr("strftime")("%Y%m%d%H%M%S");
    py::object end_text = end.attr("strftime")("%Y%m%d%H%M%S");
    py::object request = self.attr("request");
    py::object symbol = request.attr("symbol");
    py::dict extra;
    extra["freType"] = date_type;
    extra["tradeType"] = request.attr("type");
    extra["getDataWay"] = "http";
    extra["symbol"] = symbol;
    extra["start"] = start_text;
    extra["end"] = end_text;
    // Both bounds must be stored before request_data runs, since the request's handle methods read
    // them from the object. A request is therefore changed by each query and holds one range at a
    // time.
    request.attr("set_start")(start_text);
    request.attr("set_end")(end_text);
    self.attr("logger").attr("info")("get_data_real_start", "extra"_a = extra);
    py::object result = self.attr("request_data")(date_type);
    // A None result and an empty one both become a new empty frame, so the caller can test one
    // thing.
    if (result.is_none() || truthy(result.attr("empty"))) return R.dataframe();
    return result;
}

py::object transfer_data(py::handle, py::handle raw) {
    // The changes below are made on a copy, and the caller's frame keeps its times.
    py::object frame = raw.attr("copy")();
    py::list texts;
    // The json module cannot write Timestamp objects, so each time becomes a text such as
    // "20240105093000".
    for (py::handle v : frame[R.str_trade_date]) texts.append(v.attr("strftime")("%Y%m%d%H%M%S"));
    frame[R.str_trade_date] = texts;
    frame = frame.attr("reset_index")("drop"_a = true);
    // One map per bar, which makes the JSON text a list of objects; the index does not appear in
    // it.
    py::object records = frame.attr("to_dict")("records");
    py::object text = py::module_::import("json").attr("dumps")(records);
    return text.attr("encode")("utf-8");
}

// ------------------------------------------------------------ trading hours

// `v` equals one of `set`, as the host's `in` over a list of ints answers.
bool in(py::handle v, std::initializer_list<long> set) {
    // Compares by Python equality and stops at the first match, so an hour given as 10.0 or a
    // numpy integer matches 10.
    for (long k : set)
        if (orvane::bind::equal(v.ptr(), py::int_(k).ptr())) return true;
    return false;
}

// lo <= v <= hi as the host compares.
bool within(py::handle v, long lo, long hi) {
    return orvane::bind::compare(py::int_(lo), v, Py_LE) && orvane::bind::compare(v, py::int_(hi), Py_LE);
}

// The trading-hours tests: weekday, minute and hour of `now`, in this order.
template <bool Futures>
PyObject* trading_hours_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The one argument is positional only, as the trailing slash in the doc signature says.
    if (nargs != 1 || kwnames) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly one positional argument",
                     Futures ? "is_valid_future_date" : "is_valid_stock_date");
        return nullptr;
    }
    return orvane::bind::guarded([&] {
        py::handle now(args[0]);
        py::object wd = now.attr("weekday")();
        py::object minute = now.attr("minute");
        py::object hour = now.attr("hour");
        bool ok = within(wd, 0, 5) && (Futures ? in(hour, {9, 10, 13, 14, 21, 22, 23}) : in(hour, {10, 13, 14}));
        ok = ok || (in(hour, {11}) && within(minute, 0, 30)) || (in(hour, {15}) && within(minute, 0, 30)) ||
             (!Futures && in(hour, {9}) && within(minute, 30, 59));
        return py::object(py::bool_(ok));
    });
}

py::list text_list(std::initializer_list<const char*> items) {
    py::list l;
    for (const char* s : items) l.append(py::str(s));
    return l;
}

// ------------------------------------------------------------ methods

// A method's bound arguments (null for an optional one left out).
using MethodBody = py::object (*)(py::handle self, PyObject* const* a);

// A method bound as the host binds a def: each parameter by position or
// keyword, with the host's TypeError messages.
template <const orvane::bind::Params& P, MethodBody Body>
PyObject* method_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Four slots cover the longest parameter list used here, the three of get_live_quotes. A
    // method with more than four needs a larger array both here and in method_rest_fast.
    PyObject* a[4] = {nullptr, nullptr, nullptr, nullptr};
    if (!orvane::bind::bind_args(P, args, nargs, kwnames, a)) return nullptr;
    return orvane::bind::guarded([&] { return Body(self, a); });
}

// Binds a call to P's parameters; keywords that name none of them go to
// `rest` (a def's **kwargs).
bool bind_with_rest(const orvane::bind::Params& P, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out, py::dict& rest) {
    // In a vectorcall the value of keyword k sits at args[nargs + k]. The positionals and the
    // matching keywords are packed together again in that layout. brennic_quota("m", code="X")
    // leaves just "m" here and puts code into rest.
    std::vector<PyObject*> all(args, args + nargs);
    py::list named;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (orvane::bind::keyword_index(key, P.names, P.n) >= 0) {
            all.push_back(args[nargs + k]);
            named.append(key);
        } else {
            rest[py::handle(key)] = py::handle(args[nargs + k]);
        }
    }
    py::tuple names(named);
    // The pointers written to out are borrowed from the caller's arguments, so they outlive the
    // local vector. A call with no matching keyword passes null, not an empty tuple, as the names.
    return orvane::bind::bind_args(P, all.data(), nargs, py::len(named) ? names.ptr() : nullptr, out);
}

template <const orvane::bind::Params& P, py::object (*Body)(py::handle self, PyObject* const* a, py::dict& rest)>
PyObject* method_rest_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Binding happens inside guarded because filling rest runs pybind11 code that can throw, and
    // an exception must not leave a function called by CPython.
    return orvane::bind::guarded([&]() -> py::object {
        PyObject* a[4] = {nullptr, nullptr, nullptr, nullptr};
        py::dict rest;
        if (!bind_with_rest(P, args, nargs, kwnames, a, rest)) throw py::error_already_set();
        return Body(self, a, rest);
    });
}

// P is a reference template parameter, so the Params objects below must be named objects at
// namespace scope. Each pair of P and Body yields a C function of its own, with nothing looked up
// at call time.
template <const orvane::bind::Params& P, MethodBody Body>
PyMethodDef method_def(const char* doc) {
    return orvane::bind::fastcall_def(P.func, method_fast<P, Body>, doc);
}

using orvane::bind::Params;
// C++ has no arrays of length zero, so the list for methods without parameters holds one null that
// the count 0 keeps from being read.
const char* const kNoNames[] = {nullptr};
const char* const kStartNames[] = {"start"};
const char* const kEndNames[] = {"end"};
const char* const kFreqNames[] = {"freq"};
const char* const kFreTypeNames[] = {"fre_type"};
const char* const kReturnDataNames[] = {"return_data"};
const char* const kRealDataNames[] = {"logger", "request"};
const char* const kQuotesNames[] = {"start", "end", "date_type"};
const char* const kTypeNames[] = {"type"};
const char* const kKeyNames[] = {"key"};
const char* const kKeyDataNames[] = {"key", "data"};
const char* const kRawNames[] = {"raw_data"};

// BaseDataRequest
py::object set_start_body(py::handle self, PyObject* const* a) {
    // The bound is stored unchecked. An unusable value shows up later, when the request builds its
    // range text.
    self.attr("start_date") = py::handle(a[0]);
    return py::none();
}
py::object set_end_body(py::handle self, PyObject* const* a) {
    self.attr("end_dates") = py::handle(a[0]);
    return py::none();
}
py::object not_implemented_body(py::handle, PyObject* const*) {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}
// The numbers are the count of names, how many of them are required, and 1 for a method or 0 for a
// plain function. handle_minute of the stock class has 1, 0, 1, since its freq may be left out.
const Params kSetStart{"set_start", kStartNames, 1, 1, 1};
const Params kSetEnd{"set_end", kEndNames, 1, 1, 1};
const Params kBaseMinute{"handle_minute", kNoNames, 0, 0, 1};
const Params kBaseDaily{"handle_daily", kNoNames, 0, 0, 1};
// CPython keeps pointers to these entries, so the tables are static. The first line of each doc
// text up to "--" is the form from which it derives __text_signature__.
PyMethodDef g_base_methods[] = {
    method_def<kSetStart, set_start_body>("set_start(self, start)\n--\n\n"),
    method_def<kSetEnd, set_end_body>("set_end(self, end)\n--\n\n"),
    method_def<kBaseMinute, not_implemented_body>("handle_minute(self)\n--\n\n"),
    method_def<kBaseDaily, not_implemented_body>("handle_daily(self)\n--\n\n"),
};

// StockBaseDataRequest
py::object stock_minute_body(py::handle self, PyObject* const* a) {
    // An omitted freq arrives as null and becomes the shared "m" text.
    return stock_handle_minute(self, a[0] ? py::handle(a[0]) : py::handle(R.str_m));
}
// Goes through self.handle_minute, so a subclass that overrides it also receives the daily
// requests, with freq "d".
py::object stock_daily_body(py::handle self, PyObject* const*) { return self.attr("handle_minute")("d"); }
const Params kStockMinute{"handle_minute", kFreqNames, 1, 0, 1};
const Params kStockDaily{"handle_daily", kNoNames, 0, 0, 1};
PyMethodDef g_stock_methods[] = {
    method_def<kStockMinute, stock_minute_body>("handle_minute(self, freq='m')\n--\n\n"),
    method_def<kStockDaily, stock_daily_body>("handle_daily(self)\n--\n\n"),
};

// FutureBaseDataRequest
py::object future_minute_body(py::handle self, PyObject* const*) { return future_handle(self, true); }
py::object future_daily_body(py::handle self, PyObject* const*) { return future_handle(self, false); }
py::object brennic_quota_body(py::handle self, PyObject* const* a, py::dict& data) {
    return brennic_quota(self, a[0], data);
}
const Params kFutureMinute{"handle_minute", kNoNames, 0, 0, 1};
const Params kFutureDaily{"handle_daily", kNoNames, 0, 0, 1};
const Params kBrennicQuota{"brennic_quota", kFreqNames, 1, 1, 1};
PyMethodDef g_future_methods[] = {
    method_def<kFutureMinute, future_minute_body>("handle_minute(self)\n--\n\n"),
    method_def<kFutureDaily, future_daily_body>("handle_daily(self)\n--\n\n"),
    orvane::bind::fastcall_def("brennic_quota", method_rest_fast<kBrennicQuota, brennic_quota_body>,
                               "brennic_quota(self, freq, **data)\n--\n\n中台获取期货实时行情"),
};

// OptionBaseDataRequest
py::object gen_params_body(py::handle self, PyObject* const* a) { return option_gen_params(self, a[0]); }
py::object option_base_body(py::handle self, PyObject* const*, py::dict& params) {
    return option_base(self, params);
}
py::object parse_result_body(py::handle self, PyObject* const* a) {
    return parse_xml(self, a[0], TimeMode::Option);
}
py::object option_minute_body(py::handle self, PyObject* const*) {
    // Both steps are looked up on self, so gen_params and base can be overridden separately. The
    // map from the first is spread as keywords for the second.
    return orvane::bind::apply(self.attr("base"), py::tuple(), self.attr("gen_params")("minute"));
}
py::object option_daily_body(py::handle self, PyObject* const*) {
    return orvane::bind::apply(self.attr("base"), py::tuple(), self.attr("gen_params")("daily"));
}
const Params kGenParams{"gen_params", kFreTypeNames, 1, 1, 1};
const Params kOptionBase{"base", kNoNames, 0, 0, 1};
const Params kParseResult{"parse_result", kReturnDataNames, 1, 1, 1};
const Params kOptionMinute{"handle_minute", kNoNames, 0, 0, 1};
const Params kOptionDaily{"handle_daily", kNoNames, 0, 0, 1};
PyMethodDef g_option_methods[] = {
    method_def<kGenParams, gen_params_body>("gen_params(self, fre_type)\n--\n\n"),
    orvane::bind::fastcall_def("base", method_rest_fast<kOptionBase, option_base_body>,
                               "base(self, **kwargs)\n--\n\n"),
    method_def<kParseResult, parse_result_body>("parse_result(self, return_data)\n--\n\n"),
    method_def<kOptionMinute, option_minute_body>("handle_minute(self)\n--\n\n"),
    method_def<kOptionDaily, option_daily_body>("handle_daily(self)\n--\n\n"),
};

// RealData
py::object real_init_body(py::handle self, PyObject* const* a) {
    // Stored with its braces as a template; nothing is filled in here.
    self.attr("key_format") = "real_{date_type}_{symbol}";
    self.attr("request") = py::handle(a[1]);
    self.attr("logger") = py::handle(a[0]);
    return py::none();
}
py::object live_quotes_body(py::handle self, PyObject* const* a) {
    return get_live_quotes(self, orvane::bind::borrow(a[0]), orvane::bind::borrow(a[1]), a[2]);
}
py::object request_data_body(py::handle self, PyObject* const* a) { return request_data(self, a[0]); }
py::object request_daily_body(py::handle self, PyObject* const*) {
    return self.attr("request").attr("handle_daily")();
}
py::object request_minute_body(py::handle self, PyObject* const*) {
    return self.attr("request").attr("handle_minute")();
}
// No cache attached: a miss, and a write that does nothing.
py::object get_cache_body(py::handle self, PyObject* const* a) {
    // For stock requests the cache is not consulted at all, even when one is attached.
    if (is_text(self.attr("request").attr("type"), "stock")) return py::none();
    py::object cache = orvane::bind::getattr_or(self, "cache_support", py::none());
    if (cache.is_none()) return py::none();
    return cache.attr("load")(py::handle(a[0]));
}
py::object set_cache_body(py::handle self, PyObject* const* a) {
    py::handle data(a[1]);
    // None is tested first because len() of it would raise. Empty data is not written, so it
    // cannot replace an earlier entry.
    if (data.is_none() || py::len(data) == 0) return py::none();
    py::object cache = orvane::bind::getattr_or(self, "cache_support", py::none());
    if (!cache.is_none()) cache.attr("store")(py::handle(a[0]), data);
    return py::none();
}
py::object transfer_body(py::handle self, PyObject* const* a) { return transfer_data(self, a[0]); }
const Params kRealInit{"__init__", kRealDataNames, 2, 2, 1};
const Params kLiveQuotes{"get_live_quotes", kQuotesNames, 3, 3, 1};
const Params kRequestData{"request_data", kTypeNames, 1, 1, 1};
const Params kRequestDaily{"request_daily_data", kNoNames, 0, 0, 1};
const Params kRequestMinute{"request_minute_data", kNoNames, 0, 0, 1};
const Params kGetCache{"get_cache_data", kKeyNames, 1, 1, 1};
const Params kSetCache{"set_cache_data", kKeyDataNames, 2, 2, 1};
const Params kTransfer{"transfer_data", kRawNames, 1, 1, 1};
PyMethodDef g_real_methods[] = {
    method_def<kRealInit, real_init_body>("__init__(self, logger, request)\n--\n\n"),
    method_def<kLiveQuotes, live_quotes_body>("get_live_quotes(self, start, end, date_type)\n--\n\n"),
    method_def<kRequestData, request_data_body>("request_data(self, type)\n--\n\n"),
    method_def<kRequestDaily, request_daily_body>("request_daily_data(self)\n--\n\n"),
    method_def<kRequestMinute, request_minute_body>("request_minute_data(self)\n--\n\n"),
    method_def<kGetCache, get_cache_body>(
        "get_cache_data(self, key)\n--\n\n\n        :return: str(json format) {'date': {'field': data}}\n        "),
    method_def<kSetCache, set_cache_body>("set_cache_data(self, key, data)\n--\n\n"),
    method_def<kTransfer, transfer_body>("transfer_data(self, raw_data)\n--\n\n"),
};

template <size_t N>
void add_methods(py::handle cls, PyMethodDef (&defs)[N]) {
    for (auto& d : defs) orvane::bind::add_method(cls, &d);
}

py::object new_class(const char* name, py::handle base, const char* doc) {
    py::dict ns;
    // A null doc leaves __doc__ out of the class namespace.
    if (doc) ns["__doc__"] = doc;
    return orvane::bind::make_type(name, py::make_tuple(base), ns, kModule);
}

PyMethodDef g_convert_dt = orvane::bind::fastcall_def("_convert_dt", convert_dt_fast,
                                                      "_convert_dt(date_obj, binary=0)\n--\n\n");
PyMethodDef g_trans = orvane::bind::fastcall_def("trans_kelvra_code", trans_kelvra_code_fast,
                                                 "trans_kelvra_code(instrument, with_market=False)\n--\n\n");
PyMethodDef g_future_date = orvane::bind::fastcall_def("is_valid_future_date", trading_hours_fast<true>,
                                                       "is_valid_future_date(now, /)\n--\n\n");
PyMethodDef g_stock_date = orvane::bind::fastcall_def("is_valid_stock_date", trading_hours_fast<false>,
                                                      "is_valid_stock_date(now, /)\n--\n\n");

void add_function(py::module_& m, PyMethodDef* def) {
    py::object name = py::str(kModule);
    // The function object keeps the pointer to def, so def must be static, as the g_ definitions
    // above are. The name passed last becomes __module__.
    PyObject* f = PyCFunction_NewEx(def, nullptr, name.ptr());
    if (!f) throw py::error_already_set();
    m.attr(def->ml_name) = py::reinterpret_steal<py::object>(f);
}

}  // namespace

ORVANE_MODULE(live_quotes, m) {
    py::options options;
    // Signatures are written by hand in the doc texts and __text_signature__, so pybind11 must not
    // add its own.
    options.disable_function_signatures();
    // The macro fills the PyDateTimeAPI pointer and reports failure by leaving it null.
    // timestamp_of_fields cannot work without it.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    // Set early because mod() reads through it. The extra reference is kept for good, like those
    // taken by keep().
    R.module = py::reinterpret_borrow<py::object>(m).release();
    // Published as a module attribute and read back by name when a request is created, so
    // replacing it on the module affects requests made afterwards.
    m.attr("kv_api") = orvane::bind::import_attr("orvane.mod.kelvra.utils.kvrpc", "kv_api");
    m.attr("system_log") = orvane::bind::import_attr("trovex.utils.logger", "system_log");
    py::module_ pd = py::module_::import("pandas");
    m.attr("pd") = pd;
    R.timestamp = keep(pd.attr("Timestamp"));
    R.nat = keep(pd.attr("NaT"));
    R.dataframe = keep(pd.attr("DataFrame"));
    R.np_nan = keep(py::float_(lv::kNaN));
    R.parse_error = keep(orvane::bind::import_attr("xml.etree.ElementTree", "ParseError"));
    R.json_decode_error = keep(orvane::bind::import_attr("json", "JSONDecodeError"));
    R.api_exception = keep(orvane::bind::import_attr("orvane.utils.exception", "APIException"));
    R.getsizeof = keep(orvane::bind::import_attr("sys", "getsizeof"));
    R.str_ticker = keep(py::str("ticker"));
    R.str_gb2312 = keep(py::str("gb2312"));
    R.str_trade_date = keep(py::str("trade_date"));
    R.str_m = keep(py::str("m"));
    // A tuple of one name, ready made as the keyword names of a vectorcall, so call_hook need not
    // build it for each record.
    R.kw_last_symbol_dict = keep(py::make_tuple(py::str("last_symbol_dict")));

    m.attr("FIXED_YEAR") = lv::kPackedBaseYear;
    m.attr("FIXED_YEAR_OLD") = lv::kDecimalBaseYear;
    // Each names list is paired by position with the id list that follows it, so an entry must be
    // added or moved in both. "high" is third here and its id "8" third there.
    m.attr("STOCK_FIELDS_REMOTE") =
        text_list({"ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"});
    m.attr("STOCK_FIELDS_REMOTE_ID") = text_list({"5", "1", "7", "8", "9", "11", "13", "19"});
    m.attr("FUTURE_FIELDS_REMOTE") = text_list({"trade_date", "open", "high", "low", "close", "volume", "turnover",
                                                "out_size", "in_size", "deal_cnt", "open_interest"});
    // These ids are not in numeric order; they follow the names, so that "14" belongs to out_size
    // and "65" to open_interest.
    m.attr("FUTURE_FIELDS_ID") = text_list({"1", "7", "8", "9", "11", "13", "19", "14", "15", "18", "65"});
    m.attr("FUTURE_DAILY_REMOTE") = text_list(
        {"trade_date", "open", "high", "low", "close", "volume", "turnover", "open_interest", "settle", "avg_price"});
    m.attr("FUTURE_DAILY_REMOTE_ID") = text_list({"1", "7", "8", "9", "11", "13", "19", "65", "72", "54"});
    m.attr("OPTION_FIELDS_REMOTE") = text_list(
        {"trade_date", "open", "high", "low", "close", "volume", "volume_num", "turnover", "settle"});
    m.attr("OPTION_FIELDS_REMOTE_ID") = text_list({"1", "7", "8", "9", "11", "13", "18", "19", "72"});
    add_function(m, &g_convert_dt);

    py::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    // Made before the other request classes because its type object is their base.
    py::object base = new_class("BaseDataRequest", object_type, "按合约处理");
    orvane::bind::def_init(base, &base_init);
    // A map of its own when extra_params is left out, shown as the empty map.
    base.attr("__init__").attr("__text_signature__") = "(self, instrument, extra_params={}, data_fix_fn=None)";
    add_methods(base, g_base_methods);
    m.attr("BaseDataRequest") = base;
    // Taken after def_init has installed __init__. The derived initialisers call the base through
    // this handle, so it has to be set before any of them runs.
    R.base_init = keep(base.attr("__init__"));

    add_function(m, &g_trans);

    py::object stock = new_class("StockBaseDataRequest", base, nullptr);
    orvane::bind::def_init(stock, &stock_init);
    add_methods(stock, g_stock_methods);
    m.attr("StockBaseDataRequest") = stock;

    // The handle methods added below hide the base versions that raise NotImplementedError, as
    // they do for stocks and options.
    py::object future = new_class("FutureBaseDataRequest", base, nullptr);
    orvane::bind::def_init(future, &future_init);
    future.attr("__init__").attr("__text_signature__") = "(self, instrument, extra_params={}, **kwargs)";
    add_methods(future, g_future_methods);
    m.attr("FutureBaseDataRequest") = future;

    py::object option = new_class("OptionBaseDataRequest", base, nullptr);
    orvane::bind::def_init(option, &option_init);
    add_methods(option, g_option_methods);
    m.attr("OptionBaseDataRequest") = option;

    add_function(m, &g_future_date);
    add_function(m, &g_stock_date);

    // Derives from object, not from the request base: it holds a request and drives it through
    // set_start, set_end and the handle methods.
    py::object real = new_class("RealData", object_type, nullptr);
    add_methods(real, g_real_methods);
    m.attr("RealData") = real;
}
