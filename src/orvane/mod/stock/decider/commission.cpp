// core: fees
// Commission models per account kind.  The classes derive from an abstract
// base made with abc's metaclass (through six, as the package does), so
// they are built with type(); their methods are C functions bound as the
// interpreter's own method descriptors.  The futures model resolves its
// style overrides in a view made for the call instead of copying the
// engine's instrument record.
#include <Python.h>

#include "call_args.hpp"
#include "fast_method.hpp"
#include "function_wrapper.hpp"
#include "host_number.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "signature.hpp"
#include "truth.hpp"

#include <fees/formulas.hpp>
#include <fees/rules.hpp>

namespace py = pybind11;
using namespace orvane::bind;
namespace fees = orvane::fees;

namespace {

// Names imported when the module loads (also bound in the module), and
// enumeration members, fixed once their class exists; the position effects
// are the stock-side ones.
PyObject* g_BUY = nullptr;
PyObject* g_SELL = nullptr;
PyObject* g_OPEN = nullptr;
PyObject* g_CLOSE_ONLY_TODAY = nullptr;
PyObject* g_BY_MONEY = nullptr;
PyObject* g_FUTURE_NAME = nullptr;  // name of DEFAULT_ACCOUNT_TYPE.FUTURE
PyObject* g_Environment = nullptr;
PyObject* g_PerShare = nullptr;
PyObject* g_PerTrade = nullptr;
PyObject* g_defaultdict = nullptr;
PyObject* g_float64 = nullptr;

// Created at load and handed out by reference: each StockCommission built by stock_init starts
// with this same float object as its rate.
PyObject* g_default_rate = nullptr;  // 0.00025
// Shared by two models: the default minimum in stock_init and the starting cost in option_init, so
// changing it moves both.
PyObject* g_five = nullptr;
// Serves as the result of a free option fill and as the placeholder for futures terms that the
// fill does not use.
PyObject* g_zero = nullptr;

// The model's own method descriptors, to call their C bodies directly
// unless a subclass replaced them.
OwnMethod g_own_get_style, g_own_get_rate, g_own_get_min, g_own_per_trade;

// The models' fields live in __slots__: read from the objects directly.
SlotField g_cal_styles, g_rate, g_multiplier, g_min_commission, g_cost;

// Functions registered with these flags receive a C array of arguments, a count and a tuple of
// keyword names, so every entry point listed with kFast must have the four-parameter form used
// below.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
const char* kModule = "orvane.mod.stock.decider.commission";

// `key in mapping`, and the entry when present (new reference or null).
py::object lookup(PyObject* mapping, PyObject* key) {
    // Only an exact dict takes the short path, since a subclass may override its lookups. The dict
    // call returns a borrowed reference and gives null both for a missing key and for a failure
    // such as an unhashable key, so the error indicator has to be checked to tell them apart.
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(v);
    }
    // Membership is asked before the item is fetched, so a defaultdict passed here does not gain
    // an entry for a key it lacks.
    int r = PySequence_Contains(mapping, key);
    if (r < 0) throw py::error_already_set();
    if (!r) return py::object();
    return own(PyObject_GetItem(mapping, key));
}

// ---- BaseCommission ------------------------------------------------------

py::object style_for(PyObject* self, PyObject* symbol) {
    py::object styles = g_cal_styles.get(self);
    // The style table is a defaultdict: a missing symbol gets a default
    // PerShare stored under it.
    if (Py_TYPE(styles.ptr()) == reinterpret_cast<PyTypeObject*>(g_defaultdict) || PyDict_CheckExact(styles.ptr())) {
        // This call bypasses the __missing__ hook, so it finds existing entries only. A null
        // without an error means the symbol is absent, and control drops to the general lookup
        // below.
        PyObject* v = PyDict_GetItemWithError(styles.ptr(), symbol);
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // For a defaultdict this runs the default factory and stores its result; for a plain dict the
    // same call raises KeyError. The table can therefore grow on a read.
    return own(PyObject_GetItem(styles.ptr(), symbol));
}

// The internal way to ask for a style. It keeps a subclass's replacement of get_symbol_cal_style
// in force, so fee code should come through here and not call style_for itself.
py::object get_style(PyObject* self, PyObject* symbol) {
    if (g_own_get_style.is_own(self)) return style_for(self, symbol);
    return call_method(self, ORVANE_STR("get_symbol_cal_style"), symbol);
}

PyObject* base_init_body(PyObject* self) {
    return guarded([&] {
        // The factory is the PerShare class itself, called without arguments on each miss. Every
        // model's __init__ runs this body first, because style lookups read cal_styles.
        set_attr(self, ORVANE_STR("cal_styles"), call(g_defaultdict, g_PerShare).ptr());
        return py::none();
    });
}

// The two counts after the names are how many parameters there are and how many of them are
// required; compare kGetStyle with 1 and 0, and kStockInit with 2 and 1.
const Params kNoArgs{"__init__", nullptr, 0, 0, 1};

PyObject* base_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!bind_args(kNoArgs, args, nargs, kwnames, nullptr)) return nullptr;
    return base_init_body(self);
}

