// core: positions
// One option contract's holding in an option account.  `OptionPosition`
// derives from the engine's BasePosition and is built with type(); its
// parcels, open records and sums live in a native object kept in the slot
// `_book`.  The parcel rules are the futures position's (src/core/
// positions); the option keeps a record of every opening fill, values its
// margin at the premium, carries its profit across settlement and takes
// its latest price by the phase of the trading day.
//
// Within one member call the environment and the instrument record are
// asked once and used for every parcel; every call asks them anew.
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

// One opening fill: price, quantity, trading time, commission per contract.
struct OpenRecord {
    double price;
    long long quantity;
    // This is a Python reference, so copying, moving out or destroying a record touches reference
    // counts and must happen with the interpreter lock held.
    py::object trading_dt;
    // The commission of the whole fill divided by its quantity: a fill of 3 contracts with a
    // commission of 6 is recorded as 2.
    double commission;
};
using Records = std::vector<OpenRecord>;  // newest first

// The whole native state of one position. `buy` is the long side and `sell` the short side, and
// both can be held at once. The three phase flags are independent: setting one does not clear
// another, and the price rule gets all three. A field added here also needs a FieldId and an
// accessor case to be copied and pickled.
struct OptionBook {
    core::Side buy, sell;
    Records history_buy, history_sell;
    bool is_settled = false;
    bool is_pre_before_trading = false;
    bool is_before_trading = false;
    // Replaced by the base class's NaN value in init_body. update_settle_price overwrites it only
    // with a numeric price, so the last known settlement price survives a day without one.
    double settle_price = core::kNaN;
    // The day's realized profit as apply_settlement froze it. realized() answers with these two
    // while `is_settled` is set, because the live sums are zeroed in the same settlement.
    double buy_realized_before_settle = 0.0;
    double sell_realized_before_settle = 0.0;
    // Average holding prices taken by record_holding_price. They are read while `is_settled` is
    // set, when the live averages may already have moved to the settlement price.
    double buy_avg_holding_before_settle = 0.0;
    double sell_avg_holding_before_settle = 0.0;
    // Profit of all settled days, per side. apply_settlement adds each day's profit once; the day
    // still running is added on the fly by side_pnl.
    double old_buy_pnl = 0.0;
    double old_sell_pnl = 0.0;
    double last_price = core::kNaN;  // no latest price yet
};

using Holders = HolderType<OptionBook>;
BookSlot<OptionBook> g_slot;

// These Python objects are null until the module's init block fills them, and are read by every
// member afterwards. None of them is refreshed later.
PyObject* g_Environment = nullptr;
PyObject* g_base_init = nullptr;
PyObject* g_base_nan = nullptr;
PyObject* g_BUY = nullptr;
PyObject* g_SELL = nullptr;
PyObject* g_CLOSE = nullptr;
PyObject* g_CLOSE_TODAY = nullptr;
PyObject* g_type_name = nullptr;  // DEFAULT_ACCOUNT_TYPE.OPTION.name
// The names that read_fill uses to interpret a fill; apply_trade compares the resulting effect
// with the `open` entry.
FillNames g_fill_names;

#define S(text) ORVANE_STR(text)
// The body runs with `b` (the book) and `self` in scope. It is variadic because some bodies have
// commas outside parentheses, such as the two declarations in g_open_orders.
#define GETTER(fname, ...) ORVANE_POSITION_GETTER(OptionBook, g_slot, fname, __VA_ARGS__)
#define METHOD ORVANE_POSITION_METHOD

py::object env_now() { return scoped_environment(g_Environment); }
py::object attr(PyObject* o, PyObject* name) { return getattr_(o, name); }

// The environment, the contract id and its instrument record of one call.
struct Lookup {
    // Declaration order matters: members are initialised in this order whatever the initialiser
    // list says, and `inst` is looked up with `env` and `id`.
    py::object env, id, inst;
    explicit Lookup(PyObject* self)
        : env(env_now()), id(order_book_id_of(self)), inst(instrument_of(env.ptr(), id.ptr())) {}
    double multiplier() const { return real(attr(inst.ptr(), S("contract_multiplier")).ptr()); }
    py::object calendar_dt() const { return attr(env.ptr(), S("calendar_dt")); }
    py::object source() const { return attr(env.ptr(), S("data_source")); }
    // Returns the data source's answer unconverted. Callers that need a number pass it through
    // real() and must allow for NaN.
    py::object settle_on(PyObject* dt) const {
        return call_method(source().ptr(), S("get_settle_price"), inst.ptr(), dt);
    }
};

// The latest price by the phase of the day: settled, the settlement price;
// pre-before-trading, the stored latest price; before trading, the stored
// settlement price (either, when unknown, the previous trading day's
// settlement price, NaN when there is no previous trading day); trading,
// the stored latest price, else the bar's open price.
py::object last_price_obj(const OptionBook& b, const Lookup& l) {
    // The previous trading day is looked up in the two phases before
    // trading even when a stored price answers.
    py::object prev;
    // A settled position skips this lookup altogether, which leaves `prev` as a null object rather
    // than None.
    if (!b.is_settled && (b.is_pre_before_trading || b.is_before_trading)) {
        py::object dt = l.calendar_dt();
        prev = call_method(l.source().ptr(), S("get_pre_trade_date"), dt.ptr());
    }
    // The last argument is false both when `prev` was not looked up (null) and when the source
    // answered None, so the null test has to come before is_none().
    const core::PhasePrice how = core::option_price_source(b.is_settled, b.is_pre_before_trading,
                                                           b.is_before_trading, b.last_price, b.settle_price,
                                                           prev && !prev.is_none());
    // Only the Stored case carries its number with it; the settlement cases still have to ask the
    // data source. SettleBefore passes `prev` on, so it relies on the flag above having said that
    // a previous day exists. OpenPrice leaves the switch for the price board below.
    switch (how.source) {
        case core::PriceSource::Stored: return real_obj(how.stored);
        case core::PriceSource::SettleToday: return l.settle_on(l.calendar_dt().ptr());
        case core::PriceSource::SettleBefore: return l.settle_on(prev.ptr());
        case core::PriceSource::NoPrice: return real_obj(core::kNaN);
        case core::PriceSource::OpenPrice: break;
    }
    // The same price board call that update_last_price makes, but here the answer is returned as
    // it is, NaN included, and is not stored.
    py::object board = attr(l.env.ptr(), S("price_board"));
    return call_method(board.ptr(), S("get_open_price"), l.id.ptr());
}

// Price and multiplier of one valuation.
struct Quote {
    double p, m;
};
// Price and multiplier come from one Lookup, and callers that value both sides pass one Quote to
// both, so long and short are measured at the same price. A NaN price makes every product built on
// it NaN, even for a side that holds nothing, since 0 times NaN is NaN.
Quote quote(const OptionBook& b, PyObject* self) {
    Lookup l(self);
    return Quote{real(last_price_obj(b, l).ptr()), l.multiplier()};
}

