// core: fees
// Tax models per account kind.  The classes derive from an abstract base
// made with abc's metaclass (through six, as the package does), so they are
// built with type(); their methods are C functions bound as the
// interpreter's own method descriptors.
#include <Python.h>

#include "call_args.hpp"
#include "fast_method.hpp"
#include "function_wrapper.hpp"
#include "host_number.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"

#include <fees/formulas.hpp>
#include <fees/rules.hpp>

namespace py = pybind11;
using namespace orvane::bind;
namespace fees = orvane::fees;

namespace {

PyObject* g_SELL = nullptr;  // SIDE.SELL: enum members are fixed once made
// Holds the class, not an instance: cal_tax resolves the current environment through it on each
// call, so a replaced environment is picked up.
PyObject* g_Environment = nullptr;
// Tells stock_get_tax whether `self` still uses StockTax's own cal_tax or a subclass has put
// another in its place.
OwnMethod g_own_cal_tax;
SlotField g_rate;               // StockTax.rate, kept in a slot

// The abstract get_tax: a native function that binds like a method and
// carries __isabstractmethod__ for abc.
PyObject* base_get_tax(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> py::object {
        // Arguments are bound before the exception is set, so a call with a wrong argument list is
        // reported as such and not as NotImplementedError.
        bind_params("get_tax", {{"self", {}}, {"trade", {}}}, args_of(args), kwargs_of(kwargs));
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    });
}

const char* const kRate[] = {"rate"};
// Shared by both initialisers. The rate is optional here (0 required names, against 1 for get_tax
// and 4 for cal_tax), so each of them has to handle a null `rate`.
const Params kInit{"__init__", kRate, 1, 0, 1};

PyObject* g_default_stock_rate = nullptr;
// The Python int 0, shared by the untaxed results and the flat default rate; returning it needs a
// new reference each time.
PyObject* g_zero = nullptr;

PyObject* stock_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* rate;
    if (!bind_args(kInit, args, nargs, kwnames, &rate)) return nullptr;
    // An omitted rate and an explicit None both give the default of 0.001. flat_init differs:
    // there None is stored as passed.
    if (!rate || rate == Py_None) rate = g_default_stock_rate;
    if (PyObject_SetAttr(self, ORVANE_STR("rate"), rate) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* flat_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* rate;
    if (!bind_args(kInit, args, nargs, kwnames, &rate)) return nullptr;
    if (PyObject_SetAttr(self, ORVANE_STR("rate"), rate ? rate : g_zero) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Works in stages: resolve the instrument, test its kind, form the traded value, test the side,
// then apply the rate. Each stage can raise, so their order decides which error a caller sees when
// several inputs are bad.
py::object cal_tax(PyObject* self, PyObject* symbol, PyObject* price, PyObject* amount, PyObject* side) {
    py::object env = current_environment(g_Environment);
    // Looked up for every fill, buys included: an unknown id fails here.
    py::object inst = call_method(env.ptr(), ORVANE_STR("get_instrument"), symbol);
    py::object kind = getattr_(inst.ptr(), ORVANE_STR("type"));
    // Host equality, as the rule is stated for the kind's own value.
    const int other = PyObject_RichCompareBool(kind.ptr(), ORVANE_STR("stock"), Py_NE);
    // The comparison yields -1 when the kind's own equality raises, so this test has to come
    // before `other == 0` is used.
    if (other < 0) throw py::error_already_set();
    // The side is not compared yet, so `sell` starts false; the kind test just below runs on this
    // half-filled record.
    fees::TaxFill fill{other == 0, false};
    // Other kinds leave here with int 0 before price, amount or side is touched, so bad values in
    // those go unnoticed for them.
    if (!fees::taxed_kind(fill)) return py::reinterpret_borrow<py::object>(g_zero);
    // The traded value is formed before the side is known, as for any fill.
    py::object cost_money = host_eval([](const auto& p, const auto& q) { return fees::traded_value(p, q); }, price, amount);
    fill.sell = equal(side, g_SELL);
    if (!fees::taxed(fill)) return py::reinterpret_borrow<py::object>(g_zero);
    // Read on the taxed path alone: a buy returns above without needing the instance to have a
    // rate.
    py::object rate = g_rate.get(self);
    return host_eval([](const auto& c, const auto& r) { return fees::sale_tax(c, r); }, cost_money.ptr(), rate.ptr());
}

const char* const kCalTaxNames[] = {"symbol", "price", "amount", "side"};
const Params kCalTax{"cal_tax", kCalTaxNames, 4, 4, 1};

PyObject* cal_tax_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[4];
    if (!bind_args(kCalTax, args, nargs, kwnames, a)) return nullptr;
    return guarded([&] { return cal_tax(self, a[0], a[1], a[2], a[3]); });
}

const char* const kTrade[] = {"trade"};
const Params kGetTax{"get_tax", kTrade, 1, 1, 1};

PyObject* stock_get_tax(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* trade;
    if (!bind_args(kGetTax, args, nargs, kwnames, &trade)) return nullptr;
    return guarded([&] {
        // The attributes are read in a fixed order: id, price, side, quantity. A trade lacking
        // several of them fails on the first in that order.
        py::object symbol = getattr_(trade, ORVANE_STR("order_book_id"));
        py::object price = getattr_(trade, ORVANE_STR("last_price"));
        py::object side = getattr_(trade, ORVANE_STR("side"));
        py::object amount = getattr_(trade, ORVANE_STR("last_quantity"));
        // The direct call skips a Python method lookup. When a subclass overrides cal_tax, the
        // call below goes through the attribute instead, so the override takes effect.
        if (g_own_cal_tax.is_own(self))
            return cal_tax(self, symbol.ptr(), price.ptr(), amount.ptr(), side.ptr());
        return call_method(self, ORVANE_STR("cal_tax"), symbol.ptr(), price.ptr(), amount.ptr(), side.ptr());
    });
}

// The arguments are checked but the trade is not read, and the stored rate plays no part: the
// result is 0 even for an instance built with rate=5.
PyObject* flat_get_tax(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* trade;
    if (!bind_args(kGetTax, args, nargs, kwnames, &trade)) return nullptr;
    Py_INCREF(g_zero);
    return g_zero;
}

// These flags must match the (self, args, nargs, kwnames) signature of the functions below,
// because the interpreter picks the calling convention from them.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
PyMethodDef kStockInitDef{"__init__", as_cfunction(stock_init), kFast, "__init__($self, /, rate=None)\n--\n\n"};
PyMethodDef kStockGetTaxDef{"get_tax", as_cfunction(stock_get_tax), kFast, "get_tax($self, /, trade)\n--\n\n"};
PyMethodDef kCalTaxDef{"cal_tax", as_cfunction(cal_tax_fn), kFast,
                       "cal_tax($self, /, symbol, price, amount, side)\n--\n\n"};
// FutureTax and OptionTax have the same shape and behaviour.
PyMethodDef kFlatInitDef{"__init__", as_cfunction(flat_init), kFast, "__init__($self, /, rate=0)\n--\n\n"};
PyMethodDef kFlatGetTaxDef{"get_tax", as_cfunction(flat_get_tax), kFast, "get_tax($self, /, trade)\n--\n\n"};

const char* kModule = "orvane.mod.stock.decider.tax";

py::object concrete(const char* name, py::object base, std::initializer_list<PyMethodDef*> methods) {
    return concrete_class(name, base, py::make_tuple("rate"), kModule, methods);
}

}  // namespace

