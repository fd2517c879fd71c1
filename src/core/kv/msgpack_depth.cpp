/*
 * Walks the first MessagePack value with an explicit stack instead of recursion, so deep nesting
 * costs heap entries and not call stack. Each type byte either skips its payload or opens a
 * container, and the stack counts the values that each open container still awaits. The walk ends
 * when the limit is passed, the data runs out or the first value is complete; bytes after it are
 * not read.
 */
#include "kv/msgpack_depth.hpp"

#include <cstdint>
#include <vector>

namespace orvane::kv {

namespace {

// Lengths are stored most significant byte first: 01 02 gives 258. The caller checks that `width`
// bytes are there.
uint64_t big_endian(const unsigned char* p, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

bool msgpack_deeper_than(std::string_view data, int limit) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const uint64_t size = data.size();
    uint64_t at = 0;
    std::vector<uint64_t> open;  // values still to read in each open array or map
    // Reads `width` bytes of operand; false when the data ends first.
    auto operand = [&](int width, uint64_t* out) {
        // `at` never passes `size`, so the subtraction cannot wrap.
        if (size - at < static_cast<uint64_t>(width)) return false;
        *out = big_endian(p + at, width);
        at += static_cast<uint64_t>(width);
        return true;
    };
    auto skip = [&](uint64_t n) {
        if (size - at < n) return false;
        at += n;
        return true;
    };
    do {
        if (at >= size) return false;
        const unsigned char op = p[at++];
        uint64_t n = 0, children = 0;
        bool container = false;
        if (op <= 0x7f || op >= 0xe0 || op == 0xc0 || op == 0xc2 || op == 0xc3) {
        } else if (op <= 0x8f) {
            container = true;
            // A map awaits a key and a value per pair: 0x82 has two pairs, so 4 values.
            children = 2 * uint64_t(op & 0x0f);
        } else if (op <= 0x9f) {
            container = true;
            children = op & 0x0f;
        } else if (op <= 0xbf) {
            if (!skip(op & 0x1f)) return false;
        } else {
            switch (op) {
                case 0xc4: case 0xc5: case 0xc6: case 0xd9: case 0xda: case 0xdb: {  // bin, str
                    // The opcode's place in its group gives the length's width: 0xc5 gives 1 << 1
                    // = 2 bytes.
                    const int width = op <= 0xc6 ? 1 << (op - 0xc4) : 1 << (op - 0xd9);
                    if (!operand(width, &n) || !skip(n)) return false;
                    break;
                }
                case 0xc7: case 0xc8: case 0xc9:  // ext: length, type, data
                    if (!operand(1 << (op - 0xc7), &n) || !skip(n + 1)) return false;
                    break;
                case 0xca: if (!skip(4)) return false; break;
                case 0xcb: if (!skip(8)) return false; break;
                case 0xcc: case 0xcd: case 0xce: case 0xcf: if (!skip(uint64_t(1) << (op - 0xcc))) return false; break;
                case 0xd0: case 0xd1: case 0xd2: case 0xd3: if (!skip(uint64_t(1) << (op - 0xd0))) return false; break;
                case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:  // fixext: type, data
                    if (!skip(1 + (uint64_t(1) << (op - 0xd4)))) return false;
                    break;
                case 0xdc: case 0xdd:
                    if (!operand(op == 0xdc ? 2 : 4, &children)) return false;
                    container = true;
                    break;
                case 0xde: case 0xdf:
                    if (!operand(op == 0xde ? 2 : 4, &n)) return false;
                    container = true;
                    children = 2 * n;
                    break;
                default: return false;  // 0xc1: never used
            }
        }
        if (container) {
            // Tested before the push, so with limit 2 the third nested container returns true,
            // even an empty one.
            if (static_cast<int>(open.size()) >= limit) return true;
            if (children) {
                open.push_back(children);
                // In a do-while this jumps to the loop condition, which holds after the push.
                continue;
            }
        }
        // One value done: it fills a place in each array or map it closes.
        while (!open.empty() && --open.back() == 0) open.pop_back();
    } while (!open.empty());
    return false;
}

}  // namespace orvane::kv