// The cost already contains the multiplier, so the multiplier is passed again to get back to a
// price per unit, which can be compared with Quote::p.
double avg_holding(const core::Side& s, double m) {
    return core::avg_holding_price_per_multiplier_first(core::holding_cost(s, m), s.quantity(), m);
}
// While settled, the answer is the average saved by record_holding_price, so that method must have
// run before the parcels are rolled. Otherwise the live average is computed from the parcels, and
// the saved figure is ignored.
double avg_holding_before_settle(const OptionBook& b, bool buy, double m) {
    if (b.is_settled) return buy ? b.buy_avg_holding_before_settle : b.sell_avg_holding_before_settle;
    return avg_holding(buy ? b.buy : b.sell, m);
}
// Follows the same switch as the average above, so price and realized profit always come from the
// same side of the settlement.
double realized(const OptionBook& b, bool buy) {
    if (b.is_settled) return buy ? b.buy_realized_before_settle : b.sell_realized_before_settle;
    return buy ? b.buy.realized_pnl : b.sell.realized_pnl;
}
// A long side gains when the price rises above its average and a short side when it falls below.
// With 2 contracts averaging 0.05, a price of 0.06 and a multiplier of 10000, the long side shows
// 0.01 * 2 * 10000 = 200 and the short side -200.
double holding_pnl(const OptionBook& b, bool buy, const Quote& q) {
    const double avg = avg_holding_before_settle(b, buy, q.m);
    // The quantity is read live even while settled; only the average price and the realized profit
    // have frozen counterparts.
    const double q_held = static_cast<double>(buy ? b.buy.quantity() : b.sell.quantity());
    return (buy ? q.p - avg : avg - q.p) * q_held * q.m;
}
double daily_pnl(const OptionBook& b, bool buy, const Quote& q) { return holding_pnl(b, buy, q) + realized(b, buy); }
// Once the day is settled its profit is already inside the running total, and adding it again
// would count it twice. With an old total of 100 and a day's profit of 30, the answer is 130
// before settlement; apply_settlement makes the total 130, and the settled branch returns that
// instead of 160. Between start_settlement and apply_settlement the answer is therefore the total
// without the current day.
double side_pnl(const OptionBook& b, bool buy, const Quote& q) {
    const double old = buy ? b.old_buy_pnl : b.old_sell_pnl;
    return b.is_settled ? old : old + daily_pnl(b, buy, q);
}
// Does a complete Lookup for one number. Code that needs the price as well should take a Quote,
// which gets both from one Lookup.
double mult_of(PyObject* self) { return Lookup(self).multiplier(); }

// Asks by calendar date and lets the data source find the settlement before it, independently of
// the phase flags and of the prices stored in the book.
py::object prev_settle_price(PyObject* self) {
    Lookup l(self);
    py::object dt = l.calendar_dt();
    return call_method(l.source().ptr(), S("get_pre_settle_price"), l.inst.ptr(), dt.ptr());
}

// `side` is the side of the orders, not of the holding: pending sells with a closing effect are
// the ones that reduce a long position.
py::object close_orders(PyObject* self, PyObject* side) {
    py::object env = env_now(), id = order_book_id_of(self);
    py::object orders = open_orders_of(env.ptr(), id.ptr());
    return order_sum(orders.ptr(), side, S("position_effect"), {g_CLOSE, g_CLOSE_TODAY});
}
// The held quantity less what pending closing orders already claim: 5 long contracts with 2 in
// pending closing sells leave 3. The order side is therefore the opposite of the holding side. The
// result is not clamped at zero, and the subtraction is Python's because the order sum arrives as
// a Python object.
py::object closable(const OptionBook& b, PyObject* self, bool buy) {
    py::object held = int_obj(buy ? b.buy.quantity() : b.sell.quantity());
    py::object pending = close_orders(self, buy ? g_SELL : g_BUY);
    return own(PyNumber_Subtract(held.ptr(), pending.ptr()));
}

// ---- getters ---------------------------------------------------------------

GETTER(g_symbol, return order_book_id_of(self);)
GETTER(g_type, return py::reinterpret_borrow<py::object>(g_type_name);)
GETTER(g_option_type, return attr(Lookup(self).inst.ptr(), S("option_type"));)
GETTER(g_datetime, py::object env = env_now(); return attr(env.ptr(), S("calendar_dt"));)
GETTER(g_contract_multiplier, return attr(Lookup(self).inst.ptr(), S("contract_multiplier"));)
GETTER(g_strike_price, return attr(Lookup(self).inst.ptr(), S("strike_price"));)
GETTER(g_transaction_cost, return real_obj(b.buy.transaction_cost + b.sell.transaction_cost);)
GETTER(g_open_orders, py::object env = env_now(), id = order_book_id_of(self);
       return open_orders_of(env.ptr(), id.ptr());)
GETTER(g_buy_holding_list, return parcel_list({&b.buy.old_list, &b.buy.today});)
GETTER(g_sell_holding_list, return parcel_list({&b.sell.old_list, &b.sell.today});)
GETTER(g_buy_holding_cost, return real_obj(core::holding_cost(b.buy, mult_of(self)));)
GETTER(g_sell_holding_cost, return real_obj(core::holding_cost(b.sell, mult_of(self)));)
GETTER(g_margin, const double m = mult_of(self);
       return real_obj(core::holding_cost(b.buy, m) + core::holding_cost(b.sell, m));)
GETTER(g_buy_old_quantity, return int_obj(b.buy.old_quantity());)
GETTER(g_sell_old_quantity, return int_obj(b.sell.old_quantity());)
GETTER(g_buy_today_quantity, return int_obj(b.buy.today_quantity());)
GETTER(g_sell_today_quantity, return int_obj(b.sell.today_quantity());)
GETTER(g_buy_quantity, return int_obj(b.buy.quantity());)
GETTER(g_sell_quantity, return int_obj(b.sell.quantity());)
GETTER(g_buy_close_order_quantity, return close_orders(self, g_BUY);)
GETTER(g_sell_close_order_quantity, return close_orders(self, g_SELL);)
GETTER(g_closable_buy_quantity, return closable(b, self, true);)
GETTER(g_closable_sell_quantity, return closable(b, self, false);)
GETTER(g_buy_avg_holding_price, return real_obj(avg_holding(b.buy, mult_of(self)));)
GETTER(g_sell_avg_holding_price, return real_obj(avg_holding(b.sell, mult_of(self)));)
GETTER(g_buy_realized_pnl, return real_obj(realized(b, true));)
GETTER(g_sell_realized_pnl, return real_obj(realized(b, false));)
GETTER(g_realtime_daily_pnl, const Quote q = quote(b, self);
       const double long_part = (q.p - avg_holding(b.buy, q.m)) * static_cast<double>(b.buy.quantity()) * q.m;
       const double short_part = (avg_holding(b.sell, q.m) - q.p) * static_cast<double>(b.sell.quantity()) * q.m;
       return real_obj(((long_part + short_part) + b.buy.realized_pnl) + b.sell.realized_pnl);)
