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

// Writes `data` as the whole content of `path`. A new file gets `create_mode`
// (less the umask); with `owner_only` an existing file is first narrowed to
// owner read/write, before anything of it is truncated or written.
int write_whole(const std::string& path, std::string_view data, unsigned create_mode, bool owner_only);

int remove_file(const std::string& path);

// Creates a new empty file in `dir` whose name starts with `prefix` and
// which no other writer can pick; `out` receives its path.
int make_temp_file(const std::string& dir, const std::string& prefix, std::string& out);

int rename_file(const std::string& from, const std::string& to);

}  // namespace orvane::kv
