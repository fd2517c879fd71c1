// A module's own globals, read at call time as Python code reads its
// module's names: a name replaced on the module (a test's fake, a patched
// logger) takes effect at the next call.
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::bind {

class ModuleGlobals {
public:
    // The module lives for the rest of the process once imported.
    void bind(pybind11::module_& m) { module_ = pybind11::reinterpret_borrow<pybind11::object>(m).release(); }
    pybind11::object operator()(const char* name) const { return module_.attr(name); }
    pybind11::handle module() const { return module_; }

private:
    pybind11::handle module_;
};

}  // namespace orvane::bind