GETTER(g_buy_avg_holding_price_before_settle, return real_obj(avg_holding_before_settle(b, true, mult_of(self)));)
GETTER(g_sell_avg_holding_price_before_settle, return real_obj(avg_holding_before_settle(b, false, mult_of(self)));)
GETTER(g_buy_holding_pnl, return real_obj(holding_pnl(b, true, quote(b, self)));)
GETTER(g_sell_holding_pnl, return real_obj(holding_pnl(b, false, quote(b, self)));)
GETTER(g_buy_daily_pnl, return real_obj(daily_pnl(b, true, quote(b, self)));)
GETTER(g_sell_daily_pnl, return real_obj(daily_pnl(b, false, quote(b, self)));)
GETTER(g_buy_pnl, return real_obj(side_pnl(b, true, quote(b, self)));)
GETTER(g_sell_pnl, return real_obj(side_pnl(b, false, quote(b, self)));)
GETTER(g_pnl, const Quote q = quote(b, self); return real_obj(side_pnl(b, true, q) + side_pnl(b, false, q));)
GETTER(g_buy_avg_open_price, return real_obj(b.buy.avg_open_price);)
GETTER(g_sell_avg_open_price, return real_obj(b.sell.avg_open_price);)
GETTER(g_market_value, const Quote q = quote(b, self);
       return real_obj(static_cast<double>(core::sub_quantity(b.buy.quantity(), b.sell.quantity())) * q.p * q.m);)
GETTER(g_buy_market_value, const Quote q = quote(b, self);
       return real_obj(static_cast<double>(b.buy.quantity()) * q.p * q.m);)
GETTER(g_sell_market_value, const Quote q = quote(b, self);
       return real_obj(static_cast<double>(b.sell.quantity()) * q.p * q.m);)
GETTER(g_last_price, return last_price_obj(b, Lookup(self));)
GETTER(g_prev_settle_price, return prev_settle_price(self);)
GETTER(g_markup, const double prev = real(prev_settle_price(self).ptr());
       return real_obj(core::markup(quote(b, self).p, prev));)

// ---- fields ------------------------------------------------------------------

enum FieldId {
    // The numbering is used in three ways: the range tests below depend on each kind being
    // contiguous, pack() writes fields in this order, and unpack() reads them by position. Moving
    // or inserting an entry changes the meaning of saved tuples. The four parcel lists must stay
    // first.
    BUY_OLD, SELL_OLD, BUY_TODAY, SELL_TODAY,
    BUY_AVG_OPEN, SELL_AVG_OPEN, BUY_COST, SELL_COST,
    HISTORY_BUY, HISTORY_SELL,
    // Kept together, because is_flag_field tests the range from the first to the last of these
    // three.
    IS_SETTLED, IS_PRE_BEFORE_TRADING, IS_BEFORE_TRADING,
    SETTLE_PRICE, BUY_REALIZED_BEFORE, SELL_REALIZED_BEFORE, BUY_REALIZED, SELL_REALIZED,
    // LAST_PRICE must remain the final entry: pack() and unpack() take LAST_PRICE + 1, which is
    // 23, as the number of fields.
    BUY_HOLDING_BEFORE, SELL_HOLDING_BEFORE, OLD_BUY_PNL, OLD_SELL_PNL, LAST_PRICE,
};

// Takes for granted that is_list_field(k) holds. The default stands for SELL_TODAY, so a field of
// another kind would silently reach that list.
core::Parcels& list_field(OptionBook& b, int k) {
    switch (k) {
        case BUY_OLD: return b.buy.old_list;
        case SELL_OLD: return b.sell.old_list;
        case BUY_TODAY: return b.buy.today;
        default: return b.sell.today;
    }
}
// The default stands for LAST_PRICE. A new numeric field without its own case would read and
// overwrite the latest price, so add the case together with the enum entry.
double& real_field(OptionBook& b, int k) {
    switch (k) {
        case BUY_AVG_OPEN: return b.buy.avg_open_price;
        case SELL_AVG_OPEN: return b.sell.avg_open_price;
        case BUY_COST: return b.buy.transaction_cost;
        case SELL_COST: return b.sell.transaction_cost;
        case SETTLE_PRICE: return b.settle_price;
        case BUY_REALIZED_BEFORE: return b.buy_realized_before_settle;
        case SELL_REALIZED_BEFORE: return b.sell_realized_before_settle;
        case BUY_REALIZED: return b.buy.realized_pnl;
        case SELL_REALIZED: return b.sell.realized_pnl;
        case BUY_HOLDING_BEFORE: return b.buy_avg_holding_before_settle;
        case SELL_HOLDING_BEFORE: return b.sell_avg_holding_before_settle;
        case OLD_BUY_PNL: return b.old_buy_pnl;
        case OLD_SELL_PNL: return b.old_sell_pnl;
        default: return b.last_price;
    }
}
// Any field other than the first two flags lands on `is_before_trading`; callers either test
// is_flag_field first or pass one of the three flags as a constant.
bool& flag_field(OptionBook& b, int k) {
    return k == IS_SETTLED ? b.is_settled : k == IS_PRE_BEFORE_TRADING ? b.is_pre_before_trading : b.is_before_trading;
}
Records& records_field(OptionBook& b, int k) { return k == HISTORY_BUY ? b.history_buy : b.history_sell; }

py::object records_list(const Records& records) {
    // A copy (holding the times): making the tuples may run the garbage
    // collector, whose finalizers may replace the position's records.
    const Records r = records;
    // The list is new on each call, so changing it from Python does not change the position; the
    // edited list has to be assigned back to the field. PyList_New leaves empty slots, and the
    // loop fills exactly as many as it asked for.
    py::object out = own(PyList_New(static_cast<Py_ssize_t>(r.size())));
    Py_ssize_t k = 0;
    for (const OpenRecord& e : r) {
        py::object price = real_obj(e.price), qty = int_obj(e.quantity), commission = real_obj(e.commission);
        // PyTuple_Pack takes its own references to the four values, while PyList_SET_ITEM takes
        // over the tuple's reference. Hence release(): without it the tuple would be freed while
        // still in the list.
        PyList_SET_ITEM(out.ptr(), k++,
                        own(PyTuple_Pack(4, price.ptr(), qty.ptr(), e.trading_dt.ptr(), commission.ptr())).release().ptr());
    }
    return out;
}

// Builds a separate vector, so a malformed item raises before any book is touched. The order of
// the sequence is kept as given, and callers should supply it newest first, as apply_trade does.
Records records_from(PyObject* seq) {
    Records out;
    for_items(seq, "an open record list must be a sequence", [&](PyObject* item) {
        py::object v[4];
        record_items(item, "an open record must be (price, quantity, trading time, commission per contract)", v);
        out.push_back(OpenRecord{real(v[0].ptr()), whole(v[1].ptr(), "an open record quantity"), v[2], real(v[3].ptr())});
    });
    return out;
}

// Has no lower bound because the parcel lists start at 0; it stays correct only while they come
// first in FieldId.
bool is_list_field(int k) { return k <= SELL_TODAY; }
bool is_records_field(int k) { return k == HISTORY_BUY || k == HISTORY_SELL; }
bool is_flag_field(int k) { return k >= IS_SETTLED && k <= IS_BEFORE_TRADING; }

py::object field_value(OptionBook& b, int k) {
    if (is_list_field(k)) return parcel_list({&list_field(b, k)});
    if (is_records_field(k)) return records_list(records_field(b, k));
    if (is_flag_field(k)) return py::bool_(flag_field(b, k));
    return real_obj(real_field(b, k));
}

