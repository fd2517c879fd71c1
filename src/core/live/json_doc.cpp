/*
 * Parses JSON text by recursive descent into flat arrays of values and members that refer to each
 * other by index. One cursor runs over the text: the parser for each construct starts on its first
 * byte and leaves the cursor just past its end. Containers gather their children on shared stacks
 * and write them out as one run when they close, so children land before their parent. Strings
 * without escapes and all numbers stay views of the input, which must therefore outlive the
 * document. The first failure records a message and position and unwinds through false returns.
 */
#include "live/json_doc.hpp"

#include "live/utf8.hpp"

#include <bounds/nesting.hpp>

#include <cstring>

namespace orvane::live {

// Scans to the end instead of stopping at the first match, so the last duplicate wins: for
// {"a":1,"a":2} the result is the index of the 2. A missing key gives -1.
long JsonDoc::find(const JValue& obj, std::string_view key) const {
    long found = -1;
    for (uint32_t i = 0; i < obj.count; ++i)
        if (members[obj.first + i].key == key) found = long(members[obj.first + i].value);
    return found;
}

namespace {

class Reader {
public:
    Reader(std::string_view s, JsonDoc& d, JsonError& e) : s_(s), d_(d), e_(e) {}

    bool run() {
        skip();
        uint32_t root;
        if (!value(root, 0)) return false;
        skip();
        // Whatever the grammar could not absorb surfaces here: "01" parses as the number 0 and
        // leaves the 1 as extra data.
        if (p_ != s_.size()) return fail("Extra data");
        d_.root = root;
        return true;
    }

private:
    std::string_view s_;
    size_t p_ = 0;
    JsonDoc& d_;
    JsonError& e_;
    // Both stacks are shared by all open containers. Each container remembers the height at entry,
    // owns only what lies above it, and trims back to it on success.
    std::vector<JMember> mstack_;
    std::vector<uint32_t> vstack_;

    // Reports the cursor as the error position, so callers that want another spot move p_ first.
    // Returns false so that a caller can fail and return in one statement.
    bool fail(const char* msg) {
        e_.message = msg;
        e_.pos = p_;
        return false;
    }
    void skip() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
    }
    bool lit(const char* w) {
        size_t n = std::strlen(w);
        if (s_.size() - p_ >= n && s_.compare(p_, n, w) == 0) {
            p_ += n;
            return true;
        }
        return false;
    }
    uint32_t push(JValue v) {
        d_.values.push_back(v);
        return uint32_t(d_.values.size() - 1);
    }

    // Checks the bounds itself and does not move the cursor. On failure cp may hold a partial
    // result.
    bool hex4(size_t at, uint32_t& cp) {
        if (at + 4 > s_.size()) return false;
        cp = 0;
        for (size_t i = at; i < at + 4; ++i) {
            char c = s_[i];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            cp = cp * 16 + uint32_t(d);
        }
        return true;
    }

