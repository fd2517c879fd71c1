/*
 * Computes the derived fields of stock, futures and option bars, and an ex-rights price. Each
 * repair function reads its inputs through num_or and base_of, and returns a record with ok false
 * when an operand that has to be a number is not one. Otherwise it fills the fields whose base
 * exists and leaves the NaN or flag defaults in the rest. The functions share no state;
 * repair_stock calls limit_price for its two limits.
 */
#include "live/repair.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace orvane::live {

double limit_price(double price, int ratio_percent) {
    if (!std::isfinite(price)) return price * ratio_percent / 100.0;
    if (price == 0.0) return 0.0;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, price, std::chars_format::scientific);
    std::string_view s(buf, size_t(r.ptr - buf));
    bool neg = false;
    size_t i = 0;
    if (s[0] == '-') neg = true, i = 1;
    // d.ddddde[+-]XX
    __int128 mant = 0;
    int ndec = 0;
    bool after_point = false;
    for (; i < s.size() && s[i] != 'e'; ++i) {
        if (s[i] == '.') {
            after_point = true;
            continue;
        }
        mant = mant * 10 + (s[i] - '0');
        if (after_point) ++ndec;
    }
    int exp10 = std::atoi(std::string(s.substr(i + 1)).c_str()) - ndec;
    // cents = mant * ratio_percent * 10^exp10 (the product's hundredths).
    __int128 n = mant * ratio_percent;
    if (exp10 >= 0) {
        // Up to 18 places the scaled product fits 128 bits: 17 digits times a ratio in the low
        // hundreds times 10^18 stays below 1.7e38.
        if (exp10 > 18) return (neg ? -1 : 1) * double(n) * std::pow(10.0, exp10) / 100.0;
        for (int k = 0; k < exp10; ++k) n *= 10;
    } else {
        // Past 36 places d would outgrow 128 bits, and the product is far below half a cent
        // anyway, so just the sign of zero is kept.
        if (-exp10 > 36) return neg ? -0.0 : 0.0;
        __int128 d = 1;
        for (int k = 0; k < -exp10; ++k) d *= 10;
        __int128 q = n / d, rem = n % d;
        if (2 * rem >= d) ++q;
        n = q;
    }
    double v = double(n) / 100.0;
    return neg ? -v : v;
}

StockOut repair_stock(const StockIn& in) {
    StockOut o;
    double lc = 0;
    bool ok = true;
    const bool has_close = base_of(in.l_close, lc, ok);
    if (!ok) return StockOut{false};
    if (in.ratio != LimitRatio::None && has_close) {
        int pct = limit_percent(in.ratio);
        o.high_limit = limit_price(lc, 100 + pct);
        o.low_limit = limit_price(lc, 100 - pct);
    }
    // is_paused: traded now or in the previous record.
    if (in.r_volume.is_true() || in.p_volume.is_true()) o.is_paused = 0;
    // avg_price: R.turnover|0 / R.volume|1 when R.volume|1 is true.
    if (!in.r_volume.present() || in.r_volume.is_true()) {
        // A missing volume gets here and divides by 1; a null or zero volume does not, and leaves
        // avg_computed false.
        Out t = num_or(in.r_turnover, 0), v = num_or(in.r_volume, 1);
        if (!t.ok || !v.ok) return StockOut{false};
        o.avg_computed = true;
        o.avg_price = t.v / v.v;
    }
    // quote_rate against the previous close; no close, no rate.
    {
        Out c = num_or(in.r_close, 0);
        if (!c.ok) return StockOut{false};
        // A missing close counts as 0 and yields -100, while a null close has already failed the
        // record.
        if (has_close) o.quote_rate = (c.v / lc - 1) * 100;
    }
    // turnover_rate: scaled by this bar's volume when both volumes are true.
    {
        const bool rv = !in.r_volume.present() || in.r_volume.is_true();
        // The fallback is taken for a missing key only: a null p_volume is present and not true,
        // so it switches the computation off.
        const Val& pv = in.p_volume.present() ? in.p_volume : in.l_volume;
        const bool pvt = !pv.present() || pv.is_true();
        if (rv && pvt) {
            Out v = num_or(in.r_volume, 0);
            Out rate = in.p_turnover_rate.present() ? num_or(in.p_turnover_rate, 0) : num_or(in.l_turnover_rate, 0);
            Out div = num_or(pv, 1);
            if (!v.ok || !rate.ok || !div.ok) return StockOut{false};
            o.turnover_computed = true;
            // With volume 2000, rate 0.5 and earlier volume 1000 the result is 1.0.
            o.turnover_rate = v.v * rate.v / div.v;
        }
    }
    // amp_rate against the previous record's close, else the previous close.
    {
        Out h = num_or(in.r_high, 0), l = num_or(in.r_low, 0);
        if (!h.ok || !l.ok) return StockOut{false};
        double base;
        const Val& b = in.p_close.present() ? in.p_close : in.l_close;
        if (base_of(b, base, ok)) o.amp_rate = (h.v - l.v) / base * 100;
        if (!ok) return StockOut{false};
    }
    return o;
}

