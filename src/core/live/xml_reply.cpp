/*
 * Parses an XML reply in one forward pass, checking its syntax and collecting codes, records and
 * items on the way. The position p_ is shared by the parsing methods: each starts at its token and
 * leaves p_ behind it, or moves it to the offending byte and fails. element_role reads a start tag
 * and hands over to content, which picks a role for each child and recurses. Only the path root,
 * DataResult, CodeIndex, Record, Item, Value is stored; other elements are parsed and dropped.
 * Results are appended as they are met, so a failed parse can leave partial output.
 */
#include "live/xml_reply.hpp"

#include "live/utf8.hpp"

#include <bounds/nesting.hpp>

#include <cstdint>
#include <cstring>

namespace orvane::live {

namespace {

// Works on bytes: any byte from 0x80 up passes, so non-ASCII names are accepted without decoding.
// A colon is an ordinary name character, so a prefixed "a:Item" never equals "Item".
bool name_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool name_char(unsigned char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Leaves out the surrogates, U+FFFE, U+FFFF and most control characters, so a numeric reference
// cannot bring in what raw text may not hold.
bool xml_char(uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

class Parser {
public:
    Parser(std::string_view t, XmlReply& out, XmlError& err) : s_(t), out_(out), err_(err) {}

    bool run() {
        if (s_.size() >= 5 && s_.compare(0, 5, "<?xml") == 0 && s_.size() > 5 && space(s_[5])) {
            if (!pi()) return false;
        }
        bool root_seen = false;
        while (true) {
            skip_space();
            if (p_ >= s_.size()) break;
            if (s_[p_] != '<') return fail("syntax error");
            // The longer openings have to be tested before the plain "<!", which would otherwise
            // claim comments and the DOCTYPE as well.
            if (starts("<!--")) {
                if (!comment()) return false;
            } else if (starts("<?")) {
                if (!pi()) return false;
            } else if (starts("<!DOCTYPE")) {
                // With no DOCTYPE there are no declared entities, which is why reference() can
                // make do with the five built-in names.
                return fail("document type declarations are not accepted");
            } else if (starts("<!")) {
                return fail("syntax error");
            } else {
                if (root_seen) return fail("junk after document element");
                root_seen = true;
                if (!element(0)) return false;
            }
        }
        // Reached for empty input, or input with just blanks, comments and processing
        // instructions.
        if (!root_seen) return fail("no element found");
        return true;
    }

private:
    std::string_view s_;
    size_t p_ = 0;
    XmlReply& out_;
    XmlError& err_;
    // Set once the first DataResult below the root is entered; a second one is then treated as an
    // unknown element.
    bool data_taken_ = false;

    // Needs p_ to be no greater than the text size, or the unsigned subtraction would wrap.
    bool starts(const char* lit) const {
        size_t n = std::strlen(lit);
        return s_.size() - p_ >= n && s_.compare(p_, n, lit) == 0;
    }
    void skip_space() {
        while (p_ < s_.size() && space(s_[p_])) ++p_;
    }
    bool fail(const char* what) {
        size_t line = 1, col = 0;
        for (size_t i = 0; i < p_ && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                col = 0;
            } else {
                ++col;
            }
        }
        err_.message = std::string(what) + ": line " + std::to_string(line) + ", column " + std::to_string(col);
        return false;
    }

    // Checks raw character data for characters XML does not allow (the
    // text is UTF-8, so only the control bytes need a look).
    bool check_chars(size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            unsigned char c = static_cast<unsigned char>(s_[i]);
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                p_ = i;
                return fail("not well-formed (invalid token)");
            }
            // The bytes EF BF BE and EF BF BF are U+FFFE and U+FFFF, which XML forbids although
            // they are encodable in UTF-8.
            if (c == 0xEF && i + 2 < e && static_cast<unsigned char>(s_[i + 1]) == 0xBF &&
                (static_cast<unsigned char>(s_[i + 2]) == 0xBE || static_cast<unsigned char>(s_[i + 2]) == 0xBF)) {
                p_ = i;
                return fail("not well-formed (invalid token)");
            }
        }
        return true;
    }

