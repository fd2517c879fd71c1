// core: positions
// One futures contract's holding in a futures account.  `FuturePosition`
// derives from the engine's BasePosition, so it is built with type(); its
// parcels and sums live in a native object kept in the slot `_book`, and
// its members are C functions.  The rules are in src/core/positions; this
// file reads the fills and the engine's services and builds the results.
//
// Within one member call the environment, the instrument record and the
// margin rates are asked once and used for every parcel; every call asks
// them anew.  The nine guarded values are read through their attributes
// (the value guard), also by the other members.
#include <Python.h>

#include "fast_method.hpp"
#include "import_from.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "position_binding.hpp"

#include <positions/parcels.hpp>

#include <vector>

namespace py = pybind11;
using namespace orvane::bind;
using namespace orvane::bind::positions;
namespace core = orvane::positions;

namespace {

// The native state behind one FuturePosition. `buy` holds long parcels and `sell` short ones, so
// both directions can be open at once, and a closing fill works on the side opposite to its own. A
// new field also needs a FieldId, a branch in field_value and store_field, and a place in the
// packed tuple.
struct FutureBook {
    core::Side buy, sell;
    // Meaningful together with `settle_known`: 0.0 may be the start value or a price that was
    // really stored.
    double settle_price = 0.0;
    // A numeric settlement price has been stored: until then the settled
    // values and the day roll fall back to the price board.
    bool settle_known = false;
    // While set, margins and the last price use the settlement price instead of the market price.
    // apply_settlement and start_settlement set it, end_settlement clears it, and a restored state
    // can do either.
    bool is_settled = false;
    bool is_trading = false;
    // Despite its name this holds the calendar time of the first fill, not a count; it is None
    // until then. The position_days getter turns it into days.
    py::object position_days = py::none();
    // Kept as a Python object so that a restored number is given back as it came. apply_settlement
    // replaces it with a float when the new rate is better.
    py::object max_profit_rate = py::int_(0);
};

using Holders = HolderType<FutureBook>;
// `of(self, keep)` gives a plain reference into the book, so the `keep` object passed along has to
// live as long as that reference is used.
BookSlot<FutureBook> g_slot;

// Names bound when the module loads.
PyObject* g_Environment = nullptr;
PyObject* g_base_init = nullptr;
PyObject* g_BUY = nullptr;
PyObject* g_SELL = nullptr;
// Compared by pointer in apply_trade, so it must be the very object that read_fill hands back.
PyObject* g_OPEN = nullptr;
PyObject* g_CLOSE = nullptr;
PyObject* g_CLOSE_TODAY = nullptr;
PyObject* g_CLOSE_ONLY_TODAY = nullptr;
PyObject* g_FUTURES = nullptr;       // INSTRUMENT_TYPE.FUTURES.value
PyObject* g_BOND_FUTURES = nullptr;  // INSTRUMENT_TYPE.BOND_FUTURES.value
PyObject* g_type_name = nullptr;     // DEFAULT_ACCOUNT_TYPE.FUTURE.name
FillNames g_fill_names;

#define S(text) ORVANE_STR(text)

py::object env_now() { return scoped_environment(g_Environment); }
py::object obid(PyObject* self) { return order_book_id_of(self); }
py::object attr(PyObject* o, PyObject* name) { return getattr_(o, name); }
// Filled when the class is built. Its reads go through the guarded attribute and not straight to
// the getter function, so one member sees the same value as outside code.
GuardedReads g_guarded;
// A guarded value as the members read it: through its attribute.
py::object guarded_value(PyObject* self, PyObject* name) { return g_guarded.get(self, name); }
py::object instrument(PyObject* env, PyObject* id) { return instrument_of(env, id); }
double multiplier(PyObject* env, PyObject* id) {
    return real(attr(instrument(env, id).ptr(), S("contract_multiplier")).ptr());
}
// The side is passed to the broker as the text "long" or "short"; a buy position is the long one.
py::object margin_rate(PyObject* env, PyObject* id, bool long_side) {
    py::object broker = attr(env, S("broker"));
    return call_method(broker.ptr(), S("get_margin_rate"), id, long_side ? S("long") : S("short"));
}
// The raw market price, without the guard. The last_price getter and the settlement fallback use
// it; other members should read last_price.
py::object board_last(PyObject* env, PyObject* id) {
    py::object board = attr(env, S("price_board"));
    return call_method(board.ptr(), S("get_last_price"), id);
}
// The guarded last price, as every member reads it.
double last_price(PyObject* self) { return real(guarded_value(self, S("last_price")).ptr()); }

// The settlement price the settled values and the day roll use: the last
// numeric one stored, else the price board's last price (may be NaN).
py::object settlement_price_obj(const FutureBook& b, PyObject* env, PyObject* id) {
    // A known price is answered from the book without asking the board. For example, after 4000
    // was stored the board's 4015 is ignored, while a fresh book gives 4015.
    if (b.settle_known) return real_obj(b.settle_price);
    return board_last(env, id);
}

double margin_base(const FutureBook& b, const core::Side& s, double settle, double mult) {
    return core::margin_base(s, b.is_settled, settle, mult);
}

// One set of inputs for a whole member call. apply_trade works out the margin before and after a
// close from the same set, so the difference comes from the parcels and not from a rate that moved
// in between.
struct MarginInputs {
    double mult, long_rate, short_rate, settle;
};
MarginInputs margin_inputs(const FutureBook& b, PyObject* env, PyObject* id) {
    MarginInputs in;
    in.mult = multiplier(env, id);
    in.long_rate = real(margin_rate(env, id, true).ptr());
    in.short_rate = real(margin_rate(env, id, false).ptr());
    // The settlement price is looked up just for a settled book. Otherwise NaN is passed as a
    // filler, which spares a call to the price board.
    in.settle = b.is_settled ? real(settlement_price_obj(b, env, id).ptr()) : core::kNaN;
    return in;
}
double total_margin(const FutureBook& b, const MarginInputs& in) {
    // The two sides add up without netting. With bases of 100000 long at rate 0.1 and 50000 short
    // at 0.12, the result is 10000 + 6000 = 16000.
    return margin_base(b, b.buy, in.settle, in.mult) * in.long_rate +
           margin_base(b, b.sell, in.settle, in.mult) * in.short_rate;
}
// The one-sided counterpart of total_margin. It asks the broker for just this side's rate, so it
// does not go through margin_inputs, which fetches both.
double side_margin(const FutureBook& b, PyObject* self, bool long_side) {
    py::object env = env_now(), id = obid(self);
    const core::Side& s = long_side ? b.buy : b.sell;
    const double mult = multiplier(env.ptr(), id.ptr());
    const double settle = b.is_settled ? real(settlement_price_obj(b, env.ptr(), id.ptr()).ptr()) : core::kNaN;
    const double base = margin_base(b, s, settle, mult);
    return base * real(margin_rate(env.ptr(), id.ptr(), long_side).ptr());
}

// Adds the two values as Python objects, so whatever the guarded attributes return is summed by
// its own rules. `a` is read first, which decides whose error appears when both fail.
py::object sum_objects(PyObject* self, PyObject* a, PyObject* b) {
    py::object x = guarded_value(self, a), y = guarded_value(self, b);
    return own(PyNumber_Add(x.ptr(), y.ptr()));
}

// ---- getters ---------------------------------------------------------------

#define GETTER(fname, ...) ORVANE_POSITION_GETTER(FutureBook, g_slot, fname, __VA_ARGS__)
#define METHOD ORVANE_POSITION_METHOD

// In these bodies the macro supplies the book as `b` and the Python object as `self`; an exception
// thrown inside becomes a Python error.
GETTER(g_type, return py::reinterpret_borrow<py::object>(g_type_name);)
GETTER(g_long_margin_rate, py::object env = env_now(), id = obid(self); return margin_rate(env.ptr(), id.ptr(), true);)
GETTER(g_short_margin_rate, py::object env = env_now(), id = obid(self);
       return margin_rate(env.ptr(), id.ptr(), false);)
GETTER(g_underlying_symbol, py::object env = env_now(), id = obid(self);
       return attr(instrument(env.ptr(), id.ptr()).ptr(), S("underlying_symbol"));)
GETTER(g_symbol, return obid(self);)

double market_mult(PyObject* self) {
    // Asks for the environment and the instrument anew at each call, so the result should be kept
    // in a local when a body needs it more than once.
    py::object env = env_now(), id = obid(self);
    return multiplier(env.ptr(), id.ptr());
}

// Long minus short quantity, so the sign shows the net direction. With 5 long, 3 short, price 4000
// and multiplier 300 the value is 2 * 4000 * 300 = 2400000; with the quantities swapped it is
// negative. The two one-sided values below stay positive for positive prices.
GETTER(g_market_value, const long long q = core::sub_quantity(b.buy.quantity(), b.sell.quantity()); const double p = last_price(self);
       return real_obj(static_cast<double>(q) * p * market_mult(self));)
GETTER(g_buy_market_value, const double p = last_price(self);
       return real_obj(static_cast<double>(b.buy.quantity()) * p * market_mult(self));)
GETTER(g_sell_market_value, const double p = last_price(self);
       return real_obj(static_cast<double>(b.sell.quantity()) * p * market_mult(self));)
GETTER(g_contract_multiplier, py::object env = env_now(), id = obid(self);
       return attr(instrument(env.ptr(), id.ptr()).ptr(), S("contract_multiplier"));)

py::object open_orders(PyObject* self) {
    py::object env = env_now(), id = obid(self);
    return open_orders_of(env.ptr(), id.ptr());
}
GETTER(g_open_orders, return open_orders(self);)

double holding_pnl(PyObject* self, const core::Side& s, bool long_side) {
    // Measures against the average holding price, which comes from the parcels' holding cost. With
    // an average of 4000, a price of 4010, 2 lots and multiplier 300, a long side gives 10 * 2 *
    // 300 = 6000 and a short side -6000.
    const double p = last_price(self);
    const double mult = market_mult(self);
    // Converted to double in the product, so a large quantity is not multiplied in integer
    // arithmetic.
    const long long q = s.quantity();
    const double avg = core::avg_holding_price_per_quantity_first(core::holding_cost(s, mult), q, mult);
    return (long_side ? p - avg : avg - p) * static_cast<double>(q) * mult;
}
GETTER(g_buy_holding_pnl, return real_obj(holding_pnl(self, b.buy, true));)
GETTER(g_sell_holding_pnl, return real_obj(holding_pnl(self, b.sell, false));)
GETTER(g_buy_realized_pnl, return real_obj(b.buy.realized_pnl);)
GETTER(g_sell_realized_pnl, return real_obj(b.sell.realized_pnl);)
GETTER(g_holding_pnl, return sum_objects(self, S("buy_holding_pnl"), S("sell_holding_pnl"));)
GETTER(g_realized_pnl, return real_obj(b.buy.realized_pnl + b.sell.realized_pnl);)
GETTER(g_buy_daily_pnl, py::object h = guarded_value(self, S("buy_holding_pnl")); py::object r = real_obj(b.buy.realized_pnl);
       return own(PyNumber_Add(h.ptr(), r.ptr()));)
GETTER(g_sell_daily_pnl, py::object h = guarded_value(self, S("sell_holding_pnl"));
       py::object r = real_obj(b.sell.realized_pnl); return own(PyNumber_Add(h.ptr(), r.ptr()));)
GETTER(g_daily_pnl, py::object h = sum_objects(self, S("buy_holding_pnl"), S("sell_holding_pnl"));
       py::object r = real_obj(b.buy.realized_pnl + b.sell.realized_pnl); return own(PyNumber_Add(h.ptr(), r.ptr()));)

double open_pnl(PyObject* self, const core::Side& s, bool long_side) {
    // Unlike holding_pnl this measures from `avg_open_price`, the blended price of the opening
    // fills, so it covers the gain since opening and not since the last roll.
    const double p = last_price(self);
    const double diff = long_side ? p - s.avg_open_price : s.avg_open_price - p;
    return diff * static_cast<double>(s.quantity()) * market_mult(self);
}
// buy_pnl and sell_pnl are guarded values: profit_rate and the display rows read them through
// their attributes and do not call open_pnl directly.
GETTER(g_buy_pnl, return real_obj(open_pnl(self, b.buy, true));)
GETTER(g_sell_pnl, return real_obj(open_pnl(self, b.sell, false));)
GETTER(g_pnl, return sum_objects(self, S("buy_pnl"), S("sell_pnl"));)

py::object position_days(FutureBook& b) {
    // No fill has been seen yet, so there is no start time to subtract and the age is 0.
    if (b.position_days.is_none()) return int_obj(0);
    py::object env = env_now();
    py::object now = attr(env.ptr(), S("calendar_dt"));
    // Subtracting two datetimes gives a timedelta, whose `days` part drops the hours: 2 days and 5
    // hours count as 2.
    py::object span = own(PyNumber_Subtract(now.ptr(), b.position_days.ptr()));
    return attr(span.ptr(), S("days"));
}
GETTER(g_position_days, return position_days(b);)

double avg_price(const FutureBook& b) { return core::mean_cost_basis(b.sell.avg_open_price, b.buy.avg_open_price); }
// The average price times the lots of both sides, plus both sides' fees. With an average of 4000,
// 2 long lots, 1 short lot and fees of 30 in total, the cost is 4000 * 3 + 30 = 12030.
double cost(const FutureBook& b) {
    const long long q = core::both_quantity(b.buy, b.sell);
    return avg_price(b) * static_cast<double>(q) + (b.buy.transaction_cost + b.sell.transaction_cost);
}
double profit_rate(FutureBook& b, PyObject* self) {
    const double c = cost(b);
    // A zero cost, as in a new book, would be a division by zero. Returning here also means that
    // an empty position does not ask for a price.
    if (c == 0.0) return 0.0;
    return core::profit_rate(real(sum_objects(self, S("buy_pnl"), S("sell_pnl")).ptr()), c);
}
GETTER(g_avg_price, return real_obj(avg_price(b));)
GETTER(g_profit_rate, return real_obj(profit_rate(b, self));)
GETTER(g_cost, return real_obj(cost(b));)
GETTER(g_quantity, return int_obj(core::both_quantity(b.buy, b.sell));)
GETTER(g_max_profit_rate, return b.max_profit_rate;)
GETTER(g_draw_down, const double rate = profit_rate(b, self);
       return real_obj(core::draw_down(rate, real(b.max_profit_rate.ptr())));)

py::object orders_of(PyObject* self, PyObject* side, bool opening) {
    py::object orders = open_orders(self);
    // Opening and closing orders are told apart by `offset_flag`. A close may carry CLOSE or
    // CLOSE_TODAY, so both are summed for the closing quantity.
    if (opening) return order_sum(orders.ptr(), side, S("offset_flag"), {g_OPEN});
    return order_sum(orders.ptr(), side, S("offset_flag"), {g_CLOSE, g_CLOSE_TODAY});
}
GETTER(g_buy_open_order_quantity, return orders_of(self, g_BUY, true);)
GETTER(g_sell_open_order_quantity, return orders_of(self, g_SELL, true);)
GETTER(g_buy_close_order_quantity, return orders_of(self, g_BUY, false);)
GETTER(g_sell_close_order_quantity, return orders_of(self, g_SELL, false);)
GETTER(g_buy_old_quantity, return int_obj(b.buy.old_quantity());)
GETTER(g_sell_old_quantity, return int_obj(b.sell.old_quantity());)
GETTER(g_long_today_amount, return int_obj(b.buy.today_quantity());)
GETTER(g_short_today_amount, return int_obj(b.sell.today_quantity());)
GETTER(g_long_amount, return int_obj(b.buy.quantity());)
GETTER(g_short_amount, return int_obj(b.sell.quantity());)

py::object closable(FutureBook& b, PyObject* self, bool long_side) {
    // Long parcels are closed by sell orders, so pending SELL closes reduce what can still be
    // closed on the long side, and pending BUY closes do so on the short side. With 10 long lots
    // and 3 waiting in sell closes, 7 remain.
    py::object held = int_obj(long_side ? b.buy.quantity() : b.sell.quantity());
    py::object pending = orders_of(self, long_side ? g_SELL : g_BUY, false);
    // Subtracted as Python objects because the order sum comes back as an object, which need not
    // be an int.
    return own(PyNumber_Subtract(held.ptr(), pending.ptr()));
}
GETTER(g_closable_buy_quantity, return closable(b, self, true);)
GETTER(g_closable_sell_quantity, return closable(b, self, false);)
GETTER(g_long_margin, return real_obj(side_margin(b, self, true));)
GETTER(g_short_margin, return real_obj(side_margin(b, self, false));)
GETTER(g_margin, py::object env = env_now(), id = obid(self);
       return real_obj(total_margin(b, margin_inputs(b, env.ptr(), id.ptr())));)

double avg_holding(const core::Side& s, PyObject* self) {
    // The same average that holding_pnl measures against. The multiplier goes both into the
    // holding cost and into the average, so the two calls must be given the same value.
    const double mult = market_mult(self);
    return core::avg_holding_price_per_quantity_first(core::holding_cost(s, mult), s.quantity(), mult);
}
GETTER(g_buy_avg_holding_price, return real_obj(avg_holding(b.buy, self));)
GETTER(g_sell_avg_holding_price, return real_obj(avg_holding(b.sell, self));)
GETTER(g_buy_holding_cost, return real_obj(core::holding_cost(b.buy, market_mult(self)));)
GETTER(g_sell_holding_cost, return real_obj(core::holding_cost(b.sell, market_mult(self)));)
GETTER(g_buy_holding_list, return parcel_list({&b.buy.old_list, &b.buy.today});)
GETTER(g_sell_holding_list, return parcel_list({&b.sell.old_list, &b.sell.today});)
GETTER(g_long_cost_basis, return real_obj(b.buy.avg_open_price);)
GETTER(g_short_cost_basis, return real_obj(b.sell.avg_open_price);)
GETTER(g_long_transaction_cost, return real_obj(b.buy.transaction_cost);)
GETTER(g_short_transaction_cost, return real_obj(b.sell.transaction_cost);)
GETTER(g_transaction_cost, return real_obj(b.buy.transaction_cost + b.sell.transaction_cost);)

py::object prev_settle_price(PyObject* self) {
    // Looked up from the data source at each read and not kept in the book. Markup compares the
    // last price with it, so that getter needs both the data source and a price.
    py::object env = env_now(), id = obid(self);
    py::object inst = instrument(env.ptr(), id.ptr());
    py::object source = attr(env.ptr(), S("data_source"));
    py::object dt = attr(env.ptr(), S("calendar_dt"));
    return call_method(source.ptr(), S("get_pre_settle_price"), inst.ptr(), dt.ptr());
}
GETTER(g_prev_settle_price, return prev_settle_price(self);)
GETTER(g_markup, const double prev = real(prev_settle_price(self).ptr()); const double p = last_price(self);
       return real_obj(core::markup(p, prev));)
GETTER(g_last_price, py::object env = env_now(), id = obid(self);
       if (b.is_settled) return settlement_price_obj(b, env.ptr(), id.ptr()); return board_last(env.ptr(), id.ptr());)
GETTER(g_datetime, py::object env = env_now(); return attr(env.ptr(), S("calendar_dt"));)
GETTER(g_totalamt, return int_obj(core::both_quantity(b.buy, b.sell));)
GETTER(g_todayamt, return int_obj(core::add_quantity(b.buy.today_quantity(), b.sell.today_quantity()));)
GETTER(g_closeablemat, py::object x = closable(b, self, true), y = closable(b, self, false);
       return own(PyNumber_Add(x.ptr(), y.ptr()));)
GETTER(g_date, py::object env = env_now(); return attr(env.ptr(), S("trading_dt"));)

// ---- fields ------------------------------------------------------------------

enum FieldId {
    // The order carries meaning. The code tests ranges: ids up to SELL_TODAY are parcel lists, and
    // ids up to SETTLE_PRICE are doubles. It is also the order of the packed tuple, so moving an
    // entry would make older pickles restore into the wrong fields.
    BUY_OLD, SELL_OLD, BUY_TODAY, SELL_TODAY,
    BUY_COST, SELL_COST, BUY_REALIZED, SELL_REALIZED, BUY_AVG_OPEN, SELL_AVG_OPEN, SETTLE_PRICE,
    IS_SETTLED, IS_TRADING, POSITION_DAYS, MAX_PROFIT_RATE,
};

// For list ids only. Anything not named falls to the short side's today list, so callers check `k
// <= SELL_TODAY` first.
core::Parcels& list_field(FutureBook& b, int k) {
    switch (k) {
        case BUY_OLD: return b.buy.old_list;
        case SELL_OLD: return b.sell.old_list;
        case BUY_TODAY: return b.buy.today;
        default: return b.sell.today;
    }
}
// For the double ids only. The default is the settlement price, so an id outside the range would
// silently reach that field.
double& real_field(FutureBook& b, int k) {
    switch (k) {
        case BUY_COST: return b.buy.transaction_cost;
        case SELL_COST: return b.sell.transaction_cost;
        case BUY_REALIZED: return b.buy.realized_pnl;
        case SELL_REALIZED: return b.sell.realized_pnl;
        case BUY_AVG_OPEN: return b.buy.avg_open_price;
        case SELL_AVG_OPEN: return b.sell.avg_open_price;
        default: return b.settle_price;
    }
}

// A restored settlement price counts as known when it is a number other
// than the start value 0.0; a NaN is never stored.
void store_settle_price(FutureBook& b, double v, bool restored) {
    // A NaN leaves both the earlier price and the known flag as they were, so the last numeric
    // price stays in use.
    if (!core::is_num(v)) return;
    b.settle_price = v;
    // The same 0.0 is treated in two ways. From the data source it is a known price; from a
    // restored state it is taken as the start value, and the price board stays the fallback.
    b.settle_known = restored ? v != 0.0 : true;
}

py::object field_value(FutureBook& b, int k) {
    // The range tests must run in this order: a list id is also below SETTLE_PRICE and would
    // otherwise be taken for a double.
    if (k <= SELL_TODAY) return parcel_list({&list_field(b, k)});
    if (k <= SETTLE_PRICE) return real_obj(real_field(b, k));
    if (k == IS_SETTLED) return py::bool_(b.is_settled);
    if (k == IS_TRADING) return py::bool_(b.is_trading);
    if (k == POSITION_DAYS) return b.position_days;
    return b.max_profit_rate;
}

// The field id is a template argument because the member table takes plain C functions, which have
// no place to carry an index; each field thus gets its own function.
template <int K>
PyObject* field_get(PyObject*, PyObject* self) {
    return guarded([&]() -> py::object {
        py::object keep;
        return field_value(g_slot.of(self, keep), K);
    });
}

// Each branch converts the value before it assigns, so a value that cannot be converted raises and
// leaves the field unchanged.
void store_field(FutureBook& b, int k, PyObject* v) {
    if (k <= SELL_TODAY) {
        list_field(b, k) = parcels_from(v, "a parcel list must be a sequence");
    } else if (k == SETTLE_PRICE) {
        // Setting `_settle_price` counts as a restore: assigning 0.0 makes the price unknown
        // again, and assigning NaN changes nothing.
        store_settle_price(b, real(v), true);
    } else if (k <= SELL_AVG_OPEN) {
        real_field(b, k) = real(v);
    } else if (k == IS_SETTLED) {
        b.is_settled = truthy(v);
    } else if (k == IS_TRADING) {
        b.is_trading = truthy(v);
    } else if (k == POSITION_DAYS) {
        b.position_days = py::reinterpret_borrow<py::object>(v);
    } else {
        // Called for its error alone. The object itself is stored on the next line, so the value
        // keeps its Python type.
        real(v);  // a number, or refused
        b.max_profit_rate = py::reinterpret_borrow<py::object>(v);
    }
}

template <int K>
PyObject* field_set(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> py::object {
        // Deleting an attribute reaches a setter without a value, and this turns it into the
        // AttributeError that Python code expects.
        if (nargs != 2 || !args[1]) raise(PyExc_AttributeError, "field cannot be deleted");
        py::object keep;
        store_field(g_slot.of(args[0], keep), K, args[1]);
        return py::none();
    });
}

