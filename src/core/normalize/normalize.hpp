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

// The two first pieces of a code (valid UTF-8) split at ".", after stripping
// the host's white space (str.isspace: blank, \t \n \v \f \r, \x1c-\x1f and
// the Unicode spaces) from both ends.
struct SymbolSpan {
    std::size_t code_pos = 0, code_len = 0;  // piece 0: the security code
    std::size_t exch_pos = 0, exch_len = 0;  // piece 1: the exchange suffix
    std::size_t size() const { return exch_len + 1 + code_len; }
};

// False when the stripped text holds no "." (no second piece).
bool split_symbol(std::string_view utf8, SymbolSpan& out);

// Writes suffix, "_" and code, every "-" as "_", into out[0..span.size()).
void write_symbol(std::string_view utf8, const SymbolSpan& span, char* out);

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