const char* const kStyleNames[] = {"cal_style"};
const Params kSetStyle{"set_symbol_cal_style", kStyleNames, 1, 1, 1};

PyObject* set_symbol_cal_style(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* style;
    if (!bind_args(kSetStyle, args, nargs, kwnames, &style)) return nullptr;
    return guarded([&] {
        py::object styles = g_cal_styles.get(self);
        // The key comes from the style's own symbol attribute, so a style whose symbol is
        // "default" replaces the one the stock model consults, and a second style for one symbol
        // takes the place of the first.
        py::object symbol = getattr_(style, ORVANE_STR("symbol"));
        if (PyObject_SetItem(styles.ptr(), symbol.ptr(), style) < 0) throw py::error_already_set();
        return py::none();
    });
}

const char* const kSymbolNames[] = {"symbol"};
const Params kGetStyle{"get_symbol_cal_style", kSymbolNames, 1, 0, 1};

PyObject* get_symbol_cal_style(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* symbol;
    if (!bind_args(kGetStyle, args, nargs, kwnames, &symbol)) return nullptr;
    // An omitted symbol arrives as null and becomes "default". This goes to style_for and not to
    // get_style: a subclass override that calls the base method would otherwise be dispatched back
    // to itself without end.
    return guarded([&] { return style_for(self, symbol ? symbol : ORVANE_STR("default")); });
}

// The abstract get_commission: a native function that binds like a method
// and carries __isabstractmethod__ for abc.
PyObject* base_get_commission(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> py::object {
        // The arguments are bound before the error is raised, so a malformed call is reported as
        // such ahead of NotImplementedError.
        bind_params("get_commission", {{"self", {}}, {"trade", {}}}, args_of(args), kwargs_of(kwargs));
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    });
}

// ---- StockCommission -----------------------------------------------------

// The commission map's default: a function of no arguments giving the
// minimum (its data).
PyObject* minimum_factory(PyObject* minimum, PyObject* args, PyObject* kwargs) {
    // The first parameter is the object given to make_function, not an instance. The caller gets a
    // new reference to that same object, so every missing order id shares it.
    return guarded([&] {
        bind_params("<lambda>", {}, args_of(args), kwargs_of(kwargs));
        return borrow(minimum);
    });
}

const char* const kStockInitNames[] = {"multiplier", "min_commission"};
const Params kStockInit{"__init__", kStockInitNames, 2, 1, 1};

PyObject* stock_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!bind_args(kStockInit, args, nargs, kwnames, a)) return nullptr;
    return guarded([&] {
        // Runs the base part first and takes ownership of the None it returns; without own that
        // reference would leak.
        own(base_init_body(self));
        // Tested for null, not for truth, so an explicit 0 is kept. StockCommission(1) ends with
        // min_commission 5, StockCommission(1, 0) with 0.
        PyObject* min_commission = a[1] ? a[1] : g_five;
        set_attr(self, ORVANE_STR("rate"), g_default_rate);
        set_attr(self, ORVANE_STR("multiplier"), a[0]);
        // Remaining minimum per order id; missing orders read as the
        // minimum given here.  No charge reads it: the minimum is per fill.
        py::object factory = make_function(minimum_factory, borrow(min_commission), "<lambda>",
                                           "StockCommission.__init__.<locals>.<lambda>", kModule);
        set_attr(self, ORVANE_STR("commission_map"), call(g_defaultdict, factory.ptr()).ptr());
        set_attr(self, ORVANE_STR("min_commission"), min_commission);
        return py::none();
    });
}

// The "default" style's entry `key` when the style is a PerShare holding it.
py::object per_share_entry(PyObject* self, PyObject* key) {
    // A null result means that the style gives no answer, either because it is no PerShare or
    // because its values lack the key. Presence alone decides: a cost of 0 is returned as 0 and
    // does not fall back to the slot.
    py::object style = get_style(self, ORVANE_STR("default"));
    if (!is_instance(style.ptr(), g_PerShare)) return py::object();
    py::object values = getattr_(style.ptr(), ORVANE_STR("values"));
    return lookup(values.ptr(), key);
}

py::object rate_of(PyObject* self) {
    py::object v = per_share_entry(self, ORVANE_STR("cost"));
    // The fallback is the current slot, which stock_commission overwrites after a style-rated
    // fill, so it is not necessarily the rate set in __init__.
    return v ? v : g_rate.get(self);
}

