/*
 * Creates enum classes through Enum's functional call, keeping the members in the order given; a
 * repeated value becomes an alias of the first.
 */
#include "enum_type.hpp"

#include <pybind11/pybind11.h>

namespace orvane::bind {

namespace py = pybind11;

pybind11::object make_enum(const char* name, std::initializer_list<std::pair<const char*, int>> members,
                           const char* module) {
    py::list pairs;
    for (const auto& m : members) pairs.append(py::make_tuple(m.first, m.second));
    py::object enum_base = py::module_::import("enum").attr("Enum");
    // Without an explicit module, Enum would guess one from the calling Python frame.
    return enum_base(name, pairs, py::arg("module") = module, py::arg("qualname") = name);
}

}  // namespace orvane::bind
