// core: feed
// The process-wide backtest data source FastDataSource: it opens the local
// stores once and routes every request for bars, ticks, instruments, the
// calendar, extra tables, corporate actions and day prices to them.
#include <pybind11/pybind11.h>
#include <datetime.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "feed/feed.hpp"
#include "host_def.hpp"
#include "module_init.hpp"
#include "objects.hpp"
#include "orvane_bind.hpp"
#include "text_utf8.hpp"
#include "truth.hpp"
#include "type_init.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using orvane::bind::def_init;
using orvane::bind::def_method;
using orvane::bind::def_staticmethod;
using orvane::bind::make_type;
using orvane::bind::compare;
using orvane::bind::own;
using orvane::bind::raise;
using orvane::bind::raise_with;
using orvane::bind::truthy;

namespace feed = orvane::feed;

namespace {

constexpr const char* kModule = "orvane.mod.stock.data.rapid_feed";

// Module-level bindings (the names the module binds), held for the process.
struct Names {
    py::object os, re, pd, np, datetime, setting, BaseDataSource, InstrumentStore, TradingDatesStore;
    py::object lazy_property, ttllazyval, activedictval, ensure_divider_fdx, HistoryLoader, DividendStore;
    py::object Instrument, date, timedelta, INST_TYPE_IN_FUTURE_ACCOUNT, INSTRUMENT_TYPE,
        INST_TYPE_IN_OPTION_ACCOUNT, StockBarDataStore, ExtraDataStore, StockTickDataStore;
    py::object Timestamp, NaT, builtins_int, NotImplementedErr;
};
// Null until the module init allocates it, so no helper below may run before that point. It is a
// plain pointer with no delete, which keeps the held Python references from being released after
// the interpreter is gone.
Names* N = nullptr;

// Each row gives the routing key, the kind of store ("tick" picks the tick store, anything else
// the bar store) and the name handed to that store. The key is an instrument kind, an underscore
// and the last letter of a frequency, so "1d" on a fund looks up "fund_d". Ticks have a row for
// stocks only; a tick request for another kind finds no store and ends in NotImplementedError.
const char* const kBarTable[][3] = {
    {"stock_d", "bar", "daily"},          {"stock_m", "bar", "minute"},
    {"stock_k", "tick", "tick"},          {"futures_d", "bar", "daily_futures"},
    {"futures_m", "bar", "minute_futures"}, {"fund_d", "bar", "daily_fund"},
    {"fund_m", "bar", "minute"},          {"repo_d", "bar", "daily_repo"},
    {"repo_m", "bar", "minute_repo"},     {"option_d", "bar", "daily_option"},
    {"option_m", "bar", "minute_option"},
};
// These names are both the argument each extra store is opened with and the table names
// extra_reader accepts, so adding one here makes it readable through the extra_* methods.
const char* const kExtraTables[] = {"index_stocks", "symbol_industry", "concept_stocks", "industry_stocks",
                                    "index_weight", "mtss",           "money_flow",     "fund_net_value"};

// Raises the bare exception class without a message. It does not return, so callers can use what
// they looked up right after the check.
[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// ---- time values

std::int64_t ts_value(py::handle v) { return N->Timestamp(v).attr("value").cast<std::int64_t>(); }

// The calendar's days as int64 nanoseconds: pandas may hold them in another
// unit (newer releases keep the one they were made in).
py::object calendar_keys(py::handle calendar) {
    py::object values = calendar.attr("values");
    // Without this step a calendar held in seconds would come out as 1577923200 for 2020-01-02
    // instead of 1577923200000000000, and no comparison with a nanosecond key would match. Values
    // that are not date-times skip the step and are cast to int64 as they stand.
    if (orvane::bind::is_text(values.attr("dtype").attr("kind"), "M")) values = values.attr("astype")("datetime64[ns]");
    return values.attr("astype")("int64");
}

// The calendar date of a date-time value (a bare date is refused) as a
// midnight key, and its minute of the day.
struct Moment {
    // Midnight of the date as nanoseconds since 1970-01-01, built from the printed date fields, so
    // a time zone on the value plays no part.
    std::int64_t day;
    // From 0 to 1439; seconds and below are dropped.
    int minute;
};

// Days from 1970-01-01 to a Gregorian date, computed with years that begin in March so that a leap
// day falls at the end of its year. For 2024-03-01: era 5, year of era 24, day of year 0, day of
// era 24 * 365 + 6 = 8766, and 5 * 146097 + 8766 - 719468 = 19783.
std::int64_t civil_days(int y, int m, int d) {
    y -= m <= 2;
    // Integer division cuts toward zero; taking 399 off a negative year first makes it round down,
    // which keeps the year of the era between 0 and 399.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March counts as month 0 and February as month 11. The fraction gives the days before each
    // month: 0 for March, 31 for April, 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01, where the count
    // starts, and 1970-01-01.
    return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Moment moment_of(py::handle v) {
    // A datetime is also a date to Python, so the date-time test has to come first; only then does
    // the date test inside single out bare dates for their own message. A pandas Timestamp passes
    // because it derives from datetime.
    if (!PyDateTime_Check(v.ptr())) {
        if (PyDate_Check(v.ptr()))
            raise(PyExc_TypeError, "a date-time is needed (a timestamp or a datetime), not a bare date");
        raise(PyExc_TypeError, std::string("a date-time is needed, not ") + Py_TYPE(v.ptr())->tp_name);
    }
    // NaT passes as a date-time, with fields of year 1.
    if (v.is(N->NaT)) raise(PyExc_ValueError, "NaT offers no calendar date");
    PyObject* p = v.ptr();
    const std::int64_t days =
        civil_days(PyDateTime_GET_YEAR(p), PyDateTime_GET_MONTH(p), PyDateTime_GET_DAY(p));
    // 2024-03-01 09:31 gives day 19783 times the nanoseconds of a day, and minute 571.
    return {days * feed::kNsPerDay, PyDateTime_DATE_GET_HOUR(p) * 60 + PyDateTime_DATE_GET_MINUTE(p)};
}

py::object py_date(std::int64_t day_key) {
    // Timestamp reads a bare integer as nanoseconds since 1970-01-01, the unit of the day keys.
    py::object ts = N->Timestamp(day_key);
    return ts.attr("date")();
}

// ---- the calendar, cached against the store's answer

struct CalendarCache {
    py::object index;  // the calendar object the store gave
    // The same days as midnight nanosecond keys. stamp_of searches them by halves, so they must be
    // ascending; nothing here sorts them.
    std::vector<std::int64_t> days;
    std::vector<py::object> stamps;  // element timestamps, filled on use
};
// One cache serves the whole process, and pre_trade_date, after_trade_date and trading_date share
// it through calendar().
CalendarCache* calendar_cache = nullptr;
// Held for the process (never destroyed: the interpreter may be gone).
py::object& normalisers = *new py::object();  // the three time-key functions

// Asks the store for its calendar on every call and rebuilds the key list only when the answer is
// a different object from the last one. A calendar changed in place would therefore keep its old
// keys, and a store that made a new object per call would cause a rebuild per call.
const CalendarCache& calendar(py::handle self) {
    py::object cal = self.attr("get_trading_calendar")();
    if (!calendar_cache->index || !calendar_cache->index.is(cal)) {
        // ensure gives a null array instead of throwing when the conversion fails, hence the test
        // below. The contiguous layout is what allows the data to be copied as one pointer range.
        auto keys = py::array_t<std::int64_t, py::array::c_style>::ensure(
            N->np.attr("ascontiguousarray")(calendar_keys(cal)));
        if (!keys || keys.ndim() != 1) raise(PyExc_TypeError, "the trading calendar is no sequence of days");
        std::vector<std::int64_t> days(keys.data(), keys.data() + keys.size());
        // Keeping a reference, not just an address, makes the identity test above sound: while the
        // old calendar is held, no new object can take its place in memory.
        calendar_cache->index = cal;
        calendar_cache->days = std::move(days);
        // One empty slot per day, reset together with the days, so that position i means the same
        // day in both lists.
        calendar_cache->stamps.assign(calendar_cache->days.size(), py::object());
    }
    // Tested outside the rebuild, so that an empty calendar that is already cached raises again on
    // each later call.
    if (calendar_cache->days.empty()) raise(PyExc_IndexError, "the trading calendar is empty");
    return *calendar_cache;
}

// The day must be one of the calendar's own, as the feed searches return it: the search gives the
// first entry not below the day, which for a foreign day would be a neighbour's slot or one past
// the end. The slot is written through the global cache because c is const, so c has to be that
// same cache.
py::object stamp_of(const CalendarCache& c, std::int64_t day) {
    const auto it = std::lower_bound(c.days.begin(), c.days.end(), day);
    const std::size_t i = static_cast<std::size_t>(it - c.days.begin());
    py::object& s = calendar_cache->stamps[i];
    if (!s) s = N->Timestamp(day);
    return s;
}

py::object pre_trade_date(py::handle self, py::handle dt) {
    // The argument is checked before the calendar is fetched, so a bare date or NaT raises without
    // touching the store. Only the day is used afterwards; the time of day has no influence here.
    const Moment m = moment_of(dt);
    const CalendarCache& c = calendar(self);
    auto d = feed::pre_trade_day(c.days, m.day);
    // The answer is a shared Timestamp, or None when the search finds no day, which callers such
    // as close_price take as the start of the calendar.
    return d ? stamp_of(c, *d) : py::none();
}

py::object after_trade_date(py::handle self, py::handle dt) {
    const Moment m = moment_of(dt);
    const CalendarCache& c = calendar(self);
    auto d = feed::after_trade_day(c.days, m.day);
    return d ? stamp_of(c, *d) : py::none();
}

// Gives the trading day a moment belongs to as a plain date, never a Timestamp. Unlike the two
// functions above it also takes whatever pandas can turn into a Timestamp, such as text or a bare
// date, and it raises instead of answering None.
py::object trading_date(py::handle self, py::handle dt) {
    py::handle v = dt;
    // v only borrows its object, so conv has to stay in scope for as long as v is read.
    py::object conv;
    if (!PyDateTime_Check(v.ptr())) {
        conv = N->Timestamp(dt);
        // Checked here although moment_of refuses NaT too, because only here is the original value
        // at hand for the message.
        if (conv.is(N->NaT)) raise_with(PyExc_ValueError, py::str("{!r} offers no calendar date").format(dt));
        v = conv;
    }
    const Moment m = moment_of(v);
    const CalendarCache& c = calendar(self);
    // The minute goes in along with the day, so the time of day can move the answer to another
    // trading day.
    auto d = feed::trading_day_of(c.days, m.day, m.minute);
    if (!d) raise_with(PyExc_ValueError, py::str("no trading day after {} in the calendar").format(dt));
    PyObject* p = v.ptr();
    // When the day is unchanged, the date is built straight from the value's own fields, with no
    // new Timestamp.
    if (*d == m.day) return own(PyDate_FromDate(PyDateTime_GET_YEAR(p), PyDateTime_GET_MONTH(p), PyDateTime_GET_DAY(p)));
    return py_date(*d);
}

// Timestamps of minute keys, shared by the answers of many contracts and
// days (the same minutes recur); dropped whole when it grows large.
std::unordered_map<std::int64_t, py::object>* minute_stamps = nullptr;

py::object minute_stamp(std::int64_t key) {
    // Emptied before the lookup, so the iterator below stays valid. Sets already handed out hold
    // their own references and are not affected.
    if (minute_stamps->size() > 1000000) minute_stamps->clear();
    auto it = minute_stamps->find(key);
    if (it != minute_stamps->end()) return it->second;
    py::object ts = N->Timestamp(key);
    minute_stamps->emplace(key, ts);
    return ts;
}

// Answers of get_trading_minutes_for by their minutes: contracts of one
// session share them, and a copy of a built set keeps its hashes, so each
// repeat costs one copy instead of hashing every timestamp again.
struct MinuteSet {
    // The full list is kept beside the set because the map is keyed by a hash alone, and only a
    // comparison of the lists proves that a hit is the right one.
    std::vector<std::int64_t> keys;
    py::object set;
};
std::unordered_map<std::uint64_t, MinuteSet>* minute_sets = nullptr;

// Turns a list of minute keys into a Python set of Timestamps, building it once per distinct list
// and handing out copies after that.
py::object minute_set(const std::vector<std::int64_t>& kept) {
    std::uint64_t h = 1469598103934665603ULL;
    // Each key is folded in by xor and multiply, so the order of the keys matters. The arithmetic
    // is unsigned and wraps by definition.
    for (std::int64_t k : kept) h = (h ^ static_cast<std::uint64_t>(k)) * 1099511628211ULL;
    auto it = minute_sets->find(h);
    // Two lists with the same hash are told apart here; the newer one then takes over the slot, so
    // a clash costs a rebuild and cannot give wrong minutes.
    if (it == minute_sets->end() || it->second.keys != kept) {
        // Clearing leaves the iterator dangling, which is harmless only because it is assigned
        // again from the insert below before its next use.
        if (minute_sets->size() > 4096) minute_sets->clear();
        py::set out;
        for (std::int64_t k : kept) out.add(minute_stamp(k));
        it = minute_sets->insert_or_assign(h, MinuteSet{kept, out}).first;
    }
    // The caller gets a set of its own and may change it without spoiling the cached one.
    return own(PySet_New(it->second.set.ptr()));
}

// ---- routing

py::object unit_of(py::handle frequency) { return frequency[py::slice(-1, std::nullopt, std::nullopt)]; }

// The count in front of the unit letter: "15m" gives 15. A frequency with nothing before its
// letter, such as "d", raises ValueError from int().
py::object step_of(py::handle frequency) {
    return N->builtins_int(frequency[py::slice(std::nullopt, -1, std::nullopt)]);
}

// Values of INSTRUMENT_TYPE members held by the two account collections.
py::object& future_values = *new py::object();
py::object& option_values = *new py::object();
py::object& repo_value = *new py::object();

// Whether an order book id begins with a fund prefix.
bool fund_prefix(py::handle oid) {
    // Built on the first call and kept for the process. The loop below runs to a fixed 4, so its
    // bound has to change along with this tuple.
    static PyObject* const prefixes = orvane::bind::keep(py::make_tuple("5", "15", "16", "18"));
    if (!PyUnicode_Check(oid.ptr())) return truthy(oid.attr("startswith")(py::handle(prefixes)));
    for (Py_ssize_t i = 0; i < 4; ++i) {
        // The direction -1 asks for a match at the start of the text. A negative result means a
        // Python error is set, not a mismatch.
        const Py_ssize_t r = PyUnicode_Tailmatch(oid.ptr(), PyTuple_GET_ITEM(prefixes, i), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        if (r) return true;
    }
    return false;
}

// Names the instrument kind that begins each routing key. The order of the tests decides: a future
// or option is recognised by its type before its id is looked at, so a contract whose id starts
// with "5" is no fund, while a repo whose id has a fund prefix is routed as a fund. Whatever
// matches nothing counts as a stock.
const char* rough_kind(py::handle self, py::handle oid) {
    // The live view _instruments_dict reads instrument_dict on every use;
    // reading that map here gives the same record without building a view
    // (a new class per read) on the path of every bar query.
    py::object rec = self.attr("instrument_dict").attr("get")(oid);
    // get answers None for an id the catalogue does not hold, and that is turned into a KeyError
    // naming the id, so an unknown id never falls through to "stock".
    if (rec.is_none()) raise_with(PyExc_KeyError, py::str("unknown order_book_id: {}").format(oid));
    py::object ty = rec.attr("type");
    if (future_values.contains(ty)) return "futures";
    if (option_values.contains(ty)) return "option";
    if (fund_prefix(oid)) return "fund";
    if (ty.equal(repo_value)) return "repo";
    return "stock";
}

// Looks up a store or loader by kind and unit in the instance table of the given name; a future
// with unit "m" reads "futures_m". A missing combination gives None and leaves the choice of error
// to the caller. An unknown id still raises, from rough_kind.
py::object route(py::handle self, const char* table, py::handle oid, py::handle date_type) {
    py::object key = py::str(std::string(rough_kind(self, oid)) + "_") + py::str(date_type);
    py::object t = self.attr(table);
    return t.contains(key) ? py::object(t[key]) : py::object(py::none());
}

py::object bar_store(py::handle self, py::handle oid, py::handle unit) {
    py::object s = route(self, "_frequncy_bars", oid, unit);
    if (s.is_none()) not_implemented();
    return s;
}

// The order book id, loader, time-key function and step of a bar window,
// checked in the order the errors must come: routing, then the step, then
// the time-key function.
std::tuple<py::object, py::object, py::object, py::object> window_parts(py::handle self, py::handle inst,
                                                                       py::handle frequency) {
    py::object oid = inst.attr("order_book_id");
    py::object unit = unit_of(frequency);
    py::object loader = route(self, "_frequncy_loader", oid, unit);
    if (loader.is_none()) not_implemented();
    // Read with get so that an unknown unit does not raise at this point: a malformed count in
    // step_of must be reported first.
    py::object normal = self.attr("_frequncy_dt_normal").attr("get")(unit);
    py::object step = step_of(frequency);
    if (normal.is_none()) raise(PyExc_TypeError, "'NoneType' object is not callable");
    return {oid, loader, normal, step};
}

// An integer move among the rows of a bar table, cut to one row past either
// end: every move that far lands on the same row (the last, or the first),
// and the calendar search takes 32-bit moves only.
py::object bounded_move(py::handle bars, py::handle offset) {
    // What cannot serve as an integer is passed on untouched, so the search function itself reacts
    // to it.
    if (!PyIndex_Check(offset.ptr())) return py::reinterpret_borrow<py::object>(offset);
    // The move stays a Python integer of unlimited size, so even a huge offset is compared without
    // overflow.
    py::object move = own(PyNumber_Index(offset.ptr()));
    const Py_ssize_t n = PyObject_Length(bars.ptr());
    if (n < 0) throw py::error_already_set();
    // For a table of 100 rows the limits are 101 and -101: an offset of 5000000000 becomes 101,
    // and one of -7 is left alone.
    const py::int_ limit(n + 1), low(-(n + 1));
    if (compare(move, limit, Py_GT)) return std::move(limit);
    if (compare(move, low, Py_LT)) return std::move(low);
    return py::reinterpret_borrow<py::object>(offset);
}

// ---- day prices

// "Not a number" as Python's v != v says it (RichCompareBool would take
// the identity of a NaN for equality).
bool is_nan(py::handle v) {
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    return truthy(own(PyObject_RichCompare(v.ptr(), v.ptr(), Py_NE)));
}

// Goes through the instance's get_bar attribute, so a subclass that overrides it also changes the
// prices computed from it.
py::object day_bar(py::handle self, py::handle inst, py::handle date) { return self.attr("get_bar")(inst, date, "1d"); }

// Three things end the walk: a day with a usable close, a day with no bar at all, and the end of
// the calendar. The last two give NaN.
py::object close_price(py::handle self, py::handle inst, py::object date) {
    // Walks back one trading day at a time while the day's bar has no close.
    for (;;) {
        py::object bar = day_bar(self, inst, date);
        if (bar.is_none()) return py::float_(NAN);
        // A bar without a "close" entry gets NaN as well, and so counts as a day without a close
        // and sends the walk one day further back.
        py::object price = bar.attr("get")("close", py::float_(NAN));
        if (!is_nan(price)) return price;
        date = self.attr("get_pre_trade_date")(date);
        if (date.is_none()) return py::float_(NAN);
    }
}

// ---- instrument codes

// A text's UTF-8 bytes, lone surrogates kept as their own three bytes: a
// part of a text is then a part of its bytes, whatever the text holds.
std::string utf8_pass(py::handle text) {
    return std::string(py::bytes(own(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"))));
}

struct CodeTables {
    py::object frame;  // the instruments frame the tables were built from
    py::dict by_kind;  // kind text or None -> index into tables
    // tables and ids run in parallel: entry i of tables[t] was made from the Python text
    // ids[t][i], so a search hit can be answered with the original object.
    std::vector<feed::IdTable> tables;
    std::vector<std::vector<py::object>> ids;
};
CodeTables* code_tables = nullptr;

// Returns the position of the search table for one instrument kind, building it on first request.
// All tables belong to a single instruments frame and are dropped together once instruments_df
// gives a different object.
std::size_t code_table(py::handle self, py::handle ty) {
    py::object df = self.attr("instruments_df");
    if (!code_tables->frame || !code_tables->frame.is(df)) {
        code_tables->frame = df;
        code_tables->by_kind = py::dict();
        code_tables->tables.clear();
        code_tables->ids.clear();
    }
    py::object k = ty.is_none() ? py::object(py::none()) : py::reinterpret_borrow<py::object>(ty);
    if (code_tables->by_kind.contains(k)) return code_tables->by_kind[k].cast<std::size_t>();
    py::list oids = df["order_book_id"].attr("tolist")();
    py::list types = df.attr("columns").contains("type") ? py::list(df["type"].attr("tolist")())
                                                          : py::list(py::len(oids));
    feed::IdTable table;
    std::vector<py::object> ids;
    py::str fut("FUTURE"), indx("INDX");
    for (std::size_t i = 0; i < py::len(oids); ++i) {
        py::object t = types[i];
        // Without a kind, everything but futures and indexes is searched; with one, only rows
        // whose type equals it.
        const bool keep = ty.is_none() ? !(t.equal(fut) || t.equal(indx)) : t.equal(ty);
        py::object oid = oids[i];
        // Ids that are not text, for instance a NaN in the column, are left out of both lists, so
        // the positions here need not match the rows of the frame.
        if (!keep || !py::isinstance<py::str>(oid)) continue;
        table.add(utf8_pass(oid));
        ids.push_back(oid);
    }
    // Stored only after the loop has finished, so an error while reading the frame leaves no
    // half-filled table behind.
    code_tables->tables.push_back(std::move(table));
    code_tables->ids.push_back(std::move(ids));
    const std::size_t at = code_tables->tables.size() - 1;
    // The position stays valid because tables are only appended until the whole cache is cleared,
    // and by_kind is replaced at that same moment.
    code_tables->by_kind[k] = at;
    return at;
}

// Maps a code written in some other style to an id of the catalogue by its digits alone. If the
// number found is "000001", the answer is the first id of the wanted kind that contains "000001";
// when none does, the given id comes back unchanged.
py::object normalize(py::handle self, py::handle oid, py::handle ty) {
    PyObject* code = oid.ptr();
    if (!PyUnicode_Check(code))
        raise(PyExc_TypeError, PyObject_CheckBuffer(code) ? "cannot use a string pattern on a bytes-like object"
                                                          : "expected string or bytes-like object");
    const Py_ssize_t length = PyUnicode_GetLength(code);
    if (length < 0) throw py::error_already_set();
    // The search reads the text through two callbacks, one fetching a character and one testing
    // for a decimal digit. The digit test is Python's own and so includes decimal digits of other
    // scripts.
    auto span = feed::code_number(
        static_cast<std::size_t>(length),
        [code](std::size_t i) { return static_cast<char32_t>(PyUnicode_ReadChar(code, static_cast<Py_ssize_t>(i))); },
        [](char32_t c) { return Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c)) != 0; });
    if (!span) raise_with(PyExc_ValueError, py::str("no code number in {!r}").format(oid));
    // The second number of the span is used as an end position, not as a length.
    const std::string number = utf8_pass(own(PyUnicode_Substring(code, static_cast<Py_ssize_t>(span->first),
                                                                  static_cast<Py_ssize_t>(span->second))));
    const std::size_t t = code_table(self, ty);
    // When several ids contain the number, the order of the rows in the frame decides.
    const long at = code_tables->tables[t].first_containing(number);
    if (at < 0) return py::reinterpret_borrow<py::object>(oid);
    return code_tables->ids[t][static_cast<std::size_t>(at)];
}

// ---- extra tables

py::object extra_reader(py::handle self, py::handle table) {
    py::object readers = self.attr("_extra_reader");
    // The text test comes first so that an unhashable value, such as a list, gives
    // NotImplementedError like any unknown name and not a TypeError from the dictionary lookup.
    if (!py::isinstance<py::str>(table) || !readers.contains(table)) not_implemented();
    return readers[table];
}

// Puts "date" in front of the requested fields because extra_frame takes its index from that
// column. Only a true list is accepted; the caller's list is not changed.
py::list date_fields(py::handle fields) {
    if (!PyList_Check(fields.ptr()))
        raise(PyExc_TypeError, std::string("can only concatenate list (not \"") + Py_TYPE(fields.ptr())->tp_name +
                                   "\") to list");
    py::list out;
    out.append("date");
    for (auto f : fields) out.append(f);
    return out;
}

// Turns a reader's answer, a mapping from column name to values, into a frame. The "date" column
// is taken out to become the index, and an answer without one raises KeyError.
py::object extra_frame(py::object mapping) {
    py::dict columns;
    py::object dates;
    for (auto item : mapping.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        // A key that only prints as "date" without being text stays an ordinary column.
        if (py::str(kv[0]).equal(py::str("date")) && py::isinstance<py::str>(kv[0]))
            dates = kv[1];
        else
            columns[kv[0]] = kv[1];
    }
    if (!dates) raise(PyExc_KeyError, "date");
    py::object arr = N->np.attr("asarray")(dates);
    // Decimal text keys are read straight as int64 (no float64 detour).
    if (truthy(py::str(arr.attr("dtype").attr("str")).attr("startswith")("<U"))) arr = arr.attr("astype")("int64");
    // The integers are read as nanoseconds since 1970-01-01, so the stores' time keys need no
    // scaling.
    py::object index = N->pd.attr("DatetimeIndex")(arr.attr("astype")("datetime64[ns]"));
    return N->pd.attr("DataFrame")(columns, "index"_a = index);
}

// ---- construction

// The first positional argument of a (*args, **kwargs) member: the class or
// the instance, which a def would name.
py::object first_of(const py::args& args, const char* func, const char* name) {
    if (args.empty())
        raise_with(PyExc_TypeError, py::str("{}() missing 1 required positional argument: '{}'").format(func, name));
    return args[0];
}

// Creates the one instance on the first call and gives the same one back afterwards. The arguments
// count only on that first call; a different path given later is ignored.
py::object new_source(py::args args, py::kwargs kwargs) {
    py::object cls = first_of(args, "__new__", "cls");
    py::object made = orvane::bind::getattr_or(cls, "_instance", py::handle());
    if (!made) {
        // Calling the base class's __new__ avoids running this function again for the same class.
        py::object obj = N->BaseDataSource.attr("__new__")(cls);
        // Whatever _init returns becomes the instance, which is why init_source ends by returning
        // self. It is stored only after _init succeeds, so a failed start can be tried again.
        made = obj.attr("_init")(*py::tuple(args[py::slice(1, std::nullopt, std::nullopt)]), **kwargs);
        py::setattr(cls, "_instance", made);
    }
    return made;
}

// Opens everything the routing tables point to. The order matters: the folder must exist before
// the calendar store is opened in it, and the bar stores and the dividend store must exist before
// the loaders that combine them.
py::object init_source(py::object self, py::object path) {
    py::object os_path = N->os.attr("path");
    // os.path.join drops INFO_PATH when path is absolute, so such a path is used as it is.
    py::object full = os_path.attr("join")(N->setting.attr("INFO_PATH"), path);
    // Set before anything touches the instruments, because the _instruments member finds its file
    // through this attribute.
    self.attr("_path") = full;
    if (!truthy(os_path.attr("exists")(full))) N->os.attr("makedirs")(full);
    self.attr("_trading_dates") = N->TradingDatesStore(os_path.attr("join")(full, "trading_dates.bcolz"), path);
    py::dict bars;
    for (const auto& row : kBarTable) {
        py::object cls = std::string(row[1]) == "tick" ? N->StockTickDataStore : N->StockBarDataStore;
        bars[row[0]] = cls(row[2], self.attr("_instruments_dict"));
    }
    self.attr("_frequncy_bars") = bars;
    // py::dict takes over an existing dictionary by reference, so the instance shares the module's
    // table of time-key functions and does not get a copy.
    self.attr("_frequncy_dt_normal") = py::dict(normalisers);
    // The loaders and the instance share this one store, so adjusted history and get_dividend or
    // get_split draw on the same records.
    py::object dividends = N->DividendStore();
    self.attr("_dividends") = dividends;
    py::dict loaders;
    // Walked as the host walks a map's items: a loader may change the map.
    for (py::handle item : bars.attr("items")()) {
        auto kv = py::reinterpret_borrow<py::tuple>(item);
        // Loaders are filed under the same keys as the bar stores, which lets route serve both
        // tables.
        loaders[kv[0]] = N->HistoryLoader(kv[1], dividends);
    }
    self.attr("_frequncy_loader") = loaders;
    py::dict extra;
    for (const char* t : kExtraTables) extra[t] = N->ExtraDataStore(t);
    self.attr("_extra_reader") = extra;
    return self;
}

py::object nan() { return py::float_(NAN); }

// float(v) as the host converts it.
double as_double(py::handle v) {
    const double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is both a legal value and the error signal, so only a pending Python error tells the
    // two apart.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// A null object marks a parameter without a default; the overload below carries the default along.
orvane::bind::Param param_of(const py::arg& a) { return {a.name, py::object()}; }
orvane::bind::Param param_of(const py::arg_v& a) { return {a.name, a.value}; }

// A method bound as a def in the class body is (the host's words for a
// wrong call, a signature for inspect), its parameters named as pybind11's.
template <typename F, typename... Extra>
void method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
    const orvane::bind::Param params[] = {{"self", py::object()}, param_of(extra)...};
    orvane::bind::def_host_method(cls, name, params, std::forward<F>(f));
}

}  // namespace

// Builds the module in dependency order: the date-time C interface, the empty caches, the imported
// names, the values used for routing, the time-key functions and last the class with its methods.
// The methods reach all of these through globals, so each must be in place before the first call.
ORVANE_MODULE(rapid_feed, m) {
    py::options options;
    options.disable_function_signatures();
    // Loads the table behind the PyDateTime and PyDate macros used above. It stays null if the
    // import fails, hence the check that follows.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    N = new Names();
    calendar_cache = new CalendarCache();
    code_tables = new CodeTables();
    minute_stamps = new std::unordered_map<std::int64_t, py::object>();
    minute_sets = new std::unordered_map<std::uint64_t, MinuteSet>();
    auto imp = [](const char* mod, const char* attr) { return orvane::bind::import_attr(mod, attr); };
    N->os = py::module_::import("os");
    N->re = py::module_::import("re");
    N->pd = py::module_::import("pandas");
    N->np = py::module_::import("numpy");
    N->datetime = py::module_::import("datetime");
    N->setting = py::module_::import("orvane.mod.kelvra.setting");
    N->BaseDataSource = imp("trovex.data.base_data_source", "BaseDataSource");
    N->InstrumentStore = imp("orvane.mod.kelvra.data.instrument_store", "InstrumentStore");
    N->TradingDatesStore = imp("orvane.mod.kelvra.data.trading_dates_store", "TradingDatesStore");
    N->lazy_property = imp("orvane.mod.kelvra.utils.memo_tools", "lazy_property");
    N->ttllazyval = imp("orvane.mod.kelvra.utils.memo_tools", "ttllazyval");
    N->activedictval = imp("orvane.mod.kelvra.utils.memo_tools", "activedictval");
    N->ensure_divider_fdx = imp("orvane.mod.kelvra.data._daygrid_bridge", "ensure_divider_fdx");
    N->HistoryLoader = imp("orvane.mod.stock.data.history_loader", "HistoryLoader");
    N->DividendStore = imp("orvane.mod.stock.data.dividend_store", "DividendStore");
    N->Instrument = imp("orvane.mod.stock.model", "Instrument");
    N->date = N->datetime.attr("date");
    N->timedelta = N->datetime.attr("timedelta");
    N->INST_TYPE_IN_FUTURE_ACCOUNT = imp("orvane.mod.stock.model", "INST_TYPE_IN_FUTURE_ACCOUNT");
    N->INSTRUMENT_TYPE = imp("orvane.mod.stock.model", "INSTRUMENT_TYPE");
    N->INST_TYPE_IN_OPTION_ACCOUNT = imp("orvane.mod.stock.model", "INST_TYPE_IN_OPTION_ACCOUNT");
    N->StockBarDataStore = imp("orvane.mod.stock.data.stock_bar_data_store", "StockBarBcolzStore");
    N->ExtraDataStore = imp("orvane.mod.kelvra.data.extra_bcolz_store", "ExtraBcolzStore");
    N->StockTickDataStore = imp("orvane.mod.stock.data.stock_bar_data_store", "StockTickBcolzStore");
    N->Timestamp = N->pd.attr("Timestamp");
    N->NaT = N->pd.attr("NaT");
    N->builtins_int = py::module_::import("builtins").attr("int");

    // The two collections hold enum members, while catalogue records carry the plain value in
    // their type field, so only the values are kept for comparison.
    py::list fv, ov;
    for (auto mbr : N->INST_TYPE_IN_FUTURE_ACCOUNT) fv.append(mbr.attr("value"));
    for (auto mbr : N->INST_TYPE_IN_OPTION_ACCOUNT) ov.append(mbr.attr("value"));
    future_values = py::tuple(fv);
    option_values = py::tuple(ov);
    repo_value = N->INSTRUMENT_TYPE.attr("REPO").attr("value");

    // From here on the imported names are also published as module attributes. The C++ code reads
    // N and not these attributes, so rebinding one of them on the module has no effect on the
    // methods below.
    m.attr("os") = N->os;
    m.attr("re") = N->re;
    m.attr("pd") = N->pd;
    m.attr("np") = N->np;
    m.attr("datetime") = N->datetime;
    m.attr("setting") = N->setting;
    m.attr("BaseDataSource") = N->BaseDataSource;
    m.attr("InstrumentStore") = N->InstrumentStore;
    m.attr("TradingDatesStore") = N->TradingDatesStore;
    m.attr("lazy_property") = N->lazy_property;
    m.attr("ttllazyval") = N->ttllazyval;
    m.attr("activedictval") = N->activedictval;
    m.attr("ensure_divider_fdx") = N->ensure_divider_fdx;
    m.attr("HistoryLoader") = N->HistoryLoader;
    m.attr("DividendStore") = N->DividendStore;
    m.attr("Instrument") = N->Instrument;
    m.attr("date") = N->date;
    m.attr("timedelta") = N->timedelta;
    m.attr("INST_TYPE_IN_FUTURE_ACCOUNT") = N->INST_TYPE_IN_FUTURE_ACCOUNT;
    m.attr("INSTRUMENT_TYPE") = N->INSTRUMENT_TYPE;
    m.attr("INST_TYPE_IN_OPTION_ACCOUNT") = N->INST_TYPE_IN_OPTION_ACCOUNT;
    m.attr("StockBarDataStore") = N->StockBarDataStore;
    m.attr("ExtraDataStore") = N->ExtraDataStore;
    m.attr("StockTickDataStore") = N->StockTickDataStore;

    // The time-key functions of _frequncy_dt_normal, made once.
    py::cpp_function day_key([](py::object v) { return ts_value(N->Timestamp(v).attr("normalize")()); },
                             py::name("day_key"), py::arg("value"));
    // Keeps the time of day, where day_key above cuts it off. For 2024-03-01 09:31 day_key gives
    // 1709251200000000000 and instant_key gives 1709285460000000000.
    py::cpp_function instant_key([](py::object v) { return ts_value(v); }, py::name("instant_key"),
                                 py::arg("value"));
    // Keyed by the last letter of a frequency; window_parts picks from it how start and end times
    // are turned into keys.
    py::dict keyfns;
    keyfns["d"] = day_key;
    keyfns["m"] = instant_key;
    keyfns["t"] = instant_key;
    normalisers = keyfns;

    py::dict ns;
    ns["__doc__"] = py::str("The process-wide backtest data source over the local market-data stores.");
    py::object cls = make_type("FastDataSource", py::make_tuple(N->BaseDataSource), ns, kModule);
    m.attr("FastDataSource") = cls;

    // Python makes __new__ static on its own only when it stands in the class body. Added to a
    // finished class, it has to be bound as static explicitly.
    def_staticmethod(cls, "__new__", &new_source);
    // Python runs __init__ after every call of the class, even when __new__ gave back the existing
    // instance. This one only checks that self is there, so repeated calls leave the opened stores
    // alone and the base class's __init__ is not reached.
    def_init(cls, [](py::args args, py::kwargs) { first_of(args, "__init__", "self"); });
    method(cls, "_init", [](py::object self, py::object path) { return init_source(self, path); }, py::arg("path") = "stock");

    // Catalogue (memo decorators applied to native functions).
    auto memo = [&](const char* name, py::object decorator, py::cpp_function f) {
        // Setting an attribute on a finished class does not trigger __set_name__, so the decorator
        // can learn the member's name only from the function, and each function below carries a
        // py::name equal to the attribute.
        py::setattr(cls, name, decorator(f));
    };
    memo("_instruments", N->ttllazyval(28800),
         py::cpp_function([](py::object self) {
             py::object p = N->os.attr("path").attr("join")(self.attr("_path"), "instruments.pk");
             return N->InstrumentStore(p, "stock", N->Instrument);
         }, py::name("_instruments")));
    // The catalogue by order_book_id, which rough_kind reads for every routed request. If two
    // instruments share an id, the later one wins.
    memo("instrument_dict", N->ttllazyval(28800), py::cpp_function([](py::object self) {
             py::dict d;
             for (auto r : self.attr("get_all_instruments")()) d[r.attr("order_book_id")] = r;
             return d;
         }, py::name("instrument_dict")));
    memo("_instruments_dict", N->activedictval,
         py::cpp_function([](py::object self) { return self.attr("instrument_dict"); }, py::name("_instruments_dict")));
    // Gives the trading day before a delisting date. The date 2200-01-01 is handed back untouched
    // and is not looked up in the calendar.
    method(cls, "_get_de_list_date", [](py::object self, py::object trading_date) {
        if (trading_date.equal(N->Timestamp("2200-01-01 00:00:00"))) return trading_date;
        return py::object(self.attr("get_pre_trade_date")(trading_date));
    }, py::arg("trading_date"));
    // Changes the given dictionary in place and returns it. The mapping gives, per field, the
    // value to use when the text is no integer: "12" becomes 12, "abc" becomes mapping[field].
    method(cls, "_convert_int", [](py::object self, py::object target, py::object mapping) {
        for (auto field : mapping) {
            try {
                target[field] = N->builtins_int(target[field]);
            } catch (py::error_already_set& e) {
                // Only a failed conversion is replaced by the default. A missing field (KeyError)
                // or a None value (TypeError) goes on to the caller.
                if (!e.matches(PyExc_ValueError)) throw;
                target[field] = mapping[field];
            }
        }
        return target;
    }, py::arg("target_dict"), py::arg("target_mapping"));
    // Works in place like _convert_int, but each mapping entry is a pair of default and divisor.
    // With the pair (0, 100) the text "5" becomes 0.05, and unreadable text becomes 0.
    method(cls, "_convert_percentage", [](py::object self, py::object target, py::object mapping) {
        py::object to_float = py::module_::import("builtins").attr("float");
        for (auto field : mapping) {
            py::object pair = mapping[field];
            py::object value;
            try {
                value = to_float(target[field]);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                // The default is stored as given and is not divided.
                target[field] = pair[py::int_(0)];
                continue;
            }
            py::object divisor = pair[py::int_(1)];
            target[field] = value / divisor;
        }
        return target;
    }, py::arg("target_dict"), py::arg("target_mapping"));
    // One row per instrument, with the instrument's attributes as columns. code_table keeps its
    // search tables for as long as this member gives the same frame object.
    memo("instruments_df", N->lazy_property, py::cpp_function([](py::object self) {
             py::list rows;
             for (auto r : self.attr("_instruments").attr("get_all_instruments")()) rows.append(r.attr("__dict__"));
             return N->pd.attr("DataFrame")(rows);
         }, py::name("instruments_df")));
    method(cls, "date_instryments", [](py::object self, py::object date) {
        py::object df = self.attr("instruments_df");
        // Both ends are included: an instrument counts on its listing date and on its delisting
        // date.
        py::object mask = df["listed_date"].attr("__le__")(date).attr("__and__")(df["de_listed_date"].attr("__ge__")(date));
        return py::object(df[mask]);
    }, py::arg("date"));
    method(cls, "normalize_instryment", &normalize, py::arg("order_book_id"), py::arg("ty") = py::none());

    // Bars.
    method(cls, "get_bar", [](py::object self, py::object inst, py::object dt, py::object frequency) {
        py::object oid = inst.attr("order_book_id");
        // Only the unit letter selects the store; the number before it is not read, so "5m" reads
        // the same bars as "1m".
        py::object store = bar_store(self, oid, unit_of(frequency));
        return py::object(store.attr("get_bar")(oid, ts_value(dt)));
    }, py::arg("instrument"), py::arg("dt"), py::arg("frequency"));
    // Returns, as a dictionary of field to value, the row that lies offset rows away from a
    // moment. Positions outside the table are pulled to its nearest end and raise nothing.
    method(cls, "get_offset_bars", [](py::object self, py::object oid, py::object index_dt, py::object frequency,
                                          py::object offset) {
        py::object store = bar_store(self, oid, unit_of(frequency));
        py::object bars = store.attr("get_bars")(oid, index_dt);
        py::object fields = store.attr("fields");
        py::object row;
        try {
            py::object pos = N->ensure_divider_fdx(bars, index_dt, bounded_move(bars, offset), bounded_move(bars, offset));
            const py::object zero = py::int_(0);
            // A negative position would count from the end of the table in Python, so it is raised
            // to 0: position -3 gives the first row, not the third from last.
            row = bars[compare(zero, pos, Py_GT) ? zero : pos];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_IndexError)) throw;
            // A position past the end gives the last row. On an empty table this line raises
            // IndexError itself, so the caller still learns that there is nothing to read.
            row = bars[py::int_(-1)];
        }
        py::dict out;
        py::iterator fi = py::iter(fields), ri = py::iter(row);
        // Pairs names with values in order and stops at the shorter of the two, as Python's zip
        // does.
        while (fi != py::iterator::sentinel() && ri != py::iterator::sentinel()) {
            out[*fi] = *ri;
            ++fi;
            ++ri;
        }
        return out;
    }, py::arg("order_book_id"), py::arg("index_dt"), py::arg("frequency"), py::arg("offset") = 0);
    // Scans the instruments and answers from the first one whose variety code equals symbol, or
    // with None if there is none. symbol_date does not influence the result.
    method(cls, "get_futures_info", [](py::object self, py::object symbol, py::object symbol_date) {
        for (auto r : self.attr("get_all_instruments")()) {
            py::object code = orvane::bind::getattr_or(r, "futures_variety_code", py::none());
            if (!code.equal(symbol)) continue;
            py::dict d;
            d["symbol"] = code;
            d["name"] = r.attr("futures_variety_name");
            d["commission"] = r.attr("transaction_fee");
            d["margin_rate"] = r.attr("margin");
            d["contract_multiplier"] = r.attr("contract_multiplier");
            d["exchange"] = r.attr("exchange");
            d["unit"] = r.attr("min_price_change");
            return py::object(d);
        }
        return py::object(py::none());
    }, py::arg("symbol"), py::arg("symbol_date"));
    method(cls, "get_symbol_type_rough",
               [](py::object self, py::object oid) { return py::str(rough_kind(self, oid)); }, py::arg("order_book_id"));
    // Unlike bar_store, this and the loader variant below hand a missing route back as None
    // instead of raising.
    method(cls, "_convert_to_type_bar_obj", [](py::object self, py::object oid, py::object t) {
        return route(self, "_frequncy_bars", oid, t);
    }, py::arg("order_book_id"), py::arg("date_type"));
    method(cls, "_covert_to_type_loader_obj", [](py::object self, py::object oid, py::object t) {
        return route(self, "_frequncy_loader", oid, t);
    }, py::arg("order_book_id"), py::arg("date_type"));
    // Works from an id instead of an instrument and passes the times to the loader as they come,
    // without the time-key functions that history_bars applies.
    method(cls, "history_window", [](py::object self, py::object symbol, py::object end_dt, py::object bar_count,
                                         py::object frequency, py::object fields, py::object skip_paused, py::object fq,
                                         py::object start_dt, py::object fq_date, py::object df) {
        py::object loader = route(self, "_frequncy_loader", symbol, unit_of(frequency));
        if (loader.is_none()) not_implemented();
        py::object step = step_of(frequency);
        py::object res =
            loader.attr("history")(symbol, end_dt, bar_count, step, fields, skip_paused, fq, start_dt, fq_date);
        // Without df the loader's raw data goes back and its index is dropped; with it, the index
        // is read as nanosecond times and labels the rows.
        if (!truthy(df)) return py::object(res["data"]);
        py::object index = N->np.attr("asarray")(res["index"]).attr("astype")("datetime64[ns]");
        return N->pd.attr("DataFrame")("index"_a = index, "data"_a = res["data"]);
    }, py::arg("symbol"), py::arg("end_dt"), py::arg("bar_count"), py::arg("frequency"), py::arg("fields"),
       py::arg("skip_paused"), py::arg("fq"), py::arg("start_dt") = py::none(), py::arg("fq_date") = py::none(),
       py::arg("df") = true);
    method(cls, "history_bars", [](py::object self, py::object inst, py::object bar_count, py::object frequency,
                                       py::object fields, py::object dt, py::object skip, py::object include_now,
                                       py::object adjust_type, py::object adjust_orig) {
        auto [oid, loader, normal, step] = window_parts(self, inst, frequency);
        // The unit decides what the end means: for "1d" the time of day is cut off, for minutes it
        // is kept.
        py::object end = normal(dt);
        // A missing adjustment base stays missing.
        py::object base = adjust_orig.is_none() ? py::object(py::none()) : normal(adjust_orig);
        return py::object(loader.attr("history")(oid, end, bar_count, step, fields, skip, adjust_type,
                                                 "fq_date"_a = base, "include_now"_a = include_now));
    }, py::arg("instrument"), py::arg("bar_count"), py::arg("frequency"), py::arg("fields"), py::arg("dt"),
       py::arg("skip_suspended") = false, py::arg("include_now") = false, py::arg("adjust_type") = py::none(),
       py::arg("adjust_orig") = py::none());
    method(cls, "date_range_bars", [](py::object self, py::object inst, py::object start_date, py::object end_date,
                                          py::object frequency, py::object fields, py::object skip,
                                          py::object include_now, py::object adjust_type, py::object adjust_orig) {
        auto [oid, loader, normal, step] = window_parts(self, inst, frequency);
        py::object start = normal(start_date);
        py::object end = normal(end_date);
        // The bar count is None here, so the window is bounded by the start key and not by a
        // number of bars.
        return py::object(loader.attr("history")(oid, end, py::none(), step, fields, skip, adjust_type, start,
                                                 "fq_date"_a = adjust_orig));
    }, py::arg("instrument"), py::arg("start_date"), py::arg("end_date"), py::arg("frequency"), py::arg("fields"),
       py::arg("skip_suspended") = false, py::arg("include_now") = false, py::arg("adjust_type") = py::none(),
       py::arg("adjust_orig") = py::none());

    // Extra tables.
    method(cls, "extra_bar", [](py::object self, py::object table, py::object oid, py::object dt) {
        py::object reader = extra_reader(self, table);
        return py::object(reader.attr("get_bar")(oid, ts_value(dt)));
    }, py::arg("table"), py::arg("order_book_id"), py::arg("dt"));
    method(cls, "extra_bars", [](py::object self, py::object table, py::object oid, py::object fields) {
        py::object reader = extra_reader(self, table);
        // Anything but a list, including the default None, selects all the reader's own fields.
        // With a list, "date" is added in front so that extra_frame finds its index.
        py::object names = PyList_Check(fields.ptr()) ? py::object(date_fields(fields)) : py::object(reader.attr("fields"));
        return extra_frame(py::dict(reader.attr("get_bars")(oid, names)));
    }, py::arg("table"), py::arg("order_book_id"), py::arg("fields") = py::none());
    method(cls, "extra_history_bars", [](py::object self, py::object table, py::object oid, py::object fields,
                                             py::object length, py::object end_date) {
        py::object reader = extra_reader(self, table);
        // There is no fallback to all fields here as in extra_bars: fields must be a list, and
        // anything else raises TypeError.
        py::list names = date_fields(fields);
        std::int64_t end = ts_value(end_date);
        return extra_frame(py::dict(reader.attr("history_bars")(oid, names, length, end)));
    }, py::arg("table"), py::arg("order_book_id"), py::arg("fields"), py::arg("length"), py::arg("end_date"));
    method(cls, "extra_date_range_bars", [](py::object self, py::object table, py::object oid, py::object fields,
                                                py::object start_date, py::object end_date) {
        py::object reader = extra_reader(self, table);
        py::list names = date_fields(fields);
        std::int64_t start = ts_value(start_date);
        std::int64_t end = ts_value(end_date);
        return extra_frame(py::dict(reader.attr("date_range_bars")(oid, names, start, end)));
    }, py::arg("table"), py::arg("order_book_id"), py::arg("fields"), py::arg("start_date"), py::arg("end_date"));

    // Calendar.
    method(cls, "get_trading_calendar",
               [](py::object self) { return py::object(self.attr("_trading_dates").attr("get_trading_calendar")()); });
    // Reads the minute keys of one trading day from the minute store, lets feed::trading_minutes
    // select the ones that count, and returns them as a set of Timestamps. The preceding trading
    // day goes in as well, as the other bound the selection may need.
    method(cls, "get_trading_minutes_for", [](py::object self, py::object inst, py::object trading_dt,
                                                  py::object fill_miss) {
        py::object ts = N->Timestamp(trading_dt);
        // Taken as it stands and not cut to midnight, so trading_dt should carry no time of day.
        const std::int64_t day_key = ts.attr("value").cast<std::int64_t>();
        py::object prev = self.attr("get_pre_trade_date")(ts);
        // Stays empty when the calendar has no earlier day, which keeps that case apart from a
        // real key of 0.
        std::optional<std::int64_t> prev_key;
        if (!prev.is_none()) prev_key = prev.attr("value").cast<std::int64_t>();
        py::object oid = inst.attr("order_book_id");
        py::object store = route(self, "_frequncy_bars", oid, py::str("m"));
        if (store.is_none()) raise(PyExc_AttributeError, "'NoneType' object has no attribute 'get_bars'");
        py::list names;
        names.append("trade_date");
        // NumPy's own conversion, so a store answer it cannot read gets its error.
        auto arr = py::array_t<std::int64_t, py::array::c_style>::ensure(
            N->np.attr("ascontiguousarray")(store.attr("get_bars")(oid, day_key, names), "dtype"_a = "int64"));
        if (!arr) raise(PyExc_TypeError, "the minute store gave no array of time keys");
        const bool fill = truthy(fill_miss);  // host code, which may move the array: before its data is read
        // The result is a list of its own, so the store's array is no longer needed once this call
        // returns.
        std::vector<std::int64_t> kept = feed::trading_minutes(arr.data(), static_cast<std::size_t>(arr.size()), day_key,
                                                               prev_key, fill);
        return minute_set(kept);
    }, py::arg("instrument"), py::arg("trading_dt"), py::arg("fill_miss") = false);
    method(cls, "get_pre_trade_date", &pre_trade_date, py::arg("trading_dt"));
    method(cls, "get_after_trade_date", &after_trade_date, py::arg("trading_dt"));
    method(cls, "get_trading_date", &trading_date, py::arg("trading_dt"));
    memo("trading_calendar_nano", N->lazy_property, py::cpp_function([](py::object self) {
             return calendar_keys(self.attr("get_trading_calendar")());
         }, py::name("trading_calendar_nano")));
    // A fixed span from 2005-01-01 to the end of the current year. Neither the frequency nor the
    // stores are consulted, so it says nothing about what is really on disk.
    method(cls, "available_data_range", [](py::object self, py::object frequency) {
        py::object today = N->date.attr("today")();
        return py::make_tuple(N->date(2005, 1, 1), N->date(today.attr("year"), 12, 31));
    }, py::arg("frequency"));

    // Corporate actions and status.
    method(cls, "get_dividend", [](py::object self, py::object oid, py::object dt) {
        return py::object(self.attr("_dividends").attr("get_dividends_with_ex_date")(oid, dt));
    }, py::arg("order_book_id"), py::arg("dt"));
    // Joins a split and a stock dividend on the same day into one share factor. Each ratio is read
    // only if the store has a record, so a missing one stays distinct from a ratio of zero.
    method(cls, "get_split", [](py::object self, py::object oid, py::object dt) {
        py::object store = self.attr("_dividends");
        py::object split = store.attr("get_splits_with_ex_date")(oid, dt);
        std::optional<double> s, d;
        if (truthy(split)) s = as_double(split.attr("split_ratio"));
        py::object stock = store.attr("get_stock_dividends_with_ex_date")(oid, dt);
        if (truthy(stock)) d = as_double(stock.attr("dividend_ratio"));
        double f;
        try {
            f = feed::share_factor(s, d);
        } catch (const std::domain_error& e) {
            // The C++ error is translated so that Python callers see the usual ZeroDivisionError
            // with the same text.
            raise(PyExc_ZeroDivisionError, e.what());
        }
        // A factor of exactly zero is reported as None.
        return f != 0.0 ? py::object(py::float_(f)) : py::object(py::none());
    }, py::arg("order_book_id"), py::arg("dt"));
    // The daily store and its time-key function, found before any day is read.
    auto daily = [](py::object self, py::object oid) {
        py::object store = route(self, "_frequncy_bars", oid, py::str("d"));
        return std::make_pair(store, py::object(self.attr("_frequncy_dt_normal")["d"]));
    };
    auto status = [](const std::pair<py::object, py::object>& d, py::object oid, py::handle day, const char* field) {
        // The day function cuts off any time of day, so a moment within the day finds that day's
        // bar.
        py::object key = d.second(day);
        py::object bar = d.first.attr("get_bar")(oid, key);
        if (bar.is_none())
            raise_with(PyExc_ValueError, py::str("no daily bar of {} on {}").format(oid, N->Timestamp(key)));
        return py::object(bar.attr("get")(field));
    };
    // The store is looked up once for all days, so an unknown id raises even for an empty list.
    // The answers come as a tuple in the order of the days. The two helpers are captured by value
    // because they are locals of the init function and are gone when the method runs.
    method(cls, "is_suspended", [daily, status](py::object self, py::object oid, py::object days) {
        const auto d = daily(self, oid);
        py::list out;
        for (auto day : days) out.append(status(d, oid, day, "is_paused"));
        return py::tuple(out);
    }, py::arg("order_book_id"), py::arg("trading_dates"));
    // Despite the parameter's name this takes a single day and returns a single value, not a
    // tuple.
    method(cls, "is_st", [daily, status](py::object self, py::object oid, py::object day) {
        return status(daily(self, oid), oid, day, "is_st");
    }, py::arg("order_book_id"), py::arg("trading_dates"));

    // Day prices.
    method(cls, "get_settle_price", [](py::object self, py::object inst, py::object date) {
        py::object bar = day_bar(self, inst, date);
        // Only a missing bar gives NaN; a bar without a "settle" entry raises.
        return bar.is_none() ? nan() : py::object(bar["settle"]);
    }, py::arg("instrument"), py::arg("date"));
    method(cls, "get_close_price", [](py::object self, py::object inst, py::object trade_date) {
        return close_price(self, inst, trade_date);
    }, py::arg("instrument"), py::arg("trade_date"));
    method(cls, "get_pre_close_price", [](py::object self, py::object inst, py::object trade_date) {
        py::object prev = self.attr("get_pre_trade_date")(trade_date);
        // Starts at the day before and may go back further, since close_price keeps walking while
        // a day has no close.
        return prev.is_none() ? nan() : close_price(self, inst, prev);
    }, py::arg("instrument"), py::arg("trade_date"));
    method(cls, "get_pre_settle_price", [](py::object self, py::object inst, py::object trade_date) {
        py::object bar = day_bar(self, inst, trade_date);
        try {
            // On a day without a bar this subscripts None and raises TypeError, which the handler
            // below turns into the fallback, just like a bar without this field.
            return py::object(bar["prev_settle"]);
        } catch (py::error_already_set& e) {
            // Ordinary errors lead to the fallback, while KeyboardInterrupt and SystemExit, which
            // do not derive from Exception, pass through.
            if (!e.matches(PyExc_Exception)) throw;
        }
        py::object prev = self.attr("get_pre_trade_date")(trade_date);
        return prev.is_none() ? nan() : py::object(self.attr("get_settle_price")(inst, prev));
    }, py::arg("instrument"), py::arg("trade_date"));
    // Long and short sides get the same ratio, as the instrument carries a single margin value.
    method(cls, "get_margin_info", [](py::object self, py::object inst) {
        py::dict d;
        d["margin_type"] = inst.attr("account_type");
        d["long_margin_ratio"] = inst.attr("margin");
        d["short_margin_ratio"] = inst.attr("margin");
        return d;
    }, py::arg("instrument"));
    method(cls, "is_live_quotes", [](py::object self, py::object end_dt) {
        // Strictly later than end_dt by the local clock, so the two being equal gives false.
        return py::bool_(compare(N->Timestamp.attr("now")(), N->Timestamp(end_dt), Py_GT));
    }, py::arg("end_dt"));

    // Ticks.
    method(cls, "get_ticks", [](py::object self, py::object inst, py::object start_dt, py::object end_dt,
                                    py::object fields) {
        py::object oid = inst.attr("order_book_id");
        py::object store = bar_store(self, oid, py::str("k"));
        return py::object(store.attr("get_ticks")(oid, start_dt, end_dt, fields));
    }, py::arg("instrument"), py::arg("start_dt"), py::arg("end_dt"), py::arg("fields"));
    method(cls, "get_merge_ticks", [](py::object self, py::object oids, py::object trading_date,
                                          py::object last_dt) {
        // With last_dt the reading resumes from that moment; otherwise it begins at trading_date
        // itself.
        py::object start = truthy(last_dt) ? last_dt : trading_date;
        // Only hour and minute are replaced. A trading_date at midnight gives 23:59:00, and any
        // seconds it carries would remain.
        py::object end = N->Timestamp(trading_date).attr("replace")("hour"_a = 23, "minute"_a = 59);
        py::list frames;
        for (auto oid : oids) {
            py::object store = bar_store(self, oid, py::str("k"));
            // A copy: the store's frame is left as it gave it.
            py::object frame = store.attr("get_ticks")(oid, start, end).attr("copy")();
            // Marks each row with its instrument before the frames are joined; afterwards the rows
            // could no longer be told apart.
            frame["order_book_id"] = oid;
            frames.append(frame);
        }
        // pandas refuses to concatenate an empty list, so an empty id list gets an empty frame
        // instead.
        py::object out = py::len(frames) ? N->pd.attr("concat")(frames, "ignore_index"_a = true)
                                         : N->pd.attr("DataFrame")();
        // Returns early with a frame that has no columns, because the sort below needs columns
        // that an empty result may lack.
        if (truthy(out.attr("empty"))) return py::object(N->pd.attr("DataFrame")());
        py::list by;
        by.append("trade_date");
        by.append("order_book_id");
        // By time first and then by id; rows equal in both keep the order in which their store
        // gave them.
        out = out.attr("sort_values")(by, "kind"_a = "stable");
        return py::object(out.attr("reset_index")("drop"_a = true));
    }, py::arg("order_book_id_list"), py::arg("trading_date"), py::arg("last_dt") = py::none());
    method(cls, "history_ticks", [](py::object self, py::object inst, py::object bar_count, py::object fields,
                                        py::object dt) {
        py::object oid = inst.attr("order_book_id");
        py::object store = bar_store(self, oid, py::str("k"));
        // The start is None and the count goes to the store, yet the result is still cut to that
        // count below, so a store that answers with more rows does no harm.
        py::object frame = store.attr("get_ticks")(oid, py::none(), dt, fields, "bar_count"_a = bar_count);
        const py::object n = own(PyNumber_Index(bar_count.ptr()));
        py::object iloc = frame.attr("iloc");
        // A count of 3 takes iloc[-3:], the last three rows, or all of them if there are fewer.
        // Zero needs its own branch because iloc[-0:] would be the whole frame; negative counts
        // give no rows as well.
        py::object part = compare(n, py::int_(0), Py_GT)
                              ? py::object(iloc[own(PySlice_New(own(PyNumber_Negative(n.ptr())).ptr(), nullptr, nullptr))])
                              : py::object(iloc[py::slice(0, 0, 1)]);
        // A copy, so that changes by the caller do not reach the frame the store handed over.
        return py::object(part.attr("copy")());
    }, py::arg("instrument"), py::arg("bar_count"), py::arg("fields"), py::arg("dt"));
}
