// core: normalize intervals
// Normalization utilities for research code: instrument codes, rough
// instrument kinds, records from frames and maps, NumPy arrays from rows,
// literal MySQL text of an ORM query, and the week, month and year
// intervals (the same core as the research query module's).
//
// normalize_symbol is called once per code over whole universes, so it is a
// plain METH_O C function with an ASCII fast path; everything else goes
// through pybind11.
#include "module_globals.hpp"
#include "orvane_bind.hpp"
#include "text_utf8.hpp"
#include "interval_call.hpp"
#include "fast_method.hpp"
#include "host_def.hpp"
#include "truth.hpp"
#include "module_init.hpp"

#include <normalize/normalize.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

namespace py = pybind11;
namespace ob = orvane::bind;
namespace nz = orvane::normalize;
namespace iv = orvane::intervals;
using orvane::bind::interval_rows;
using namespace pybind11::literals;

namespace {

ob::ModuleGlobals global;

// ---- normalize_symbol -----------------------------------------------------------

// Built-in kinds that have no text methods: the answer is the argument.
bool plainly_not_text(PyObject* o) {
    return o == Py_None || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) || PyList_CheckExact(o) ||
           PyTuple_CheckExact(o) || PyDict_CheckExact(o) || PyBytes_CheckExact(o);
}

// The host's way for any other object: strip, split, join, replace, and the
// argument itself on any failure.
py::object normalize_general(py::handle symbol) {
    try {
        py::object parts = symbol.attr("strip")().attr("split")(".");
        py::object joined = py::object(parts[py::int_(1)]) + py::str("_") + py::object(parts[py::int_(0)]);
        return joined.attr("replace")("-", "_");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::reinterpret_borrow<py::object>(symbol);
    }
}

// The normalized code of an exact str, read and written in place through
// the text's own code units; null with the argument itself in `*same` when
// there is no second piece.
template <class Ch>
PyObject* normalize_text(PyObject* symbol, bool ascii, bool* same) {
    const Ch* s = static_cast<const Ch*>(PyUnicode_DATA(symbol));
    nz::SymbolSpan span;
    if (!nz::split_symbol(s, static_cast<std::size_t>(PyUnicode_GET_LENGTH(symbol)), span)) {
        *same = true;
        return nullptr;
    }
    // A new text must have the narrowest form its code points allow.
    Py_UCS4 maxchar = 127;
    if (!ascii) nz::write_symbol(s, span, [&](char32_t c) { maxchar = std::max<Py_UCS4>(maxchar, c); });
    PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(span.size()), maxchar);
    if (!out) return nullptr;
    const int kind = PyUnicode_KIND(out);
    void* data = PyUnicode_DATA(out);
    Py_ssize_t i = 0;
    nz::write_symbol(s, span, [&](char32_t c) { PyUnicode_WRITE(kind, data, i++, c); });
    return out;
}

PyObject* normalize_symbol(PyObject*, PyObject* symbol) {
    if (PyUnicode_CheckExact(symbol)) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(symbol) < 0) return nullptr;  // a text made through the legacy API
