// Rules of the trading-gateway SDK that need no host objects: the RPC frame,
// the PKCS#5 block pad, the terminal's hardware address text, the values
// derived from a login's investor key and the broker-name match.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::gate {

// RPC frame: u32 LE (name bytes + 1), the name, one zero byte, the message;
// written into `out`, which holds rpc_frame_size bytes.
size_t rpc_frame_size(std::string_view full_name, std::string_view message);
void write_rpc_frame(char* out, std::string_view full_name, std::string_view message);
// Offset of the message within `frame`, clamped to its length: a short or
// cut frame yields an empty message, never an error.
size_t rpc_message_offset(std::string_view frame);

// PKCS#5: n = block - len % block bytes of value n (1..block).
std::string pkcs5_pad(std::string_view data, size_t block);
// Length of the payload before its pad, or nothing when the pad is not a
// valid one (empty input, n outside 1..block or beyond the input, or a pad
// byte that differs from n).
std::optional<size_t> pkcs5_unpadded_size(std::string_view data, size_t block);

// 48-bit node number as six colon-separated lower-case hex bytes, most
// significant first.
std::string mac_text(uint64_t node);

// The service type of a login is 2 to the power of the decimal number that
// the channel key (decimal text of floor(investor_key / 100)) spells in its
// second and third characters; nothing when they spell none (an investor
// key below 1000).
std::optional<int> service_power(std::string_view channel_key);

// The DES key of a login's auth code: eight hex digits of the MD5 digest of
// user id + expiry + SDK version, at the offset the auth-code issuer uses.
constexpr size_t kAuthKeyOffset = 8;
std::string auth_key_from_digest(std::string_view md5_hex);

// Broker-name match: the exact name first, then the one name that contains
// `wanted`; no match, an empty `wanted` or several candidates give nothing.
std::optional<size_t> match_broker(std::string_view wanted, const std::vector<std::string>& names);

}  // namespace orvane::gate