py::object min_of(PyObject* self) {
    py::object v = per_share_entry(self, ORVANE_STR("min_trade_cost"));
    return v ? v : g_min_commission.get(self);
}

py::object per_trade_of(PyObject* self) {
    py::object style = get_style(self, ORVANE_STR("default"));
    // Without a PerTrade style the minimum comes back as stored, neither converted nor multiplied.
    // The two steps at the end apply to PerTrade styles only.
    if (!is_instance(style.ptr(), g_PerTrade)) return g_min_commission.get(self);
    py::object values = getattr_(style.ptr(), ORVANE_STR("values"));
    py::object cost = lookup(values.ptr(), ORVANE_STR("cost"));
    // A PerTrade style without a cost entry borrows the minimum, which then goes through the
    // multiplier too. With multiplier 2, a cost of 3 gives 6.0, and a missing cost with minimum 5
    // gives 10.0.
    if (!cost) cost = g_min_commission.get(self);
    py::object as_float = call(g_float64, cost.ptr());
    py::object multiplier = g_multiplier.get(self);
    return own(PyNumber_Multiply(as_float.ptr(), multiplier.ptr()));
}

// Builds the Python-callable wrapper around a body taking only self. The same body is passed to
// dispatch, so a call from Python and an internal call compute the value in one place.
#define ORVANE_NOARG_METHOD(fn_name, body, func)                                                 \
    PyObject* fn_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
        static const Params params{func, nullptr, 0, 0, 1};                                     \
        if (!bind_args(params, args, nargs, kwnames, nullptr)) return nullptr;                   \
        return guarded([&] { return body(self); });                                             \
    }
ORVANE_NOARG_METHOD(get_rate, rate_of, "get_rate")
ORVANE_NOARG_METHOD(get_min_commission, min_of, "get_min_commission")
ORVANE_NOARG_METHOD(get_per_trade_cost, per_trade_of, "get_per_trade_cost")

py::object dispatch(PyObject* self, OwnMethod& method, py::object (*body)(PyObject*)) {
    // The direct call skips attribute lookup and argument binding when the method is the model's
    // own; otherwise the call goes through the object by name, so that a subclass's version is the
    // one that runs.
    if (method.is_own(self)) return body(self);
    return call_method(self, method.name());
}

const char* const kTradeNames[] = {"trade"};
const Params kGetCommission{"get_commission", kTradeNames, 1, 1, 1};

fees::StyleKind style_kind(PyObject* style) {
    // The order matters for an object that is an instance of both classes: it counts as PerTrade.
    if (is_instance(style, g_PerTrade)) return fees::StyleKind::PerTrade;
    if (is_instance(style, g_PerShare)) return fees::StyleKind::PerShare;
    return fees::StyleKind::Other;
}

py::object stock_commission(PyObject* self, PyObject* trade) {
    py::object oid = getattr_(trade, ORVANE_STR("order_book_id"));
    py::object env = current_environment(g_Environment);
    // Fetched before the instrument kind is known, so even a fund fill, which never uses the
    // style, can cause a "default" entry to be created in the table.
    py::object style = get_style(self, ORVANE_STR("default"));

    py::object dp = getattr_(env.ptr(), ORVANE_STR("data_proxy"));
    py::object inst = call_method(dp.ptr(), ORVANE_STR("instruments"), oid.ptr());
    py::object kind = getattr_(inst.ptr(), ORVANE_STR("type"));
    // Starts with the style kind as Other and no values; a fund fill keeps these, since its style
    // is not examined.
    fees::StockFill fill{equal(kind.ptr(), ORVANE_STR("PublicFund")), fees::StyleKind::Other, false};
    if (!fill.public_fund) {
        // A style with an empty values mapping is falsy here and stays Other, even if it is a
        // PerShare or PerTrade. The kind is looked up only once there are values to use.
        fill.style_has_values = truthy(getattr_(style.ptr(), ORVANE_STR("values")));
        if (fill.style_has_values) fill.style = style_kind(style.ptr());
    }

    py::object rate, minimum;
    // The fund and per-trade cases return their own result and never reach the minimum below. The
    // other two leave the switch and share the final calculation, which reads the model's slots.
    switch (fees::stock_fee(fill)) {
        case fees::StockFee::FundRate: {
            py::object side = getattr_(trade, ORVANE_STR("side"));
            const bool buy = equal(side.ptr(), g_BUY);
            py::object quoted =
                call_method(dp.ptr(), ORVANE_STR("public_fund_commission"), oid.ptr(), buy ? Py_True : Py_False);
            // Only a buy passes the quoted rate through fund_buy_rate; for any other side the
            // quote is used as it came from the data proxy.
            rate = buy ? host_eval([](const auto& x) { return fees::fund_buy_rate(x); }, quoted.ptr()) : quoted;
            py::object price = getattr_(trade, ORVANE_STR("last_price"));
            py::object qty = getattr_(trade, ORVANE_STR("last_quantity"));
            py::object multiplier = g_multiplier.get(self);
            return host_eval([](const auto& p, const auto& q, const auto& r,
                                const auto& m) { return fees::turnover_charge(p, q, r, m); },
                             price.ptr(), qty.ptr(), rate.ptr(), multiplier.ptr());
        }
        case fees::StockFee::PerTrade:
            // Price and quantity are not read on this path. The body looks the style up again
            // through get_style, so it does not depend on the one fetched above.
            return dispatch(self, g_own_per_trade, per_trade_of);
        case fees::StockFee::StyleRate:
            // The minimum is resolved and stored before the rate is asked for, so a subclass's
            // get_rate that reads self.min_commission sees the new value. Both writes must precede
            // the slot reads after the switch, and both stay on the model for later fills.
            minimum = dispatch(self, g_own_get_min, min_of);
            set_attr(self, ORVANE_STR("min_commission"), minimum.ptr());
            rate = dispatch(self, g_own_get_rate, rate_of);
            set_attr(self, ORVANE_STR("rate"), rate.ptr());
            break;
        case fees::StockFee::Rate:
            break;
    }
    py::object price = getattr_(trade, ORVANE_STR("last_price"));
    py::object qty = getattr_(trade, ORVANE_STR("last_quantity"));
    // Read from the slot on both remaining paths: StyleRate has just refreshed it, while Rate uses
    // whatever it holds, such as a value assigned by the user or left by an earlier fill.
    rate = g_rate.get(self);
    py::object multiplier = g_multiplier.get(self);
    minimum = g_min_commission.get(self);
    return host_eval(
        [](const auto& p, const auto& q, const auto& r, const auto& m, const auto& mn) {
            return fees::with_minimum(fees::turnover_charge(p, q, r, m), mn);
        },
        price.ptr(), qty.ptr(), rate.ptr(), multiplier.ptr(), minimum.ptr());
}

