/*
 * Works out byte layouts, pads, texts and lookups from plain strings and numbers, keeping no state
 * between calls. A sender sizes its buffer with rpc_frame_size before write_rpc_frame fills it,
 * and rpc_message_offset finds the message again in a received frame. The functions that return an
 * optional leave it empty for input that does not fit their rule.
 */
#include "gate/gateway.hpp"

#include <algorithm>
#include <cstdio>

namespace orvane::gate {

size_t rpc_frame_size(std::string_view full_name, std::string_view message) {
    return 4 + full_name.size() + 1 + message.size();
}

void write_rpc_frame(char* out, std::string_view full_name, std::string_view message) {
    // The count includes the zero byte: for the name "ab" it is 3, and the message starts at 4 + 3
    // = 7.
    const uint32_t count = static_cast<uint32_t>(full_name.size() + 1);
    for (int i = 0; i < 4; ++i) *out++ = static_cast<char>((count >> (8 * i)) & 0xFF);
    out = std::copy(full_name.begin(), full_name.end(), out);
    *out++ = '\0';
    std::copy(message.begin(), message.end(), out);
}

size_t rpc_message_offset(std::string_view frame) {
    uint64_t count = 0;
    size_t n = frame.size() < 4 ? frame.size() : 4;
    for (size_t i = 0; i < n; ++i) count |= static_cast<uint64_t>(static_cast<unsigned char>(frame[i])) << (8 * i);
    // Added in 64 bits, so a count near 2^32 cannot wrap round to a small offset inside the frame.
    uint64_t off = 4 + count;
    return off >= frame.size() ? frame.size() : static_cast<size_t>(off);
}

std::string pkcs5_pad(std::string_view data, size_t block) {
    // Aligned input still gets a whole block, so there is a pad to remove in either case: with
    // block 8, 13 bytes get 3 and 16 bytes get 8. `block` must not be 0, and above 255 n may not
    // fit in its byte.
    size_t n = block - data.size() % block;
    std::string out(data);
    out.append(n, static_cast<char>(n));
    return out;
}

std::optional<size_t> pkcs5_unpadded_size(std::string_view data, size_t block) {
    if (data.empty()) return std::nullopt;
    size_t n = static_cast<unsigned char>(data.back());
    if (n < 1 || n > block || n > data.size()) return std::nullopt;
    for (size_t i = data.size() - n; i < data.size(); ++i)
        if (static_cast<unsigned char>(data[i]) != n) return std::nullopt;
    return data.size() - n;
}

std::string mac_text(uint64_t node) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", unsigned((node >> 40) & 0xFF),
                  unsigned((node >> 32) & 0xFF), unsigned((node >> 24) & 0xFF), unsigned((node >> 16) & 0xFF),
                  unsigned((node >> 8) & 0xFF), unsigned(node & 0xFF));
    return buf;
}

std::optional<int> service_power(std::string_view channel_key) {
    if (channel_key.size() < 2) return std::nullopt;
    // The slice may hold a single character: "1234" gives 23, "12" gives 2.
    std::string_view slice = channel_key.substr(1, 2);
    int k = 0;
    for (char c : slice) {
        if (c < '0' || c > '9') return std::nullopt;
        k = k * 10 + (c - '0');
    }
    return k;
}

std::string auth_key_from_digest(std::string_view md5_hex) {
    return std::string(md5_hex.substr(kAuthKeyOffset, 8));
}

std::optional<size_t> match_broker(std::string_view wanted, const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == wanted) return i;
    // Every name contains the empty text, so without this a list of one broker would match it.
    if (wanted.empty()) return std::nullopt;
    std::optional<size_t> found;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].find(wanted) == std::string::npos) continue;
        if (found) return std::nullopt;  // ambiguous
        found = i;
    }
    return found;
}

}  // namespace orvane::gate
