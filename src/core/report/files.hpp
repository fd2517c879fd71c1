// Files of a report folder: which strategy names make a folder of their own.
#pragma once

#include <string>
#include <string_view>

namespace orvane::report {

// A name that stands for exactly one folder inside the target: not empty,
// not "." or "..", and holding no separator or NUL.
bool single_folder_name(std::string_view name);

}  // namespace orvane::report