PyObject* stock_get_commission(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* trade;
    if (!bind_args(kGetCommission, args, nargs, kwnames, &trade)) return nullptr;
    return guarded([&] { return stock_commission(self, trade); });
}

// ---- FutureCommission ----------------------------------------------------

// A native function rather than a method descriptor, so that its
// __defaults__ read back as HEDGE_TYPE.SPECULATION, taken once when the
// class is made.
PyObject* future_init(PyObject* speculation, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        auto a = bind_params("__init__",
                             {{"self", {}}, {"multiplier", {}}, {"hedge_type", py::reinterpret_borrow<py::object>(speculation)}},
                             args_of(args), kwargs_of(kwargs));
        // As a plain native function this receives the instance as its first positional argument.
        // The pointer is borrowed from the bound arguments, so it is valid only while they are in
        // scope.
        PyObject* self = a[0].ptr();
        own(base_init_body(self));
        set_attr(self, ORVANE_STR("multiplier"), a[1].ptr());
        set_attr(self, ORVANE_STR("hedge_type"), a[2].ptr());
        return py::none();
    });
}

// Style keys and the instrument fields they stand for.
struct CostKey {
    // The position of an entry in the table is also its index in ValuesView::alias and in the
    // interned style_keys, so the three must stay in step and hold three items each.
    const char* style_key;
    const char* field;
};
// A style with open_cost 3 acts as if it had open_position_fee 3. The field names must be spelled
// as in kReadFields, or the value would never reach the view.
constexpr CostKey kCostKeys[] = {
    {"open_cost", "open_position_fee"},
    {"close_cost", "close_position_fee"},
    {"close_today_cost", "close_today_position_fee"},
};

// Fields of the instrument that the fee reads after a style override.
enum Read { R_ACCOUNT_TYPE, R_MULTIPLIER, R_OPEN, R_CLOSE, R_TODAY, N_READ };
// Indexed by Read, so the order must follow the enumerators exactly.
const char* const kReadFields[N_READ] = {"account_type", "contract_multiplier", "open_position_fee",
                                         "close_position_fee", "close_today_position_fee"};

PyObject* field_name(int r) {
    // Each name is interned on first use and kept for the life of the process. The returned
    // reference is borrowed from this table and must not be released by the caller.
    static PyObject* names[N_READ] = {};
    if (!names[r]) names[r] = PyUnicode_InternFromString(kReadFields[r]);
    return names[r];
}

// The instrument as one fill sees it: the engine's record with the style's
// overrides on top.  Nothing is written to the record or to the style.
struct InstrumentView {
    // Borrowed: the caller must keep the instrument alive for as long as the view is used, as
    // future_commission does with its local.
    PyObject* inst;
    py::object over[N_READ];

    py::object get(Read r) const {
        // Tests whether an override is present, not its value, so an override of 0 or None still
        // hides the record's field.
        if (over[r]) return over[r];
        return getattr_(inst, field_name(r));
    }
};

