// Fee and display arithmetic of one fill.  Templates over the number type:
// fees::Num for the native path, the host's numbers when that one bails out
// (see num.hpp), so both follow one formula.  Products are formed left to
// right, as the amounts are specified.
#pragma once

#include "num.hpp"

namespace orvane::fees {

// Stock charge on turnover before the minimum: price * quantity * rate * multiplier.
template <class V>
V turnover_charge(const V& price, const V& qty, const V& rate, const V& multiplier) {
    return price * qty * rate * multiplier;
}

// The minimum per fill: a charge strictly below it is raised to it.
template <class V>
V with_minimum(const V& charge, const V& minimum) {
    return less(charge, minimum) ? minimum : charge;
}

// A public fund's buy fee r is quoted on the gross amount: r / (1 + r).
template <class V>
V fund_buy_rate(const V& r) {
    return r / (lit(r, 1) + r);
}

// Stock tax of a sale: its traded value (price * quantity) times the rate.
template <class V>
V traded_value(const V& price, const V& qty) {
    return price * qty;
}
template <class V>
V sale_tax(const V& value, const V& rate) {
    return value * rate;
}

// An option's fee: quantity * cost per contract.
template <class V>
V per_contract_fee(const V& qty, const V& cost) {
    return qty * cost;
}

enum class FeeMode { Turnover, PerContract };
enum class Effect { Open, CloseOnlyToday, Close };

// Which of the three fee fields a futures fill uses.
struct FeeUse {
    bool open = false, close = false, today = false, multiplier = false, today_qty = false, qty = false;
};
FeeUse fee_use(FeeMode mode, Effect effect);

// Futures commission: the running sum starts at the integer 0 and adds the
// terms of the fill's fee mode and position effect in order.  Unused
// arguments (see fee_use) are not read.
template <class V>
V future_commission(FeeMode mode, Effect effect, const V& P, const V& Q, const V& T, const V& M, const V& f_open,
                    const V& f_close, const V& f_today) {
    V sum = lit(P, 0);
    if (mode == FeeMode::Turnover) {
        switch (effect) {
            case Effect::Open:
                return sum + P * Q * M * f_open;
            case Effect::CloseOnlyToday:
                return sum + P * T * M * f_today;
            case Effect::Close:
                sum = sum + P * (Q - T) * M * f_close;
                return sum + P * T * M * f_today;
        }
    }
    if (effect == Effect::Open) return sum + Q * f_open;
    sum = sum + (Q - T) * f_close;
    return sum + T * f_today;
}

// Display row: the signed quantity and the signed traded value.
template <class V>
V signed_quantity(const V& qty, bool buy) {
    return buy ? qty : qty * lit(qty, -1);
}

template <class V>
V trade_value(const V& qty, const V& price, bool buy) {
    return qty * price * lit(qty, buy ? 1 : -1);
}

template <class V>
V option_trade_value(const V& qty, const V& price, const V& multiplier, bool buy) {
    return qty * price * multiplier * lit(qty, buy ? 1 : -1);
}

template <class V>
V margin(const V& qty, const V& frozen_price, const V& rate) {
    return qty * frozen_price * rate;
}


}  // namespace orvane::fees
