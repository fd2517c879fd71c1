// Research normalization rules: instrument codes ("000001.XSHE" to
// "XSHE_000001"), the rough kind of a code by its leading characters, and
// filling the placeholders of a compiled SQL text with written literals.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::normalize {

// The host's white space (str.isspace) among code points: blank,
// \t \n \v \f \r, \x1c-\x1f and the Unicode spaces.
bool host_space(char32_t c);

// The two first pieces of a code split at ".", after stripping the host's
// white space from both ends, over the text's code points `s[0..n)` (any
// code unit wide enough for one code point: Latin-1, UCS-2, UCS-4).
struct SymbolSpan {
    std::size_t code_pos = 0, code_len = 0;  // piece 0: the security code
    std::size_t exch_pos = 0, exch_len = 0;  // piece 1: the exchange suffix
    std::size_t size() const { return exch_len + 1 + code_len; }
};

// False when the stripped text holds no "." (no second piece).
template <class Ch>
bool split_symbol(const Ch* s, std::size_t n, SymbolSpan& out) {
    std::size_t b = 0, e = n;
    while (b < e && host_space(static_cast<char32_t>(s[b]))) ++b;
    while (e > b && host_space(static_cast<char32_t>(s[e - 1]))) --e;
    std::size_t dot = b;
    while (dot < e && s[dot] != '.') ++dot;
    if (dot == e) return false;
    std::size_t next = dot + 1;
    while (next < e && s[next] != '.') ++next;
    out.code_pos = b;
    out.code_len = dot - b;
    out.exch_pos = dot + 1;
    out.exch_len = next - dot - 1;
    return true;
}

// Calls put(code point) for suffix, "_" and code in turn, every "-" as "_".
template <class Ch, class Put>
void write_symbol(const Ch* s, const SymbolSpan& span, Put put) {
    auto copy = [&](std::size_t pos, std::size_t len) {
        for (std::size_t i = 0; i < len; ++i) {
            const char32_t c = static_cast<char32_t>(s[pos + i]);
            put(c == '-' ? char32_t('_') : c);
        }
    };
    copy(span.exch_pos, span.exch_len);
    put(char32_t('_'));
    copy(span.code_pos, span.code_len);
}

// "futures", "fund", "repo" or "stock", by the leading characters alone.
const char* rough_kind(std::string_view text);

// The compiled text with each "%s" replaced by the next value and each "%%"
// by "%", as the host's text formatting fills it.  Throws
// std::invalid_argument on any other directive or a count that differs.
std::string fill_placeholders(std::string_view text, const std::vector<std::string>& values);

// A text as a MySQL string literal: single quotes around it, every quote and
// backslash inside written twice, so the literal ends where the value ends.
std::string mysql_quote(std::string_view text);

}  // namespace orvane::normalize