// The style's values as the call sees them: each cost key present also
// stands under its instrument field name.
struct ValuesView {
    py::object values;
    // Null where the style lacks the cost key. A cost of 0 is a real object and therefore counts
    // as an alias.
    py::object alias[3];  // value for kCostKeys[k].field, when aliased

    py::object get(PyObject* key) const {
        // Aliases are checked first, so they win over an entry stored under the field name itself:
        // with open_cost 3 and open_position_fee 4, asking for open_position_fee gives 3. The type
        // check is needed because the comparison accepts only str objects.
        for (int k = 0; k < 3; ++k)
            if (alias[k] && PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, kCostKeys[k].field) == 0)
                return alias[k];
        return lookup(values.ptr(), key);
    }
};

void apply_override(const py::object& style, const ValuesView& vals, InstrumentView& view) {
    // The keys of the values view that are also fields the record holds in
    // its own field map: each is set to the style's item for the key.
    py::object own_fields = getattr_(view.inst, ORVANE_STR("__dict__"));
    // This list is a new object, so appending alias names below leaves the style's own values
    // unchanged.
    py::object keys = own(PySequence_List(vals.values.ptr()));
    for (int k = 0; k < 3; ++k)
        if (vals.alias[k]) {
            py::object name = own(PyUnicode_FromString(kCostKeys[k].field));
            // A field name that the style already lists is not added again; its value is settled
            // by the alias check in the loop.
            const int listed = PySequence_Contains(keys.ptr(), name.ptr());
            if (listed < 0 || (!listed && PyList_Append(keys.ptr(), name.ptr()) < 0)) throw py::error_already_set();
        }
    const Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
    for (Py_ssize_t j = 0; j < n; ++j) {
        PyObject* key = PyList_GET_ITEM(keys.ptr(), j);
        // Only what stands in the record's __dict__ can be overridden. For values with symbol and
        // open_cost 3, the list is symbol, open_cost, open_position_fee; if the record holds the
        // last of these, it alone passes the filter and the view's R_OPEN becomes 3.
        int held = PySequence_Contains(own_fields.ptr(), key);
        if (held < 0) throw py::error_already_set();
        if (!held) continue;
        py::object value;
        // Stays -1 for keys that no cost key stands for; their value is asked of the style object
        // by subscript, not of its values mapping.
        int aliased = -1;
        for (int k = 0; k < 3; ++k)
            if (vals.alias[k] && PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, kCostKeys[k].field) == 0)
                aliased = k;
        // An aliased field takes the cost key's value, as the style's item
        // for that field name would give once the alias stood in its values.
        value = aliased >= 0 ? vals.alias[aliased] : own(PyObject_GetItem(style.ptr(), key));
        // Overrides of fields outside the five are dropped here, as the fee never reads them.
        // Their values have been fetched by now all the same, so an error in that fetch still ends
        // the call.
        for (int r = 0; r < N_READ; ++r)
            if (PyUnicode_Check(key) && PyUnicode_Compare(key, field_name(r)) == 0) view.over[r] = value;
    }
}

py::object as_float(const py::object& v) {
    // An exact float passes through untouched; ints and float subclasses, including NumPy's
    // float64, come out as plain Python floats.
    if (PyFloat_CheckExact(v.ptr())) return v;
    return own(PyNumber_Float(v.ptr()));
}