// A converted value of one field, stored only once every value of a
// state has been converted.
struct Value {
    // One member is meaningful for a given value, the one matching the kind of field it was
    // converted for. The value does not remember its field, so convert() and store() must be given
    // the same `k`.
    core::Parcels parcels;
    Records records;
    double number = 0.0;
    bool flag = false;
};
// All that can fail on bad input, or run Python code while reading it, happens here; store() then
// only assigns.
Value convert(int k, PyObject* v) {
    Value out;
    if (is_list_field(k))
        out.parcels = parcels_from(v, "a parcel list must be a sequence");
    else if (is_records_field(k))
        out.records = records_from(v);
    else if (is_flag_field(k))
        out.flag = truthy(v);
    else
        out.number = real(v);
    return out;
}
// Lists and records are moved out, so a Value can be stored only once.
void store(OptionBook& b, int k, Value& v) {
    if (is_list_field(k))
        list_field(b, k) = std::move(v.parcels);
    else if (is_records_field(k))
        records_field(b, k) = std::move(v.records);
    else if (is_flag_field(k))
        flag_field(b, k) = v.flag;
    else
        real_field(b, k) = v.number;
}

// The field number is a template argument, so every field gets its own plain function whose
// address can go into the member table without extra data.
template <int K>
PyObject* field_get(PyObject*, PyObject* self) {
    return guarded([&]() -> py::object {
        py::object keep;
        return field_value(g_slot.of(self, keep), K);
    });
}
template <int K>
PyObject* field_set(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> py::object {
        // The two arguments are the position and the new value. A null value is how a deletion
        // arrives, and it is refused because the native field always exists.
        if (nargs != 2 || !args[1]) raise(PyExc_AttributeError, "field cannot be deleted");
        py::object keep;
        OptionBook& b = g_slot.of(args[0], keep);
        // Converted before it is stored: when the new value is of the wrong kind, the field keeps
        // its old content.
        Value v = convert(K, args[1]);
        store(b, K, v);
        return py::none();
    });
}

// The book as plain values (every field in order), for copies and pickles.
py::object pack(const OptionBook& b) {
    // The field accessors return writable references and so take a non-const book. Nothing is
    // written through `m` here; every field is only read into a Python value.
    OptionBook& m = const_cast<OptionBook&>(b);
    // All 23 fields go in, the stored settlement price and latest price included, exactly as they
    // are. get_state differs: it reports the latest price by phase.
    py::tuple t(LAST_PRICE + 1);
    for (int k = 0; k <= LAST_PRICE; ++k) t[static_cast<size_t>(k)] = field_value(m, k);
    return std::move(t);
}
void unpack(OptionBook& b, PyObject* values) {
    // The values have no keys, so the exact length is the only check on the layout as a whole;
    // after it, each value is tested by its own conversion.
    if (!PyTuple_Check(values) || PyTuple_GET_SIZE(values) != LAST_PRICE + 1)
        raise(PyExc_ValueError, "not an option position state");
    // Filled field by field and moved over the real book at the end, so a value that fails to
    // convert halfway leaves `b` as it was.
    OptionBook fresh;
    for (int k = 0; k <= LAST_PRICE; ++k) {
        Value v = convert(k, PyTuple_GET_ITEM(values, k));
        store(fresh, k, v);
    }
    b = std::move(fresh);
}

// ---- methods -------------------------------------------------------------------

py::object init_body(PyObject* self, PyObject** a) {
    // The base initialiser goes first, and if it raises, no book is attached.
    call(g_base_init, self, a[0]);
    py::object holder = Holders::create();
    // Set before the book is attached, so a position is not seen with a half-prepared book. The
    // value is the one the base class had when this module was loaded.
    reinterpret_cast<Holder<OptionBook>*>(holder.ptr())->book.settle_price = real(g_base_nan);
    // Each run of `__init__` attaches a new, empty book; initialising an existing position again
    // drops its parcels, records and totals.
    g_slot.set(self, holder.ptr());
    return py::none();
}
// The strings after the Python name are the parameters, closed by nullptr; the body finds them in
// `a` in that order.
METHOD(m_init, init_body, "__init__", "order_book_id", nullptr)

// State keys 2 to 23, with their fields ("order_book_id" comes first).
struct StateKey {
    const char* key;
    int field;
};
// The order here is the order of the keys in get_state, and "last_price" must stay first because
// get_state writes entry 0 separately. The table holds 22 of the 23 fields: the stored settlement
// price has no key, so set_state leaves the receiver's own value in place.
constexpr StateKey kStateKeys[] = {
    {"last_price", LAST_PRICE},
    {"buy_old_holding_list", BUY_OLD},
    {"sell_old_holding_list", SELL_OLD},
    {"buy_today_holding_list", BUY_TODAY},
    {"sell_today_holding_list", SELL_TODAY},
    {"buy_avg_open_price", BUY_AVG_OPEN},
    {"sell_avg_open_price", SELL_AVG_OPEN},
    {"buy_transaction_cost", BUY_COST},
    {"sell_transaction_cost", SELL_COST},
    {"history_buy_holding_list", HISTORY_BUY},
    {"history_sell_holding_list", HISTORY_SELL},
    {"is_settled", IS_SETTLED},
    {"is_pre_before_trading", IS_PRE_BEFORE_TRADING},
    {"is_before_trading", IS_BEFORE_TRADING},
    {"buy_realized_pnl_before_settle", BUY_REALIZED_BEFORE},
    {"sell_realized_pnl_before_settle", SELL_REALIZED_BEFORE},
    {"buy_realized_pnl", BUY_REALIZED},
    {"sell_realized_pnl", SELL_REALIZED},
    {"buy_avg_holding_price_before_settle", BUY_HOLDING_BEFORE},
    {"sell_avg_holding_price_before_settle", SELL_HOLDING_BEFORE},
    {"old_buy_pnl", OLD_BUY_PNL},
    {"old_sell_pnl", OLD_SELL_PNL},
};
constexpr int kStateCount = sizeof(kStateKeys) / sizeof(kStateKeys[0]);
// Runs parallel to kStateKeys: entry k is the interned form of kStateKeys[k].key, filled in at
// module load.
PyObject* g_keys[kStateCount];
PyObject* g_key_id = nullptr;
KeyedMap g_state_map;

py::object get_state_body(PyObject* self, PyObject**) {
    py::object keep;
    OptionBook& b = g_slot.of(self, keep);
    py::object d = g_state_map.fresh();
    put(d.ptr(), g_key_id, order_book_id_of(self).ptr());
    // Writes the price valid in the current phase, not the stored field. A state taken while
    // settled therefore carries the price of that phase, and set_state puts it into `last_price`.
    // Taking a state can query the data source or price board, and can fail if they do.
    put(d.ptr(), g_keys[0], last_price_obj(b, Lookup(self)).ptr());
    // Starts at 1 because entry 0, the latest price, was written just above.
    for (int k = 1; k < kStateCount; ++k) put(d.ptr(), g_keys[k], field_value(b, kStateKeys[k].field).ptr());
    return d;
}
METHOD(m_get_state, get_state_body, "get_state", nullptr)