// The book as plain values (the fields in order, then whether the
// settlement price is known), for copies and pickles.
py::object pack(const FutureBook& b) {
    // The cast is needed because field_value takes a non-const book; the packing itself just
    // reads.
    FutureBook& m = const_cast<FutureBook&>(b);
    // The ids run from 0 to 14, so there are 15 field values, and the known flag goes last at
    // index 15: 16 entries in all. unpack checks for the same length.
    py::tuple t(MAX_PROFIT_RATE + 2);
    for (int k = 0; k <= MAX_PROFIT_RATE; ++k) t[static_cast<size_t>(k)] = field_value(m, k);
    t[MAX_PROFIT_RATE + 1] = py::bool_(b.settle_known);
    return std::move(t);
}
void unpack(FutureBook& b, PyObject* values) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(values);
    // The borrow above does not check the type, so the tuple test has to come first in this
    // condition, before `size()` is called.
    if (!PyTuple_Check(values) || t.size() != MAX_PROFIT_RATE + 2) raise(PyExc_ValueError, "not a futures position state");
    // The values go into a separate book that replaces the real one at the end, so a bad entry
    // halfway leaves the old state whole.
    FutureBook fresh;
    for (int k = 0; k <= MAX_PROFIT_RATE; ++k) store_field(fresh, k, t[static_cast<size_t>(k)].ptr());
    // store_field treats a 0.0 as unknown and skips a NaN. Price and flag are therefore written
    // again straight from the tuple, so that a known price of 0.0 survives a copy or a pickle.
    fresh.settle_price = real(t[SETTLE_PRICE].ptr());
    fresh.settle_known = truthy(t[MAX_PROFIT_RATE + 1].ptr());
    b = std::move(fresh);
}