py::object future_commission(PyObject* self, PyObject* trade) {
    py::object env = current_environment(g_Environment);
    py::object oid = getattr_(trade, ORVANE_STR("order_book_id"));
    py::object inst = call_method(env.ptr(), ORVANE_STR("get_instrument"), oid.ptr());
    py::object variety = getattr_(inst.ptr(), ORVANE_STR("futures_variety_code"));
    // Styles are looked up by variety code here, not under "default". A variety without an entry
    // normally receives a fresh PerShare, which then has to pass the symbol check below before it
    // can override anything.
    py::object style = get_style(self, variety.ptr());

    // The aliases start as null and are filled two statements later; the interned keys in between
    // are made once and reused by later calls.
    ValuesView vals{getattr_(style.ptr(), ORVANE_STR("values")), {}};
    static PyObject* style_keys[3] = {PyUnicode_InternFromString(kCostKeys[0].style_key),
                                      PyUnicode_InternFromString(kCostKeys[1].style_key),
                                      PyUnicode_InternFromString(kCostKeys[2].style_key)};
    for (int k = 0; k < 3; ++k) vals.alias[k] = lookup(vals.values.ptr(), style_keys[k]);
    InstrumentView view{inst.ptr(), {}};
    py::object symbol = vals.get(ORVANE_STR("symbol"));
    // A style without a symbol gets this marker so that the comparison with the variety code fails
    // and the instrument's own fees stand.
    if (!symbol) symbol = py::reinterpret_borrow<py::object>(ORVANE_STR("IGNORESYMBOLE"));
    if (equal(symbol.ptr(), variety.ptr())) {
        // The style's type is read only after the symbol has matched, and is upper-cased, so
        // "future" and "Future" compare alike. The temporary from getattr_ lives until the whole
        // statement ends, which keeps the pointer valid during the call.
        py::object kind = call_method(getattr_(style.ptr(), ORVANE_STR("type")).ptr(), ORVANE_STR("upper"));
        if (equal(kind.ptr(), g_FUTURE_NAME)) apply_override(style, vals, view);
    }

    // Read through the view, so a style can switch the fee mode as well as the fee amounts.
    py::object mode_value = view.get(R_ACCOUNT_TYPE);
    bool turnover = equal(mode_value.ptr(), ORVANE_STR("\xe6\x8c\x89\xe6\x88\x90\xe4\xba\xa4\xe9\xa2\x9d"));  // 按成交额
    if (!turnover) turnover = equal(mode_value.ptr(), g_BY_MONEY);
    // Turnover needs one of the two matches above; any other account type, unknown ones included,
    // is charged per contract.
    const fees::FeeMode mode = turnover ? fees::FeeMode::Turnover : fees::FeeMode::PerContract;

    py::object effect_value = getattr_(trade, ORVANE_STR("position_effect"));
    // The starting value is also the answer for every effect that matches neither comparison
    // below.
    fees::Effect effect = fees::Effect::Close;
    if (equal(effect_value.ptr(), g_OPEN))
        effect = fees::Effect::Open;
    else if (equal(effect_value.ptr(), g_CLOSE_ONLY_TODAY))
        effect = fees::Effect::CloseOnlyToday;

    // Only what this fill's terms use is read and converted.
    const fees::FeeUse use = fees::fee_use(mode, effect);
    py::object zero = py::reinterpret_borrow<py::object>(g_zero);
    // Price depends on the mode alone, while the other terms follow fee_use. A term that is not
    // needed becomes 0 without touching its source, so a missing attribute matters only to fills
    // that use it.
    py::object P = mode == fees::FeeMode::Turnover ? getattr_(trade, ORVANE_STR("last_price")) : zero;
    py::object Q = use.qty ? getattr_(trade, ORVANE_STR("last_quantity")) : zero;
    py::object T = use.today_qty ? getattr_(trade, ORVANE_STR("close_today_amount")) : zero;
    // This is the instrument's contract_multiplier, possibly overridden by the style, and not the
    // multiplier stored on the model.
    py::object M = use.multiplier ? view.get(R_MULTIPLIER) : zero;
    // The three fee fields are converted to float, so a record may hold them in any form Python's
    // float accepts; quantities and the multiplier are passed on as they are.
    py::object Fo = use.open ? as_float(view.get(R_OPEN)) : zero;
    py::object Fc = use.close ? as_float(view.get(R_CLOSE)) : zero;
    py::object Ft = use.today ? as_float(view.get(R_TODAY)) : zero;
    return host_eval(
        [&](const auto& p, const auto& q, const auto& t, const auto& m, const auto& fo, const auto& fc,
            const auto& ft) { return fees::future_commission(mode, effect, p, q, t, m, fo, fc, ft); },
        P.ptr(), Q.ptr(), T.ptr(), M.ptr(), Fo.ptr(), Fc.ptr(), Ft.ptr());
}

PyObject* future_get_commission(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* trade;
    if (!bind_args(kGetCommission, args, nargs, kwnames, &trade)) return nullptr;
    return guarded([&] { return future_commission(self, trade); });
}

// ---- OptionCommission ----------------------------------------------------

PyObject* option_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!bind_args(kNoArgs, args, nargs, kwnames, nullptr)) return nullptr;
    return guarded([&] {
        own(base_init_body(self));
        // The cost is an ordinary attribute that can be reassigned on the instance;
        // option_get_commission reads it afresh on each call.
        set_attr(self, ORVANE_STR("cost"), g_five);
        return py::none();
    });
}

PyObject* option_get_commission(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* trade;
    if (!bind_args(kGetCommission, args, nargs, kwnames, &trade)) return nullptr;
    return guarded([&] {
        // Selling to open is free.
        py::object side = getattr_(trade, ORVANE_STR("side"));
        // Both conditions must hold, and the effect is read only for sells. A buy to open, or a
        // sell that closes, goes on to the charge below.
        if (equal(side.ptr(), g_SELL)) {
            py::object effect = getattr_(trade, ORVANE_STR("position_effect"));
            if (equal(effect.ptr(), g_OPEN))
                return py::reinterpret_borrow<py::object>(g_zero);
        }
        // The styles table is not consulted here: the charge depends on the quantity and the
        // model's own cost alone.
        py::object qty = getattr_(trade, ORVANE_STR("last_quantity"));
        py::object cost = g_cost.get(self);
        return host_eval([](const auto& q, const auto& c) { return fees::per_contract_fee(q, c); }, qty.ptr(), cost.ptr());
    });
}

