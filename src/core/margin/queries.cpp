/*
 * Turns a query id into its row of numbers and texts and builds failure texts from that row. Both
 * builders copy the message as given; masking is left to scrub, which a caller has to run
 * separately.
 */
#include "margin/queries.hpp"

namespace orvane::margin {

namespace {

// Rows stand in the order of QueryId, because query() uses the enum value as the index.
const Query kQueries[] = {
    {"portfolio", 1205, 501001, "portfolio_success", "portfolio_fail", "账号资金查询失败(", "账号资金查询失败: %s"},
    {"positions", 1206, 501002, "positions_success", "positions_fail", "账号持仓查询失败(", "账号持仓查询失败: %s"},
    {"get_tradelogs", 1208, 501004, "tradelogs_success", "tradelogs_fail", "账号成交查询失败(", "账号成交查询失败: %s"},
    {"secondary_orders", 1204, 500013, "orders_success", "orders_fail", "账号委托查询失败(", "账号委托查询失败: %s"},
    {"get_stocks", 1435, 501005, "stocks_success", "stocks_fail", "标的查询失败(", "标的查询失败: %s"},
};

}  // namespace

const Query& query(QueryId id) { return kQueries[id]; }

std::string reply_error(const Query& q, std::string_view id_text, std::string_view message) {
    std::string out(q.reply_head);
    out.append(id_text).append("): ").append(message);
    return out;
}

std::string wrapped_error(const Query& q, std::string_view detail) {
    const std::string_view head(q.wrapped_head);
    // Every wrapped_head must contain "%s", since the position found here is used directly.
    const auto at = head.find("%s");
    std::string out(head.substr(0, at));
    out.append(detail).append(head.substr(at + 2));
    return out;
}

std::string scrub(std::string_view text, std::string_view token) {
    // An empty token would match without moving `from` forward, so the loop below would never end.
    if (token.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (auto at = text.find(token); at != std::string_view::npos; at = text.find(token, from)) {
        out.append(text.substr(from, at - from)).append(kTokenMask);
        from = at + token.size();
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace orvane::margin