    bool comment() {
        size_t start = p_ + 4;
        // XML allows "--" in a comment only as part of its end, so the first one found must be
        // followed by '>'; a comment closed with "--->" is refused.
        size_t end = s_.find("--", start);
        if (end == std::string_view::npos) {
            p_ = s_.size();
            return fail("unclosed token");
        }
        if (end + 2 >= s_.size() || s_[end + 2] != '>') {
            p_ = end;
            return fail("not well-formed (invalid token)");
        }
        if (!check_chars(start, end)) return false;
        p_ = end + 3;
        return true;
    }

    bool pi() {
        p_ += 2;
        size_t n0 = p_;
        if (p_ >= s_.size() || !name_start(s_[p_])) return fail("not well-formed (invalid token)");
        while (p_ < s_.size() && name_char(s_[p_])) ++p_;
        std::string_view target = s_.substr(n0, p_ - n0);
        // The declaration goes through the same path as other instructions: its version and
        // encoding are skipped, not acted on.
        bool is_decl = target == "xml";
        // Setting bit 32 folds ASCII letters to lower case, so "XML" or "Xml" is caught here while
        // the exact "xml" is not.
        if (!is_decl && target.size() == 3 && (target[0] | 32) == 'x' && (target[1] | 32) == 'm' &&
            (target[2] | 32) == 'l')
            return fail("reserved prefix (xml) must not be undeclared or bound to another namespace name");
        // n0 is 2 only when the "<?" stands at the very first byte; even a blank before the
        // declaration makes it an error.
        if (is_decl && n0 != 2) return fail("XML or text declaration not at start of entity");
        size_t end = s_.find("?>", p_);
        if (end == std::string_view::npos) {
            p_ = s_.size();
            return fail("unclosed token");
        }
        // The target must be followed by a blank or directly by "?>".
        if (p_ < end && !space(s_[p_])) return fail("not well-formed (invalid token)");
        if (!check_chars(p_, end)) return false;
        p_ = end + 2;
        return true;
    }

    bool name(std::string_view& out) {
        size_t b = p_;
        if (p_ >= s_.size() || !name_start(s_[p_])) return fail("not well-formed (invalid token)");
        while (p_ < s_.size() && name_char(s_[p_])) ++p_;
        out = s_.substr(b, p_ - b);
        return true;
    }

    // Expands one reference at p_ ('&'), appending its text to `buf`.
    bool reference(std::string& buf) {
        size_t semi = s_.find(';', p_);
        // Caps the distance to the semicolon, so a stray '&' is not paired with one far away. The
        // longest ordinary form, "&#x10FFFF;", has its semicolon at distance 9.
        if (semi == std::string_view::npos || semi - p_ > 12) return fail("not well-formed (invalid token)");
        std::string_view ref = s_.substr(p_ + 1, semi - p_ - 1);
        if (!ref.empty() && ref[0] == '#') {
            uint32_t cp = 0;
            bool hex = ref.size() > 1 && ref[1] == 'x';
            size_t i = hex ? 2 : 1;
            if (i >= ref.size()) return fail("not well-formed (invalid token)");
            for (; i < ref.size(); ++i) {
                char c = ref[i];
                int d;
                if (c >= '0' && c <= '9')
                    d = c - '0';
                else if (hex && c >= 'a' && c <= 'f')
                    d = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F')
                    d = c - 'A' + 10;
                else
                    return fail("not well-formed (invalid token)");
                cp = cp * (hex ? 16 : 10) + uint32_t(d);
                // Testing after each digit keeps cp small enough that the next multiplication by
                // 16 cannot wrap 32 bits.
                if (cp > 0x10FFFF) return fail("reference to invalid character number");
            }
            // Catches values in range that are still not characters, such as "&#0;" or a
            // surrogate, before put_utf8 writes them.
            if (!xml_char(cp)) return fail("reference to invalid character number");
            put_utf8(buf, cp);
        } else if (ref == "lt") {
            buf.push_back('<');
        } else if (ref == "gt") {
            buf.push_back('>');
        } else if (ref == "amp") {
            buf.push_back('&');
        } else if (ref == "quot") {
            buf.push_back('"');
        } else if (ref == "apos") {
            buf.push_back('\'');
        } else {
            return fail("undefined entity");
        }
        p_ = semi + 1;
        return true;
    }

