// Binding for the CTP data-collection library: the terminal information it
// gathers, as bytes.  The library is linked at load time (see
// cmake/sysinfo_stub.cmake) and found beside this module.
#include <Python.h>

#include <cstring>
#include <stdexcept>

#include "fast_method.hpp"
#include "module_init.hpp"

// The vendor's entry point, exported under the mangled name of exactly this
// signature.
int CTP_GetSystemInfo(char* buffer, int& length);

namespace py = pybind11;

namespace {

constexpr int kBufferSize = 344;

py::bytes GetSystemInfo() {
    char buffer[kBufferSize];
    std::memset(buffer, 0, sizeof buffer);
    // The library is told how much room it has.
    int length = kBufferSize;
    CTP_GetSystemInfo(buffer, length);
    const void* end = std::memchr(buffer, 0, sizeof buffer);
    size_t n = end ? static_cast<size_t>(static_cast<const char*>(end) - buffer) : sizeof buffer;
    PyObject* r = PyBytes_FromStringAndSize(buffer, static_cast<Py_ssize_t>(n));
    if (!r) {
        PyErr_Clear();
        throw std::runtime_error("CTP_GetSystemInfo: no memory for the result");
    }
    return py::reinterpret_steal<py::bytes>(r);
}

const orvane::bind::Params kParams{"get_system_info", nullptr, 0, 0, 0};

PyObject* get_system_info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!orvane::bind::bind_args(kParams, args, nargs, kwnames, nullptr)) return nullptr;
    return orvane::bind::guarded([] { return GetSystemInfo(); });
}

}  // namespace

ORVANE_MODULE(sysinfo_probe, m) {
    m.doc() = "Binding for the CTP data-collection library (libDataCollect.so).";
    static PyMethodDef def =
        orvane::bind::fastcall_def("get_system_info", get_system_info,
                                   "get_system_info()\n--\n\nget_system_info() -> bytes\n\nCTP_GetSystemInfo\n");
    m.attr("get_system_info") = orvane::bind::own(PyCFunction_NewEx(&def, nullptr, m.attr("__name__").ptr()));
}
