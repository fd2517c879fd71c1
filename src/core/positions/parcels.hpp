// Parcels of one contract's holding and the rules that open, close, value
// and roll them, shared by the futures and the option position.  A parcel
// is (price, quantity); every list keeps its newest parcel first, and
// closes take parcels from the back, oldest first.
#pragma once

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace orvane::positions {

struct Parcel {
    double price;
    long long quantity;
};
using Parcels = std::vector<Parcel>;

// Sums of contract counts, checked: a count beyond 64 bits throws
// std::overflow_error (OverflowError to the caller).
inline long long add_quantity(long long a, long long b) {
    long long r;
    if (__builtin_add_overflow(a, b, &r)) throw std::overflow_error("contract count too large to hold");
    return r;
}
inline long long sub_quantity(long long a, long long b) {
    long long r;
    if (__builtin_sub_overflow(a, b, &r)) throw std::overflow_error("contract count too large to hold");
    return r;
}

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline bool is_num(double v) { return v == v; }

// One side (long or short) of a position.
struct Side {
    Parcels old_list;  // carried over by the day roll (one parcel, unless restored otherwise)
    Parcels today;     // opened since the last roll, newest first
    double transaction_cost = 0.0;
    double realized_pnl = 0.0;
    double avg_open_price = 0.0;

    long long old_quantity() const;
    long long today_quantity() const;
    long long quantity() const { return add_quantity(old_quantity(), today_quantity()); }
};

// Contracts of both sides together.
inline long long both_quantity(const Side& a, const Side& b) { return add_quantity(a.quantity(), b.quantity()); }

// Refuses, before anything changes, an opening fill of `quantity` after
// which the two sides together would hold more than a 64-bit count.
inline void check_opening(const Side& a, const Side& b, long long quantity) {
    add_quantity(both_quantity(a, b), quantity);
}

long long total_quantity(const Parcels& list);

// Sum of price x quantity x multiplier over the old parcels, then today's.
double holding_cost(const Side& side, double multiplier);
// The same with every parcel at one price.
double value_at(const Side& side, double price, double multiplier);

// Realized profit of closing `quantity` of a parcel at `cost_price` by a
// fill at `trade_price`; a buy closes short parcels.
inline double realized_pnl(double cost_price, double trade_price, bool buy, double quantity, double multiplier) {
    return (buy ? cost_price - trade_price : trade_price - cost_price) * quantity * multiplier;
}

// Average open price after an opening fill of `quantity` at `price` on a
// side holding `held`.  Throws std::domain_error on a zero divisor.
double blended_open_price(double avg, long long held, long long quantity, double price);

// Puts a new parcel in front of the today list.
void open_parcel(Side& side, double price, long long quantity);

enum class CloseOrder {
    OldFirst,    // the old parcel, then today's oldest first
    TodayFirst,  // today's oldest first, then the old parcel
    TodayOnly,   // today's parcels only
};

// Consumes `quantity` of the side's parcels for a fill at `trade_price`
// (buy: the side is short) and returns the realized profit of what was
// consumed; a quantity beyond the parcels is ignored.  Only the last parcel
// of the old list is ever taken: a remainder takes its place, the other old
// parcels stay.
double close_parcels(Side& side, long long quantity, double trade_price, bool buy, double multiplier, CloseOrder order);

// The day roll of one side: with a numeric price, one old parcel at that
// price holding the side's whole quantity (also 0); with no price known,
// today's parcels join the old ones with their own prices.  Today's list is
// emptied; fees and realized profit are left to the caller.
void roll(Side& side, double price);

// What a futures side's parcels tie up before the margin rate: while
// settled, every parcel at the settlement price (when it is a number), else
// each at its own price.
inline double margin_base(const Side& side, bool settled, double settle_price, double multiplier) {
    if (settled && is_num(settle_price)) return value_at(side, settle_price, multiplier);
    return holding_cost(side, multiplier);
}

// Where an option's latest price comes from in the current phase of the
// trading day (flags tested in this order: settled, pre-before-trading,
// before trading, trading).
enum class PriceSource {
    Stored,              // the stored price `stored` below
    SettleToday,         // the data source's settlement price of the calendar day
    SettleBefore,        // the settlement price of the previous trading day
    NoPrice,             // no previous trading day: NaN
    OpenPrice,           // the price board's open price of the bar
};
struct PhasePrice {
    PriceSource source;
    double stored;
};
inline PhasePrice option_price_source(bool settled, bool pre_before_trading, bool before_trading,
                                      double last_price, double settle_price, bool has_previous_day) {
    if (settled) return is_num(settle_price) ? PhasePrice{PriceSource::Stored, settle_price}
                                             : PhasePrice{PriceSource::SettleToday, kNaN};
    if (pre_before_trading || before_trading) {
        const double stored = pre_before_trading ? last_price : settle_price;
        if (is_num(stored)) return PhasePrice{PriceSource::Stored, stored};
        return PhasePrice{has_previous_day ? PriceSource::SettleBefore : PriceSource::NoPrice, kNaN};
    }
    return is_num(last_price) ? PhasePrice{PriceSource::Stored, last_price} : PhasePrice{PriceSource::OpenPrice, kNaN};
}

// The settlement price an option rolls at: the day's, else the last stored
// one, else the latest price of the phase (`latest`, asked only then).
template <class Latest>
double option_roll_price(double day_price, double stored_settle, Latest latest) {
    if (is_num(day_price)) return day_price;
    if (is_num(stored_settle)) return stored_settle;
    return latest();
}

// Figures of a side.
inline double avg_holding_price_per_quantity_first(double cost, long long quantity, double multiplier) {
    return quantity == 0 ? 0.0 : cost / static_cast<double>(quantity) / multiplier;
}
inline double avg_holding_price_per_multiplier_first(double cost, long long quantity, double multiplier) {
    return quantity == 0 ? 0.0 : cost / multiplier / static_cast<double>(quantity);
}

// The day's relative price change; undefined (NaN) against a previous
// settlement of 0.
inline double markup(double price, double prev_settle) {
    return prev_settle == 0.0 ? kNaN : (price - prev_settle) / prev_settle;
}

// Plain mean of the two cost bases that are not 0 (NaN counts as not 0).
double mean_cost_basis(double short_basis, double long_basis);

inline double profit_rate(double pnl, double cost) { return cost == 0.0 ? 0.0 : pnl / cost; }

// Drawdown from the best profit rate; NaN where the best rate is -1.
inline double draw_down(double rate, double best) {
    const double divisor = best + 1.0;
    return divisor == 0.0 ? kNaN : std::fabs((rate + 1.0) / divisor - 1.0);
}

// Whether a settlement's profit rate replaces the stored best one: never a
// NaN rate; a number replaces a stored NaN or anything not above it.
inline bool replaces_best(double stored, double rate) { return is_num(rate) && !(stored > rate); }

}  // namespace orvane::positions