#endif
        bool same = false;
        PyObject* out;
        switch (PyUnicode_KIND(symbol)) {
        case PyUnicode_1BYTE_KIND: out = normalize_text<Py_UCS1>(symbol, PyUnicode_IS_ASCII(symbol), &same); break;
        case PyUnicode_2BYTE_KIND: out = normalize_text<Py_UCS2>(symbol, false, &same); break;
        default: out = normalize_text<Py_UCS4>(symbol, false, &same); break;
        }
        if (same) {
            Py_INCREF(symbol);
            return symbol;
        }
        return out;
    }
    if (plainly_not_text(symbol)) {
        Py_INCREF(symbol);
        return symbol;
    }
    try {
        return normalize_general(symbol).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

py::str get_symbol_type_rough(py::object symbol) {
    if (py::isinstance<py::str>(symbol)) {
        try {
            return py::str(nz::rough_kind(ob::utf8_of(symbol)));
        } catch (py::error_already_set&) {
            // Lone surrogates: no UTF-8, the prefix tests below still answer.
        }
    }
    // The host's prefix tests (and their errors for what is not a text).
    py::object starts = symbol.attr("startswith");
    for (const char* prefix : {"I", "5", "15", "16", "18", "204", "1318"})
        if (ob::truthy(starts(prefix))) return py::str(nz::rough_kind(prefix));
    return py::str("stock");
}

PyObject* get_symbol_type_rough_c(PyObject*, PyObject* symbol) {
    return ob::guarded([&] { return py::object(get_symbol_type_rough(ob::borrow(symbol))); });
}

// Both take exactly one positional argument: METH_O gives the host's words.
PyMethodDef g_defs[] = {
    {"normalize_symbol", normalize_symbol, METH_O, "normalize_symbol($module, symbol, /)\n--\n\n"},
    {"get_symbol_type_rough", get_symbol_type_rough_c, METH_O,
     "get_symbol_type_rough($module, symbol, /)\n--\n\n简单根据symbol判断股票类型"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- records and arrays ---------------------------------------------------------

py::list pd_to_namedtuple(py::object frame, py::object tuple_name) {
    py::object record = global("namedtuple")(tuple_name, frame.attr("columns"));
    py::list out;
    for (py::handle item : frame.attr("itertuples")()) {
        py::tuple row = py::reinterpret_borrow<py::tuple>(item);
        out.append(record(*row[py::slice(1, static_cast<py::ssize_t>(py::len(row)), 1)]));
    }
    return out;
}

py::object dict_to_nametuple(py::object dic, py::object tuple_name) {
    py::object record = global("namedtuple")(tuple_name, dic.attr("keys")());
    // The record's fields from a copy: binding them hashes the keys, which
    // may change the caller's map.
    return ob::apply(record, py::tuple(), ob::own(PyDict_Copy(py::dict(dic).ptr())));
}

py::object pad_nd2(py::object a, py::object count) {
    py::tuple shape = py::tuple(a.attr("shape"));
    if (py::len(shape) != 2)
        ob::raise(PyExc_ValueError, py::len(shape) > 2 ? "too many values to unpack (expected 2)"
                                                      : "not enough values to unpack (expected 2, got " +
                                                            std::to_string(py::len(shape)) + ")");
    py::object np = global("np");
    py::object out = np.attr("full")(py::make_tuple(shape[0], count), np.attr("nan"));
    out[py::make_tuple(py::slice(py::none(), shape[0], py::none()), py::slice(py::none(), shape[1], py::none()))] = a;
    return out;
}

py::object nd2_fromiter(py::object iterator, py::object dtype, py::object width) {
    py::object np = global("np");
    if (ob::truthy(width)) {
        py::object stream = global("itertools").attr("chain").attr("from_iterable")(iterator);
        return np.attr("fromiter")(stream, dtype).attr("reshape")(-1, width);
    }
    // Each row as a tuple, lazily: tuple() hands a tuple back unchanged.
    py::object rows = py::module_::import("builtins").attr("map")(py::module_::import("builtins").attr("tuple"), iterator);
    return np.attr("fromiter")(rows, dtype);
}

// ---- literal SQL ---------------------------------------------------------------

// The bytes' own hex digits (not what a subclass's hex() answers).
std::string hex_digits(py::handle v) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(v.ptr(), &data, &size) < 0) throw py::error_already_set();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(static_cast<size_t>(size) * 2);
    for (Py_ssize_t i = 0; i < size; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

[[noreturn]] void refuse_number(py::handle v) {
    ob::raise(PyExc_ValueError, "a number that is not finite has no SQL literal: " + ob::utf8_of(py::repr(v)));
}

// A number written from its value, never from its own text form (a
// subclass's __str__, an enum member's name, a fraction's "1/3"): an
// integer by its digits, a decimal by its digits and exponent, any other
// real as the host's shortest text of float(v).
std::string number_literal(py::handle v) {
    if (py::isinstance(v, global("_numbers").attr("Integral")))
        return ob::utf8_of(ob::own(PyObject_Str(ob::own(PyNumber_Long(v.ptr())).ptr())));
    py::object decimal = global("_decimal").attr("Decimal");
    if (py::isinstance(v, decimal)) {
        // The decimal type's own methods: a subclass cannot restate them.
        if (!ob::truthy(decimal.attr("is_finite")(v))) refuse_number(v);
        return ob::utf8_of(decimal.attr("__str__")(v));
    }
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isfinite(d)) refuse_number(v);
    char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw py::error_already_set();
    std::string out(text);
    PyMem_Free(text);
    return out;
}

// One bound value as SQL text: texts, dates and other objects quoted, None
// as NULL, numbers raw, booleans as the dialect writes them.  Values of a
// parameter whose name starts with `fields` that are texts or dates are
// first rewritten through a timestamp in `str_mat`.
std::string sql_literal(py::handle name, py::handle v, py::handle fields, py::handle str_mat, py::handle dialect) {
    auto matches = [&] { return ob::truthy(name.attr("startswith")(fields)); };
    auto as_date_text = [&] { return py::str(global("pd").attr("Timestamp")(v).attr("strftime")(str_mat)); };
    if (py::isinstance<py::str>(v)) {
        py::str text = matches() ? as_date_text() : py::reinterpret_borrow<py::str>(v);
        return nz::mysql_quote(ob::utf8_of(text));
    }
    if (v.is_none()) return "NULL";
    if (PyBool_Check(v.ptr()) || py::isinstance(v, global("np").attr("bool_"))) {
        py::object write = py::module_::import("sqlalchemy").attr("Boolean")().attr("literal_processor")(dialect);
        return py::str(write(py::bool_(ob::truthy(v)))).cast<std::string>();
    }
    if (py::isinstance(v, global("_numbers").attr("Integral")) || py::isinstance(v, global("_numbers").attr("Real")) ||
        py::isinstance(v, global("_decimal").attr("Decimal")))
        return number_literal(v);
    if (py::isinstance<py::bytes>(v)) return "X'" + hex_digits(v) + "'";
    if (py::isinstance(v, global("datetime").attr("date")) && matches()) return nz::mysql_quote(ob::utf8_of(as_date_text()));
    return nz::mysql_quote(ob::utf8_of(py::str(v)));
}

py::str dt_replace_compile(py::object query, py::object fields, py::object str_mat) {
    py::object dialect = global("mysql_dialetct").attr("dialect")();
    py::object labelled = py::hasattr(query, "set_label_style")
                              ? query.attr("set_label_style")(py::module_::import("sqlalchemy").attr("LABEL_STYLE_TABLENAME_PLUS_COL"))
                              : query.attr("with_labels")();
    py::object statement = labelled.attr("statement");
    // Expanding parameters (in_ lists) are rendered as one placeholder each.
    py::object compiled = global("compiler").attr("SQLCompiler")(dialect, statement,
                                                                 "compile_kwargs"_a = py::dict("render_postcompile"_a = true));
    py::object params = compiled.attr("params");
    std::vector<std::string> values;
    for (py::handle k : compiled.attr("positiontup")) values.push_back(sql_literal(k, params[k], fields, str_mat, dialect));
    try {
        return py::str(nz::fill_placeholders(ob::utf8_of(py::str(compiled.attr("string"))), values));
    } catch (const std::invalid_argument& e) {
        ob::raise(PyExc_TypeError, e.what());
    }
}

}  // namespace

ORVANE_MODULE(normalize, m) {
    py::options options;
    options.disable_function_signatures();
    global.bind(m);
    m.attr("pd") = py::module_::import("pandas");
    m.attr("np") = py::module_::import("numpy");
    m.attr("datetime") = py::module_::import("datetime");
    m.attr("itertools") = py::module_::import("itertools");
    m.attr("namedtuple") = ob::import_attr("collections", "namedtuple");
    m.attr("compiler") = py::module_::import("sqlalchemy.sql.compiler");
    m.attr("mysql_dialetct") = py::module_::import("sqlalchemy.dialects.mysql");
    // Used by the literal writer only; bound after the names the module offers.
    py::object numbers = py::module_::import("numbers"), decimal = py::module_::import("decimal");

    py::object name = m.attr("__name__");
    auto add_c = [&](PyMethodDef* def) {
        m.attr(def->ml_name) = ob::own(PyCFunction_NewEx(def, m.ptr(), name.ptr()));
    };
    add_c(&g_defs[0]);
    using P = ob::Param;
    ob::def_host(m, "pd_to_namedtuple", {P{"frame", {}}, P{"tuple_name", {}}}, pd_to_namedtuple);
    ob::def_host(m, "dict_to_nametuple", {P{"dic", {}}, P{"tuple_name", {}}}, dict_to_nametuple);
    ob::def_host(m, "pad_nd2", {P{"a", {}}, P{"count", {}}}, pad_nd2);
    ob::def_host(m, "nd2_fromiter", {P{"iterator", {}}, P{"dtype", {}}, P{"width", py::none()}}, nd2_fromiter,
                 "generate numpy array from iterator\n"
                 "    width: option if passed must single type array, otherwise struct array");
    ob::def_host(m, "dt_replace_compile", {P{"query", {}}, P{"fields", {}}, P{"str_mat", py::str("%Y-%m-%d")}},
                 dt_replace_compile,
                 "编译sqlachemy语句,替换其中的date为适配格式\n"
                 "    query: sqlalchemy query对象\n    field: 需要检查date的字段, tuple对象('date')\n    str_mat: 替换的date格式");
    add_c(&g_defs[1]);
    auto interval = [&](const char* name, auto rows) {
        ob::def_host(m, name, {P{"dtstr", {}}, P{"n", {}}}, [rows](py::object dtstr, py::object n) {
            return interval_rows(dtstr, n, rows);
        });
    };
    interval("get_wek_interval", iv::week_intervals);
    interval("get_mon_interval", iv::month_intervals);
    interval("get_yea_interval", iv::year_intervals);
    // Held for the literal writer, under private names.
    m.attr("_numbers") = numbers;
    m.attr("_decimal") = decimal;
}
