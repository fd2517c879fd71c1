// Text codecs of the platform client and the SQL result cache: standard
// Base64 (RFC 4648, padded, no line breaks) and the MD5 digest as hex.
#pragma once

#include <string>
#include <string_view>

namespace orvane::kv {

std::string base64_encode(std::string_view data);

// 32 lowercase hexadecimal digits.
std::string md5_hex(std::string_view data);

}  // namespace orvane::kv