    // An attribute value; `value` views the source when nothing needed
    // changing, else the arena.
    bool attr_value(std::string_view& value) {
        char q = s_[p_];
        if (q != '"' && q != '\'') return fail("not well-formed (invalid token)");
        size_t b = ++p_;
        size_t e = s_.find(q, b);
        if (e == std::string_view::npos) {
            p_ = s_.size();
            return fail("unclosed token");
        }
        std::string_view raw = s_.substr(b, e - b);
        // A raw '<' is not allowed in an attribute value; "&lt;" passes because it is expanded
        // later.
        if (raw.find('<') != std::string_view::npos) {
            p_ = b + raw.find('<');
            return fail("not well-formed (invalid token)");
        }
        if (!check_chars(b, e)) return false;
        // These are the bytes that expansion or blank normalization would change; without them the
        // source can be viewed directly.
        bool plain = raw.find_first_of("&\t\n\r") == std::string_view::npos;
        if (plain) {
            value = raw;
            p_ = e + 1;
            return true;
        }
        std::string buf;
        p_ = b;
        while (p_ < e) {
            char c = s_[p_];
            if (c == '&') {
                // Expanded text goes straight into buf, past the blank handling below, so "&#10;"
                // stays a newline while a raw newline becomes a space.
                if (!reference(buf)) return false;
                if (p_ > e) return fail("not well-formed (invalid token)");
                continue;
            }
            if (c == '\r') {
                // A CR LF pair counts as one line end and yields a single space.
                if (p_ + 1 < e && s_[p_ + 1] == '\n') ++p_;
                buf.push_back(' ');
            } else if (c == '\n' || c == '\t') {
                buf.push_back(' ');
            } else {
                buf.push_back(c);
            }
            ++p_;
        }
        p_ = e + 1;
        out_.arena.push_back(std::move(buf));
        // The view points at the string now held by the arena, so the arena must not move its
        // strings while the view is in use.
        value = out_.arena.back();
        return true;
    }

    // Character data up to the next markup; appended to `buf` when `keep`.
    bool char_data(std::string* keep, bool& touched) {
        // Copies ordinary bytes in runs and stops at those that need a decision. The checks also
        // run when `keep` is null, so bad text in ignored elements still fails the parse.
        while (p_ < s_.size() && s_[p_] != '<') {
            size_t b = p_;
            while (p_ < s_.size() && s_[p_] != '<' && s_[p_] != '&' && s_[p_] != '\r' && s_[p_] != ']') ++p_;
            if (!check_chars(b, p_)) return false;
            if (keep) keep->append(s_.data() + b, p_ - b);
            if (p_ >= s_.size() || s_[p_] == '<') break;
            char c = s_[p_];
            if (c == '&') {
                std::string tmp;
                if (!reference(tmp)) return false;
                // `touched` records that buf no longer equals the source bytes, so finish_value
                // cannot view the source.
                if (keep) keep->append(tmp), touched = true;
            } else if (c == '\r') {
                if (keep) keep->push_back('\n'), touched = true;
                ++p_;
                if (p_ < s_.size() && s_[p_] == '\n') ++p_;
            } else {  // ']'
                // XML forbids "]]>" in plain text. A single ']' is kept unchanged and therefore
                // does not set `touched`.
                if (starts("]]>")) return fail("not well-formed (invalid token)");
                if (keep) keep->push_back(']');
                ++p_;
            }
        }
        return true;
    }