    // Expects the cursor on the opening quote. Text without escapes comes back as a view of the
    // input; the first backslash switches to a decoded copy kept in d_.strings.
    bool string(std::string_view& out) {
        size_t b = ++p_;
        // Plain run first: most texts hold no escape.
        while (p_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[p_]);
            if (c == '"') {
                out = s_.substr(b, p_ - b);
                ++p_;
                return true;
            }
            if (c == '\\') break;
            if (c < 0x20) return fail("Invalid control character at");
            ++p_;
        }
        if (p_ >= s_.size()) {
            // Points the error at the opening quote, not at the end of the text.
            p_ = b - 1;
            return fail("Unterminated string starting at");
        }
        // Starts from the run already scanned; the cursor now stands on the first backslash.
        std::string buf(s_.substr(b, p_ - b));
        while (true) {
            if (p_ >= s_.size()) {
                p_ = b - 1;
                return fail("Unterminated string starting at");
            }
            unsigned char c = static_cast<unsigned char>(s_[p_]);
            if (c == '"') {
                ++p_;
                break;
            }
            if (c < 0x20) return fail("Invalid control character at");
            if (c != '\\') {
                buf.push_back(char(c));
                ++p_;
                continue;
            }
            if (p_ + 1 >= s_.size()) {
                p_ = b - 1;
                return fail("Unterminated string starting at");
            }
            char e = s_[p_ + 1];
            switch (e) {
                case '"': buf.push_back('"'); break;
                case '\\': buf.push_back('\\'); break;
                case '/': buf.push_back('/'); break;
                case 'b': buf.push_back('\b'); break;
                case 'f': buf.push_back('\f'); break;
                case 'n': buf.push_back('\n'); break;
                case 'r': buf.push_back('\r'); break;
                case 't': buf.push_back('\t'); break;
                case 'u': {
                    uint32_t cp;
                    if (!hex4(p_ + 2, cp)) {
                        ++p_;
                        return fail("Invalid \\uXXXX escape");
                    }
                    p_ += 6;
                    if (cp >= 0xD800 && cp <= 0xDBFF && p_ + 1 < s_.size() && s_[p_] == '\\' && s_[p_ + 1] == 'u') {
                        uint32_t lo;
                        if (hex4(p_ + 2, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                            p_ += 6;
                        }
                    }
                    put_utf8(buf, cp);
                    // The cursor is already past the escape, so the two-byte advance below must be
                    // skipped.
                    continue;
                }
                default:
                    return fail("Invalid \\escape");
            }
            p_ += 2;
        }
        d_.strings.push_back(std::move(buf));
        // The view refers to the stored copy, so that string must stay in place while the document
        // is in use.
        out = d_.strings.back();
        return true;
    }

    bool number(uint32_t& idx) {
        size_t b = p_;
        if (s_[p_] == '-') ++p_;
        if (p_ < s_.size() && s_[p_] == '0') {
            ++p_;
        } else if (p_ < s_.size() && s_[p_] >= '1' && s_[p_] <= '9') {
            while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
        } else {
            // Back to the start, so that -Infinity can be matched whole and a stray minus is
            // reported at its own position.
            p_ = b;
            if (lit("-Infinity")) {
                JValue v;
                v.kind = JKind::Float;
                v.text = s_.substr(b, p_ - b);
                idx = push(v);
                return true;
            }
            return fail("Expecting value");
        }
        bool is_float = false;
        // The point is taken only with a digit behind it: "1." yields the integer 1 and leaves the
        // point for the caller to reject.
        if (p_ + 1 < s_.size() && s_[p_] == '.' && s_[p_ + 1] >= '0' && s_[p_ + 1] <= '9') {
            is_float = true;
            ++p_;
            while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
        }
        if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
            // Looks ahead with q and commits only once an exponent digit is found, so "1e+" stops
            // after the 1.
            size_t q = p_ + 1;
            if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
            if (q < s_.size() && s_[q] >= '0' && s_[q] <= '9') {
                while (q < s_.size() && s_[q] >= '0' && s_[q] <= '9') ++q;
                p_ = q;
                is_float = true;
            }
        }
        JValue v;
        v.kind = is_float ? JKind::Float : JKind::Int;
        v.text = s_.substr(b, p_ - b);
        idx = push(v);
        // The sign is not counted as a digit: "-123" counts as 3.
        if (!is_float && v.text.size() - (s_[b] == '-') > kIntDigitsUnchecked) d_.long_ints.push_back(idx);
        return true;
    }

    bool value(uint32_t& idx, int depth) {
        if (p_ >= s_.size()) return fail("Expecting value");
        char c = s_[p_];
        if (c == '"') {
            JValue v;
            v.kind = JKind::String;
            if (!string(v.text)) return false;
            idx = push(v);
            return true;
        }
        if (c == '{') return object(idx, depth);
        if (c == '[') return array(idx, depth);
        if (c == '-' || (c >= '0' && c <= '9')) return number(idx);
        JValue v;
        size_t b = p_;
        if (lit("null")) {
            v.kind = JKind::Null;
        } else if (lit("true")) {
            v.kind = JKind::True;
        } else if (lit("false")) {
            v.kind = JKind::False;
        } else if (lit("NaN") || lit("Infinity")) {
            v.kind = JKind::Float;
            v.text = s_.substr(b, p_ - b);
        } else {
            return fail("Expecting value");
        }
        idx = push(v);
        return true;
    }

