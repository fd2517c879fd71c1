// core: query_text
// Fundamentals query text builder: table objects whose attributes are
// column expressions, column expressions whose operators and methods give
// condition, ordering and label texts, and a query object that joins them
// into one "query(...).filter(...)" line.  It only builds text.
#include "module_globals.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "text_utf8.hpp"
#include "truth.hpp"
#include "type_init.hpp"

#include <query_text/query_text.hpp>

namespace py = pybind11;
namespace ob = orvane::bind;
namespace qt = orvane::query_text;

namespace {

constexpr const char* kModule = "orvane.mod.kelvra.research.normal_query.query_forge";

constexpr const char* kTables[] = {"bonus",        "valuation",   "balance",         "cashflow",     "income",
                                   "profit_report", "profit_forecast", "operating",   "debtrepay",    "profit",
                                   "growth",        "cashflow_sq", "income_sq",       "profit_sq",    "growth_sq",
                                   "asharevalue",   "ashareoperate", "asharedebt",    "ashareprofit"};

ob::ModuleGlobals global;

bool isinstance_of(py::handle o, const char* cls) {
    const int r = PyObject_IsInstance(o.ptr(), global(cls).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// ---- StrModelAttr ------------------------------------------------------------

// Levels of _encode under way on this thread, and how many may be: each
// level goes through the method call machinery (several KiB of native
// stack in a sanitizer build), so the bound is kept well inside a 1 MiB
// thread stack.  Query values have one or two levels.
thread_local int encode_depth = 0;
constexpr int kMaxEncodeDepth = 100;

py::object encode(py::object self, py::object o, py::object top) {
    if (py::isinstance<py::str>(o)) {
        if (!ob::truthy(top)) return py::str(o);
        return py::str(qt::quote(ob::utf8_of(py::str(o))));
    }
    if (o.is_none() || o.is(py::bool_(true)) || o.is(py::bool_(false))) return o;
    if (isinstance_of(o, "Number")) return o;
    if (isinstance_of(o, "Iterable")) {
        py::list out;
        py::object element_encode = self.attr("_encode");
        py::int_ element_level(0);
        for (py::handle item : o) {
            // Nested values go through the host's call path, whose recursion
            // limit stops a list that holds itself.  Each level also costs
            // native stack, which the host's limit does not see on newer
            // interpreters (Python frames live off the C stack there): a
            // depth of our own keeps it inside a thread's stack.
            if (encode_depth >= kMaxEncodeDepth)
                ob::raise(PyExc_RecursionError, "maximum recursion depth exceeded while encoding a value");
            if (Py_EnterRecursiveCall(" while encoding a value")) throw py::error_already_set();
            ++encode_depth;
            py::object encoded;
            try {
                encoded = element_encode(item, element_level);
            } catch (...) {
                --encode_depth;
                Py_LeaveRecursiveCall();
                throw;
            }
            --encode_depth;
            Py_LeaveRecursiveCall();
            out.append(encoded);
        }
        return std::move(out);
    }
    return encode(self, py::str(o), top);
}

py::str column_text(py::handle self) { return py::str("{}.{}").format(self.attr("name"), self.attr("key")); }

py::str with_value(py::handle self, const char* tmpl, py::handle obj) {
    return py::str(tmpl).format(self.attr("name"), self.attr("key"), self.attr("_encode")(obj));
}

void def_valued(py::handle cls, const char* name, const char* tmpl) {
    ob::def_method(
        cls, name, [tmpl](py::object self, py::object obj) { return with_value(self, tmpl, obj); }, py::arg("obj"));
}

py::object make_attr_class() {
    py::object object = py::module_::import("builtins").attr("object");
    py::object cls = ob::make_type("StrModelAttr", py::make_tuple(object), py::dict(), kModule);
    ob::def_init(
        cls,
        [](py::object self, py::object name, py::object key) {
            self.attr("name") = name;
            self.attr("key") = key;
        },
        py::arg("name"), py::arg("key"));
    ob::def_method(cls, "_encode", encode, py::arg("o"), py::arg("top") = 1);
    ob::def_method(cls, "__str__", [](py::object self) { return column_text(self); });
    const char* const ops[][2] = {{"__eq__", "{}.{}=={}"},      {"__ne__", "{}.{}!={}"},       {"__lt__", "{}.{}<{}"},
                                  {"__gt__", "{}.{}>{}"},        {"__le__", "{}.{}<={}"},       {"__ge__", "{}.{}>={}"},
                                  {"in_", "{}.{}.in_({})"},      {"is_", "{}.{}.is_({})"},      {"any_", "{}.{}.any_({})"},
                                  {"all_", "{}.{}.all_({})"},    {"label", "{}.{}.label({})"}};
    for (const auto& op : ops) def_valued(cls, op[0], op[1]);
    ob::def_method(cls, "asc", [](py::object self) { return py::str("{}.{}.asc()").format(self.attr("name"), self.attr("key")); });
    ob::def_method(cls, "desc", [](py::object self) { return py::str("{}.{}.desc()").format(self.attr("name"), self.attr("key")); });
    // Equality is redefined and no hash given: unhashable, as such a class
    // written in Python is.
    py::setattr(cls, "__hash__", py::none());
    return cls;
}

// ---- StrModel ----------------------------------------------------------------

py::object make_model_class() {
    py::object object = py::module_::import("builtins").attr("object");
    py::object cls = ob::make_type("StrModel", py::make_tuple(object), py::dict(), kModule);
    ob::def_init(cls, [](py::object self, py::object name) { self.attr("name") = name; }, py::arg("name"));
    ob::def_method(cls, "__str__", [](py::object self) { return self.attr("name"); });
    ob::def_method(
        cls, "__getattr__",
        [](py::object self, py::object attr) -> py::object {
            // Dunder names stay the object protocol's (copy, pickle, ...);
            // a table object without its name has no columns.
            const bool dunder = ob::truthy(attr.attr("startswith")("__"));
            py::object own = ob::getattr_or(self, "__dict__", py::none());
            PyObject* found = PyDict_Check(own.ptr()) ? PyDict_GetItemWithError(own.ptr(), py::str("name").ptr()) : nullptr;
            if (PyErr_Occurred()) throw py::error_already_set();
            if (dunder || !found) {
                py::str text("'{}' object has no attribute '{}'");
                ob::raise_with(PyExc_AttributeError, text.format(py::type::handle_of(self).attr("__name__"), attr));
            }
            py::object name = ob::borrow(found);  // held before any lookup that may replace it
            return global("StrModelAttr")(name, attr);
        },
        py::arg("name"));
    return cls;
}

// ---- StrQuery ----------------------------------------------------------------

std::vector<std::string> texts_of(py::handle items) {
    std::vector<std::string> out;
    std::size_t i = 0;
    for (py::handle item : items) {
        if (!py::isinstance<py::str>(item)) {
            const std::string found = py::str(py::type::handle_of(item).attr("__name__"));
            ob::raise(PyExc_TypeError,
                      "sequence item " + std::to_string(i) + ": expected str instance, " + found + " found");
        }
        out.push_back(ob::utf8_of(item));
        ++i;
    }
    return out;
}

std::optional<std::string> clause_value(py::handle v) {
    if (v.is_none()) return std::nullopt;
    return ob::utf8_of(py::str(v));
}

py::str render_query(py::object self) {
    qt::Query q;
    for (py::handle f : self.attr("fields")) q.fields.push_back(ob::utf8_of(py::str(f)));
    q.filters = texts_of(self.attr("filters"));
    py::object order = self.attr("_order");
    if (!order.is_none()) q.order = texts_of(order);
    q.limit = clause_value(self.attr("_limit"));
    q.offset = clause_value(self.attr("_offset"));
    return py::str(qt::render(q));
}

py::object make_query_class() {
    py::object object = py::module_::import("builtins").attr("object");
    py::object cls = ob::make_type("StrQuery", py::make_tuple(object), py::dict(), kModule);
    ob::def_init(cls, [](py::object self, py::args fields) {
        self.attr("fields") = fields;
        self.attr("filters") = py::list();
        self.attr("_order") = py::none();
        self.attr("_limit") = py::none();
        self.attr("_offset") = py::none();
    });
    ob::def_method(cls, "filter", [](py::object self, py::args items) {
        self.attr("filters").attr("extend")(items);
        return self;
    });
    ob::def_method(cls, "order_by", [](py::object self, py::args items) {
        self.attr("_order") = items;
        return self;
    });
    ob::def_method(
        cls, "limit",
        [](py::object self, py::object limit) {
            self.attr("_limit") = limit;
            return self;
        },
        py::arg("limit"));
    // The parameter of offset is named "limit", as the host's callers know it.
    ob::def_method(
        cls, "offset",
        [](py::object self, py::object limit) {
            self.attr("_offset") = limit;
            return self;
        },
        py::arg("limit"));
    ob::def_method(cls, "__str__", render_query);
    return cls;
}

}  // namespace

ORVANE_MODULE(query_forge, m) {
    global.bind(m);
    m.attr("numbers") = py::module_::import("numbers");
    m.attr("Number") = m.attr("numbers").attr("Number");
    m.attr("Iterable") = ob::import_attr("collections.abc", "Iterable");
    m.attr("StrModelAttr") = make_attr_class();
    py::object model = make_model_class();
    m.attr("StrModel") = model;
    m.attr("StrQuery") = make_query_class();
    py::list all;
    for (const char* table : kTables) {
        m.attr(table) = model(table);
        all.append(table);
    }
    m.attr("__all__") = all;
}
