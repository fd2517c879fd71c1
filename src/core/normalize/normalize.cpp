/*
 * Classifies codes by prefix, fills the placeholders of an SQL text and quotes text values. A
 * value meant as an SQL string has to go through mysql_quote before fill_placeholders, which
 * inserts its values unchanged. A bad directive or a wrong count throws, so no partly filled text
 * is returned.
 */
#include "normalize/normalize.hpp"

namespace orvane::normalize {

namespace {

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

bool host_space(char32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

const char* rough_kind(std::string_view s) {
    if (starts(s, "I")) return "futures";
    // No prefix in this function begins another, so the order of the tests does not matter: 131810
    // fails 15, 16 and 18 and reaches repo through 1318.
    for (const char* p : {"5", "15", "16", "18"})
        if (starts(s, p)) return "fund";
    if (starts(s, "204") || starts(s, "1318")) return "repo";
    return "stock";
}

std::string fill_placeholders(std::string_view text, const std::vector<std::string>& values) {
    std::string out;
    out.reserve(text.size() + 16 * values.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A "%" at the very end gives '\0' here and so ends in the throw below.
        const char d = i + 1 < text.size() ? text[i + 1] : '\0';
        if (d == '%') {
            out += '%';
        } else if (d == 's') {
            if (next == values.size()) throw std::invalid_argument("not enough arguments for format string");
            out += values[next++];
        } else {
            throw std::invalid_argument("unsupported format character in compiled text");
        }
        ++i;
    }
    if (next != values.size()) throw std::invalid_argument("not all arguments converted during string formatting");
    return out;
}

std::string mysql_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (const char c : text) {
        // Doubling turns it's into 'it''s'.
        if (c == '\'' || c == '\\') out += c;
        out += c;
    }
    out += '\'';
    return out;
}

}  // namespace orvane::normalize
