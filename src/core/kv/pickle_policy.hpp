// Which globals a pickled reply may name. Replies come from the network, so
// only plain data and the NumPy/pandas types that frames, series, indexes
// and arrays pickle through are admitted; every other name is refused
// before it is imported.
#pragma once

#include <string_view>

namespace orvane::kv {

bool reply_global_allowed(std::string_view module, std::string_view name);

// The outer envelope of a reply holds one byte string; protocol 2 spells it
// with bytes() or _codecs.encode, later protocols with no global at all.
bool envelope_global_allowed(std::string_view module, std::string_view name);

}  // namespace orvane::kv
