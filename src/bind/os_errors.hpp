// Raising the host's OSError family from an errno value, with the file name,
// as the host's own file functions do (FileNotFoundError, PermissionError...).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane::bind {

// Does nothing when `err` is 0. A negative `err` is the file routines'
// refusal of a path holding a NUL byte (src/core/fsio): the host's open
// raises ValueError("embedded null byte") for such a path.
void check_errno(int err, const std::string& path);

}  // namespace orvane::bind
