// Calling the calendar-interval core (src/core/intervals) from a module:
// reading `dtstr` and `n` as the host's strptime and range() would, mapping
// the core's errors to the host's, and building the list of row tuples.
// For modules that link the intervals core ("// core: intervals").
#pragma once

#include <pybind11/pybind11.h>

#include <intervals/intervals.hpp>

#include <climits>
#include <string>
#include <vector>

#include "orvane_bind.hpp"
#include "text_utf8.hpp"

namespace orvane::bind {

namespace iv = orvane::intervals;

// The date of `dtstr`: its first eight characters read as "%Y%m%d".
inline iv::Date read_date(py::handle dtstr) {
    const py::ssize_t length = static_cast<py::ssize_t>(py::len(dtstr));
    py::object text = length == 8 ? py::reinterpret_borrow<py::object>(dtstr) : py::object(dtstr[py::slice(0, 8, 1)]);
    if (!py::isinstance<py::str>(text))
        raise(PyExc_TypeError, "strptime() argument 1 must be str, not " +
                                   py::str(py::type::handle_of(text).attr("__name__")).cast<std::string>());
    const std::string no_match = "time data " + py::repr(text).cast<std::string>() + " does not match format '%Y%m%d'";
    std::string utf8;
    try {
        utf8 = utf8_of(text);
    } catch (py::error_already_set&) {
        raise(PyExc_ValueError, no_match);  // lone surrogates: no date
    }
    try {
        return iv::parse_date_text(utf8);
    } catch (const iv::DateTextError& e) {
        raise(PyExc_ValueError, e.kind == iv::DateTextError::NoMatch ? no_match : std::string(e.what()));
    }
}

// A count of periods: an integer (bool and __index__ types included); ints
// beyond 64 bits are clamped, which the range check then refuses or which
// gives one row.
inline long long read_count(py::handle n) {
    py::int_ value = py::module_::import("operator").attr("index")(n);  // floats and texts: TypeError
    if (value > py::int_(LLONG_MAX)) return LLONG_MAX;
    if (value < py::int_(LLONG_MIN)) return LLONG_MIN;
    return value.cast<long long>();
}

template <class F>
py::list interval_rows(py::handle dtstr, py::handle n, F rows_of) {
    const iv::Date d = read_date(dtstr);
    const long long count = read_count(n);
    std::vector<iv::Row> rows;
    try {
        rows = rows_of(d, count);
    } catch (const iv::RangeError& e) {
        raise(e.overflow ? PyExc_OverflowError : PyExc_ValueError, e.what());
    }
    py::list out;
    for (const auto& r : rows) out.append(py::make_tuple(r.start, r.end, r.days));
    return out;
}

}  // namespace orvane::bind
