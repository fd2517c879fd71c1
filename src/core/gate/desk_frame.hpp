// Frames of the desktop-client channel: a 12-byte header (marker field,
// u32 LE packet type, u32 LE body length N), N body bytes, one zero byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::gate {

constexpr size_t kDeskHeaderSize = 12;

// The marker field: the marker's first 4 bytes, zero-filled to 4.
std::string desk_marker_field(std::string_view marker);

std::string desk_frame(std::string_view marker, uint32_t packet_type, std::string_view body);

struct DeskHeader {
    bool accepted = false;  // the marker field begins with the session's marker
    uint32_t packet_type = 0;
    uint32_t body_size = 0;
};
DeskHeader parse_desk_header(const unsigned char* header, std::string_view marker);

// Length of `body` once every trailing zero byte is removed.
size_t strip_trailing_zeros(std::string_view body);

}  // namespace orvane::gate