// Checks the contract (always, also under -O), reads and converts every
// entry, and only then stores them: a bad state changes nothing.
py::object set_state_body(PyObject* self, PyObject** a) {
    PyObject* state = a[0];
    py::object keep;
    OptionBook& b = g_slot.of(self, keep);
    // A missing key raises here or in the conversion loop below; keys the table does not know are
    // ignored.
    py::object theirs = own(PyObject_GetItem(state, g_key_id));
    if (!equal(order_book_id_of(self).ptr(), theirs.ptr())) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    std::vector<Value> values;
    // Each value keeps the index of its key, which is how the second loop finds the field it
    // belongs to.
    values.reserve(kStateCount);
    for (int k = 0; k < kStateCount; ++k)
        values.push_back(convert(kStateKeys[k].field, own(PyObject_GetItem(state, g_keys[k])).ptr()));
    for (int k = 0; k < kStateCount; ++k) store(b, kStateKeys[k].field, values[static_cast<size_t>(k)]);
    return py::none();
}
METHOD(m_set_state, set_state_body, "set_state", "state", nullptr)

py::object is_expired_body(PyObject* self, PyObject**) {
    // Compares calendar days only: both times are cut to their date first. The test is equality
    // with the trading date, so it is true on the expiry day itself and false before and after it.
    py::object expiry = attr(Lookup(self).inst.ptr(), S("expiry_date"));
    py::object env = env_now();
    py::object trading = attr(env.ptr(), S("trading_dt"));
    py::object a = call_method(expiry.ptr(), S("date")), t = call_method(trading.ptr(), S("date"));
    return py::bool_(equal(t.ptr(), a.ptr()));
}
METHOD(m_is_expired, is_expired_body, "is_expired", nullptr)

py::object copy_body(PyObject* self, PyObject**) { return copy_position(self, g_slot); }
METHOD(m_copy, copy_body, "__copy__", nullptr)

py::object cal_close_today_amount_body(PyObject* self, PyObject** a) {
    py::object keep;
    OptionBook& b = g_slot.of(self, keep);
    // Any side other than SELL is treated as a buy, which closes short parcels.
    const bool sell = equal(a[1], g_SELL);  // a sell closes long parcels
    // Closing takes old parcels first, so the helper needs the quantity carried over from earlier
    // days to tell how much of the amount reaches today's.
    return close_today_amount(a[0], sell ? b.buy.old_quantity() : b.sell.old_quantity());
}
METHOD(m_cal_close_today_amount, cal_close_today_amount_body, "cal_close_today_amount", "trade_amount", "trade_side",
       nullptr)

py::object margin_of_body(PyObject* self, PyObject** a) {
    // Worked out with Python's own arithmetic, so the result keeps the number type of the
    // arguments instead of becoming a C++ double. For 2 contracts at 0.05 with a multiplier of
    // 10000 it gives 2 * 10000 * 0.05 = 1000.
    py::object mult = attr(Lookup(self).inst.ptr(), S("contract_multiplier"));
    py::object x = own(PyNumber_Multiply(a[0], mult.ptr()));
    return own(PyNumber_Multiply(x.ptr(), a[1]));
}
METHOD(m_margin_of, margin_of_body, "_margin_of", "quantity", "price", nullptr)

template <int Field, bool Value>
py::object set_flag_body(PyObject* self, PyObject**) {
    py::object keep;
    // `Value` is the template's bool here and hides the struct of the same name above.
    flag_field(g_slot.of(self, keep), Field) = Value;
    return py::none();
}
// Each phase is a start/end pair over one flag. They store the flag and do nothing else: no price
// is updated, no profit moved and no other flag cleared, so the caller has to end one phase before
// it starts the next.
METHOD(m_start_settlement, (set_flag_body<IS_SETTLED, true>), "start_settlement", nullptr)
METHOD(m_end_settlement, (set_flag_body<IS_SETTLED, false>), "end_settlement", nullptr)
METHOD(m_start_pre_before_trading, (set_flag_body<IS_PRE_BEFORE_TRADING, true>), "start_pre_before_trading", nullptr)
METHOD(m_end_pre_before_trading, (set_flag_body<IS_PRE_BEFORE_TRADING, false>), "end_pre_before_trading", nullptr)
METHOD(m_start_before_trading, (set_flag_body<IS_BEFORE_TRADING, true>), "start_before_trading", nullptr)
METHOD(m_end_before_trading, (set_flag_body<IS_BEFORE_TRADING, false>), "end_before_trading", nullptr)

py::object record_holding_price_body(PyObject* self, PyObject**) {
    py::object keep;
    OptionBook& b = g_slot.of(self, keep);
    const double m = mult_of(self);
    // Uses the live average even when `is_settled` is already set, so it can run before or after
    // start_settlement. It has to run before apply_settlement: once the parcels are rolled, the
    // average is the settlement price and the day's holding profit would come out against that
    // price.
    const double buy = avg_holding(b.buy, m), sell = avg_holding(b.sell, m);
    b.buy_avg_holding_before_settle = buy;
    b.sell_avg_holding_before_settle = sell;
    return py::none();
}
METHOD(m_record_holding_price, record_holding_price_body, "record_holding_price", nullptr)

py::object update_last_price_body(PyObject* self, PyObject**) {
    py::object keep;
    OptionBook& b = g_slot.of(self, keep);
    py::object env = env_now(), id = order_book_id_of(self);
    py::object board = attr(env.ptr(), S("price_board"));
    const double p = real(call_method(board.ptr(), S("get_open_price"), id.ptr()).ptr());
    // A NaN answer leaves the earlier price in place, so the position keeps its last known price
    // when the board has none.
    if (core::is_num(p)) b.last_price = p;
    return py::none();
}
METHOD(m_update_last_price, update_last_price_body, "update_last_price", nullptr)

py::object update_settle_price_body(PyObject* self, PyObject**) {
    py::object keep;
    OptionBook& b = g_slot.of(self, keep);
    Lookup l(self);
    // Asks for the settlement price of the current calendar date, so this belongs at a point where
    // that day's price can exist.
    const double p = real(l.settle_on(l.calendar_dt().ptr()).ptr());
    // Keeping the older price when there is no new one matters later: apply_settlement falls back
    // to this field, and the phase before trading answers with it.
    if (core::is_num(p)) b.settle_price = p;
    return py::none();
}
METHOD(m_update_settle_price, update_settle_price_body, "update_settle_price", nullptr)

py::object cal_realized_pnl_body(PyObject* self, PyObject** a) {
    // A calculation on its arguments and the contract's multiplier alone; the book is neither read
    // nor changed. Any side other than BUY counts as a sell.
    const double cost_price = real(a[0]), trade_price = real(a[1]);
    const bool buy = equal(a[2], g_BUY);
    const double qty = real(a[3]);
    return real_obj(core::realized_pnl(cost_price, trade_price, buy, qty, mult_of(self)));
}
METHOD(m_cal_realized_pnl, cal_realized_pnl_body, "_cal_realized_pnl", "cost_price", "trade_price", "side",
       "consumed_quantity", nullptr)

