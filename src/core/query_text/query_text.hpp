// Texts of a fundamentals query: quoted text values and the whole
// "query(...).filter(...)" line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::query_text {

// A UTF-8 text as a single-quoted literal that the host's literal parser
// reads back as the same text: backslash and quote escaped with a
// backslash, line breaks and tabs as \n \r \t, other control characters
// (C0, DEL, C1) as \xNN.  The literal always ends where the value ends.
std::string quote(std::string_view utf8);

struct Query {
    std::vector<std::string> fields;
    std::vector<std::string> filters;
    std::optional<std::vector<std::string>> order;
    std::optional<std::string> limit;
    std::optional<std::string> offset;
};

// "query(" fields ").filter(" conditions ")" then the order, limit and
// offset clauses that are set.  Fields and conditions are joined by ", ",
// order items by ",".
std::string render(const Query& q);

}  // namespace orvane::query_text
