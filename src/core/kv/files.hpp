// Small POSIX file helpers. Failures come back as an errno value (0: done),
// so the binding can raise the host's matching OSError with the file name.
#pragma once

#include <string>
#include <string_view>

namespace orvane::kv {

// posixpath.join of two parts: `b` absolute replaces `a`; one separator
// between them, a trailing one of `a` not doubled.
std::string path_join(std::string_view a, std::string_view b);

bool path_exists(const std::string& path);

int remove_file(const std::string& path);

}  // namespace orvane::kv
