/*
 * Packs and unpacks desk frames byte by byte, so the integers are little-endian on any host, with
 * desk_frame and parse_desk_header sharing the field offsets 0, 4 and 8.
 */
#include "gate/desk_frame.hpp"

#include <algorithm>
#include <cstring>

namespace orvane::gate {

namespace {

void put_u32le(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_u32le(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::string desk_marker_field(std::string_view marker) {
    std::string field(marker.substr(0, 4));
    field.resize(4, '\0');
    return field;
}

std::string desk_frame(std::string_view marker, uint32_t packet_type, std::string_view body) {
    std::string out = desk_marker_field(marker);
    out.reserve(kDeskHeaderSize + body.size() + 1);
    put_u32le(out, packet_type);
    // The closing zero byte is not counted: the body "hi" goes out as length 2 in a frame of 12 +
    // 2 + 1 = 15 bytes.
    put_u32le(out, static_cast<uint32_t>(body.size()));
    out.append(body);
    out.push_back('\0');
    return out;
}

DeskHeader parse_desk_header(const unsigned char* header, std::string_view marker) {
    DeskHeader h;
    // Compares no more than the marker's own bytes, so the zero fill after a two-byte marker is
    // not checked.
    size_t m = std::min<size_t>(marker.size(), 4);
    h.accepted = std::memcmp(header, marker.data(), m) == 0;
    h.packet_type = get_u32le(header + 4);
    h.body_size = get_u32le(header + 8);
    return h;
}

size_t strip_trailing_zeros(std::string_view body) {
    size_t n = body.size();
    while (n > 0 && body[n - 1] == '\0') --n;
    return n;
}

}  // namespace orvane::gate
