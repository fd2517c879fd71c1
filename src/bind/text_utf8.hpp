// A text's UTF-8 bytes through the host's own encoder, so a text that has
// none (lone surrogates) raises the host's UnicodeEncodeError rather than a
// cast failure.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane::bind {

// Whether `v` is a text equal to the ASCII text `text` (no error for a value
// of another kind).
inline bool is_text(pybind11::handle v, const char* text) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

inline std::string utf8_of(pybind11::handle text) {
    return std::string(pybind11::bytes(text.attr("encode")("utf-8")));
}

}  // namespace orvane::bind