// ---- methods -------------------------------------------------------------------

py::object init_body(PyObject* self, PyObject** a) {
    // The base initialiser is called as a plain function with `self` passed in. It runs before the
    // book is made, so a failure there leaves no new book in the slot.
    call(g_base_init, self, a[0]);
    py::object holder = Holders::create();
    // Each call stores a fresh holder, so running __init__ again on the same object starts from an
    // empty book.
    g_slot.set(self, holder.ptr());
    return py::none();
}
METHOD(m_init, init_body, "__init__", "order_book_id", nullptr)

const char* const kReprNames[] = {
    "symbol", "pnl", "daily_pnl", "transaction_cost", "margin", "market_value", "long_transaction_cost",
    "long_margin", "long_today_amount", "long_amount", "long_cost_basis", "short_transaction_cost", "short_margin",
    "short_today_amount", "short_amount", "short_cost_basis", "last_price", "datetime", "position_days",
    "profit_rate", "draw_down", "markup",
};
py::object repr_body(PyObject* self, PyObject**) {
    py::dict values;
    // Values are read by attribute name, so properties overridden in a subclass show up here. The
    // first attribute that raises makes the whole repr raise.
    for (const char* n : kReprNames) values[n] = own(PyObject_GetAttrString(self, n));
    py::object text = own(PyObject_Repr(values.ptr()));
    return own(PyUnicode_FromFormat("FuturePosition(%U)", text.ptr()));
}
METHOD(m_repr, repr_body, "__repr__", nullptr)

