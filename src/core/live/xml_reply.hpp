// Reader of the quote services' XML replies: root, DataResult, CodeIndex
// (attribute Code), Record, Item (attribute Id), first Value child and its
// text.  The whole document is checked for well-formedness; document type
// declarations (and so entity declarations) are refused, and only the
// predefined and character references are expanded.  Elements nested
// deeper than bounds::kMaxNesting are refused as malformed.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::live {

struct XmlItem {
    bool has_id = false;
    std::string_view id;
    bool has_text = false;  // a first Value child with some text
    std::string_view text;
};

struct XmlRecord {
    size_t item_begin = 0, item_end = 0;
};

struct XmlCodeIndex {
    bool has_code = false;
    std::string_view code;
    size_t record_begin = 0, record_end = 0;
};

struct XmlReply {
    bool has_data = false;  // a DataResult with at least one child element
    std::vector<XmlCodeIndex> codes;
    std::vector<XmlRecord> records;
    std::vector<XmlItem> items;
    std::deque<std::string> arena;  // texts that needed decoding
};

struct XmlError {
    std::string message;  // "<what>: line L, column C"
};

// Parses UTF-8 (or ASCII) text; false with `err` set when it is not a
// well-formed document.  Views in `out` point into `text` or `out.arena`.
bool parse_xml_reply(std::string_view text, XmlReply& out, XmlError& err);

}  // namespace orvane::live
