// The signature `inspect` shows for a native function whose parameters are
// bound with bind_params (call_args.hpp): each parameter positional or
// keyword, with its default, then *`var_args` and **`var_kwargs` when named.
// For defaults that have no literal text form (a class, a logger, an
// enumeration member), which a text signature cannot carry.
#pragma once

#include "call_args.hpp"

namespace orvane::bind {

py::object make_signature(const std::vector<Param>& params, const char* var_args = nullptr,
                          const char* var_kwargs = nullptr);

// Sets it as fn.__signature__, which inspect reads first.
void set_signature(py::handle fn, const std::vector<Param>& params, const char* var_args = nullptr,
                   const char* var_kwargs = nullptr);

}  // namespace orvane::bind
