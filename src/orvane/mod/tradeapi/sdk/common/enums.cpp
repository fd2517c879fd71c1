// Closed vocabularies of the trading-gateway protocol: compression, payload
// format, payload encryption and packet kinds.
#include "enum_type.hpp"
#include "module_init.hpp"

namespace py = pybind11;

// Builds four enumerations through make_enum as the module loads, each from name and number pairs,
// and publishes them as module attributes. The encryption module imports EncryptionType and keys
// its codec table by the members, so renaming one of those it uses breaks its load.
ORVANE_MODULE(enums, m) {
    constexpr const char* kModule = "orvane.mod.tradeapi.sdk.common.enums";
    using orvane::bind::make_enum;
    m.attr("Enum") = py::module_::import("enum").attr("Enum");
    m.attr("CompressType") = make_enum("CompressType", {{"Normal", 0}, {"Snappy", 1}, {"Zip", 2}, {"LZ", 3}}, kModule);
    m.attr("ProtocolType") = make_enum("ProtocolType", {{"Json", 0}, {"Protobuf", 1}, {"Binary", 2}}, kModule);
    // AesBase64 has a number but no entry in that codec table, so encryption_factory raises
    // KeyError for it.
    m.attr("EncryptionType") = make_enum(
        "EncryptionType", {{"Normal", 0}, {"Base64", 1}, {"RsaBase64", 2}, {"DesBase64", 3}, {"AesBase64", 4}}, kModule);
    // Not interchangeable with the desktop channel's PacketType: Request is 7 here and 1 there.
    m.attr("PacketType") = make_enum("PacketType",
                                     {{"NONE", 0},
                                      {"ProtocolConfirm", 1},
                                      {"ProtocolAuth", 2},
                                      {"Auth", 3},
                                      {"Login", 4},
                                      {"Logout", 5},
                                      {"Heartbeat", 6},
                                      {"Request", 7},
                                      {"Response", 8},
                                      {"Push", 9},
                                      {"Notice", 10},
                                      {"Upload", 11},
                                      {"kill", 12}},
                                     kModule);
}