py::object close_holding_body(PyObject* self, PyObject** a) {
    PyObject* trade = a[0];
    py::object keep;
    OptionBook& b = g_slot.of(self, keep);
    // Takes the fill's quantity out of the opposite side and returns the profit. Unlike
    // apply_trade, it adds neither that profit nor the fee to the side's sums, so a caller using
    // it directly has to account for them.
    py::object side = attr(trade, S("side"));
    const bool buy = equal(side.ptr(), g_BUY);
    const long long qty = whole(attr(trade, S("last_quantity")).ptr(), "fill quantity");
    const double price = real(attr(trade, S("last_price")).ptr());
    const double m = mult_of(self);
    // A buy consumes short parcels and a sell long ones; parcels from earlier days go before
    // today's.
    return real_obj(core::close_parcels(buy ? b.sell : b.buy, qty, price, buy, m, core::CloseOrder::OldFirst));
}
METHOD(m_close_holding, close_holding_body, "_close_holding", "trade", nullptr)

py::object apply_trade_body(PyObject* self, PyObject** a) {
    PyObject* trade = a[0];
    py::object keep;
    OptionBook& b = g_slot.of(self, keep);
    // Everything needed from the trade, the environment and the instrument is read before the book
    // is changed, so a missing attribute raises with the position still intact.
    const Fill f = read_fill(trade, g_fill_names);
    // The opening branch divides the commission by this quantity.
    if (f.quantity == 0) raise(PyExc_ValueError, "an option fill needs a quantity above 0");
    // The two charges serve different ends: the commission goes into the opening record per
    // contract, and the transaction cost is added to the side's total.
    const double commission = real(attr(trade, S("commission")).ptr());
    const double fee = real(attr(trade, S("transaction_cost")).ptr());
    Lookup l(self);
    const double m = l.multiplier();
    // Every effect other than OPEN goes on to the closing part below, where the closing effects
    // are all handled alike.
    if (f.effect == g_fill_names.open) {
        core::Side& s = f.buy ? b.buy : b.sell;
        // Fetched ahead of the first change to the side, since reading an attribute can fail.
        py::object trading_dt = attr(l.env.ptr(), S("trading_dt"));
        // Receives both sides and the new quantity, and must run while nothing has been changed
        // yet.
        core::check_opening(b.buy, b.sell, f.quantity);
        // Needs the side as it was before the fill, so it has to come before open_parcel adds the
        // new quantity.
        const double avg = blended_open_price(s, f.quantity, f.price);
        s.avg_open_price = avg;
        s.transaction_cost += fee;
        core::open_parcel(s, f.price, f.quantity);
        Records& history = f.buy ? b.history_buy : b.history_sell;
        // Goes in at the front to keep the records newest first. The record stays even after the
        // parcel is closed, because the closing branch does not touch the history.
        history.insert(history.begin(),
                       OpenRecord{f.price, f.quantity, trading_dt, commission / static_cast<double>(f.quantity)});
        // Returns the change in free cash the margin causes: negative for an opening. Two
        // contracts at 0.05 with a multiplier of 10000 return -1000, whether they were bought or
        // sold.
        return real_obj(-(static_cast<double>(f.quantity) * m * f.price));
    }
    core::Side& closed = f.buy ? b.sell : b.buy;  // a buy closes short parcels
    // The margin of both sides has to be taken now, because close_parcels below removes the
    // parcels it is computed from.
    const double old_margin = core::holding_cost(b.buy, m) + core::holding_cost(b.sell, m);
    closed.transaction_cost += fee;
    // close_parcels both shortens the lists of `closed` and returns the profit made, so it must be
    // called exactly once per fill.
    closed.realized_pnl += core::close_parcels(closed, f.quantity, f.price, f.buy, m, core::CloseOrder::OldFirst);
    // The margin set free, positive when the close lowers it: if it falls from 1000 to 400, the
    // result is 600. The realized profit is not part of this figure.
    return real_obj(old_margin - (core::holding_cost(b.buy, m) + core::holding_cost(b.sell, m)));
}
METHOD(m_apply_trade, apply_trade_body, "apply_trade", "trade", nullptr)

// Settles the day: freezes the day's realized profit, carries the day's
// profit into the running totals, and rolls each side into one parcel at
// the settlement price.  A settlement price that is NaN falls back to the
// last numeric one stored, else to the latest price of the phase; with no
// price at all the parcels keep theirs.
py::object apply_settlement_body(PyObject* self, PyObject**) {
    py::object keep;
    OptionBook& b = g_slot.of(self, keep);
    // Must come first. With `is_settled` set, daily_pnl below reads these frozen sums and not the
    // live ones, and the live ones are zeroed at the end.
    b.buy_realized_before_settle = b.buy.realized_pnl;
    b.sell_realized_before_settle = b.sell.realized_pnl;
    {
        // Valued before the parcels are rolled, while they still carry the prices the day's profit
        // is measured from. With a holding profit of 30 and a realized profit of 20, the side's
        // running total grows by 50. daily_pnl is used and not side_pnl, which would include the
        // old total again.
        const Quote q = quote(b, self);
        b.old_buy_pnl += daily_pnl(b, true, q);
        b.old_sell_pnl += daily_pnl(b, false, q);
    }
    py::object env = env_now(), id = order_book_id_of(self);
    py::object proxy = attr(env.ptr(), S("data_proxy"));
    py::object dt = attr(env.ptr(), S("calendar_dt"));
    // Comes from the data proxy by contract id, whereas Lookup::settle_on asks the data source
    // with the instrument record.
    const double day_price = real(call_method(proxy.ptr(), S("get_settle_price"), id.ptr(), dt.ptr()).ptr());
    // The last fallback is passed as a function because a quote costs further lookups and is of
    // use only when the two settlement prices give no number.
    const double price = core::option_roll_price(day_price, b.settle_price, [&] { return quote(b, self).p; });
    for (core::Side* s : {&b.buy, &b.sell}) {
        // From here on the live average is the roll price, so the next day's holding profit starts
        // from it and does not repeat what was just carried into the totals.
        core::roll(*s, price);
        // Already counted in the running total and kept in the frozen field; left standing, it
        // would be counted again the next day.
        s->realized_pnl = 0.0;
    }
    return py::none();
}
METHOD(m_apply_settlement, apply_settlement_body, "apply_settlement", nullptr)

py::object apply_exercise_body(PyObject*, PyObject**) { return py::none(); }
METHOD(m_apply_exercise, apply_exercise_body, "apply_exercise", nullptr)

py::object display_row(const OptionBook& b, PyObject* self, bool buy, PyObject* markup) {
    // One row for one side. `markup` is handed in because it belongs to the contract and is the
    // same for both rows, while the quote is taken afresh for each row.
    const core::Side& s = buy ? b.buy : b.sell;
    py::object row = own(PyDict_New());
    PyObject* r = row.ptr();
    const Quote q = quote(b, self);
    put(r, S("symbol_ty"), S("CUSTOM"));
    put(r, S("asset_code"), attr(self, S("order_book_id")).ptr());
    // The total since the position began, not the day's profit: it includes the settled days.
    put(r, S("profit_and_loss"), real_obj(side_pnl(b, buy, q)).ptr());
    // The average opening price, which apply_settlement does not set itself, and not the average
    // holding price that follows the parcels.
    put(r, S("avg_price"), real_obj(s.avg_open_price).ptr());
    put(r, S("close_price"), real_obj(q.p).ptr());
    const long long held = s.quantity();
    put(r, S("pos_amount"), int_obj(held).ptr());
    // Positive for a short side too; the direction is given by "pos_direction" alone. The
    // market_value getter, in contrast, subtracts the short quantity from the long one.
    put(r, S("pos_value"), real_obj(static_cast<double>(held) * q.p * q.m).ptr());
    put(r, S("pos_type"), S("OPTION"));
    put(r, S("pos_direction"), buy ? S("LONG") : S("SHORT"));
    put(r, S("margin"), real_obj(core::holding_cost(s, q.m)).ptr());
    put(r, S("markup"), markup);
    return row;
}