struct StateKey {
    const char* key;
    int field;
};
// set_state_body relies on these positions: 0 to 3 are lists, 4 to 8 doubles, 9 and 10 flags, and
// 11 and 12 optional entries. The key texts are the saved format, including the spelling
// "positions_days", so they must stay as they are for old states to load.
constexpr StateKey kStateKeys[] = {
    {"buy_old_holding_list", BUY_OLD},   {"sell_old_holding_list", SELL_OLD},
    {"buy_today_holding_list", BUY_TODAY}, {"sell_today_holding_list", SELL_TODAY},
    {"buy_transaction_cost", BUY_COST},  {"sell_transaction_cost", SELL_COST},
    {"buy_avg_open_price", BUY_AVG_OPEN}, {"sell_avg_open_price", SELL_AVG_OPEN},
    {"settle_price", SETTLE_PRICE},      {"is_settled", IS_SETTLED},
    {"is_trading", IS_TRADING},          {"positions_days", POSITION_DAYS},
    {"max_profit_rate", MAX_PROFIT_RATE},
};
constexpr int kStateCount = sizeof(kStateKeys) / sizeof(kStateKeys[0]);
// Interned copies of the key texts at the same indexes as `kStateKeys`, filled when the module
// loads.
PyObject* g_keys[kStateCount];
PyObject* g_key_id = nullptr;
// Prepared at load with the id key first and then the state keys, which is the order in which
// get_state_body fills the map.
KeyedMap g_state_map;

py::object get_state_body(PyObject* self, PyObject**) {
    py::object keep;
    FutureBook& b = g_slot.of(self, keep);
    py::object id = obid(self);
    py::object d = g_state_map.fresh();
    put(d.ptr(), g_key_id, id.ptr());
    // The table pairs each key with a field id, so an added row is written out here by itself;
    // reading it back still needs a change in set_state_body.
    for (int k = 0; k < kStateCount; ++k)
        if (PyDict_SetItem(d.ptr(), g_keys[k], field_value(b, kStateKeys[k].field).ptr()) < 0)
            throw py::error_already_set();
    return d;
}
METHOD(m_get_state, get_state_body, "get_state", nullptr)

py::object item(PyObject* state, PyObject* key) { return own(PyObject_GetItem(state, key)); }

