// Arithmetic of the live bar repairs: limits, changes and rates of stock,
// futures and option bars.  Values come in as `Val`: missing key, null,
// a number, or another object (which only carries its truth value).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace orvane::live {

struct Val {
    enum Kind : uint8_t { Missing, Null, Num, Other } kind = Missing;
    double v = 0;
    bool truth = false;  // the host's truth value (NaN is true)

    static Val missing() { return Val{}; }
    static Val null() { return Val{Null, 0, false}; }
    static Val num(double x) { return Val{Num, x, x != 0.0 || std::isnan(x)}; }
    static Val other(bool t) { return Val{Other, 0, t}; }
    bool present() const { return kind != Missing; }
    bool is_true() const { return truth; }
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A computed field: a number, or a failure of the arithmetic (an operand
// that is not a number).
struct Out {
    bool ok = true;
    double v = 0;
};

// X.k|d as a number: the default for a missing key; null and other objects
// fail.
inline Out num_or(const Val& x, double d) {
    if (x.kind == Val::Missing) return Out{true, d};
    if (x.kind == Val::Num) return Out{true, x.v};
    return Out{false, 0};
}

// A base of a change or rate: missing or null gives no base (false); an
// object that is no number fails the record (`ok` false).
inline bool base_of(const Val& x, double& out, bool& ok) {
    if (x.kind == Val::Other) ok = false;
    if (x.kind == Val::Num) {
        out = x.v;
        return true;
    }
    return false;
}

// Price limits rounded half away from zero to the cent on the exact decimal
// product of the price (its shortest decimal form) and `ratio_percent`/100.
double limit_price(double price, int ratio_percent);

// Limit ratio rules of stocks, in percent.
enum class LimitRatio { None, Bj, Growth, St, Main };
inline int limit_percent(LimitRatio r) {
    switch (r) {
        case LimitRatio::Bj: return 30;
        case LimitRatio::Growth: return 20;
        case LimitRatio::St: return 5;
        case LimitRatio::Main: return 10;
        default: return 0;
    }
}

struct StockIn {
    Val r_close, r_high, r_low, r_volume, r_turnover;
    Val l_close, l_volume, l_turnover_rate;
    Val p_close, p_volume, p_turnover_rate;
    LimitRatio ratio = LimitRatio::None;
};

// Computed stock fields; the carried ones (factor, is_st, prev_close,
// avg_price and turnover_rate fallbacks, is_paused from the previous
// values) are the caller's, as it keeps the objects themselves.
struct StockOut {
    bool ok = true;
    double high_limit = kNaN, low_limit = kNaN;
    int is_paused = -1;  // 0: 0.0; -1: take the previous values' flag
    bool avg_computed = false;
    double avg_price = 0;
    double quote_rate = kNaN;
    bool turnover_computed = false;
    double turnover_rate = 0;
    double amp_rate = kNaN;
};

StockOut repair_stock(const StockIn& in);

struct FutureIn {
    Val r_close, r_high, r_low, r_open_interest, settle;  // settle: S, the bar's settlement price
    Val l_settle, l_open_interest;
};

struct FutureOut {
    bool ok = true;
    double change = kNaN, change1 = kNaN, amp_rate = kNaN, quote_rate = kNaN, pos_change = 0;
};

FutureOut repair_future(const FutureIn& in);

struct OptionIn {
    Val r_close, r_volume, r_turnover, settle;
    Val l_settle, l_close;
};

struct OptionOut {
    bool ok = true;
    double change = kNaN, change1 = kNaN, quote = kNaN, quote_rate = kNaN;
    bool avg_computed = false;
    double avg_price = 0;
};

OptionOut repair_option(const OptionIn& in);

// The ex-rights previous close of `close` for one corporate-action record.
struct Dividend {
    double amount, dividend_ratio, split_ratio, allotment_price, allotment_num, consideration_cash,
        consideration_num, share_split_num;
};
// The unrounded value v (hundredths); the caller rounds it half to even.
double ex_rights_hundredths(const Dividend& d, double close);

}  // namespace orvane::live
