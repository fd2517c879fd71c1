// Which fee, tax and display rule a fill takes.  The bindings answer the
// questions about the fill (its instrument kind, its side, the model's
// style) and these functions decide; the arithmetic of each rule is in
// formulas.hpp.
#pragma once

namespace orvane::fees {

// ---- stock commission

enum class StyleKind { PerShare, PerTrade, Other };

struct StockFill {
    bool public_fund;        // the instrument's type is "PublicFund"
    StyleKind style;         // the model's "default" style
    bool style_has_values;   // that style's values are not empty
};

enum class StockFee {
    FundRate,       // the fund's own rate (buys quoted on the gross amount), no minimum, no style
    PerTrade,       // the style's cost per fill
    StyleRate,      // the style's rate and minimum replace the model's, for good, then Rate
    Rate,           // turnover * the model's rate * multiplier, raised to the minimum
};

inline StockFee stock_fee(const StockFill& f) {
    if (f.public_fund) return StockFee::FundRate;
    if (f.style_has_values) {
        if (f.style == StyleKind::PerTrade) return StockFee::PerTrade;
        if (f.style == StyleKind::PerShare) return StockFee::StyleRate;
    }
    return StockFee::Rate;
}

// ---- stock tax

// Only stocks are taxed, and only on sales; the traded value is formed
// for every stock fill first (its errors stand for buys too).
struct TaxFill {
    bool stock;  // the instrument's type is "stock"
    bool sell;
};
inline bool taxed_kind(const TaxFill& f) { return f.stock; }
inline bool taxed(const TaxFill& f) { return f.stock && f.sell; }

// ---- display row

enum class RowExtra { None, Margin, OptionValue };

// Futures-account kinds carry the margin; option-account kinds replace the
// traded value by the one scaled by the contract multiplier.
inline RowExtra row_extra(bool in_future_account, bool in_option_account) {
    if (in_future_account) return RowExtra::Margin;
    if (in_option_account) return RowExtra::OptionValue;
    return RowExtra::None;
}

// The margin rate asked of the broker: "long" for a buy, "short" otherwise.
inline const char* margin_direction(bool buy) { return buy ? "long" : "short"; }

// A sale shows its tax (as a positive amount) as the row's cost; a buy none.
inline bool row_shows_cost(bool buy) { return !buy; }

}  // namespace orvane::fees