// Checks the contract (always, also under -O), reads and converts every
// entry, and only then stores them: a bad state changes nothing.
py::object set_state_body(PyObject* self, PyObject** a) {
    PyObject* state = a[0];
    py::object keep;
    FutureBook& b = g_slot.of(self, keep);
    py::object id = obid(self);
    py::object theirs = item(state, g_key_id);
    // The state must belong to the same contract. The comparison is by Python equality, and a
    // mismatch raises before any other entry is read.
    if (!equal(id.ptr(), theirs.ptr())) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    core::Parcels lists[4];
    // The target lists follow the key table: long old, short old, long today, short today. The
    // moves further down depend on this order.
    for (int k = 0; k < 4; ++k) lists[k] = parcels_from(item(state, g_keys[k]).ptr(), "a parcel list must be a sequence");
    double reals[5];
    // Entries 4 to 8 land in `reals` 0 to 4, so the settlement price, key 8, is `reals[4]`.
    for (int k = 4; k < 9; ++k) reals[k - 4] = real(item(state, g_keys[k]).ptr());
    const bool settled = truthy(item(state, g_keys[9]).ptr());
    const bool trading = truthy(item(state, g_keys[10]).ptr());
    py::object days, best;
    // The test gives 1 for present, 0 for absent and -1 for an error. The error case skips the
    // read and is raised by the check on the next line. An absent key leaves `days` null, and the
    // book keeps its present value.
    if (PySequence_Contains(state, g_keys[11]) == 1) days = item(state, g_keys[11]);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PySequence_Contains(state, g_keys[12]) == 1) {
        best = item(state, g_keys[12]);
        // Makes sure the entry is a number before anything is stored; the object itself is kept,
        // not the converted double.
        real(best.ptr());
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    // The state is no longer read from here on: everything was converted above, so a missing or
    // malformed entry cannot leave the book half replaced.
    b.buy.old_list = std::move(lists[0]);
    b.sell.old_list = std::move(lists[1]);
    b.buy.today = std::move(lists[2]);
    b.sell.today = std::move(lists[3]);
    b.buy.transaction_cost = reals[0];
    b.sell.transaction_cost = reals[1];
    b.buy.avg_open_price = reals[2];
    b.sell.avg_open_price = reals[3];
    // Passed as a restore, so a saved 0.0 leaves the price unknown and the settled values fall
    // back to the board.
    store_settle_price(b, reals[4], true);
    b.is_settled = settled;
    b.is_trading = trading;
    // Null means that the state had no such entry, which is different from an entry holding None:
    // that one is stored and resets the start time.
    if (days) b.position_days = days;
    if (best) b.max_profit_rate = best;
    return py::none();
}
METHOD(m_set_state, set_state_body, "set_state", "state", nullptr)

py::object copy_body(PyObject* self, PyObject**) { return copy_position(self, g_slot); }
METHOD(m_copy, copy_body, "__copy__", nullptr)

py::object cal_close_today_amount_body(PyObject* self, PyObject** a) {
    py::object keep;
    FutureBook& b = g_slot.of(self, keep);
    const bool sell = equal(a[1], g_SELL);  // a sell closes long parcels
    // Compares the order with the old lots of the side it would close. A side that does not equal
    // SELL is treated as a buy and measured against the short parcels.
    return close_today_amount(a[0], sell ? b.buy.old_quantity() : b.sell.old_quantity());
}
METHOD(m_cal_close_today_amount, cal_close_today_amount_body, "cal_close_today_amount", "trade_amount", "trade_side", nullptr)

py::object get_close_today_amount_body(PyObject* self, PyObject** a) {
    py::object keep;
    FutureBook& b = g_slot.of(self, keep);
    // Uses the same crossing of sides as the method above, but reports today's lots as held,
    // without looking at an order amount.
    return int_obj(equal(a[0], g_SELL) ? b.buy.today_quantity() : b.sell.today_quantity());
}
METHOD(m_get_close_today_amount, get_close_today_amount_body, "get_close_today_amount", "trade_side", nullptr)

void update_settle_price(FutureBook& b, PyObject* self) {
    py::object env = env_now(), id = obid(self);
    py::object inst = instrument(env.ptr(), id.ptr());
    py::object source = attr(env.ptr(), S("data_source"));
    py::object dt = attr(env.ptr(), S("calendar_dt"));
    py::object price = call_method(source.ptr(), S("get_settle_price"), inst.ptr(), dt.ptr());
    // Passed as a live price, so even 0.0 counts as known. A NaN from the data source leaves the
    // earlier settlement price in force.
    store_settle_price(b, real(price.ptr()), false);
}

py::object apply_settlement_body(PyObject* self, PyObject**) {
    py::object keep;
    FutureBook& b = g_slot.of(self, keep);
    // Has to be set before profit_rate is called: last_price switches to the settlement price on
    // this flag, and the rate is meant to be taken at that price.
    b.is_settled = true;
    // Comes before the rate for the same reason, since otherwise the rate would be based on an
    // earlier settlement price or on the board.
    update_settle_price(b, self);
    const double rate = profit_rate(b, self);
    // The stored best changes when the core rule accepts the new rate. draw_down measures the
    // current rate against this value.
    if (core::replaces_best(real(b.max_profit_rate.ptr()), rate)) b.max_profit_rate = real_obj(rate);
    return py::none();
}
METHOD(m_apply_settlement, apply_settlement_body, "apply_settlement", nullptr)

py::object init_position_body(PyObject* self, PyObject**) {
    py::object keep;
    FutureBook& b = g_slot.of(self, keep);
    // With a known settlement price the market is not asked at all; the board is needed just for a
    // book that has never stored one.
    double price = b.settle_price;
    if (!b.settle_known) {
        py::object env = env_now(), id = obid(self);
        price = real(board_last(env.ptr(), id.ptr()).ptr());
    }
    for (core::Side* s : {&b.buy, &b.sell}) {
        // Both sides roll at the same price, empty ones included.
        core::roll(*s, price);
        // Fees and realized profit count per trading day, so they start again from zero after the
        // roll. The average open price is not reset in this loop, and `is_settled` stays as it was
        // until end_settlement clears it.
        s->transaction_cost = 0.0;
        s->realized_pnl = 0.0;
    }
    return py::none();
}
// Two method names share this body, so a change to the roll reaches both.
METHOD(m_init_position, init_position_body, "_init_position", nullptr)
METHOD(m_init_position_state, init_position_body, "init_position_state", nullptr)

py::object margin_of_body(PyObject* self, PyObject** a) {
    // Gives quantity * multiplier * price; no margin rate enters. For 2 lots at 4000 with
    // multiplier 300 that is 2 * 300 * 4000 = 2400000. The products are taken on Python objects,
    // so the arguments keep their own number types.
    py::object env = env_now(), id = obid(self);
    py::object proxy = attr(env.ptr(), S("data_proxy"));
    py::object inst = call_method(proxy.ptr(), S("instruments"), id.ptr());
    py::object mult = attr(inst.ptr(), S("contract_multiplier"));
    py::object x = own(PyNumber_Multiply(a[0], mult.ptr()));
    return own(PyNumber_Multiply(x.ptr(), a[1]));
}
METHOD(m_margin_of, margin_of_body, "_margin_of", "quantity", "price", nullptr)

core::CloseOrder close_order(PyObject* inst) {
    // Futures and bond futures use up today's parcels first; an instrument of another type closes
    // its old parcels first. The type is compared with the enum's values, not with its members.
    py::object kind = attr(inst, S("type"));
    if (equal(kind.ptr(), g_FUTURES) || equal(kind.ptr(), g_BOND_FUTURES)) return core::CloseOrder::TodayFirst;
    return core::CloseOrder::OldFirst;
}