// The descriptors built from these records keep pointers to them, so the records must have static
// storage. The text up to the dashes is what Python shows as the signature; it does not affect
// binding, so it has to be kept in agreement with the matching Params by hand.
PyMethodDef kBaseInitDef{"__init__", as_cfunction(base_init), kFast, "__init__($self, /)\n--\n\n"};
PyMethodDef kSetStyleDef{"set_symbol_cal_style", as_cfunction(set_symbol_cal_style), kFast,
                         "set_symbol_cal_style($self, /, cal_style)\n--\n\n"};
PyMethodDef kGetStyleDef{"get_symbol_cal_style", as_cfunction(get_symbol_cal_style), kFast,
                         "get_symbol_cal_style($self, /, symbol='default')\n--\n\n"};
// The 5 shown here is text only. The value really used for an omitted minimum is g_five, so the
// two must be changed together.
PyMethodDef kStockInitDef{"__init__", as_cfunction(stock_init), kFast,
                          "__init__($self, /, multiplier, min_commission=5)\n--\n\n"};
PyMethodDef kGetRateDef{"get_rate", as_cfunction(get_rate), kFast, "get_rate($self, /)\n--\n\n"};
PyMethodDef kGetMinDef{"get_min_commission", as_cfunction(get_min_commission), kFast,
                       "get_min_commission($self, /)\n--\n\n"};
PyMethodDef kPerTradeDef{"get_per_trade_cost", as_cfunction(get_per_trade_cost), kFast,
                         "get_per_trade_cost($self, /)\n--\n\n"};
PyMethodDef kStockGetDef{"get_commission", as_cfunction(stock_get_commission), kFast,
                         "get_commission($self, /, trade)\n--\n\n"};
PyMethodDef kFutureGetDef{"get_commission", as_cfunction(future_get_commission), kFast,
                          "get_commission($self, /, trade)\n--\n\n"};
PyMethodDef kOptionInitDef{"__init__", as_cfunction(option_init), kFast, "__init__($self, /)\n--\n\n"};
PyMethodDef kOptionGetDef{"get_commission", as_cfunction(option_get_commission), kFast,
                          "get_commission($self, /, trade)\n--\n\n"};

py::object model_class(const char* name, py::object base, py::tuple slots, std::initializer_list<PyMethodDef*> methods) {
    return concrete_class(name, base, slots, kModule, methods);
}

}  // namespace

