/*
 * Builds the text of a query from pieces that are already text. quote escapes one value byte by
 * byte, while render strings fields, conditions and optional clauses together without escaping
 * them, so a text value has to be quoted before it goes into a condition.
 */
#include "query_text/query_text.hpp"

namespace orvane::query_text {

namespace {

void hex_escape(std::string& out, unsigned v) {
    static const char* digits = "0123456789abcdef";
    out += "\\x";
    out += digits[(v >> 4) & 0xF];
    out += digits[v & 0xF];
}

void join(std::string& out, const std::vector<std::string>& items, std::string_view sep) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.append(sep);
        out.append(items[i]);
    }
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '\'';
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\'': out += "\\'"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            hex_escape(out, c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // UTF-8 writes these characters as 0xC2 and the code point's own low byte, so C2 85
            // becomes \x85; ++i keeps the second byte from being written again.
            hex_escape(out, static_cast<unsigned char>(s[++i]));  // U+0080..U+009F
        } else {
            // Bytes of other multi-byte characters pass unchanged.
            out += static_cast<char>(c);
        }
    }
    out += '\'';
    return out;
}

std::string render(const Query& q) {
    std::string out = "query(";
    join(out, q.fields, ", ");
    out += ").filter(";
    join(out, q.filters, ", ");
    out += ')';
    // Tests whether the list is set, not whether it has items: an empty one gives ".order_by()".
    if (q.order) {
        out += ".order_by(";
        join(out, *q.order, ",");
        out += ')';
    }
    if (q.limit) out.append(".limit(").append(*q.limit).append(")");
    if (q.offset) out.append(".offset(").append(*q.offset).append(")");
    return out;
}

}  // namespace orvane::query_text