// Books one fill and returns its effect on cash. An opening fill returns the margin it ties up as
// a negative amount; a closing fill returns the margin set free plus the realized profit. The fee
// is not part of the result: it is added to the side's transaction cost.
py::object apply_trade_body(PyObject* self, PyObject** a) {
    PyObject* trade = a[0];
    py::object keep;
    FutureBook& b = g_slot.of(self, keep);
    const Fill f = read_fill(trade, g_fill_names);
    // Compared by pointer: this depends on read_fill returning the objects held in `g_fill_names`
    // and not equal copies.
    const bool opening = f.effect == g_OPEN;
    // Refused before the book is touched, so no parcel of zero lots can enter through an opening
    // fill.
    if (opening && f.quantity == 0) raise(PyExc_ValueError, "a futures fill that opens needs a quantity above 0");
    const double fee = real(attr(trade, S("transaction_cost")).ptr());
    py::object env = env_now(), id = obid(self);

    if (opening) {
        // An opening buy adds to the long side and an opening sell to the short side; a closing
        // fill, further down, takes the opposite side.
        core::Side& s = f.buy ? b.buy : b.sell;
        py::object proxy = attr(env.ptr(), S("data_proxy"));
        py::object inst = call_method(proxy.ptr(), S("instruments"), id.ptr());
        const double mult = real(attr(inst.ptr(), S("contract_multiplier")).ptr());
        const double rate = real(margin_rate(env.ptr(), id.ptr(), f.buy).ptr());
        // The multiplier, the rate and this check come before the first change to the book, so a
        // failing lookup or a refused quantity leaves the position as it was.
        core::check_opening(b.buy, b.sell, f.quantity);
        // Blended from the side as it stands before the new parcel is added; after open_parcel the
        // fill would be counted twice.
        const double avg = blended_open_price(s, f.quantity, f.price);
        // Set once, by the first fill of either kind, and kept afterwards. It is read before the
        // price and fee are stored because the attribute read can raise.
        if (b.position_days.is_none()) b.position_days = attr(env.ptr(), S("calendar_dt"));
        s.avg_open_price = avg;
        s.transaction_cost += fee;
        core::open_parcel(s, f.price, f.quantity);
        // For 2 lots at 4000, multiplier 300 and margin rate 0.1 this returns -(2 * 300 * 4000) *
        // 0.1 = -240000.
        return real_obj(-(static_cast<double>(f.quantity) * mult * f.price) * rate);
    }

    core::Side& closed = f.buy ? b.sell : b.buy;  // a buy closes short parcels
    py::object inst = instrument(env.ptr(), id.ptr());
    // An explicit CLOSE_ONLY_TODAY overrides the instrument's rule. The other closing effects,
    // CLOSE_TODAY included, follow the order for the instrument type.
    const core::CloseOrder order = f.effect == g_CLOSE_ONLY_TODAY ? core::CloseOrder::TodayOnly : close_order(inst.ptr());
    // Taken once, ahead of the close, so that both margin totals use the same multiplier, rates
    // and settlement price.
    const MarginInputs in = margin_inputs(b, env.ptr(), id.ptr());
    if (b.position_days.is_none()) b.position_days = attr(env.ptr(), S("calendar_dt"));
    // Must be computed before close_parcels, which takes lots off the side; afterwards the margin
    // that was tied up could no longer be worked out.
    const double old_margin = total_margin(b, in);
    closed.transaction_cost += fee;
    const double delta = core::close_parcels(closed, f.quantity, f.price, f.buy, in.mult, order);
    closed.realized_pnl += delta;
    // If the margin falls from 240000 to 120000 and the close realizes 3000, the result is 120000
    // + 3000 = 123000. A loss makes `delta` negative and lowers the amount.
    return real_obj((old_margin - total_margin(b, in)) + delta);
}
METHOD(m_apply_trade, apply_trade_body, "apply_trade", "trade", nullptr)

// The close rules on their own, for a closing fill.
py::object close_with(PyObject* self, PyObject* trade, int rule) {
    // Takes the parcels off the book and returns the profit, but unlike apply_trade it adds
    // nothing to the fees or the realized profit, sets no start time and leaves margin out of the
    // result. A caller has to do that bookkeeping.
    py::object keep;
    FutureBook& b = g_slot.of(self, keep);
    py::object side = attr(trade, S("side"));
    // Any side that does not equal BUY is handled as a sell, which closes long parcels.
    const bool buy = equal(side.ptr(), g_BUY);
    const long long qty = whole(attr(trade, S("last_quantity")).ptr(), "fill quantity");
    const double price = real(attr(trade, S("last_price")).ptr());
    py::object env = env_now(), id = obid(self);
    py::object inst = instrument(env.ptr(), id.ptr());
    const double mult = real(attr(inst.ptr(), S("contract_multiplier")).ptr());
    // Rule 0 takes today's parcels only, 1 takes today's first, and 2 leaves the order to the
    // instrument type, as apply_trade does for a plain close.
    core::CloseOrder order = rule == 0 ? core::CloseOrder::TodayOnly
                             : rule == 1 ? core::CloseOrder::TodayFirst
                                         : close_order(inst.ptr());
    return real_obj(core::close_parcels(buy ? b.sell : b.buy, qty, price, buy, mult, order));
}
py::object close_today_holding_body(PyObject* self, PyObject** a) { return close_with(self, a[0], 0); }
py::object close_today_first_body(PyObject* self, PyObject** a) { return close_with(self, a[0], 1); }
py::object close_holding_body(PyObject* self, PyObject** a) { return close_with(self, a[0], 2); }
METHOD(m_close_today_holding, close_today_holding_body, "_close_today_holding", "trade", nullptr)
METHOD(m_close_today_first, close_today_first_body, "_close_today_first", "trade", nullptr)
METHOD(m_close_holding, close_holding_body, "_close_holding", "trade", nullptr)

py::object cal_realized_pnl_body(PyObject* self, PyObject** a) {
    // Works from its arguments and the contract multiplier alone; the parcels and sums in the book
    // are neither read nor changed. The quantity is a real number here, so it need not be whole.
    const double cost_price = real(a[0]), trade_price = real(a[1]);
    const bool buy = equal(a[2], g_BUY);
    const double qty = real(a[3]);
    return real_obj(core::realized_pnl(cost_price, trade_price, buy, qty, market_mult(self)));
}
METHOD(m_cal_realized_pnl, cal_realized_pnl_body, "_cal_realized_pnl", "cost_price", "trade_price", "side", "consumed_quantity", nullptr)

py::object update_settle_price_body(PyObject* self, PyObject**) {
    py::object keep;
    update_settle_price(g_slot.of(self, keep), self);
    return py::none();
}
METHOD(m_update_settle_price, update_settle_price_body, "update_settle_price", nullptr)

template <int What>
py::object flag_body(PyObject* self, PyObject**) {
    py::object keep;
    FutureBook& b = g_slot.of(self, keep);
    if (What == 0) b.is_settled = true;
    if (What == 1) b.is_settled = false;
    // This is a toggle, not a setter: two calls bring back the earlier state, so callers must call
    // it once per change.
    if (What == 2) b.is_trading = !b.is_trading;
    return py::none();
}
py::object start_settlement_body(PyObject* self, PyObject** a) { return flag_body<0>(self, a); }
py::object end_settlement_body(PyObject* self, PyObject** a) { return flag_body<1>(self, a); }
py::object update_trading_state_body(PyObject* self, PyObject** a) { return flag_body<2>(self, a); }
METHOD(m_start_settlement, start_settlement_body, "start_settlement", nullptr)
METHOD(m_end_settlement, end_settlement_body, "end_settlement", nullptr)
METHOD(m_update_trading_state, update_trading_state_body, "update_trading_state", nullptr)

py::object display_row(FutureBook& b, PyObject* self, bool long_side) {
    // Builds one side's row. The price, profit and markup come through the guarded attributes,
    // while the margin is worked out directly from the book.
    const core::Side& s = long_side ? b.buy : b.sell;
    py::object row = own(PyDict_New());
    PyObject* r = row.ptr();
    put(r, S("symbol_ty"), S("CUSTOM"));
    put(r, S("asset_code"), attr(self, S("order_book_id")).ptr());
    put(r, S("profit_and_loss"), guarded_value(self, long_side ? S("buy_pnl") : S("sell_pnl")).ptr());
    put(r, S("avg_price"), real_obj(s.avg_open_price).ptr());
    put(r, S("close_price"), guarded_value(self, S("last_price")).ptr());
    const long long q = s.quantity();
    put(r, S("pos_amount"), int_obj(q).ptr());
    const double p = last_price(self);
    // Positive for either direction when the price is positive; the row shows long or short
    // through `pos_direction`, not through a sign.
    put(r, S("pos_value"), real_obj(static_cast<double>(q) * p * market_mult(self)).ptr());
    put(r, S("pos_type"), S("FUTURE"));
    put(r, S("pos_direction"), long_side ? S("LONG") : S("SHORT"));
    put(r, S("margin"), real_obj(side_margin(b, self, long_side)).ptr());
    put(r, S("markup"), guarded_value(self, S("markup")).ptr());
    return row;
}

