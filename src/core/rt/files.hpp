// Writing the store folder's files: a whole-file replace that never leaves a
// half-written file in place, and a one-write append. Failures come back as
// an errno value (0: done) for the binding's OSError.
#pragma once

#include <string>
#include <string_view>

namespace orvane::rt {

// Writes `data` to a new temporary file beside `path`, syncs it to disk and
// renames it over `path`. On failure the temporary
// file is removed and `path` keeps its old content.
int replace_file(const std::string& path, std::string_view data);

// Appends `data` to `path` in one write, creating the file when missing.
int append_file(const std::string& path, std::string_view data);

}  // namespace orvane::rt
