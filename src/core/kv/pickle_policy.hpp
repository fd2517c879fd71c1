// Which globals a pickled reply may name. Replies come from the network, so
// only plain data and the NumPy/pandas types that frames, series, indexes
// and arrays pickle through are admitted, under the names NumPy 1 and 2 and
// pandas 2 and 3 give them; every other name is refused before it is
// imported. Two of them (getattr, pyarrow's array rebuild) are safe only
// with the arguments pandas gives them: the reader admits them through
// checked stand-ins.
#pragma once

#include <optional>
#include <string_view>

namespace orvane::kv {

bool reply_global_allowed(std::string_view module, std::string_view name);

// The outer envelope of a reply holds one byte string; protocol 2 spells it
// with bytes() or _codecs.encode, later protocols with no global at all.
bool envelope_global_allowed(std::string_view module, std::string_view name);

// The byte string of an envelope in the form protocols 3 to 5 give it (one
// BINBYTES opcode, optionally framed and memoised, then STOP), or nothing
// when the envelope has another form and needs the general reader.
std::optional<std::string_view> plain_envelope(std::string_view pickle);

}  // namespace orvane::kv