    bool cdata(std::string* keep) {
        // Skips the nine characters of "<![CDATA[", which the caller has already matched.
        size_t b = p_ + 9;
        size_t e = s_.find("]]>", b);
        if (e == std::string_view::npos) {
            p_ = s_.size();
            return fail("unclosed CDATA section");
        }
        if (!check_chars(b, e)) return false;
        if (keep) {
            for (size_t i = b; i < e; ++i) {
                // Line ends are normalized as in char_data: CR LF and a lone CR both become one
                // newline. '&' and '<' are plain text here.
                if (s_[i] == '\r') {
                    keep->push_back('\n');
                    if (i + 1 < e && s_[i + 1] == '\n') ++i;
                } else {
                    keep->push_back(s_[i]);
                }
            }
        }
        p_ = e + 3;
        return true;
    }

    // Roles along the path the reader keeps.
    enum Role { kOther, kRoot, kData, kCode, kRecord, kItem, kValue };

    // One element starting at p_ ('<'); `role` says what it is to the reader.
    // `depth` counts the elements around it: the reader recurses per level.
    bool element_role(Role role, int depth) {
        // Tested before anything is read, so the recursion through content stops at a fixed depth
        // whatever the input holds.
        if (depth >= bounds::kMaxNesting) return fail("too deeply nested");
        ++p_;
        std::string_view tag;
        if (!name(tag)) return false;
        // Attributes.
        std::string_view seen[16];
        size_t nseen = 0;
        bool want_code = role == kCode, want_id = role == kItem;
        XmlCodeIndex code;
        XmlItem item;
        bool empty = false;
        while (true) {
            // Remembers where the blanks began: if none were skipped before an attribute name, as
            // in a="1"b="2", the tag is refused below.
            size_t before = p_;
            skip_space();
            if (p_ >= s_.size()) return fail("unclosed token");
            if (s_[p_] == '>') {
                ++p_;
                break;
            }
            if (s_[p_] == '/') {
                if (p_ + 1 >= s_.size() || s_[p_ + 1] != '>') return fail("not well-formed (invalid token)");
                p_ += 2;
                empty = true;
                break;
            }
            if (before == p_) return fail("not well-formed (invalid token)");
            std::string_view an;
            if (!name(an)) return false;
            skip_space();
            if (p_ >= s_.size() || s_[p_] != '=') return fail("not well-formed (invalid token)");
            ++p_;
            skip_space();
            if (p_ >= s_.size()) return fail("unclosed token");
            std::string_view av;
            if (!attr_value(av)) return false;
            for (size_t k = 0; k < nseen && k < 16; ++k)
                if (seen[k] == an) return fail("duplicate attribute");
            if (nseen < 16) seen[nseen] = an;
            ++nseen;
            if (want_code && an == "Code") code.has_code = true, code.code = av;
            if (want_id && an == "Id") item.has_id = true, item.id = av;
        }
        if (role == kCode) {
            // The record range starts empty at the current end of the list and grows as records
            // are added. If three records exist already, it starts as 3 to 3 and after two more is
            // 3 to 5; the end is exclusive.
            code.record_begin = code.record_end = out_.records.size();
            out_.codes.push_back(code);
        } else if (role == kRecord) {
            XmlRecord r;
            r.item_begin = r.item_end = out_.items.size();
            out_.records.push_back(r);
            // A record role is given only inside a CodeIndex, so codes.back() exists and is the
            // enclosing one. The same holds for items and records.back().
            out_.codes.back().record_end = out_.records.size();
        } else if (role == kItem) {
            out_.items.push_back(item);
            out_.records.back().item_end = out_.items.size();
        }
        // A self-closing tag has no content to read, so an empty Value element gives its item no
        // text.
        if (empty) return true;
        return content(tag, role, depth);
    }

    bool element(int depth) { return element_role(kRoot, depth); }