py::object output_json_body(PyObject* self, PyObject**) {
    py::object keep;
    FutureBook& b = g_slot.of(self, keep);
    // Both rows are built before the quantities are tested, so even an empty side asks for prices
    // and margin rates, and an error there makes the whole call fail.
    py::object rows[2] = {display_row(b, self, true), display_row(b, self, false)};
    const long long q[2] = {b.buy.quantity(), b.sell.quantity()};
    py::object out = own(PyList_New(0));
    // Long comes before short. A side without lots is left out, so a flat position gives an empty
    // list.
    for (int k = 0; k < 2; ++k)
        if (q[k] > 0 && PyList_Append(out.ptr(), rows[k].ptr()) < 0) throw py::error_already_set();
    return out;
}
METHOD(m_output_json, output_json_body, "output_json", nullptr)

template <int K>
Member field(const char* name) {
    // Binds one field id to its getter and setter, so the underscored attributes read and write
    // the native book directly, without the guard.
    return Member{Member::Field, name, as_getter(field_get<K>), as_setter(field_set<K>)};
}

std::vector<Member> members() {
    using M = Member;
    // The names that the code above passes to guarded_value are all marked Guarded here; keep the
    // two in step when adding such a read. Method entries also carry the signature text shown to
    // Python, which has to agree with the parameter names given in the METHOD lines.
    return {
        field<BUY_OLD>("_buy_old_holding_list"),
        field<SELL_OLD>("_sell_old_holding_list"),
        field<BUY_TODAY>("_buy_today_holding_list"),
        field<SELL_TODAY>("_sell_today_holding_list"),
        field<BUY_COST>("_buy_transaction_cost"),
        field<SELL_COST>("_sell_transaction_cost"),
        field<BUY_REALIZED>("_buy_realized_pnl"),
        field<SELL_REALIZED>("_sell_realized_pnl"),
        field<BUY_AVG_OPEN>("_buy_avg_open_price"),
        field<SELL_AVG_OPEN>("_sell_avg_open_price"),
        field<SETTLE_PRICE>("_settle_price"),
        field<IS_SETTLED>("_is_settled"),
        field<IS_TRADING>("_is_trading"),
        field<POSITION_DAYS>("_position_days"),
        field<MAX_PROFIT_RATE>("_max_profit_rate"),
        {M::Method, "__init__", fc(m_init), nullptr, "__init__($self, order_book_id)\n--\n\n"},
        {M::Method, "__repr__", fc(m_repr), nullptr, "__repr__($self)\n--\n\n"},
        {M::Method, "get_state", fc(m_get_state), nullptr, "get_state($self)\n--\n\n"},
        {M::Method, "set_state", fc(m_set_state), nullptr, "set_state($self, state)\n--\n\n"},
        {M::Getter, "type", as_getter(g_type)},
        {M::Getter, "long_margin_rate", as_getter(g_long_margin_rate)},
        {M::Getter, "short_margin_rate", as_getter(g_short_margin_rate)},
        {M::Getter, "underlying_symbol", as_getter(g_underlying_symbol)},
        {M::Getter, "symbol", as_getter(g_symbol)},
        {M::Guarded, "market_value", as_getter(g_market_value)},
        {M::Guarded, "buy_market_value", as_getter(g_buy_market_value)},
        {M::Guarded, "sell_market_value", as_getter(g_sell_market_value)},
        {M::Getter, "contract_multiplier", as_getter(g_contract_multiplier)},
        {M::Getter, "open_orders", as_getter(g_open_orders)},
        {M::Guarded, "buy_holding_pnl", as_getter(g_buy_holding_pnl)},
        {M::Guarded, "sell_holding_pnl", as_getter(g_sell_holding_pnl)},
        {M::Getter, "buy_realized_pnl", as_getter(g_buy_realized_pnl)},
        {M::Getter, "sell_realized_pnl", as_getter(g_sell_realized_pnl)},
        {M::Getter, "holding_pnl", as_getter(g_holding_pnl)},
        {M::Getter, "realized_pnl", as_getter(g_realized_pnl)},
        {M::Getter, "buy_daily_pnl", as_getter(g_buy_daily_pnl)},
        {M::Getter, "sell_daily_pnl", as_getter(g_sell_daily_pnl)},
        {M::Getter, "daily_pnl", as_getter(g_daily_pnl)},
        {M::Guarded, "buy_pnl", as_getter(g_buy_pnl)},
        {M::Guarded, "sell_pnl", as_getter(g_sell_pnl)},
        {M::Getter, "pnl", as_getter(g_pnl)},
        {M::Getter, "position_days", as_getter(g_position_days)},
        {M::Getter, "avg_price", as_getter(g_avg_price)},
        {M::Getter, "profit_rate", as_getter(g_profit_rate)},
        {M::Getter, "cost", as_getter(g_cost)},
        {M::Getter, "quantity", as_getter(g_quantity)},
        {M::Getter, "max_profit_rate", as_getter(g_max_profit_rate)},
        {M::Getter, "draw_down", as_getter(g_draw_down)},
        {M::Getter, "buy_open_order_quantity", as_getter(g_buy_open_order_quantity), nullptr, "[int] 买方向挂单量"},
        {M::Getter, "sell_open_order_quantity", as_getter(g_sell_open_order_quantity), nullptr, "[int] 卖方向挂单量"},
        {M::Getter, "buy_close_order_quantity", as_getter(g_buy_close_order_quantity), nullptr, "[int] 买方向挂单量"},
        {M::Getter, "sell_close_order_quantity", as_getter(g_sell_close_order_quantity), nullptr, "[int] 卖方向挂单量"},
        {M::Getter, "buy_old_quantity", as_getter(g_buy_old_quantity), nullptr, "[int] 买方向昨仓"},
        {M::Getter, "sell_old_quantity", as_getter(g_sell_old_quantity), nullptr, "[int] 卖方向昨仓"},
        {M::Getter, "long_today_amount", as_getter(g_long_today_amount), nullptr, "[int] 买方向今仓"},
        {M::Getter, "short_today_amount", as_getter(g_short_today_amount), nullptr, "[int] 卖方向今仓"},
        {M::Getter, "long_amount", as_getter(g_long_amount), nullptr, "[int] 买方向持仓"},
        {M::Getter, "short_amount", as_getter(g_short_amount), nullptr, "[int] 卖方向持仓"},
        {M::Getter, "closable_buy_quantity", as_getter(g_closable_buy_quantity), nullptr, "[float] 可平买方向持仓"},
        {M::Getter, "closable_sell_quantity", as_getter(g_closable_sell_quantity), nullptr, "[float] 可平卖方向持仓"},
        {M::Getter, "long_margin", as_getter(g_long_margin)},
        {M::Getter, "short_margin", as_getter(g_short_margin)},
        {M::Getter, "margin", as_getter(g_margin)},
        {M::Getter, "buy_avg_holding_price", as_getter(g_buy_avg_holding_price)},
        {M::Getter, "sell_avg_holding_price", as_getter(g_sell_avg_holding_price)},
        {M::Getter, "_buy_holding_cost", as_getter(g_buy_holding_cost)},
        {M::Getter, "_sell_holding_cost", as_getter(g_sell_holding_cost)},
        {M::Getter, "buy_holding_list", as_getter(g_buy_holding_list)},
        {M::Getter, "sell_holding_list", as_getter(g_sell_holding_list)},
        {M::Getter, "long_cost_basis", as_getter(g_long_cost_basis)},
        {M::Getter, "short_cost_basis", as_getter(g_short_cost_basis)},
        {M::Getter, "long_transaction_cost", as_getter(g_long_transaction_cost)},
        {M::Getter, "short_transaction_cost", as_getter(g_short_transaction_cost)},
        {M::Getter, "transaction_cost", as_getter(g_transaction_cost)},
        {M::Getter, "prev_settle_price", as_getter(g_prev_settle_price)},
        {M::Guarded, "markup", as_getter(g_markup)},
        {M::Method, "cal_close_today_amount", fc(m_cal_close_today_amount), nullptr,
         "cal_close_today_amount($self, trade_amount, trade_side)\n--\n\n"},
        {M::Method, "get_close_today_amount", fc(m_get_close_today_amount), nullptr,
         "get_close_today_amount($self, trade_side)\n--\n\n"},
        {M::Method, "apply_settlement", fc(m_apply_settlement), nullptr, "apply_settlement($self)\n--\n\n"},
        {M::Method, "_init_position", fc(m_init_position), nullptr,
         "_init_position($self)\n--\n\n:return: 结算完成，在after_trading以后，需要对position初始化，今日的仓变为昨日的仓,"
         "准备进入下一个交易日"},
        {M::Method, "_margin_of", fc(m_margin_of), nullptr, "_margin_of($self, quantity, price)\n--\n\n"},
        {M::Method, "apply_trade", fc(m_apply_trade), nullptr, "apply_trade($self, trade)\n--\n\n"},
        {M::Method, "_close_today_holding", fc(m_close_today_holding), nullptr,
         "_close_today_holding($self, trade)\n--\n\n"},
        {M::Method, "_close_today_first", fc(m_close_today_first), nullptr, "_close_today_first($self, trade)\n--\n\n"},
        {M::Method, "_close_holding", fc(m_close_holding), nullptr, "_close_holding($self, trade)\n--\n\n"},
        {M::Method, "_cal_realized_pnl", fc(m_cal_realized_pnl), nullptr,
         "_cal_realized_pnl($self, cost_price, trade_price, side, consumed_quantity)\n--\n\n"},
        {M::Method, "update_settle_price", fc(m_update_settle_price), nullptr, "update_settle_price($self)\n--\n\n"},
        {M::Guarded, "last_price", as_getter(g_last_price)},
        {M::Getter, "datetime", as_getter(g_datetime)},
        {M::Method, "start_settlement", fc(m_start_settlement), nullptr, "start_settlement($self)\n--\n\n"},
        {M::Method, "end_settlement", fc(m_end_settlement), nullptr, "end_settlement($self)\n--\n\n"},
        {M::Method, "init_position_state", fc(m_init_position_state), nullptr, "init_position_state($self)\n--\n\n"},
        {M::Method, "update_trading_state", fc(m_update_trading_state), nullptr, "update_trading_state($self)\n--\n\n"},
        {M::Getter, "totalamt", as_getter(g_totalamt), nullptr, "总持仓手数：多头持仓 + 空头持仓"},
        {M::Getter, "todayamt", as_getter(g_todayamt), nullptr, "今开仓总数：多头今仓 + 空头今仓"},
        {M::Getter, "closeablemat", as_getter(g_closeablemat), nullptr, "可平仓数量: 可平多头仓 + 可平空头仓"},
        {M::Getter, "date", as_getter(g_date)},
        {M::Method, "output_json", fc(m_output_json), nullptr, "output_json($self)\n--\n\n"},
        {M::Method, "__copy__", fc(m_copy), nullptr, "__copy__($self)\n--\n\n"},
    };
}

