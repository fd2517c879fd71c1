// A text's UTF-8 bytes through the host's own encoder, so a text that has
// none (lone surrogates) raises the host's UnicodeEncodeError rather than a
// cast failure.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane::bind {

inline std::string utf8_of(pybind11::handle text) {
    return std::string(pybind11::bytes(text.attr("encode")("utf-8")));
}

}  // namespace orvane::bind