py::object output_json_body(PyObject* self, PyObject**) {
    py::object keep;
    OptionBook& b = g_slot.of(self, keep);
    const double prev = real(prev_settle_price(self).ptr());
    py::object markup = real_obj(core::markup(quote(b, self).p, prev));
    // Both rows are built whatever is held, so even an empty side asks for its quote; the filter
    // comes afterwards.
    py::object rows[2] = {display_row(b, self, true, markup.ptr()), display_row(b, self, false, markup.ptr())};
    const long long held[2] = {b.buy.quantity(), b.sell.quantity()};
    py::object out = own(PyList_New(0));
    // A side holding nothing is left out, so the list has zero, one or two rows, with the long
    // side first. PyList_Append takes its own reference, and `rows` can let go of its own.
    for (int k = 0; k < 2; ++k)
        if (held[k] != 0 && PyList_Append(out.ptr(), rows[k].ptr()) < 0) throw py::error_already_set();
    return out;
}
METHOD(m_output_json, output_json_body, "output_json", nullptr)

template <int K>
Member field(const char* name) {
    // Pairs the getter and setter of one field; since both are instantiated from the same K, they
    // cannot drift apart.
    return Member{Member::Field, name, as_getter(field_get<K>), as_setter(field_set<K>)};
}

// The table of everything visible from Python. The underscore names made by field<>() can be
// assigned, while the Getter entries have no setter. The two margin names share their functions
// with the holding costs, as an option's margin is its premium value. In the method texts, the
// first line up to "--" is the form from which CPython takes the signature shown by help tools.
std::vector<Member> members() {
    using M = Member;
    return {
        field<BUY_OLD>("_buy_old_holding_list"),
        field<SELL_OLD>("_sell_old_holding_list"),
        field<BUY_TODAY>("_buy_today_holding_list"),
        field<SELL_TODAY>("_sell_today_holding_list"),
        field<BUY_AVG_OPEN>("_buy_avg_open_price"),
        field<SELL_AVG_OPEN>("_sell_avg_open_price"),
        field<BUY_COST>("_buy_transaction_cost"),
        field<SELL_COST>("_sell_transaction_cost"),
        field<HISTORY_BUY>("_history_buy_holding_list"),
        field<HISTORY_SELL>("_history_sell_holding_list"),
        field<IS_SETTLED>("_is_settled"),
        field<IS_PRE_BEFORE_TRADING>("_is_pre_before_trading"),
        field<IS_BEFORE_TRADING>("_is_before_trading"),
        field<SETTLE_PRICE>("_settle_price"),
        field<BUY_REALIZED_BEFORE>("_buy_realized_pnl_before_settle"),
        field<SELL_REALIZED_BEFORE>("_sell_realized_pnl_before_settle"),
        field<BUY_REALIZED>("_buy_realized_pnl"),
        field<SELL_REALIZED>("_sell_realized_pnl"),
        field<BUY_HOLDING_BEFORE>("_buy_avg_holding_price_before_settle"),
        field<SELL_HOLDING_BEFORE>("_sell_avg_holding_price_before_settle"),
        field<OLD_BUY_PNL>("_old_buy_pnl"),
        field<OLD_SELL_PNL>("_old_sell_pnl"),
        field<LAST_PRICE>("_last_price"),
        {M::Method, "__init__", fc(m_init), nullptr, "__init__($self, order_book_id)\n--\n\n"},
        {M::Method, "get_state", fc(m_get_state), nullptr, "get_state($self)\n--\n\n"},
        {M::Method, "set_state", fc(m_set_state), nullptr, "set_state($self, state)\n--\n\n"},
        {M::Getter, "symbol", as_getter(g_symbol)},
        {M::Getter, "type", as_getter(g_type)},
        {M::Getter, "option_type", as_getter(g_option_type)},
        {M::Getter, "datetime", as_getter(g_datetime)},
        {M::Getter, "contract_multiplier", as_getter(g_contract_multiplier)},
        {M::Getter, "strike_price", as_getter(g_strike_price)},
        {M::Getter, "transaction_cost", as_getter(g_transaction_cost)},
        {M::Getter, "open_orders", as_getter(g_open_orders)},
        {M::Getter, "buy_holding_list", as_getter(g_buy_holding_list)},
        {M::Getter, "sell_holding_list", as_getter(g_sell_holding_list)},
        {M::Getter, "_buy_holding_cost", as_getter(g_buy_holding_cost)},
        {M::Getter, "_sell_holding_cost", as_getter(g_sell_holding_cost)},
        {M::Getter, "buy_margin", as_getter(g_buy_holding_cost)},
        {M::Getter, "sell_margin", as_getter(g_sell_holding_cost)},
        {M::Getter, "margin", as_getter(g_margin)},
        {M::Getter, "buy_old_quantity", as_getter(g_buy_old_quantity)},
        {M::Getter, "sell_old_quantity", as_getter(g_sell_old_quantity)},
        {M::Getter, "buy_today_quantity", as_getter(g_buy_today_quantity)},
        {M::Getter, "sell_today_quantity", as_getter(g_sell_today_quantity)},
        {M::Getter, "buy_quantity", as_getter(g_buy_quantity)},
        {M::Getter, "sell_quantity", as_getter(g_sell_quantity)},
        {M::Getter, "buy_close_order_quantity", as_getter(g_buy_close_order_quantity)},
        {M::Getter, "sell_close_order_quantity", as_getter(g_sell_close_order_quantity)},
        {M::Getter, "closable_buy_quantity", as_getter(g_closable_buy_quantity)},
        {M::Getter, "closable_sell_quantity", as_getter(g_closable_sell_quantity)},
        {M::Getter, "buy_avg_holding_price", as_getter(g_buy_avg_holding_price)},
        {M::Getter, "sell_avg_holding_price", as_getter(g_sell_avg_holding_price)},
        {M::Getter, "buy_realized_pnl", as_getter(g_buy_realized_pnl)},
        {M::Getter, "sell_realized_pnl", as_getter(g_sell_realized_pnl)},
        {M::Getter, "realtime_daily_pnl", as_getter(g_realtime_daily_pnl)},
        {M::Getter, "buy_avg_holding_price_before_settle", as_getter(g_buy_avg_holding_price_before_settle)},
        {M::Getter, "sell_avg_holding_price_before_settle", as_getter(g_sell_avg_holding_price_before_settle)},
        {M::Getter, "buy_holding_pnl", as_getter(g_buy_holding_pnl)},
        {M::Getter, "sell_holding_pnl", as_getter(g_sell_holding_pnl)},
        {M::Getter, "buy_daily_pnl", as_getter(g_buy_daily_pnl)},
        {M::Getter, "sell_daily_pnl", as_getter(g_sell_daily_pnl)},
        {M::Getter, "buy_pnl", as_getter(g_buy_pnl)},
        {M::Getter, "sell_pnl", as_getter(g_sell_pnl)},
        {M::Getter, "pnl", as_getter(g_pnl)},
        {M::Getter, "buy_avg_open_price", as_getter(g_buy_avg_open_price)},
        {M::Getter, "sell_avg_open_price", as_getter(g_sell_avg_open_price)},
        {M::Getter, "market_value", as_getter(g_market_value)},
        {M::Getter, "buy_market_value", as_getter(g_buy_market_value)},
        {M::Getter, "sell_market_value", as_getter(g_sell_market_value)},
        {M::Getter, "last_price", as_getter(g_last_price)},
        {M::Getter, "prev_settle_price", as_getter(g_prev_settle_price)},
        {M::Getter, "markup", as_getter(g_markup)},
        {M::Method, "is_expired", fc(m_is_expired), nullptr, "is_expired($self)\n--\n\n"},
        {M::Method, "cal_close_today_amount", fc(m_cal_close_today_amount), nullptr,
         "cal_close_today_amount($self, trade_amount, trade_side)\n--\n\n"},
        {M::Method, "_margin_of", fc(m_margin_of), nullptr, "_margin_of($self, quantity, price)\n--\n\n"},
        {M::Method, "start_settlement", fc(m_start_settlement), nullptr, "start_settlement($self)\n--\n\n"},
        {M::Method, "end_settlement", fc(m_end_settlement), nullptr, "end_settlement($self)\n--\n\n"},
        {M::Method, "start_pre_before_trading", fc(m_start_pre_before_trading), nullptr,
         "start_pre_before_trading($self)\n--\n\n"},
        {M::Method, "end_pre_before_trading", fc(m_end_pre_before_trading), nullptr,
         "end_pre_before_trading($self)\n--\n\n"},
        {M::Method, "start_before_trading", fc(m_start_before_trading), nullptr, "start_before_trading($self)\n--\n\n"},
        {M::Method, "end_before_trading", fc(m_end_before_trading), nullptr, "end_before_trading($self)\n--\n\n"},
        {M::Method, "record_holding_price", fc(m_record_holding_price), nullptr,
         "record_holding_price($self)\n--\n\n结算前将holding price记录到avg_holding_price_before_settle中"},
        {M::Method, "update_last_price", fc(m_update_last_price), nullptr, "update_last_price($self)\n--\n\n"},
        {M::Method, "update_settle_price", fc(m_update_settle_price), nullptr, "update_settle_price($self)\n--\n\n"},
        {M::Method, "_cal_realized_pnl", fc(m_cal_realized_pnl), nullptr,
         "_cal_realized_pnl($self, cost_price, trade_price, side, consumed_quantity)\n--\n\n"},
        {M::Method, "_close_holding", fc(m_close_holding), nullptr, "_close_holding($self, trade)\n--\n\n"},
        {M::Method, "apply_trade", fc(m_apply_trade), nullptr, "apply_trade($self, trade)\n--\n\n"},
        {M::Method, "apply_settlement", fc(m_apply_settlement), nullptr, "apply_settlement($self)\n--\n\n"},
        {M::Method, "apply_exercise", fc(m_apply_exercise), nullptr, "apply_exercise($self)\n--\n\n"},
        {M::Method, "output_json", fc(m_output_json), nullptr, "output_json($self)\n--\n\n"},
        {M::Method, "__copy__", fc(m_copy), nullptr, "__copy__($self)\n--\n\n"},
    };
}

