// Runs `body` over a resource that has just been opened: when the body
// fails, the resource's close() is called (its own failure ignored) before
// the error goes on, so a half-opened session is never left to the
// collector.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::bind {

template <class Body>
void close_on_error(pybind11::handle resource, Body&& body) {
    try {
        body();
    } catch (...) {
        try {
            resource.attr("close")();
        } catch (pybind11::error_already_set&) {
        }
        throw;
    }
}

}  // namespace orvane::bind
