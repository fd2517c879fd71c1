/*
 * Scans JSON text with one cursor that the lexer's methods move forward, and checks whole texts
 * without building values. Strings are viewed in place until the first escape, from which point
 * they are copied out decoded. A recursive walk skips nested values, while the top-level object is
 * walked separately so that one member can be noted on the way. The first failure is kept in the
 * lexer's error and ends the scan.
 */
#include "rt/json_text.hpp"

#include <cstring>

namespace orvane::rt::json {

namespace {

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects at most 0x10ffff. For example 0xe9 becomes the bytes c3 a9, since 0xe9 >> 6 is 3 and
// 0xe9 & 0x3f is 0x29.
void put_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

// Length of the well-formed UTF-8 sequence at p (surrogates refused), or 0.
size_t utf8_len(const unsigned char* p, const unsigned char* e) {
    unsigned c = p[0];
    size_t n;
    uint32_t cp;
    // Lead bytes 80 to c1 are refused: they are continuation bytes or could only start an overlong
    // two-byte form.
    if (c >= 0xc2 && c <= 0xdf) n = 2, cp = c & 0x1f;
    else if (c >= 0xe0 && c <= 0xef) n = 3, cp = c & 0x0f;
    else if (c >= 0xf0 && c <= 0xf4) n = 4, cp = c & 0x07;
    else return 0;
    if (static_cast<size_t>(e - p) < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    // The lead byte alone does not rule these out: e0 80 80 is an overlong zero, and ed a0 80
    // would be the surrogate d800.
    if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
        return 0;
    return n;
}

// Bytes that stand for themselves inside a string: printable ASCII but the
// quote and the backslash.
struct PlainTable {
    bool t[256] = {};
    constexpr PlainTable() {
        // Entries from 0x80 up stay false, so those bytes leave the fast loop and reach the UTF-8
        // check; 0x7f counts as plain.
        for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    }
    constexpr bool operator[](unsigned char c) const { return t[c]; }
};
constexpr PlainTable kPlain;

}  // namespace

bool Lexer::string(std::string& out, std::string_view& raw, bool& escaped, bool& ascii) {
    const size_t start = pos();
    ++p_;  // the opening quote
    const char* begin = p_;
    escaped = false;
    ascii = true;
    while (p_ < e_) {
        // Runs of plain ASCII text go by in one tight loop.
        const char* q = p_;
        while (q < e_ && kPlain[static_cast<unsigned char>(*q)]) ++q;
        if (escaped) out.append(p_, static_cast<size_t>(q - p_));
        p_ = q;
        if (p_ >= e_) break;
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            // This is the one place that sets raw, so after an escaped string the caller must read
            // out instead.
            if (!escaped) raw = std::string_view(begin, static_cast<size_t>(p_ - begin));
            ++p_;
            return true;
        }
        if (c < 0x20) return fail_here("Invalid control character at");
        if (c >= 0x80) {
            size_t n = utf8_len(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(e_));
            if (!n) return fail_here("Invalid UTF-8 byte at");
            ascii = false;
            if (escaped) out.append(p_, n);
            p_ += n;
            continue;
        }
        if (c != '\\') {
            if (escaped) out.push_back(static_cast<char>(c));
            ++p_;
            continue;
        }
        if (!escaped) {
            escaped = true;
            // Assigning drops whatever a reused buffer held and carries over the text read so far:
            // for ab\n the buffer starts as ab before the newline is added.
            out.assign(begin, static_cast<size_t>(p_ - begin));
        }
        if (p_ + 1 >= e_) return fail("Unterminated string starting at", start);
        char k = p_[1];
        const char* simple = std::strchr("\"\\/bfnrt", k);
        // strchr also finds the terminating NUL, so a NUL byte after the backslash needs the extra
        // test on k.
        if (simple && k) {
            static const char map[] = "\"\\/\b\f\n\r\t";
            // Both lists share their order: n is at index 5, and map[5] is the newline.
            out.push_back(map[simple - "\"\\/bfnrt"]);
            p_ += 2;
            continue;
        }
        if (k != 'u') return fail_here("Invalid \\escape");
        auto u4 = [&](const char* q, uint32_t& v) {
            if (e_ - q < 4) return false;
            v = 0;
            for (int i = 0; i < 4; ++i) {
                int h = hexval(q[i]);
                if (h < 0) return false;
                v = (v << 4) | static_cast<uint32_t>(h);
            }
            return true;
        };
        uint32_t cp;
        if (!u4(p_ + 2, cp)) return fail(("Invalid \\uXXXX escape"), pos() + 1);
        p_ += 6;
        // A high half joins a low half right after it: d83d and de00 give 0x10000 + ((0x3d << 10)
        // | 0x200) = 0x1f600. If the second escape is no low half, the cursor stays before it and
        // the next round reads it on its own.
        if (cp >= 0xd800 && cp <= 0xdbff && e_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            uint32_t lo;
            if (u4(p_ + 2, lo) && lo >= 0xdc00 && lo <= 0xdfff) {
                cp = 0x10000 + (((cp - 0xd800) << 10) | (lo - 0xdc00));
                p_ += 6;
            }
        }
        // The source bytes of an escape are ASCII, so the flag has to follow the decoded value.
        if (cp >= 0x80) ascii = false;
        put_utf8(out, cp);  // a lone surrogate takes its three-byte form
    }
    return fail("Unterminated string starting at", start);
}

bool Lexer::number(std::string_view& text, bool& integral) {
    const char* s = p_;
    const char* q = p_;
    if (q < e_ && *q == '-') ++q;
    if (q >= e_ || *q < '0' || *q > '9') return fail_here("Expecting value");
    if (*q == '0') {
        ++q;
    } else {
        while (q < e_ && *q >= '0' && *q <= '9') ++q;
    }
    integral = true;
    if (q + 1 < e_ && *q == '.' && q[1] >= '0' && q[1] <= '9') {
        integral = false;
        q += 2;
        while (q < e_ && *q >= '0' && *q <= '9') ++q;
    }
    // The exponent is scanned with a second pointer, so that 1e or 1e+ falls back to 1 with q
    // still before the e.
    if (q < e_ && (*q == 'e' || *q == 'E')) {
        const char* r = q + 1;
        if (r < e_ && (*r == '+' || *r == '-')) ++r;
        if (r < e_ && *r >= '0' && *r <= '9') {
            while (r < e_ && *r >= '0' && *r <= '9') ++r;
            integral = false;
            q = r;
        }
    }
    text = std::string_view(s, static_cast<size_t>(q - s));
    p_ = q;
    return true;
}

// A miss consumes nothing, which lets a minus sign that does not begin -Infinity go on to number()
// from the same position.
Lexer::Literal Lexer::literal() {
    auto is = [&](const char* word, size_t n) {
        if (static_cast<size_t>(e_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    };
    switch (peek()) {
        case 'n': return is("null", 4) ? kNull : kNone;
        case 't': return is("true", 4) ? kTrue : kNone;
        case 'f': return is("false", 5) ? kFalse : kNone;
        case 'N': return is("NaN", 3) ? kNaN : kNone;
        case 'I': return is("Infinity", 8) ? kInf : kNone;
        case '-': return is("-Infinity", 9) ? kNegInf : kNone;
        default: return kNone;
    }
}

namespace {

// Walks one value, checking it, building nothing.
bool skip_value(Lexer& l, int depth) {
    if (depth >= bounds::kMaxNesting) return l.fail_here("Nesting too deep");
    std::string b;
    std::string_view rv;
    bool e1, a1;
    char c = l.peek();
    if (c == '"') return l.string(b, rv, e1, a1);
    if (c == '{' || c == '[') {
        const char close = c == '{' ? '}' : ']';
        l.advance();
        l.ws();
        if (l.peek() == close) {
            l.advance();
            return true;
        }
        for (;;) {
            if (c == '{') {
                // A closing brace after a comma lands here, so {"a":1,} fails; in an array the
                // same slip ends in number() with "Expecting value".
                if (l.peek() != '"') return l.fail_here("Expecting property name enclosed in double quotes");
                if (!l.string(b, rv, e1, a1)) return false;
                l.ws();
                if (l.peek() != ':') return l.fail_here("Expecting ':' delimiter");
                l.advance();
                l.ws();
            }
            if (!skip_value(l, depth + 1)) return false;
            l.ws();
            char d = l.peek();
            if (d == close) {
                l.advance();
                return true;
            }
            if (d != ',') return l.fail_here("Expecting ',' delimiter");
            l.advance();
            l.ws();
        }
    }
    if (l.literal() != Lexer::kNone) return true;
    std::string_view num;
    bool integral;
    return l.number(num, integral);
}

}  // namespace

// Members are noted before the rest of the text is checked, so found may be filled even when an
// error comes back; test the error first.
Error check(const char* text, size_t n, std::string_view key, Found& found) {
    found = Found{};
    Lexer lx(text, n);
    lx.ws();
    if (lx.peek() != '{') {
        if (skip_value(lx, 0)) {
            lx.ws();
            if (!lx.at_end()) lx.fail_here("Extra data");
        }
        return lx.err;
    }
    found.object = true;
    lx.advance();
    lx.ws();
    std::string buf;
    if (lx.peek() == '}') {
        lx.advance();
    } else {
        for (;;) {
            if (lx.peek() != '"') {
                lx.fail_here("Expecting property name enclosed in double quotes");
                return lx.err;
            }
            std::string_view raw;
            bool escaped, ascii;
            if (!lx.string(buf, raw, escaped, ascii)) return lx.err;
            const bool match = (escaped ? std::string_view(buf) : raw) == key;
            lx.ws();
            if (lx.peek() != ':') {
                lx.fail_here("Expecting ':' delimiter");
                return lx.err;
            }
            lx.advance();
            lx.ws();
            const char* vstart = lx.ptr();
            const bool is_string = lx.peek() == '"';
            std::string vbuf;
            std::string_view vraw;
            bool vesc = false, vascii;
            // Depth starts at 1 because the value sits inside the top-level object, which this
            // function walks itself.
            if (is_string ? !lx.string(vbuf, vraw, vesc, vascii) : !skip_value(lx, 1)) return lx.err;
            if (match) {
                // The walk goes on after a match, and a later duplicate overwrites these fields:
                // {"k":1,"k":"x"} reports the string x.
                found.has = true;
                found.is_string = is_string;
                found.string_escaped = vesc;
                // In each case the value views the caller's text, which must outlive it. An
                // escaped string is cut from the text without its two quotes, still undecoded,
                // because vbuf ends with this round.
                if (!is_string)
                    found.value = std::string_view(vstart, static_cast<size_t>(lx.ptr() - vstart));
                else if (vesc)
                    found.value = std::string_view(vstart + 1, static_cast<size_t>(lx.ptr() - vstart) - 2);
                else
                    found.value = vraw;
            }
            lx.ws();
            char c = lx.peek();
            if (c == '}') {
                lx.advance();
                break;
            }
            if (c != ',') {
                lx.fail_here("Expecting ',' delimiter");
                return lx.err;
            }
            lx.advance();
            lx.ws();
        }
    }
    lx.ws();
    if (!lx.at_end()) lx.fail_here("Extra data");
    return lx.err;
}

}  // namespace orvane::rt::json
