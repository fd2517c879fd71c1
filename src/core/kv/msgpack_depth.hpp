// How deep the first MessagePack value of a reply nests, read without
// building it, so a reply nested beyond what any reply holds is refused
// before the host's reader builds it.
#pragma once

#include <string_view>

namespace orvane::kv {

// True when the first value of `data` holds arrays or maps nested more than
// `limit` deep. A value that is no MessagePack, or ends early, is false: the
// reader says what is wrong with it.
bool msgpack_deeper_than(std::string_view data, int limit);

}  // namespace orvane::kv
