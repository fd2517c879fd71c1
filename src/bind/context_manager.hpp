// Running native code inside a Python context manager, with the semantics of
// a with statement: __enter__ first, __exit__ after, given the error when the
// body raised; an error the exit hook reports handled makes the result None.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace orvane::bind {

pybind11::object run_in_context(pybind11::handle manager, const std::function<pybind11::object()>& body);

}  // namespace orvane::bind