ORVANE_MODULE(tax, m) {
    py::module_ abc = py::module_::import("abc");
    py::object with_metaclass = import_attr("six", "with_metaclass");
    py::object SIDE = import_attr("trovex.const", "SIDE");
    py::object Environment = import_attr("trovex.environment", "Environment");
    m.attr("abc") = abc;
    m.attr("with_metaclass") = with_metaclass;
    m.attr("SIDE") = SIDE;
    m.attr("Environment") = Environment;
    g_SELL = keep(SIDE.attr("SELL"));
    g_Environment = Environment.inc_ref().ptr();
    g_default_stock_rate = PyFloat_FromDouble(0.001);
    g_zero = PyLong_FromLong(0);

    py::dict ns;
    py::object abstract_get_tax = make_function(base_get_tax, py::none(), "get_tax", "BaseTax.get_tax", kModule, nullptr,
                                                "(self, trade)");
    // ABCMeta collects abstract methods while the class is being created, so the mark has to be
    // set before make_type runs; set later, BaseTax could be instantiated.
    abstract_get_tax.attr("__isabstractmethod__") = true;
    ns["get_tax"] = abstract_get_tax;
    // Instances keep an attribute map besides the slots, as plain objects do.
    ns["__slots__"] = py::make_tuple("__dict__", "__weakref__");
    py::object object = py::module_::import("builtins").attr("object");
    // six hands back a temporary base; a class created from it gets ABCMeta as metaclass and
    // `object` as its real base.
    py::object BaseTax = make_type("BaseTax", py::make_tuple(with_metaclass(abc.attr("ABCMeta"), object)), ns, kModule);

    py::object StockTax = concrete("StockTax", BaseTax, {&kStockInitDef, &kStockGetTaxDef, &kCalTaxDef});
    // Both binds need the finished class and must come before the first get_tax or cal_tax call,
    // which go through these two helpers.
    g_own_cal_tax.bind(StockTax, "cal_tax");
    g_rate.bind(StockTax, "rate");
    py::object FutureTax = concrete("FutureTax", BaseTax, {&kFlatInitDef, &kFlatGetTaxDef});
    py::object OptionTax = concrete("OptionTax", BaseTax, {&kFlatInitDef, &kFlatGetTaxDef});

    m.attr("BaseTax") = BaseTax;
    m.attr("StockTax") = StockTax;
    m.attr("FutureTax") = FutureTax;
    m.attr("OptionTax") = OptionTax;
}
