#include "normalize/normalize.hpp"

namespace orvane::normalize {

namespace {

// The host's white space (str.isspace) among code points.
bool host_space(char32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point whose UTF-8 bytes are s[at, at + len) (valid UTF-8 given).
char32_t decode(std::string_view s, std::size_t at, std::size_t len) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
    switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default: return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    }
}

std::size_t lead_length(unsigned char c) { return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

bool split_symbol(std::string_view s, SymbolSpan& out) {
    std::size_t b = 0, e = s.size();
    while (b < e) {
        const std::size_t len = lead_length(static_cast<unsigned char>(s[b]));
        if (b + len > e || !host_space(decode(s, b, len))) break;
        b += len;
    }
    while (e > b) {
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!host_space(decode(s, start, e - start))) break;
        e = start;
    }
    const std::size_t dot = s.find('.', b);
    if (dot == std::string_view::npos || dot >= e) return false;
    std::size_t next = s.find('.', dot + 1);
    if (next == std::string_view::npos || next > e) next = e;
    out.code_pos = b;
    out.code_len = dot - b;
    out.exch_pos = dot + 1;
    out.exch_len = next - dot - 1;
    return true;
}

void write_symbol(std::string_view s, const SymbolSpan& span, char* out) {
    auto copy = [&](std::size_t pos, std::size_t len) {
        for (std::size_t i = 0; i < len; ++i) {
            const char c = s[pos + i];
            *out++ = c == '-' ? '_' : c;
        }
    };
    copy(span.exch_pos, span.exch_len);
    *out++ = '_';
    copy(span.code_pos, span.code_len);
}

const char* rough_kind(std::string_view s) {
    if (starts(s, "I")) return "futures";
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
        if (c == '\'' || c == '\\') out += c;
        out += c;
    }
    out += '\'';
    return out;
}

}  // namespace orvane::normalize
