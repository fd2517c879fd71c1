// How deep outside text may nest (XML elements, JSON arrays and objects,
// pickle frames): the replies and files this package reads have a handful
// of levels, and a reader that recurses per level must stay well inside the
// smallest thread stack the host gives (threads get 1 to 2 MiB, and a
// sanitizer build's frames are several times larger).  Deeper input is
// refused as malformed, by each reader's own error.
#pragma once

namespace orvane::bounds {

inline constexpr int kMaxNesting = 200;

}  // namespace orvane::bounds
