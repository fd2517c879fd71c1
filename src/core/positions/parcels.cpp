/*
 * Computes cost, value and realized profit from a side's two parcel lists, and changes those lists
 * on opening, closing and the day roll. Opening puts a parcel in front of today's list. Closing
 * eats from the back and passes one running `left` from list to list, so what the first cannot
 * cover falls to the second. Totals go through the checked sums, so an overflow throws instead of
 * wrapping.
 */
#include "parcels.hpp"

namespace orvane::positions {

long long total_quantity(const Parcels& list) {
    long long q = 0;
    for (const Parcel& p : list) q = add_quantity(q, p.quantity);
    return q;
}

long long Side::old_quantity() const { return total_quantity(old_list); }
long long Side::today_quantity() const { return total_quantity(today); }

double holding_cost(const Side& side, double multiplier) {
    double sum = 0.0;
    for (const Parcels* list : {&side.old_list, &side.today})
        for (const Parcel& p : *list) sum += p.price * static_cast<double>(p.quantity) * multiplier;
    return sum;
}

double value_at(const Side& side, double price, double multiplier) {
    double sum = 0.0;
    for (const Parcels* list : {&side.old_list, &side.today})
        for (const Parcel& p : *list) sum += price * static_cast<double>(p.quantity) * multiplier;
    return sum;
}

double blended_open_price(double avg, long long held, long long quantity, double price) {
    const long long divisor = add_quantity(held, quantity);
    // Held -5 plus a fill of 5 gives 0; dividing doubles by it would yield infinity or NaN instead
    // of an error.
    if (divisor == 0) throw std::domain_error("float division by zero");
    return (avg * static_cast<double>(held) + static_cast<double>(quantity) * price) / static_cast<double>(divisor);
}

void open_parcel(Side& side, double price, long long quantity) {
    side.today.insert(side.today.begin(), Parcel{price, quantity});
}

namespace {

// Today's parcels, oldest first, while anything is left to close.
double close_today(Parcels& today, long long& left, double trade_price, bool buy, double multiplier) {
    double delta = 0.0;
    // Selling 5 at 12, multiplier 10, with today holding 3 at 11 and then 4 at 10: the 4 realize
    // 80, one of the 3 realizes 10, and 2 at 11 stay.
    while (!today.empty() && left > 0) {
        Parcel oldest = today.back();
        today.pop_back();
        long long consumed;
        if (oldest.quantity > left) {
            consumed = left;
            // Goes back at the end, so the remainder is still the oldest and the next to close.
            today.push_back(Parcel{oldest.price, oldest.quantity - left});
            left = 0;
        } else {
            consumed = oldest.quantity;
            left = sub_quantity(left, oldest.quantity);  // a restored negative parcel adds to it
        }
        delta += realized_pnl(oldest.price, trade_price, buy, static_cast<double>(consumed), multiplier);
    }
    return delta;
}

// The last old parcel: consumed up to `left`, its remainder put back in
// its place.
double close_old(Parcels& old_list, long long& left, double trade_price, bool buy, double multiplier) {
    // The caller must make sure the list is not empty. With `left` at 0, a parcel of 5 is put back
    // whole, while one of 0 is dropped.
    Parcel last = old_list.back();
    old_list.pop_back();
    long long consumed;
    if (last.quantity > left) {
        consumed = left;
        old_list.push_back(Parcel{last.price, last.quantity - left});
    } else {
        consumed = last.quantity;
    }
    left = sub_quantity(left, consumed);
    return realized_pnl(last.price, trade_price, buy, static_cast<double>(consumed), multiplier);
}

}  // namespace

double close_parcels(Side& side, long long quantity, double trade_price, bool buy, double multiplier,
                     CloseOrder order) {
    long long left = quantity;
    double delta = 0.0;
    switch (order) {
        case CloseOrder::OldFirst:
            if (!side.old_list.empty()) delta += close_old(side.old_list, left, trade_price, buy, multiplier);
            delta += close_today(side.today, left, trade_price, buy, multiplier);
            break;
        case CloseOrder::TodayFirst:
            delta += close_today(side.today, left, trade_price, buy, multiplier);
            // Runs with nothing left too: an old parcel of 0 goes away then.
            if (!side.old_list.empty() && left >= 0)
                delta += close_old(side.old_list, left, trade_price, buy, multiplier);
            break;
        case CloseOrder::TodayOnly:
            delta += close_today(side.today, left, trade_price, buy, multiplier);
            break;
    }
    return delta;
}

void roll(Side& side, double price) {
    if (is_num(price)) {
        // Taken before assign overwrites the old list, which is part of this sum.
        const long long q = side.quantity();
        side.old_list.assign(1, Parcel{price, q});
    } else {
        // Today's parcels are newer, so they go in front and the list stays newest first.
        side.old_list.insert(side.old_list.begin(), side.today.begin(), side.today.end());
    }
    side.today.clear();
}

double mean_cost_basis(double short_basis, double long_basis) {
    // Counts the bases that enter the mean: 10 and 0 give 10, 10 and 20 give 15.
    int count = (short_basis != 0.0) + (long_basis != 0.0);
    return count == 0 ? 0.0 : (short_basis + long_basis) / count;
}

}  // namespace orvane::positions
