// A compact JSON document read the way the host's JSON reader reads text:
// the literals NaN, Infinity and -Infinity, strict strings (no raw control
// characters), lone surrogate escapes kept (written as WTF-8).  Arrays and
// objects nested deeper than bounds::kMaxNesting are refused as malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <deque>
#include <vector>

namespace orvane::live {

enum class JKind : uint8_t { Null, False, True, Int, Float, String, Array, Object };

struct JValue {
    JKind kind = JKind::Null;
    // Int, Float: the literal's text; String: the decoded text (WTF-8).
    std::string_view text;
    // Array: elements [first, first + count) of `JsonDoc::values`;
    // Object: members [first, first + count) of `JsonDoc::members`.
    uint32_t first = 0, count = 0;
};

struct JMember {
    std::string_view key;
    uint32_t value = 0;  // index into JsonDoc::values
};

// The host limits the digits of an integer read from text (a setting it
// never lets below this); a literal this long or shorter is always read.
inline constexpr size_t kIntDigitsUnchecked = 640;

struct JsonDoc {
    std::vector<JValue> values;  // values[root] is the document
    std::vector<uint32_t> long_ints;  // Int values longer than kIntDigitsUnchecked
    std::vector<JMember> members;
    std::deque<std::string> strings;  // decoded texts with escapes
    uint32_t root = 0;

    const JValue& at(uint32_t i) const { return values[i]; }
    // Index of the member value `key` (the last one of that name, as a map
    // keeps it), or -1.
    long find(const JValue& obj, std::string_view key) const;
};

struct JsonError {
    std::string message;
    size_t pos = 0;
};

bool parse_json(std::string_view text, JsonDoc& doc, JsonError& err);

}  // namespace orvane::live