// Kept at file scope because the interpreter's method objects point into their PyMethodDef entries
// and do not copy them. Neither vector may be changed or resized after the class is built, or
// those pointers would dangle.
std::vector<Member> g_members;
std::vector<PyMethodDef> g_defs;

}  // namespace

ORVANE_MODULE(futures_holding, m) {
    // The outside names, bound in the module as the engine's modules do.
    py::object BasePosition = import_from("trovex.model.base_position", "BasePosition");
    py::object Environment = import_from("trovex.environment", "Environment");
    py::object SIDE = import_from("trovex.const", "SIDE");
    py::object DEFAULT_ACCOUNT_TYPE = import_from("trovex.const", "DEFAULT_ACCOUNT_TYPE");
    py::object POSITION_EFFECT = import_from("orvane.mod.stock.utils.const", "POSITION_EFFECT");
    py::object INSTRUMENT_TYPE = import_from("orvane.mod.stock.model", "INSTRUMENT_TYPE");
    py::object update_invalid_nan = import_from("orvane.mod.stock.utils", "update_invalid_nan");
    m.attr("BasePosition") = BasePosition;
    m.attr("Environment") = Environment;
    m.attr("SIDE") = SIDE;
    m.attr("DEFAULT_ACCOUNT_TYPE") = DEFAULT_ACCOUNT_TYPE;
    m.attr("POSITION_EFFECT") = POSITION_EFFECT;
    m.attr("INSTRUMENT_TYPE") = INSTRUMENT_TYPE;
    m.attr("update_invalid_nan") = update_invalid_nan;

    // These references are held for the life of the module, since the C functions use the bare
    // pointers without taking their own.
    g_Environment = keep(Environment);
    // Read from the class, so it is not bound to an instance; init_body therefore passes `self`
    // itself.
    g_base_init = keep(BasePosition.attr("__init__"));
    g_BUY = keep(SIDE.attr("BUY"));
    g_SELL = keep(SIDE.attr("SELL"));
    g_OPEN = keep(POSITION_EFFECT.attr("OPEN"));
    g_CLOSE = keep(POSITION_EFFECT.attr("CLOSE"));
    g_CLOSE_TODAY = keep(POSITION_EFFECT.attr("CLOSE_TODAY"));
    g_CLOSE_ONLY_TODAY = keep(POSITION_EFFECT.attr("CLOSE_ONLY_TODAY"));
    // Built after the six names above are set, because it copies their pointers; set up earlier it
    // would hold nulls.
    g_fill_names = FillNames{g_BUY, g_SELL, g_OPEN, g_CLOSE, g_CLOSE_TODAY, g_CLOSE_ONLY_TODAY};
    // The plain value is kept because close_order compares it with the instrument's own `type`
    // attribute.
    g_FUTURES = keep(INSTRUMENT_TYPE.attr("FUTURES").attr("value"));
    g_BOND_FUTURES = keep(INSTRUMENT_TYPE.attr("BOND_FUTURES").attr("value"));
    g_type_name = keep(DEFAULT_ACCOUNT_TYPE.attr("FUTURE").attr("name"));
    g_key_id = PyUnicode_InternFromString("order_book_id");
    // Follows the order of `kStateKeys`; both state methods index the two arrays with the same
    // number.
    for (int k = 0; k < kStateCount; ++k) g_keys[k] = PyUnicode_InternFromString(kStateKeys[k].key);
    g_state_map.add(g_key_id);
    for (PyObject* key : g_keys) g_state_map.add(key);

    // Comes before the class is built, since init_body creates a holder of this type for each new
    // position. `pack` and `unpack` give that holder its copy and pickle support.
    Holders::make(m, "orvane.mod.stock.position_model.futures_holding.FutureBook", pack, unpack);
    // Moved to its lasting place before the class is built, so that the builder works on the
    // stored entries and not on a temporary list.
    g_members = members();
    py::dict extra;
    extra["__abandon_properties__"] = py::list();
    // Besides making the class, this call fills `g_defs` and connects `g_guarded` to the guarded
    // members, so both are usable only after it returns.
    py::object cls = build_position_class("FuturePosition", "orvane.mod.stock.position_model.futures_holding",
                                          BasePosition, update_invalid_nan, g_members, g_defs, extra, &g_guarded);
    // The slot exists once the class does. Until this runs, no method that fetches the book
    // through `g_slot` can work, so it comes before the class is published on the module.
    g_slot.bind(cls);
    m.attr("FuturePosition") = cls;
}