    bool array(uint32_t& idx, int depth) {
        // The root has depth 0, so exactly kMaxNesting containers may be open at once. This bounds
        // the recursion.
        if (depth >= bounds::kMaxNesting) return fail("Too deeply nested");
        ++p_;
        size_t mark = vstack_.size();
        skip();
        if (p_ < s_.size() && s_[p_] == ']') {
            ++p_;
        } else {
            while (true) {
                skip();
                uint32_t el;
                // After a comma a value is required, so "[1,]" fails here on the bracket.
                if (!value(el, depth + 1)) return false;
                vstack_.push_back(el);
                skip();
                if (p_ < s_.size() && s_[p_] == ',') {
                    ++p_;
                    continue;
                }
                if (p_ < s_.size() && s_[p_] == ']') {
                    ++p_;
                    break;
                }
                return fail("Expecting ',' delimiter");
            }
        }
        // Elements are stored contiguously as copies after the nested
        // values, so an array's elements are one run of `values`.
        JValue v;
        v.kind = JKind::Array;
        // For [1,[2]] the inner array copies its 2 to slot 2 and sits in slot 3; the outer one
        // then copies the 1 and the inner array to slots 4 and 5 and gets first 4, count 2.
        // Copying a container duplicates only its header, as its children are reached by index.
        v.first = uint32_t(d_.values.size());
        v.count = uint32_t(vstack_.size() - mark);
        for (size_t i = mark; i < vstack_.size(); ++i) d_.values.push_back(d_.values[vstack_[i]]);
        vstack_.resize(mark);
        idx = push(v);
        return true;
    }

    bool object(uint32_t& idx, int depth) {
        if (depth >= bounds::kMaxNesting) return fail("Too deeply nested");
        ++p_;
        size_t mark = mstack_.size();
        skip();
        if (p_ < s_.size() && s_[p_] == '}') {
            ++p_;
        } else {
            while (true) {
                skip();
                if (p_ >= s_.size() || s_[p_] != '"')
                    return fail("Expecting property name enclosed in double quotes");
                JMember m;
                if (!string(m.key)) return false;
                skip();
                if (p_ >= s_.size() || s_[p_] != ':') return fail("Expecting ':' delimiter");
                ++p_;
                skip();
                if (!value(m.value, depth + 1)) return false;
                mstack_.push_back(m);
                skip();
                if (p_ < s_.size() && s_[p_] == ',') {
                    ++p_;
                    continue;
                }
                if (p_ < s_.size() && s_[p_] == '}') {
                    ++p_;
                    break;
                }
                return fail("Expecting ',' delimiter");
            }
        }
        JValue v;
        v.kind = JKind::Object;
        // Nested objects have flushed their members by now, so this run is unbroken: in
        // {"a":{"b":1}} b takes slot 0 and a slot 1. Members hold value indices, so no values need
        // copying.
        v.first = uint32_t(d_.members.size());
        v.count = uint32_t(mstack_.size() - mark);
        d_.members.insert(d_.members.end(), mstack_.begin() + long(mark), mstack_.end());
        mstack_.resize(mark);
        idx = push(v);
        return true;
    }
};

}  // namespace

bool parse_json(std::string_view text, JsonDoc& doc, JsonError& err) {
    // Only a size guess, one value per eight bytes plus 16; 800 bytes reserve 116 slots. Results
    // are appended without clearing doc, and a failed parse leaves partial contents with root not
    // set.
    doc.values.reserve(text.size() / 8 + 16);
    Reader r(text, doc, err);
    return r.run();
}

}  // namespace orvane::live