// These two live as long as the process: CPython keeps pointers to method definitions and does not
// copy them, so the vectors must not be resized once the class is built.
std::vector<Member> g_members;
std::vector<PyMethodDef> g_defs;

}  // namespace

// Runs once at import, in a fixed order: import the Python names, fill the globals, register the
// book holder, build the class, then bind the slot. A missing name stops the import before the
// class exists.
ORVANE_MODULE(options_holding, m) {
    py::object SIDE = import_from("trovex.const", "SIDE");
    py::object DEFAULT_ACCOUNT_TYPE = import_from("trovex.const", "DEFAULT_ACCOUNT_TYPE");
    py::object BasePosition = import_from("trovex.model.base_position", "BasePosition");
    py::object Environment = import_from("trovex.environment", "Environment");
    py::object property_repr = import_from("trovex.utils.repr", "property_repr");
    py::object POSITION_EFFECT = import_from("orvane.mod.stock.utils.const", "POSITION_EFFECT");
    // The imported names are also set as attributes of this module, so Python code can import them
    // from here.
    m.attr("SIDE") = SIDE;
    m.attr("DEFAULT_ACCOUNT_TYPE") = DEFAULT_ACCOUNT_TYPE;
    m.attr("BasePosition") = BasePosition;
    m.attr("Environment") = Environment;
    m.attr("property_repr") = property_repr;
    m.attr("POSITION_EFFECT") = POSITION_EFFECT;

    g_Environment = keep(Environment);
    g_base_init = keep(BasePosition.attr("__init__"));
    g_base_nan = keep(BasePosition.attr("NaN"));
    g_BUY = keep(SIDE.attr("BUY"));
    g_SELL = keep(SIDE.attr("SELL"));
    g_CLOSE = keep(POSITION_EFFECT.attr("CLOSE"));
    g_CLOSE_TODAY = keep(POSITION_EFFECT.attr("CLOSE_TODAY"));
    // Comes after the globals above are set, because it copies their current pointers; moved
    // higher up, it would store nulls.
    g_fill_names = FillNames{g_BUY, g_SELL, keep(POSITION_EFFECT.attr("OPEN")), g_CLOSE, g_CLOSE_TODAY,
                             keep(POSITION_EFFECT.attr("CLOSE_ONLY_TODAY"))};
    g_type_name = keep(DEFAULT_ACCOUNT_TYPE.attr("OPTION").attr("name"));
    g_key_id = PyUnicode_InternFromString("order_book_id");
    // The keys are interned once and kept, so get_state and set_state do not make new strings on
    // each call.
    for (int k = 0; k < kStateCount; ++k) g_keys[k] = PyUnicode_InternFromString(kStateKeys[k].key);
    // The id and then the table's keys, in the same order in which get_state writes them.
    g_state_map.add(g_key_id);
    for (PyObject* key : g_keys) g_state_map.add(key);

    // Has to be done before the first position is created, because init_body makes its book
    // through Holders::create(). pack and unpack are passed here to serve copies and pickles.
    Holders::make(m, "orvane.mod.stock.position_model.options_holding.OptionBook", pack, unpack);
    // Filled before the class is built, since the builder takes this table by name.
    g_members = members();
    py::dict extra;
    extra["__abandon_properties__"] = py::list();
    extra["__repr__"] = property_repr;
    py::object cls = build_position_class("OptionPosition", "orvane.mod.stock.position_model.options_holding",
                                          BasePosition, py::none(), g_members, g_defs, extra);
    // Members reach their book through the slot, so it is bound before the class is published on
    // the module and can be used.
    g_slot.bind(cls);
    m.attr("OptionPosition") = cls;
}