ORVANE_MODULE(commission, m) {
    py::module_ abc = py::module_::import("abc");
    py::module_ copy = py::module_::import("copy");
    py::object with_metaclass = import_attr("six", "with_metaclass");
    py::object defaultdict = import_attr("collections", "defaultdict");
    py::module_ tconst = py::module_::import("trovex.const");
    py::object HEDGE_TYPE = tconst.attr("HEDGE_TYPE");
    py::object COMMISSION_TYPE = tconst.attr("COMMISSION_TYPE");
    py::object SIDE = tconst.attr("SIDE");
    py::object DEFAULT_ACCOUNT_TYPE = tconst.attr("DEFAULT_ACCOUNT_TYPE");
    py::object POSITION_EFFECT = import_attr("orvane.mod.stock.utils.const", "POSITION_EFFECT");
    py::object Environment = import_attr("trovex.environment", "Environment");
    py::object PerShare = import_attr("orvane.mod.stock.model", "PerShare");
    py::object PerTrade = import_attr("orvane.mod.stock.model", "PerTrade");
    py::module_ np = py::module_::import("numpy");
    // These bindings serve Python readers of the module. The methods use the pointers saved below,
    // so rebinding a module attribute later does not change how fees are worked out.
    m.attr("abc") = abc;
    m.attr("copy") = copy;
    m.attr("with_metaclass") = with_metaclass;
    m.attr("defaultdict") = defaultdict;
    m.attr("HEDGE_TYPE") = HEDGE_TYPE;
    m.attr("COMMISSION_TYPE") = COMMISSION_TYPE;
    m.attr("SIDE") = SIDE;
    m.attr("DEFAULT_ACCOUNT_TYPE") = DEFAULT_ACCOUNT_TYPE;
    m.attr("POSITION_EFFECT") = POSITION_EFFECT;
    m.attr("Environment") = Environment;
    m.attr("PerShare") = PerShare;
    m.attr("PerTrade") = PerTrade;
    m.attr("np") = np;

    g_BUY = keep(SIDE.attr("BUY"));
    g_SELL = keep(SIDE.attr("SELL"));
    g_OPEN = keep(POSITION_EFFECT.attr("OPEN"));
    g_CLOSE_ONLY_TODAY = keep(POSITION_EFFECT.attr("CLOSE_ONLY_TODAY"));
    g_BY_MONEY = keep(COMMISSION_TYPE.attr("BY_MONEY"));
    // The member's name, not the member, is saved because it is compared with a style's
    // upper-cased type string.
    g_FUTURE_NAME = keep(DEFAULT_ACCOUNT_TYPE.attr("FUTURE").attr("name"));
    // The extra reference taken here is never given back, which keeps the raw global pointer valid
    // after the local object goes out of scope. The same holds for the three classes that follow.
    g_Environment = Environment.inc_ref().ptr();
    g_PerShare = PerShare.inc_ref().ptr();
    g_PerTrade = PerTrade.inc_ref().ptr();
    g_defaultdict = defaultdict.inc_ref().ptr();
    g_float64 = keep(np.attr("float64"));
    g_default_rate = PyFloat_FromDouble(0.00025);
    g_five = PyLong_FromLong(5);
    g_zero = PyLong_FromLong(0);

    py::dict ns;
    py::object abstract_get = make_function(base_get_commission, py::none(), "get_commission",
                                            "BaseCommission.get_commission", kModule, nullptr, "(self, trade)");
    // ABCMeta collects abstract methods while the class is being created, so the mark has to be
    // set before make_type runs; set later, it would not stop BaseCommission from being
    // instantiated.
    abstract_get.attr("__isabstractmethod__") = true;
    ns["get_commission"] = abstract_get;
    // Instances keep an attribute map besides the slots, as plain objects do.
    ns["__slots__"] = py::make_tuple("__dict__", "__weakref__", "cal_styles");
    py::object object = py::module_::import("builtins").attr("object");
    py::object BaseCommission =
        make_type("BaseCommission", py::make_tuple(with_metaclass(abc.attr("ABCMeta"), object)), ns, kModule);
    // The methods are attached after the class exists, and the lookup of get_symbol_cal_style that
    // follows needs its descriptor in place, so the bind must come after these calls.
    add_method(BaseCommission, &kBaseInitDef);
    add_method(BaseCommission, &kSetStyleDef);
    add_method(BaseCommission, &kGetStyleDef);
    g_own_get_style.bind(BaseCommission, "get_symbol_cal_style");
    g_cal_styles.bind(BaseCommission, "cal_styles");

    // Only the new fields are listed. Naming cal_styles again would create a second slot that
    // hides the base one, and g_cal_styles, bound to BaseCommission, would no longer read what
    // attribute assignment writes.
    py::object StockCommission = model_class("StockCommission", BaseCommission,
                                             py::make_tuple("rate", "multiplier", "commission_map", "min_commission"),
                                             {&kStockInitDef, &kGetRateDef, &kGetMinDef, &kPerTradeDef, &kStockGetDef});
    g_own_get_rate.bind(StockCommission, "get_rate");
    g_rate.bind(StockCommission, "rate");
    // Bound to StockCommission's slot. FutureCommission declares a multiplier of its own, which is
    // a different slot, so this accessor is not for futures models.
    g_multiplier.bind(StockCommission, "multiplier");
    g_min_commission.bind(StockCommission, "min_commission");
    g_own_get_min.bind(StockCommission, "get_min_commission");
    g_own_per_trade.bind(StockCommission, "get_per_trade_cost");
    py::object FutureCommission = model_class("FutureCommission", BaseCommission,
                                              py::make_tuple("multiplier", "hedge_type"), {&kFutureGetDef});
    py::object speculation = HEDGE_TYPE.attr("SPECULATION");  // read once, when the class is made
    py::object init = make_function(future_init, speculation, "__init__", "FutureCommission.__init__", kModule);
    // For introspection only: future_init takes the default from the object given to
    // make_function, so assigning other __defaults__ later does not alter what a call uses.
    init.attr("__defaults__") = py::make_tuple(speculation);
    init.attr("__kwdefaults__") = py::none();
    orvane::bind::set_signature(init, {{"self", py::object()}, {"multiplier", py::object()}, {"hedge_type", speculation}});
    // Replaces the base __init__ that the class would otherwise inherit, which takes no multiplier
    // or hedge_type.
    FutureCommission.attr("__init__") = init;
    py::object OptionCommission = model_class("OptionCommission", BaseCommission, py::make_tuple("cost"),
                                              {&kOptionInitDef, &kOptionGetDef});

    g_cost.bind(OptionCommission, "cost");
    m.attr("BaseCommission") = BaseCommission;
    m.attr("StockCommission") = StockCommission;
    m.attr("FutureCommission") = FutureCommission;
    m.attr("OptionCommission") = OptionCommission;
}
