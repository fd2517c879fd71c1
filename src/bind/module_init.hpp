// Module entry point for modules whose import must fail with the very error
// raised while they initialise (PYBIND11_MODULE wraps it in ImportError).
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>

// Expands to the extension's entry function plus the header of an init function, so the braces
// written after the macro become the init body and `variable` is the module inside it. The entry
// function creates the module object first, then runs that body on it and returns the module. A
// Python error thrown by the body is restored and null returned, which lets the import raise it
// unchanged; another std::exception becomes ImportError with its text. The error_already_set
// handler must stay first, since that class derives from std::exception. `name` is pasted into
// identifiers, so it must be a bare token.
#define ORVANE_MODULE(name, variable)                                                     \
    static ::pybind11::module_::module_def PYBIND11_CONCAT(orvane_module_def_, name);     \
    static void PYBIND11_CONCAT(orvane_init_, name)(::pybind11::module_&);                \
    PYBIND11_PLUGIN_IMPL(name) {                                                          \
        PYBIND11_CHECK_PYTHON_VERSION                                                     \
        PYBIND11_ENSURE_INTERNALS_READY                                                   \
        auto m = ::pybind11::module_::create_extension_module(                            \
            PYBIND11_TOSTRING(name), nullptr, &PYBIND11_CONCAT(orvane_module_def_, name)); \
        try {                                                                             \
            PYBIND11_CONCAT(orvane_init_, name)(m);                                       \
            return m.ptr();                                                               \
        } catch (::pybind11::error_already_set & e) {                                     \
            e.restore();                                                                  \
            return nullptr;                                                               \
        } catch (const std::exception& e) {                                               \
            PyErr_SetString(PyExc_ImportError, e.what());                                 \
            return nullptr;                                                               \
        }                                                                                 \
    }                                                                                     \
    void PYBIND11_CONCAT(orvane_init_, name)(::pybind11::module_ & (variable))
