// A pass over a pickle before the host's reader sees it. Replies come from
// the network, and the reader trusts what a pickle says of itself: it grows
// its memo table to any index a PUT names, allocates any length an operand
// claims, and NumPy fills an array from an element list or byte string
// without checking it against the array's shape. The pass interprets the
// opcodes over a small model of the values (containers, globals, calls and
// their states; no value is built) and refuses what could make the reader
// allocate without bound or read memory it does not own.
#pragma once

#include <string>
#include <string_view>

namespace orvane::kv {

// Empty when `data` may be handed to the reader, else why it is refused.
// A stream that ends before STOP is left to the reader, which reports the
// truncation itself.
std::string pickle_refusal(std::string_view data);

}  // namespace orvane::kv
