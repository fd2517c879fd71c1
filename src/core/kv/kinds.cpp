/*
 * Holds a fixed table of data kinds, with their field names, index and column types, and judges
 * whether a symbol can name a store. kinds() hands out the table, which build() assembles from
 * literal lists through array_kind and table_kind. Lists shared by several kinds stand at the top
 * of build(), so an edit there changes each kind that uses them. symbol_problem is independent of
 * the table.
 */
#include "kv/kinds.hpp"

namespace orvane::kv {

namespace {

using Fields = std::vector<std::string>;

// `a` is taken by value, so a list passed in by name, such as daily_fund, stays unchanged and can
// be used again.
Fields concat(Fields a, const Fields& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The type list stays empty here; table_kind is the one that fills it.
Kind array_kind(const char* name, Fields fields, const char* index = "") {
    return Kind{name, std::move(fields), index, {}};
}

// A table kind: a float date column followed by text columns of one width.
Kind table_kind(const char* name, Fields fields, const std::vector<std::string>& text_columns, const char* width) {
    Kind k{name, std::move(fields), "date", {{"date", "float"}}};
    // In NumPy's notation "<U21" is little-endian text of up to 21 characters at 4 bytes each, so
    // a value takes 84 bytes however short it is; "<U70000" takes 280,000.
    for (const auto& c : text_columns) k.dtype.emplace_back(c, width);
    return k;
}

Fields tick_fields() {
    Fields f = {"trade_date", "prev_close", "open", "high", "low", "current", "volume", "amount", "cjcs"};
    // Each level adds two neighbouring names: levels('b', 1, 5) appends b1_p, b1_v, b2_p and so on
    // to b5_v, 10 in all.
    auto levels = [&f](char side, int from, int to) {
        for (int i = from; i <= to; ++i) {
            std::string l = std::string(1, side) + std::to_string(i);
            f.push_back(l + "_p");
            f.push_back(l + "_v");
        }
    };
    levels('b', 1, 5);
    levels('a', 1, 5);
    // Levels 6 to 10 come after the first five of both sides, so b6_p follows a5_v, not b5_v.
    // Counting from 0, b1_p is at 9, a1_p at 19, b6_p at 29 and a6_p at 39; swapping these calls
    // would move them.
    levels('b', 6, 10);
    levels('a', 6, 10);
    for (const char* c : {"total_bid", "average_bid", "total_ask", "average_ask"}) f.push_back(c);
    return f;
}

std::vector<Kind> build() {
    // The daily kind is this list with is_st added at the end, so daily and daily_fund agree on
    // their first 16 positions.
    const Fields daily_fund = {"trade_date", "open",       "high",          "low",      "close",  "volume",
                               "is_paused",  "high_limit", "low_limit",     "quote_rate", "turnover_rate",
                               "amp_rate",   "factor",     "avg_price",     "prev_close", "turnover"};
    // Serves the daily and the minute kind alike, so a field added here appears in both; forex
    // below works the same way.
    const Fields repo = {"trade_date", "open", "high", "low", "close", "volume", "quote_rate", "factor", "prev_close",
                         "turnover"};
    const Fields forex = {"trade_date", "open", "high", "low", "close"};
    // Used twice for symbol_industry, as the fields after date and as the text columns, so its 16
    // fields and 16 types stay in step when a name is added.
    const Fields industry = {"industryid1",    "industryid2",    "industryid3",    "s_industryid1", "s_industryid2",
                             "s_industryid3",  "c_industryid",   "c_industryid2",  "ci_industryid1",
                             "ci_industryid2", "ci_industryid3", "gi_industryid1", "gi_industryid2",
                             "gi_industryid3", "gi_industryid4"};
    return {
        array_kind("daily", concat(daily_fund, {"is_st"})),
        array_kind("minute", {"trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate",
                              "factor", "is_paused"}),
        array_kind("daily_fund", daily_fund),
        array_kind("daily_futures",
                   {"trade_date",    "open",           "high",           "low",           "close",
                    "high_limit",    "low_limit",      "volume",         "turnover",      "change",
                    "change1",       "quote_rate",     "open_interest",  "avg_price",     "settle",
                    "prev_settle",   "pos_change",     "amp_rate",       "prev_close",    "main_contract",
                    "buy_margin",    "sell_margin",    "flat_fee",       "float_fee",     "float_today",
                    "d1_buy_margin", "d1_sell_margin", "d2_buy_margin",  "d2_sell_margin", "d3_buy_margin",
                    "d3_sell_margin"}),
        array_kind("minute_futures", {"trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size",
                                      "in_size", "deal_cnt", "open_interest"}),
        array_kind("daily_repo", repo),
        array_kind("minute_repo", repo),
        array_kind("daily_option",
                   {"date", "prev_settle", "open", "high", "low", "close", "settle", "prev_close", "change",
                    "change1", "quote_rate", "volume", "turnover", "delta", "implied_volatility",
                    "exercise_amount"},
                   "date"),
        array_kind("minute_option", {"trade_date", "prev_close", "open", "high", "low", "close", "avg_price",
                                     "quote_rate", "quote", "volume", "volume_num", "turnover"}),
        array_kind("daily_metal", {"trade_date", "open", "high", "low", "close", "weighted_avg_price", "volume",
                                   "turnover", "change", "change_rate"}),
        array_kind("minute_metal", {"trade_date", "open", "high", "low", "close", "volume", "turnover"}),
        array_kind("daily_forex", forex),
        array_kind("minute_forex", forex),
        array_kind("fund_net_value",
                   {"date", "unit_net_value", "acc_net_value", "pre_net_value", "fund_unit_income",
                    "seven_day_annual_rate_return", "size"},
                   "date"),
        array_kind("fund_ota_fee",
                   {"date", "fee_type_code", "fee_mode_code", "exchange_code", "fee_order", "value_downlimit",
                    "value_uplimit", "holding_down_limit", "holding_up_limit", "fee_rate", "fee_per"},
                   "date"),
        array_kind("fund_ota_quota",
                   {"date", "quota_obj", "quota_type", "sale_organ", "first_low_amount", "append_low_amount",
                    "include_fee", "first_low_share", "is_latest", "append_low_share", "high_amount", "high_share",
                    "exchange"},
                   "date"),
        array_kind("fund_ota_status", {"date", "trade_type", "status_type", "charge_mode", "money"}, "date"),
        table_kind("index_stocks", {"date", "stock_symbols"}, {"stock_symbols"}, "<U70000"),
        table_kind("symbol_industry", concat({"date"}, industry), industry, "<U21"),
        table_kind("concept_stocks", {"date", "stock_symbols"}, {"stock_symbols"}, "<U20000"),
        table_kind("industry_stocks", {"date", "stock_symbols"}, {"stock_symbols"}, "<U6000"),
        // The type list names the text column stock_symbols while the field
        // list says symbol_weight; stored data relies on both as they are.
        table_kind("index_weight", {"date", "symbol_weight"}, {"stock_symbols"}, "<U65000"),
        array_kind("mtss",
                   {"date", "fin_value", "fin_buy_value", "fin_refund_value", "sec_value", "sec_sell_value",
                    "sec_refund_value", "fin_sec_value", "fin_margin", "cost"},
                   "date"),
        array_kind("money_flow",
                   {"date", "act_buy_xl", "pas_buy_xl", "act_buy_l", "pas_buy_l", "act_buy_m", "pas_buy_m",
                    "act_sell_xl", "pas_sell_xl", "act_sell_l", "pas_sell_l", "act_sell_m", "pas_sell_m", "buy_l",
                    "sell_l", "dde_l", "net_flow_rate", "l_net_value"},
                   "date"),
        array_kind("tick", tick_fields()),
    };
}

}  // namespace

const std::vector<Kind>& kinds() {
    // Built on the first call; if threads arrive together, one builds and the others wait. The
    // table is const and lives until the program ends, so callers may keep references into it
    // until then.
    static const std::vector<Kind> table = build();
    return table;
}

// Gives the first problem found as a phrase to follow the symbol's name, or null when there is
// none. The phrases are string literals, so the caller must not free them.
const char* symbol_problem(const std::string& symbol) {
    if (symbol.empty()) return "is empty";
    if (symbol == "." || symbol == "..") return "names the current or the parent folder";
    if (symbol.find('/') != std::string::npos) return "holds a path separator";
    // std::string keeps its length apart from its bytes, so it can hold a NUL at which a C path
    // would end: "ab", NUL, "c" would be opened as "ab".
    if (symbol.find('\0') != std::string::npos) return "holds a NUL character";
    // A store named like a lock file would share its path with the lock of
    // another store.
    static const std::string lock_suffix = ".lock";
    // The length test must come first: for a shorter symbol the subtraction would wrap round to a
    // huge position and compare would throw std::out_of_range. The bare name ".lock" is refused
    // too.
    if (symbol.size() >= lock_suffix.size() &&
        symbol.compare(symbol.size() - lock_suffix.size(), lock_suffix.size(), lock_suffix) == 0)
        return "ends in .lock";
    return nullptr;
}

}  // namespace orvane::kv