FutureOut repair_future(const FutureIn& in) {
    FutureOut o;
    Out c = num_or(in.r_close, 0), h = num_or(in.r_high, 0), l = num_or(in.r_low, 0);
    Out s = num_or(in.settle, 0), oi = num_or(in.r_open_interest, 0), loi = num_or(in.l_open_interest, 0);
    if (!c.ok || !h.ok || !l.ok || !s.ok || !oi.ok || !loi.ok) return FutureOut{false};
    double ls;
    bool ok = true;
    if (base_of(in.l_settle, ls, ok)) {
        o.change = c.v - ls;
        o.change1 = s.v - ls;
        o.amp_rate = (h.v - l.v) / ls * 100;
        o.quote_rate = (c.v / ls - 1) * 100;
    }
    // Tested after the block because base_of returns false both for an absent base, which is fine,
    // and for a non-number, which must fail the record.
    if (!ok) return FutureOut{false};
    o.pos_change = oi.v - loi.v;
    return o;
}

OptionOut repair_option(const OptionIn& in) {
    OptionOut o;
    Out c = num_or(in.r_close, 0), s = num_or(in.settle, 0);
    if (!c.ok || !s.ok) return OptionOut{false};
    double ls;
    bool ok = true;
    if (base_of(in.l_settle, ls, ok)) {
        o.change = c.v - ls;
        o.change1 = s.v - ls;
    }
    double qb;
    // A null l_settle still counts as present, so it gives no quote even when l_close holds a
    // number.
    const Val& qv = in.l_settle.present() ? in.l_settle : in.l_close;
    if (base_of(qv, qb, ok)) {
        o.quote = c.v - qb;
        o.quote_rate = (c.v / qb - 1) * 100;
    }
    if (!ok) return OptionOut{false};
    if (!in.r_volume.present() || in.r_volume.is_true()) {
        Out t = num_or(in.r_turnover, 0), v = num_or(in.r_volume, 1);
        if (!t.ok || !v.ok) return OptionOut{false};
        o.avg_computed = true;
        o.avg_price = t.v / v.v / 10000;
    }
    return o;
}

// With x 10, amount 0.5, dividend_ratio 0.5, split_ratio and share_split_num 1 and the rest 0,
// this is 9.5 / 1.5 * 100, about 633.33. The neutral value of both split fields is 1, not 0, as
// they divide.
double ex_rights_hundredths(const Dividend& d, double x) {
    double num = x - d.amount + d.allotment_price * d.allotment_num - d.consideration_cash;
    double den = d.dividend_ratio + 1 / d.split_ratio + d.allotment_num + d.consideration_num;
    return num / den / d.share_split_num * 100;
}

}  // namespace orvane::live
