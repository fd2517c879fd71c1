// Files of a report folder: which strategy names make a folder of their own,
// and writing a whole file so that readers only ever see a complete one.
#pragma once

#include <string>
#include <string_view>

namespace orvane::report {

// A name that stands for exactly one folder inside the target: not empty,
// not "." or "..", and holding no separator or NUL.
bool single_folder_name(std::string_view name);

// Writes `data` as the whole file `dir`/`name`: into a new temporary file of
// `dir` first, flushed to disk, then renamed into place; the temporary file
// is removed when any step fails.  Returns 0 or the errno of the failure;
// `failed_path` names the file the failure concerns.
int write_atomic(const std::string& dir, const std::string& name, std::string_view data, std::string& failed_path);

}  // namespace orvane::report
