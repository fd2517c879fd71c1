// The five queries of a credit (margin) account: request and function
// numbers, log keys and error heads, and the scrubbing of the account token
// out of any text that leaves the query.
#pragma once

#include <string>
#include <string_view>

namespace orvane::margin {

struct Query {
    const char* name;
    long req_type;
    long fun_id;
    const char* success_key;
    const char* fail_key;
    const char* reply_head;    // "账号资金查询失败(" ... then id, "): " and the broker's message
    const char* wrapped_head;  // "账号资金查询失败: %s", %s taking the traceback text
};

enum QueryId { Portfolio, Positions, Tradelogs, Orders, Stocks };

const Query& query(QueryId id);

inline constexpr const char* kMethod = "stockqrn";
inline constexpr const char* kNoMessage = "参数输入有误";
inline constexpr const char* kRateMessage = "该查询函数使用最小间隔为3秒，请稍后重试。";
inline constexpr const char* kTokenMask = "***";

// The reply-error text: head, id text, "): ", message.
std::string reply_error(const Query& q, std::string_view id_text, std::string_view message);

// The wrapped text: the head with its "%s" replaced by `detail`.
std::string wrapped_error(const Query& q, std::string_view detail);

// `text` with every occurrence of `token` masked (an empty token masks nothing).
std::string scrub(std::string_view text, std::string_view token);

}  // namespace orvane::margin
