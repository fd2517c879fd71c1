#include "kv/pickle_scan.hpp"

#include "bounds/nesting.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

namespace orvane::kv {

namespace {

// Largest element count or byte size an array state may describe; anything
// larger cannot be backed by a reply anyway.
constexpr int64_t kMaxSize = int64_t(1) << 56;

struct Refused {
    std::string why;
};

[[noreturn]] void refuse(std::string why) { throw Refused{std::move(why)}; }

// The refusals of the per-opcode steps, kept out of line so the steps stay small.
[[noreturn, gnu::noinline, gnu::cold]] void past_end(const char* what, uint64_t n) {
    refuse(std::string("malformed reply: ") + what + " of " + std::to_string(n) + " bytes runs past the end of the pickle");
}
[[noreturn, gnu::noinline, gnu::cold]] void memo_beyond(uint64_t index, size_t stored) {
    refuse("malformed reply: memo index " + std::to_string(index) + " beyond the " + std::to_string(stored) +
           " entries stored");
}
[[noreturn, gnu::noinline, gnu::cold]] void underflow() { refuse("malformed reply: unpickling stack underflow"); }

enum class Kind : uint8_t { None, Bool, Int, BigInt, Float, Str, RawStr, Bytes, Tuple, List, Dict, Set, Global, Obj, Nil };

// A value on the stack or in the memo. Scalars live in the reference itself
// (a text or byte string as the offset of its opcode, read again when it is
// looked at), so the element lists of large arrays cost one word per element.
using Ref = uint64_t;
constexpr Ref kNil = static_cast<Ref>(Kind::Nil);

// Containers and calls.
struct Node {
    Kind kind = Kind::Nil;
    std::vector<Ref> items;  // Tuple; Dict as key, value pairs
    size_t count = 0;        // List, Set: how many elements (their values are never needed)
    std::string_view module, name;  // Global
    Ref callable = kNil;     // Obj: what was called (a Global, usually)
    Ref args = kNil;         // Obj: its argument tuple
    Ref state = kNil;        // Obj: the last state BUILD gave it
    int depth = 1;           // levels of values held, itself included
};

Kind kind_of(Ref r) { return static_cast<Kind>(r & 15); }

// What a reference stands for, ready to read.
struct Val {
    Kind kind = Kind::Nil;
    int64_t ival = 0;       // Int, Bool
    std::string_view text;  // Str (UTF-8), Bytes (content), Global (module)
    std::string_view name;  // Global
    const Node* n = nullptr;
};

bool is(const Val& g, std::string_view module, std::string_view name) {
    return g.kind == Kind::Global && g.text == module && g.name == name;
}

bool is_numpy_multiarray(const Val& g, std::string_view name) {
    return g.kind == Kind::Global && g.name == name &&
           (g.text == "numpy.core.multiarray" || g.text == "numpy._core.multiarray");
}

int64_t code_points(std::string_view utf8) {
    int64_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

uint64_t little_endian(std::string_view s, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

// Width of the length operand of an opcode that carries a text or byte string.
size_t length_width(unsigned char op) {
    switch (op) {
        case 'C': case 0x8c: return 1;
        case 'B': case 'X': return 4;
        default: return 8;  // BINBYTES8, BINUNICODE8, BYTEARRAY8
    }
}

// What an array state needs to know of a dtype.
struct Descr {
    int64_t itemsize = 0;
    int64_t mask_size = 0;  // item size of the boolean mask dtype NumPy derives
    bool objects = false;
    bool fields = false;
    int64_t flags = 0;  // the item flags NumPy derives for such a dtype
};

// Item flags that decide how NumPy treats an item's bytes: holds references,
// pickles as a list, is one pointer, must be zeroed before use, is read
// through the type's item getter (which a scalar calls with no array).
constexpr int64_t kItemFlags = 0x2f;

class Scanner {
public:
    explicit Scanner(std::string_view data) : p_(data) {
        // Each memo entry takes an opcode of at least one byte.
        memo_.reserve(data.size() / 8);
        stack_.reserve(1024);
    }

    void run() {
        while (true) {
            if (at_ >= p_.size()) return;  // no STOP: the reader reports the truncation
            unsigned char op = static_cast<unsigned char>(p_[at_++]);
            if (step(op)) return;
        }
    }

private:
    std::string_view p_;
    size_t at_ = 0;
    std::vector<Node> nodes_;
    std::vector<Ref> stack_;
    std::vector<size_t> marks_;
    std::vector<Ref> memo_;

    // ---- values

    static Ref inline_ref(Kind k, uint64_t payload = 0) { return (payload << 4) | static_cast<Ref>(k); }
    Ref make(Kind k) {
        nodes_.emplace_back();
        nodes_.back().kind = k;
        return inline_ref(k, nodes_.size() - 1);
    }
    Node& heavy(Ref r) { return nodes_[static_cast<size_t>(r >> 4)]; }
    static bool is_heavy(Kind k) { return k >= Kind::Tuple && k <= Kind::Obj; }

    // The value `holder` now holds `held`: as deep as the replies' bound allows.
    // (Held values are complete when a pickler stores them, so the depth is
    // counted as they are put in.)
    void holds(Ref holder, Ref held) {
        if (!is_heavy(kind_of(held))) return;
        Node& h = heavy(holder);
        const int d = heavy(held).depth + 1;
        if (d <= h.depth) return;
        if (d > orvane::bounds::kMaxNesting)
            refuse("malformed reply: values nested deeper than " + std::to_string(orvane::bounds::kMaxNesting) +
                   " levels");
        h.depth = d;
    }
    void holds_all(Ref holder, const Ref* first, size_t count) {
        for (size_t i = 0; i < count; ++i) holds(holder, first[i]);
    }

    Val val(Ref r) {
        Val v;
        v.kind = kind_of(r);
        switch (v.kind) {
            case Kind::Int: v.ival = static_cast<int64_t>(r) >> 4; break;
            case Kind::Bool: v.ival = static_cast<int64_t>(r >> 4); break;
            case Kind::Str: case Kind::Bytes: {
                size_t op_at = static_cast<size_t>(r >> 4);
                size_t width = length_width(static_cast<unsigned char>(p_[op_at]));
                size_t len = static_cast<size_t>(little_endian(p_, op_at + 1, width));
                v.text = p_.substr(op_at + 1 + width, len);
                break;
            }
            default:
                if (is_heavy(v.kind)) {
                    v.n = &heavy(r);
                    v.text = v.n->module;
                    v.name = v.n->name;
                }
        }
        return v;
    }
    const std::vector<Ref>& items(Ref r) {
        static const std::vector<Ref> none;
        return is_heavy(kind_of(r)) ? heavy(r).items : none;
    }
    Ref integer(int64_t v) {
        if (v < -(int64_t(1) << 59) || v >= (int64_t(1) << 59)) return inline_ref(Kind::BigInt);
        return (static_cast<uint64_t>(v) << 4) | static_cast<Ref>(Kind::Int);
    }

    // ---- reading operands

    [[gnu::always_inline]] std::string_view take(size_t n, const char* what) {
        if (n > p_.size() - at_) past_end(what, n);
        std::string_view s(p_.data() + at_, n);
        at_ += n;
        return s;
    }
    [[gnu::always_inline]] uint64_t take_uint(size_t width, const char* what) {
        std::string_view s = take(width, what);
        return little_endian(s, 0, width);
    }
    std::string_view take_line(const char* what) {
        size_t end = p_.find('\n', at_);
        if (end == std::string_view::npos)
            refuse(std::string("malformed reply: ") + what + " runs past the end of the pickle");
        std::string_view s = p_.substr(at_, end - at_);
        at_ = end + 1;
        return s;
    }
    [[gnu::always_inline]] void take_sized(size_t width, const char* what) {
        uint64_t n = take_uint(width, what);
        if (n > p_.size() - at_) past_end(what, n);
        at_ += static_cast<size_t>(n);
    }

    // ---- the stack

    size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    [[gnu::always_inline]] void need(size_t n) {
        if (stack_.size() < fence() + n) underflow();
    }
    Ref pop() {
        need(1);
        Ref r = stack_.back();
        stack_.pop_back();
        return r;
    }
    Ref top() {
        need(1);
        return stack_.back();
    }
    void push(Ref r) { stack_.push_back(r); }
    std::vector<Ref> pop_mark() {
        if (marks_.empty()) refuse("malformed reply: no MARK on the unpickling stack");
        size_t m = marks_.back();
        marks_.pop_back();
        std::vector<Ref> out(stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
        stack_.resize(m);
        return out;
    }
    Ref container(Kind k, std::vector<Ref> contents) {
        Ref r = make(k);
        holds_all(r, contents.data(), contents.size());
        heavy(r).items = std::move(contents);
        return r;
    }
    Ref text_line_int(std::string_view line) {
        // INT, LONG and their text forms; "00" and "01" are the booleans.
        if (line == "00" || line == "01") return inline_ref(Kind::Bool, line == "01");
        if (!line.empty() && line.back() == 'L') line.remove_suffix(1);
        std::string s(line);
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(s.c_str(), &end, 10);
        if (s.empty() || end != s.c_str() + s.size()) {
            // Digits beyond 64 bits are still a number; anything else is not.
            size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
            if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos)
                refuse("malformed reply: a text integer is no number");
            return inline_ref(Kind::BigInt);
        }
        if (errno == ERANGE) return inline_ref(Kind::BigInt);
        return integer(v);
    }
    uint64_t memo_index_line(std::string_view line) {
        std::string s(line);
        char* end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(s.c_str(), &end, 10);
        if (s.empty() || end != s.c_str() + s.size() || s[0] == '-')
            refuse("malformed reply: a memo index is no number");
        return errno == ERANGE ? std::numeric_limits<uint64_t>::max() : v;
    }

    // ---- the memo

    [[gnu::always_inline]] void put(uint64_t index) {
        Ref value = top();
        if (index > memo_.size()) memo_beyond(index, memo_.size());
        if (index == memo_.size()) memo_.push_back(value);
        else memo_[static_cast<size_t>(index)] = value;
    }
    void get(uint64_t index) {
        if (index >= memo_.size())
            refuse("malformed reply: memo index " + std::to_string(index) + " names no stored entry");
        push(memo_[static_cast<size_t>(index)]);
    }

    // ---- dtypes and array states

    std::optional<Descr> descr(Ref r, int depth = 0) {
        if (depth > 32) return std::nullopt;
        Val d = val(r);
        if (d.kind != Kind::Obj || !is(val(d.n->callable), "numpy", "dtype")) return std::nullopt;
        const auto& args = items(d.n->args);
        if (kind_of(d.n->args) != Kind::Tuple || args.empty()) return std::nullopt;
        Val ts = val(args[0]);
        if (ts.kind != Kind::Str) return std::nullopt;
        std::string_view t = ts.text;
        if (!t.empty() && (t[0] == '<' || t[0] == '>' || t[0] == '|' || t[0] == '=')) t.remove_prefix(1);
        if (t.empty()) return std::nullopt;
        char code = t[0];
        std::string_view digits = t.substr(1);
        int64_t n = 0;
        for (char c : digits) {
            if (c < '0' || c > '9' || n > kMaxSize) return std::nullopt;
            n = n * 10 + (c - '0');
        }
        Descr out;
        bool flexible = false;
        switch (code) {
            case 'O': out.itemsize = 8; out.objects = true; out.flags = 63; break;
            case '?': out.itemsize = 1; break;
            case 'b': case 'i': case 'u': case 'f': case 'c': case 'M': case 'm':
                if (digits.empty() || (code == 'b' && n != 1)) return std::nullopt;
                out.itemsize = n;
                break;
            case 'V': case 'S': out.itemsize = n; flexible = true; break;
            case 'U': out.itemsize = n * 4; flexible = true; out.flags = 8; break;
            default: return std::nullopt;
        }
        out.mask_size = 1;
        if (d.n->state != kNil) {
            if (kind_of(d.n->state) != Kind::Tuple) return std::nullopt;
            const auto& s = items(d.n->state);
            if (s.size() != 8 && s.size() != 9) return std::nullopt;
            // A time type's state ends with its unit; NumPy 2 reads that
            // item without looking whether it is there.
            if ((code == 'M' || code == 'm') && s.size() != 9) return std::nullopt;
            Val elsize = val(s[5]), alignment = val(s[6]), flags = val(s[7]);
            if (elsize.kind != Kind::Int || alignment.kind != Kind::Int || flags.kind != Kind::Int) return std::nullopt;
            // Sized types carry their size and alignment in the state (NumPy
            // may take either as given); fixed types carry -1 for both.
            if (flexible) {
                if (elsize.ival < 0 || elsize.ival > kMaxSize || (code == 'U' && elsize.ival % 4)) return std::nullopt;
                if (alignment.ival < 1 || alignment.ival > 64) return std::nullopt;
                out.itemsize = elsize.ival;
            } else if (elsize.ival != -1 || alignment.ival != -1) {
                return std::nullopt;
            }
            if (kind_of(s[2]) != Kind::None) {
                // (base dtype, shape): the item is a block of base items.
                const auto& sub = items(s[2]);
                if (kind_of(s[2]) != Kind::Tuple || sub.size() != 2) return std::nullopt;
                auto base = descr(sub[0], depth + 1);
                auto count = element_count(sub[1]);
                if (!base || !count || *count > kMaxSize / (base->itemsize ? base->itemsize : 1)) return std::nullopt;
                if (base->itemsize * *count != out.itemsize) return std::nullopt;
                out.objects = base->objects;
                out.flags = base->flags;
                out.mask_size = base->mask_size * *count;
            }
            if (kind_of(s[3]) != Kind::None || kind_of(s[4]) != Kind::None) {
                if (!field_layout(s[3], s[4], out, depth)) return std::nullopt;
            }
            // NumPy keeps the state's flags: they must be the ones the layout
            // implies, or it reads pointers as plain bytes (or bytes as
            // pointers) and leaves object slots unset.
            if (flags.ival != -1 && (flags.ival & kItemFlags) != (out.flags & kItemFlags)) return std::nullopt;
        }
        return out;
    }

    bool field_layout(Ref names_ref, Ref fields_ref, Descr& out, int depth) {
        if (kind_of(names_ref) != Kind::Tuple || kind_of(fields_ref) != Kind::Dict) return false;
        const auto& names = items(names_ref);
        const auto& fields = items(fields_ref);
        if (fields.size() != 2 * names.size()) return false;
        struct Span {
            int64_t begin, end;
            bool objects;
        };
        std::vector<Span> spans;
        out.fields = true;
        out.mask_size = 0;
        out.objects = false;
        out.flags = 16;
        // Every name once, each with one entry: a repeated key would leave a
        // name without a field once the host builds the map.
        std::unordered_set<std::string_view> named, keyed;
        for (Ref n : names) {
            Val name = val(n);
            if (name.kind != Kind::Str || !named.insert(name.text).second) return false;
        }
        for (size_t i = 0; i < fields.size(); i += 2) {
            Val key = val(fields[i]);
            if (key.kind != Kind::Str || !named.count(key.text) || !keyed.insert(key.text).second) return false;
            if (kind_of(fields[i + 1]) != Kind::Tuple) return false;
            const auto& f = items(fields[i + 1]);
            if (f.size() < 2 || f.size() > 3) return false;
            auto fd = descr(f[0], depth + 1);
            Val off = val(f[1]);
            if (!fd || off.kind != Kind::Int || off.ival < 0 || off.ival > out.itemsize ||
                fd->itemsize > out.itemsize - off.ival)
                return false;
            spans.push_back({off.ival, off.ival + fd->itemsize, fd->objects});
            out.objects |= fd->objects;
            out.flags |= fd->flags & ~int64_t(4 | 32 | 64);
            out.mask_size += fd->mask_size;
        }
        // An object field that shares bytes with another field could be
        // written as plain bytes and then read as a pointer.
        for (size_t i = 0; i < spans.size(); ++i)
            for (size_t j = 0; j < spans.size(); ++j)
                if (i != j && (spans[i].objects || spans[j].objects) && spans[i].begin < spans[j].end &&
                    spans[j].begin < spans[i].end)
                    return false;
        return true;
    }

    std::optional<int64_t> element_count(Ref shape) {
        Val s = val(shape);
        if (s.kind == Kind::Int) return s.ival >= 0 && s.ival <= kMaxSize ? std::optional<int64_t>(s.ival) : std::nullopt;
        if (s.kind != Kind::Tuple) return std::nullopt;
        int64_t count = 1;
        bool zero = false;
        for (Ref r : s.n->items) {
            Val d = val(r);
            if (d.kind != Kind::Int || d.ival < 0) return std::nullopt;
            if (d.ival == 0) zero = true;
            else if (count > kMaxSize / d.ival) return std::nullopt;
            else count *= d.ival;
        }
        return zero ? 0 : count;
    }

    // Byte length of a value NumPy reads as raw array data, when it is one.
    std::optional<int64_t> byte_length(Ref r) {
        Val v = val(r);
        if (v.kind == Kind::Bytes) return static_cast<int64_t>(v.text.size());
        if (v.kind == Kind::Str) return code_points(v.text);  // read as Latin-1
        if (v.kind != Kind::Obj || kind_of(v.n->args) != Kind::Tuple) return std::nullopt;
        Val f = val(v.n->callable);
        const auto& args = items(v.n->args);
        bool builtin = f.kind == Kind::Global && (f.text == "builtins" || f.text == "__builtin__");
        // Protocol 2 spells bytes as _codecs.encode(text, "latin1") and
        // bytearray(text, "latin-1"); an empty one as bytes().
        if ((is(f, "_codecs", "encode") || (builtin && f.name == "bytearray")) && args.size() == 2) {
            Val text = val(args[0]), enc = val(args[1]);
            if (text.kind == Kind::Str && enc.kind == Kind::Str &&
                (enc.text == "latin1" || enc.text == "latin-1" || enc.text == "iso-8859-1"))
                return code_points(text.text);
            return std::nullopt;
        }
        if (builtin && (f.name == "bytes" || f.name == "bytearray")) {
            if (args.empty()) return 0;
            // Of a byte string: bytearray(b"..."), at protocol 2 bytearray(_codecs.encode(...)).
            if (args.size() == 1 && kind_of(args[0]) != Kind::Str) return byte_length(args[0]);
        }
        return std::nullopt;
    }

    void check_array_data(Ref shape, const Descr& d, Ref data, const char* what) {
        auto count = element_count(shape);
        if (!count) refuse(std::string("malformed reply: ") + what + " has a shape that is no tuple of counts");
        if (d.objects) {
            if (kind_of(data) != Kind::List)
                refuse(std::string("malformed reply: ") + what + " of objects carries no element list");
            size_t have = heavy(data).count;
            if (static_cast<int64_t>(have) != *count)
                refuse(std::string("malformed reply: ") + what + " of " + std::to_string(*count) + " elements carries " +
                       std::to_string(have));
            return;
        }
        auto length = byte_length(data);
        if (!length) refuse(std::string("malformed reply: ") + what + " carries no byte string");
        if (d.itemsize && *count > kMaxSize / d.itemsize)
            refuse(std::string("malformed reply: ") + what + " is too large");
        if (*length != *count * d.itemsize)
            refuse(std::string("malformed reply: ") + what + " of " + std::to_string(*count) + " items of " +
                   std::to_string(d.itemsize) + " bytes carries " + std::to_string(*length) + " bytes");
    }

    // 0: no array; 1: an ndarray; 2: a masked array.
    int array_kind(const Val& obj) {
        if (obj.kind != Kind::Obj) return 0;
        Val f = val(obj.n->callable);
        auto kind_of_class = [&](const Val& c) {
            if (is(c, "numpy.ma.core", "MaskedArray") || is(c, "numpy.ma", "MaskedArray")) return 2;
            return is(c, "numpy", "ndarray") ? 1 : 0;
        };
        if (is_numpy_multiarray(f, "_reconstruct")) {
            // Whatever class it builds, the state goes to ndarray's reader
            // unless the class is the masked array.
            const auto& args = items(obj.n->args);
            if (kind_of(obj.n->args) == Kind::Tuple && !args.empty() && kind_of_class(val(args[0])) == 2) return 2;
            return 1;
        }
        if (is(f, "numpy.ma.core", "_mareconstruct")) return 2;
        return kind_of_class(f);
    }

    Descr array_descr(Ref r, const char* what) {
        auto d = descr(r);
        if (!d) refuse(std::string("malformed reply: ") + what + " names no dtype that can be checked");
        return *d;
    }

    void check_build(Ref inst, Ref state) {
        Val obj = val(inst);
        int kind = array_kind(obj);
        const auto& st = items(state);
        bool tuple = kind_of(state) == Kind::Tuple;
        if (kind == 1) {
            // (version, shape, dtype, is_fortran, data) or the form without version.
            if (!tuple || (st.size() != 5 && st.size() != 4))
                refuse("malformed reply: an array state is no tuple of 4 or 5 items");
            size_t o = st.size() == 5 ? 1 : 0;
            Descr d = array_descr(st[o + 1], "an array state");
            check_array_data(st[o], d, st[o + 3], "an array state");
        } else if (kind == 2) {
            // (version, shape, dtype, is_fortran, data, mask, fill value).
            if (!tuple || st.size() != 7) refuse("malformed reply: a masked array state is no tuple of 7 items");
            Descr d = array_descr(st[2], "a masked array state");
            check_array_data(st[1], d, st[4], "a masked array state");
            Descr mask;
            mask.itemsize = d.mask_size;
            check_array_data(st[1], mask, st[5], "a masked array's mask");
        } else if (obj.kind == Kind::Obj && is(val(obj.n->callable), "numpy", "dtype")) {
            heavy(inst).state = state;
            if (!descr(inst)) refuse("malformed reply: a dtype state does not describe its items");
            return;
        }
        if (obj.kind == Kind::Obj) heavy(inst).state = state;
        if (is_heavy(obj.kind)) holds(inst, state);
    }

    // Calls whose arguments NumPy trusts.
    void check_call(Ref callable, Ref args_ref) {
        if (kind_of(args_ref) != Kind::Tuple) return;
        Val f = val(callable);
        const auto& args = items(args_ref);
        if (is_numpy_multiarray(f, "scalar") && !args.empty()) {
            Descr d = array_descr(args[0], "a scalar");
            if (d.objects) {
                if (d.fields) refuse("malformed reply: a scalar of a dtype with object fields");
                return;
            }
            if (args.size() != 2) refuse("malformed reply: a scalar carries no byte string");
            auto length = byte_length(args[1]);
            if (!length || *length != d.itemsize)
                refuse("malformed reply: a scalar of " + std::to_string(d.itemsize) + " bytes carries another length");
        } else if (is(f, "numpy.core.numeric", "_frombuffer") || is(f, "numpy._core.numeric", "_frombuffer")) {
            if (args.size() >= 2 && array_descr(args[1], "a buffer array").objects)
                refuse("malformed reply: a buffer array of objects");
        }
    }

    static bool byte_string_type(const Val& f) {
        return f.kind == Kind::Global && (f.text == "builtins" || f.text == "__builtin__") &&
               (f.name == "bytes" || f.name == "bytearray");
    }

    Ref call(Ref callable, Ref args) {
        check_call(callable, args);
        Ref r = make(Kind::Obj);
        heavy(r).callable = callable;
        heavy(r).args = args;
        holds(r, args);
        // bytes(n) and bytearray(n) allocate n zero bytes: a reply gives the
        // bytes themselves, in one of the forms picklers write.
        if (byte_string_type(val(callable)) && !byte_length(r)) byte_string_size();
        return r;
    }

    [[noreturn]] static void byte_string_size() {
        refuse("malformed reply: a byte string is given by its size, not its bytes");
    }

    Ref global(std::string_view module, std::string_view name) {
        Ref r = make(Kind::Global);
        heavy(r).module = module;
        heavy(r).name = name;
        return r;
    }

    void add_to(Ref target, const Ref* first, size_t count, Kind want) {
        // Items added to anything but the modelled container go to an
        // object's own append/update; they need no model.
        if (is_heavy(kind_of(target))) holds_all(target, first, count);
        if (kind_of(target) != want) return;
        Node& n = heavy(target);
        if (want == Kind::Dict) n.items.insert(n.items.end(), first, first + count);
        else n.count += count;
    }
    Ref sequence(Kind k, const std::vector<Ref>& contents) {
        Ref r = make(k);
        holds_all(r, contents.data(), contents.size());
        heavy(r).count = contents.size();
        return r;
    }

    Ref string_ref(Kind k, unsigned char op) {
        // The opcode starts one byte before its operand.
        Ref r = inline_ref(k, at_ - 1);
        take_sized(length_width(op), k == Kind::Str ? "a text" : "a byte string");
        return r;
    }

    // One opcode; true at STOP.
    bool step(unsigned char op) {
        switch (op) {
            case 0x80: {  // PROTO
                uint64_t v = take_uint(1, "PROTO");
                if (v > 5) refuse("malformed reply: pickle protocol " + std::to_string(v) + " is not read");
                break;
            }
            case 0x95: {  // FRAME
                uint64_t n = take_uint(8, "FRAME");
                if (n > p_.size() - at_)
                    refuse("malformed reply: a frame of " + std::to_string(n) + " bytes runs past the end of the pickle");
                break;
            }
            case '.': need(1); return true;  // STOP
            case '(': marks_.push_back(stack_.size()); break;
            case '0':  // POP: a value, or the MARK the stack stands at
                if (!marks_.empty() && marks_.back() == stack_.size()) marks_.pop_back();
                else pop();
                break;
            case '1': pop_mark(); break;
            case '2': push(top()); break;
            case 'N': push(inline_ref(Kind::None)); break;
            case 0x88: case 0x89: push(inline_ref(Kind::Bool, op == 0x88)); break;
            case 'I': case 'L': push(text_line_int(take_line("a text integer"))); break;
            case 'J': push(integer(static_cast<int32_t>(take_uint(4, "BININT")))); break;
            case 'K': push(integer(static_cast<int64_t>(take_uint(1, "BININT1")))); break;
            case 'M': push(integer(static_cast<int64_t>(take_uint(2, "BININT2")))); break;
            case 0x8a: take_sized(1, "LONG1"); push(inline_ref(Kind::BigInt)); break;
            case 0x8b: {
                uint64_t n = take_uint(4, "LONG4");
                if (n > 0x7fffffffULL) refuse("malformed reply: LONG4 has a negative length");
                at_ -= 4;
                take_sized(4, "LONG4");
                push(inline_ref(Kind::BigInt));
                break;
            }
            case 'F': take_line("FLOAT"); push(inline_ref(Kind::Float)); break;
            case 'G': take(8, "BINFLOAT"); push(inline_ref(Kind::Float)); break;
            case 'S': take_line("STRING"); push(inline_ref(Kind::RawStr)); break;
            case 'V': take_line("UNICODE"); push(inline_ref(Kind::RawStr)); break;
            case 'T': case 'U':  // BINSTRING, SHORT_BINSTRING: text or bytes as the reader is set up
                take_sized(op == 'T' ? 4 : 1, "a byte string");
                push(inline_ref(Kind::RawStr));
                break;
            case 'X': case 0x8c: case 0x8d: push(string_ref(Kind::Str, op)); break;  // BINUNICODE and kin
            case 'B': case 'C': case 0x8e: case 0x96: push(string_ref(Kind::Bytes, op)); break;  // BINBYTES, BYTEARRAY8
            case 0x97: refuse("malformed reply: out-of-band buffers are not read");
            case 0x98: top(); break;  // READONLY_BUFFER
            case ')': push(container(Kind::Tuple, {})); break;
            case 't': push(container(Kind::Tuple, pop_mark())); break;
            case 0x85: case 0x86: case 0x87: {
                size_t n = op - 0x84;
                need(n);
                std::vector<Ref> tuple(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
                stack_.resize(stack_.size() - n);
                push(container(Kind::Tuple, std::move(tuple)));
                break;
            }
            case ']': push(sequence(Kind::List, {})); break;
            case 'l': push(sequence(Kind::List, pop_mark())); break;
            case 'a': {
                Ref v = pop();
                add_to(top(), &v, 1, Kind::List);
                break;
            }
            case 'e': case 'u': case 0x90: {  // APPENDS, SETITEMS, ADDITEMS
                if (marks_.empty()) refuse("malformed reply: no MARK on the unpickling stack");
                size_t m = marks_.back();
                marks_.pop_back();
                size_t count = stack_.size() - m;
                if (op == 'u' && count % 2) refuse("malformed reply: odd number of items for SETITEMS");
                if (m == fence()) refuse("malformed reply: unpickling stack underflow");
                Ref target = stack_[m - 1];
                add_to(target, stack_.data() + m, count, op == 'e' ? Kind::List : op == 'u' ? Kind::Dict : Kind::Set);
                stack_.resize(m);
                break;
            }
            case '}': push(container(Kind::Dict, {})); break;
            case 'd': {
                std::vector<Ref> pairs = pop_mark();
                if (pairs.size() % 2) refuse("malformed reply: odd number of items for DICT");
                push(container(Kind::Dict, std::move(pairs)));
                break;
            }
            case 's': {
                Ref pair[2];
                pair[1] = pop();
                pair[0] = pop();
                add_to(top(), pair, 2, Kind::Dict);
                break;
            }
            case 0x8f: push(sequence(Kind::Set, {})); break;
            case 0x91: push(sequence(Kind::Set, pop_mark())); break;
            case 'c': {  // GLOBAL
                std::string_view module = take_line("GLOBAL");
                std::string_view name = take_line("GLOBAL");
                push(global(module, name));
                break;
            }
            case 0x93: {  // STACK_GLOBAL
                Val name = val(pop());
                Val module = val(pop());
                if (name.kind != Kind::Str || module.kind != Kind::Str)
                    refuse("malformed reply: STACK_GLOBAL requires texts");
                push(global(module.text, name.text));
                break;
            }
            case 'i': {  // INST
                std::string_view module = take_line("INST");
                std::string_view name = take_line("INST");
                Ref args = container(Kind::Tuple, pop_mark());
                push(call(global(module, name), args));
                break;
            }
            case 'o': {  // OBJ
                std::vector<Ref> args = pop_mark();
                if (args.empty()) refuse("malformed reply: OBJ without a class");
                Ref cls = args.front();
                args.erase(args.begin());
                push(call(cls, container(Kind::Tuple, std::move(args))));
                break;
            }
            case 'R': case 0x81: {  // REDUCE, NEWOBJ
                Ref args = pop();
                Ref f = pop();
                push(call(f, args));
                break;
            }
            case 0x92: {  // NEWOBJ_EX
                Ref kwargs = pop();
                Ref args = pop();
                Ref cls = pop();
                if (byte_string_type(val(cls)) && (kind_of(kwargs) != Kind::Dict || !items(kwargs).empty()))
                    byte_string_size();
                push(call(cls, args));
                break;
            }
            case 'b': {  // BUILD
                Ref state = pop();
                check_build(top(), state);
                break;
            }
            case 'p': put(memo_index_line(take_line("PUT"))); break;
            case 'q': put(take_uint(1, "BINPUT")); break;
            case 'r': put(take_uint(4, "LONG_BINPUT")); break;
            case 0x94: put(memo_.size()); break;  // MEMOIZE
            case 'g': get(memo_index_line(take_line("GET"))); break;
            case 'h': get(take_uint(1, "BINGET")); break;
            case 'j': get(take_uint(4, "LONG_BINGET")); break;
            case 0x82: case 0x83: case 0x84: refuse("malformed reply: extension codes are not read");
            case 'P': case 'Q': refuse("malformed reply: persistent ids are not read");
            default: {
                static const char kHex[] = "0123456789abcdef";
                std::string code = "0x";
                code += kHex[op >> 4];
                code += kHex[op & 15];
                refuse("malformed reply: opcode " + code + " at byte " + std::to_string(at_ - 1) +
                       " is no pickle opcode");
            }
        }
        return false;
    }
};

}  // namespace

std::string pickle_refusal(std::string_view data) {
    try {
        Scanner(data).run();
    } catch (const Refused& r) {
        return r.why;
    } catch (const std::bad_alloc&) {
        return "malformed reply: it is too large to check";
    }
    return {};
}

}  // namespace orvane::kv
