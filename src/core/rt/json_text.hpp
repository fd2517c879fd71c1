// JSON text as the host's standard json module writes and reads it: the
// ASCII-only string escape of its writer, and a strict reader of one value
// (the same grammar: NaN, Infinity and -Infinity accepted, raw control
// characters refused inside strings), driven by a builder of the caller's
// values, plus a check-only pass that finds one member of a top-level object
// without building anything. Both refuse nesting beyond the package's bound
// for outside text as malformed ("Nesting too deep").
#pragma once

#include <bounds/nesting.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::rt::json {

// Appends `"text"` with every code point outside printable ASCII, the quote
// and the backslash escaped as the host's writer escapes them (ensure_ascii).
// `Unit` is a code point type (uint8_t, uint16_t or uint32_t).
template <class Unit>
void append_quoted(std::string& out, const Unit* s, size_t n) {
    static const char hex[] = "0123456789abcdef";
    auto u4 = [&](uint32_t c) {
        char b[6] = {'\\', 'u', hex[(c >> 12) & 15], hex[(c >> 8) & 15], hex[(c >> 4) & 15], hex[c & 15]};
        out.append(b, 6);
    };
    out.push_back('"');
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = static_cast<uint32_t>(s[i]);
        if (c >= 0x20 && c <= 0x7e && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            default:
                if (c >= 0x10000) {
                    uint32_t v = c - 0x10000;
                    u4(0xd800 | ((v >> 10) & 0x3ff));
                    u4(0xdc00 | (v & 0x3ff));
                } else {
                    u4(c);
                }
        }
    }
    out.push_back('"');
}

// A reading failure: the host's message and the offset in the text.
struct Error {
    const char* message = nullptr;
    size_t pos = 0;
    explicit operator bool() const { return message != nullptr; }
};

// Lexing shared by the reader and the check-only pass.
class Lexer {
public:
    Lexer(const char* text, size_t n) : b_(text), p_(text), e_(text + n) {}

    void ws() {
        while (p_ < e_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool at_end() const { return p_ >= e_; }
    char peek() const { return p_ < e_ ? *p_ : '\0'; }
    void advance() { ++p_; }
    size_t pos() const { return static_cast<size_t>(p_ - b_); }
    const char* ptr() const { return p_; }
    bool fail(const char* message, size_t pos) {
        if (!err.message) err = Error{message, pos};
        return false;
    }
    bool fail_here(const char* message) { return fail(message, pos()); }

    // A string at the current '"'. Its content goes to `out` as UTF-8 (lone
    // surrogates of \u escapes in their three-byte form) only when it has
    // escapes; otherwise `raw` spans it in the text. `ascii` tells whether
    // every byte is below 0x80.
    bool string(std::string& out, std::string_view& raw, bool& escaped, bool& ascii);

    // A number at the current position; `integral` when it has neither a
    // fraction nor an exponent.
    bool number(std::string_view& text, bool& integral);

    // true, false, null, NaN, Infinity, -Infinity: 0 when none matches.
    enum Literal { kNone, kNull, kTrue, kFalse, kNaN, kInf, kNegInf };
    Literal literal();

    Error err;

private:
    const char* b_;
    const char* p_;
    const char* e_;
};

// Checks one whole JSON text (a value and nothing but blanks after it) and,
// when it is an object, finds its last member named `key`.
struct Found {
    bool object = false;           // the value is an object
    bool has = false;              // it holds the key
    bool is_string = false;        // the member's value is a string
    bool string_escaped = false;   // ... holding escapes
    std::string_view value;        // the member's value as written (strings without quotes)
};
Error check(const char* text, size_t n, std::string_view key, Found& found);

// Reads one whole JSON text into the builder's values. The builder `B`
// offers: using Value; Value null(), boolean(bool), nan(), inf(bool neg),
// number(std::string_view, bool integral), string(std::string_view utf8, bool
// ascii), key(std::string_view utf8, bool ascii); Value object(); void
// put(Value& obj, Value&& key, Value&& v); void end_object(Value& obj);
// Value array(); void push(Value& arr, Value&& v). A builder may throw to
// stop.
template <class B>
class Reader {
public:
    using Value = typename B::Value;
    Reader(B& b, const char* text, size_t n) : b_(b), lx_(text, n) {}

    bool read(Value& out) {
        lx_.ws();
        if (!value(out, 0)) return false;
        lx_.ws();
        if (!lx_.at_end()) return lx_.fail_here("Extra data");
        return true;
    }
    Error error() const { return lx_.err; }

private:
    bool str(bool as_key, Value& out) {
        std::string_view raw;
        bool escaped, ascii;
        if (!lx_.string(buf_, raw, escaped, ascii)) return false;
        std::string_view s = escaped ? std::string_view(buf_) : raw;
        out = as_key ? b_.key(s, ascii) : b_.string(s, ascii);
        return true;
    }

    bool value(Value& out, int depth) {
        if (depth >= bounds::kMaxNesting) return lx_.fail_here("Nesting too deep");
        char c = lx_.peek();
        if (c == '"') return str(false, out);
        if (c == '{') {
            lx_.advance();
            out = b_.object();
            lx_.ws();
            if (lx_.peek() == '}') {
                lx_.advance();
                b_.end_object(out);
                return true;
            }
            for (;;) {
                if (lx_.peek() != '"') return lx_.fail_here("Expecting property name enclosed in double quotes");
                Value k;
                if (!str(true, k)) return false;
                lx_.ws();
                if (lx_.peek() != ':') return lx_.fail_here("Expecting ':' delimiter");
                lx_.advance();
                lx_.ws();
                Value v;
                if (!value(v, depth + 1)) return false;
                b_.put(out, std::move(k), std::move(v));
                lx_.ws();
                c = lx_.peek();
                if (c == '}') {
                    lx_.advance();
                    b_.end_object(out);
                    return true;
                }
                if (c != ',') return lx_.fail_here("Expecting ',' delimiter");
                lx_.advance();
                lx_.ws();
            }
        }
        if (c == '[') {
            lx_.advance();
            out = b_.array();
            lx_.ws();
            if (lx_.peek() == ']') {
                lx_.advance();
                return true;
            }
            for (;;) {
                Value v;
                if (!value(v, depth + 1)) return false;
                b_.push(out, std::move(v));
                lx_.ws();
                c = lx_.peek();
                if (c == ']') {
                    lx_.advance();
                    return true;
                }
                if (c != ',') return lx_.fail_here("Expecting ',' delimiter");
                lx_.advance();
                lx_.ws();
            }
        }
        switch (lx_.literal()) {
            case Lexer::kNull: out = b_.null(); return true;
            case Lexer::kTrue: out = b_.boolean(true); return true;
            case Lexer::kFalse: out = b_.boolean(false); return true;
            case Lexer::kNaN: out = b_.nan(); return true;
            case Lexer::kInf: out = b_.inf(false); return true;
            case Lexer::kNegInf: out = b_.inf(true); return true;
            case Lexer::kNone: break;
        }
        std::string_view num;
        bool integral;
        if (!lx_.number(num, integral)) return false;
        out = b_.number(num, integral);
        return true;
    }

    B& b_;
    Lexer lx_;
    std::string buf_;
};

}  // namespace orvane::rt::json
