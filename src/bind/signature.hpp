// The signature `inspect` shows for a native function whose parameters are
// bound with bind_params (call_args.hpp): each parameter positional or
// keyword, with its default.
#pragma once

#include "call_args.hpp"

namespace orvane::bind {

void set_signature(py::handle fn, const std::vector<Param>& params);

}  // namespace orvane::bind
