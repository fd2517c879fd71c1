// Packet kinds of the desktop-client channel (unrelated to the gateway's
// enumeration of the same name).
#include "enum_type.hpp"
#include "module_init.hpp"

namespace py = pybind11;

ORVANE_MODULE(desk_enums, m) {
    m.attr("Enum") = py::module_::import("enum").attr("Enum");
    m.attr("PacketType") = orvane::bind::make_enum("PacketType", {{"Request", 1}, {"Response", 2}, {"Push", 4}},
                                                   "orvane.mod.tradeapi.sdk.common.desk_enums");
}
