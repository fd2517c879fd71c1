// Plain enumerations (derived from the host's enum.Enum, not IntEnum) built
// at module init, reporting `module` and their own name as qualified name.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace orvane::bind {

pybind11::object make_enum(const char* name, std::initializer_list<std::pair<const char*, int>> members,
                           const char* module);

}  // namespace orvane::bind