    bool content(std::string_view tag, Role role, int depth) {
        // The Value text: character data before the first child element.
        std::string text;
        bool touched = false, collecting = role == kValue, any_text = false;
        bool value_taken = false;
        size_t text_b = p_;
        while (true) {
            // Running out of input inside an element ends here, whichever end tags are still due.
            if (p_ >= s_.size()) return fail("no element found");
            if (s_[p_] != '<') {
                size_t b = p_;
                if (!char_data(collecting ? &text : nullptr, touched)) return false;
                if (collecting && p_ > b) any_text = true;
                continue;
            }
            if (starts("</")) {
                p_ += 2;
                std::string_view end;
                if (!name(end)) return false;
                skip_space();
                if (p_ >= s_.size() || s_[p_] != '>') return fail("not well-formed (invalid token)");
                // Each call compares against its own start tag, so the recursion itself serves as
                // the stack of open elements.
                if (end != tag) return fail("mismatched tag");
                ++p_;
                break;
            }
            if (starts("<!--")) {
                if (!comment()) return false;
                // A comment interrupts the run of source bytes, so text around it has to come from
                // the assembled copy.
                touched = true;
                continue;
            }
            if (starts("<![CDATA[")) {
                // Marked as touched because the source holds the CDATA brackets, which are not
                // part of the text.
                if (collecting) any_text = true, touched = true;
                if (!cdata(collecting ? &text : nullptr)) return false;
                continue;
            }
            if (starts("<?")) {
                if (!pi()) return false;
                touched = true;
                continue;
            }
            if (starts("<!")) return fail("syntax error");
            // A child element: what it is to the reader.
            if (collecting) {
                // Collecting stops at the first child, and text after that child is checked but
                // not kept.
                collecting = false;
                finish_value(text, touched, any_text, text_b);
            }
            Role child = kOther;
            std::string_view ctag = peek_name();
            // Children of an element with role kOther match none of these tests and get kOther
            // too, so a familiar name in the wrong place is ignored. The root's own name is not
            // checked.
            if (role == kRoot && ctag == "DataResult" && !data_taken_) {
                child = kData;
                data_taken_ = true;
            } else if (role == kData) {
                // Set by any child element of DataResult, not just CodeIndex; one without child
                // elements leaves it alone.
                out_.has_data = true;
                if (ctag == "CodeIndex") child = kCode;
            } else if (role == kCode && ctag == "Record") {
                child = kRecord;
            } else if (role == kRecord && ctag == "Item") {
                child = kItem;
            } else if (role == kItem && ctag == "Value" && !value_taken) {
                // The first Value of an Item wins; value_taken is local to this call, so each Item
                // starts afresh.
                child = kValue;
                value_taken = true;
            }
            if (!element_role(child, depth + 1)) return false;
        }
        if (collecting) finish_value(text, touched, any_text, text_b);
        return true;
    }

    // Looks at the child's name without moving p_, since the role must be known before
    // element_role reads the tag. An invalid first character is left for name() to refuse.
    std::string_view peek_name() const {
        size_t b = p_ + 1, e = b;
        while (e < s_.size() && name_char(s_[e])) ++e;
        return s_.substr(b, e - b);
    }

    void finish_value(std::string& text, bool touched, bool any_text, size_t text_b) {
        // Called only for a Value, whose parent Item is the last one added, as no items are stored
        // below a Value.
        XmlItem& it = out_.items.back();
        // An empty CDATA section sets any_text but adds nothing, and so still counts as no text.
        if (!any_text || text.empty()) return;
        it.has_text = true;
        // Compares with the source before pointing into it; the size test keeps the compared range
        // inside the input.
        if (!touched && text.size() <= s_.size() - text_b && s_.compare(text_b, text.size(), text) == 0) {
            it.text = s_.substr(text_b, text.size());
            return;
        }
        out_.arena.push_back(std::move(text));
        it.text = out_.arena.back();
    }
};

}  // namespace

// Does not clear `out`, so a caller that reuses one would add to its earlier contents. On false,
// `err` holds the message with its position.
bool parse_xml_reply(std::string_view text, XmlReply& out, XmlError& err) {
    Parser p(text, out, err);
    return p.run();
}

}  // namespace orvane::live
