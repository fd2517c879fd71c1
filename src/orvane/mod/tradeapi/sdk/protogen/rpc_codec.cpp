// core: gate
// The gateway's RPC frame: a protobuf message under its full name.  Both
// functions are on the hot path of every gateway message (bench/rpc_codec.py),
// so they are plain fast-call C functions.
#include <Python.h>

#include <string_view>

#include "fast_method.hpp"
#include "fastcall.hpp"
#include "gate/gateway.hpp"
#include "module_init.hpp"

namespace py = pybind11;
using orvane::bind::bind_args;
using orvane::bind::Params;

namespace {

PyObject* g_message_base = nullptr;  // google.protobuf.message.Message

std::string_view view(PyObject* bytes) {
    return {PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes))};
}

// descriptor.full_name, read at each call: the frame names the message as
// its descriptor names it now.  `name` holds the text the view points into.
std::string_view full_name(PyObject* descriptor, py::object& name) {
    name = orvane::bind::getattr_(descriptor, ORVANE_STR("full_name"));
    if (!PyUnicode_Check(name.ptr()))
        throw py::type_error(std::string("full_name must be str, not ") + Py_TYPE(name.ptr())->tp_name);
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
    if (!utf8) throw py::error_already_set();
    return {utf8, static_cast<size_t>(n)};
}

const char* const kNames[] = {"s"};
const Params kEncodeParams{"encode", kNames, 1, 1, 0};
const Params kDecodeParams{"decode", kNames, 1, 1, 0};

PyObject* encode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* s;
    if (!bind_args(kEncodeParams, args, nargs, kwnames, &s)) return nullptr;
    return orvane::bind::guarded([&]() -> py::object {
        // A protobuf message takes its method and descriptor from its class
        // (its instances hold no attributes of their own), which skips the
        // runtime's slower instance lookup; any other object is asked itself.
        int is_message = PyObject_IsInstance(s, g_message_base);
        if (is_message < 0) throw py::error_already_set();
        py::object message, descriptor;
        if (is_message) {
            PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(s));
            py::object serialize = orvane::bind::getattr_(cls, ORVANE_STR("SerializeToString"));
            message = orvane::bind::own(orvane::bind::vcall(serialize.ptr(), &s, 1));
            descriptor = orvane::bind::getattr_(cls, ORVANE_STR("DESCRIPTOR"));
        } else {
            message = orvane::bind::call_method(s, ORVANE_STR("SerializeToString"));
            descriptor = orvane::bind::getattr_(s, ORVANE_STR("DESCRIPTOR"));
        }
        if (!PyBytes_Check(message.ptr())) throw py::type_error("SerializeToString must return bytes");
        py::object name;
        const std::string_view text = full_name(descriptor.ptr(), name);
        // Written straight into the result: no host code runs from here on.
        const std::string_view body = view(message.ptr());
        py::object frame = orvane::bind::own(PyBytes_FromStringAndSize(
            nullptr, static_cast<Py_ssize_t>(orvane::gate::rpc_frame_size(text, body))));
        orvane::gate::write_rpc_frame(PyBytes_AS_STRING(frame.ptr()), text, body);
        return frame;
    });
}

PyObject* decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* s;
    if (!bind_args(kDecodeParams, args, nargs, kwnames, &s)) return nullptr;
    if (PyBytes_CheckExact(s)) {
        std::string_view frame = view(s);
        size_t off = orvane::gate::rpc_message_offset(frame);
        return PyBytes_FromStringAndSize(frame.data() + off, static_cast<Py_ssize_t>(frame.size() - off));
    }
    // Any other bytes-like input (bytearray, memoryview) is read in place.
    Py_buffer buf;
    if (PyObject_GetBuffer(s, &buf, PyBUF_SIMPLE) < 0) {
        PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%.200s'", Py_TYPE(s)->tp_name);
        return nullptr;
    }
    std::string_view frame(static_cast<const char*>(buf.buf), static_cast<size_t>(buf.len));
    size_t off = orvane::gate::rpc_message_offset(frame);
    PyObject* r = PyBytes_FromStringAndSize(frame.data() + off, static_cast<Py_ssize_t>(frame.size() - off));
    PyBuffer_Release(&buf);
    return r;
}

}  // namespace

ORVANE_MODULE(rpc_codec, m) {
    using orvane::bind::fastcall_def;
    g_message_base = py::object(py::module_::import("google.protobuf.message").attr("Message")).release().ptr();
    static PyMethodDef defs[] = {
        fastcall_def("encode", encode,
                     "encode(s)\n--\n\nFrames the protobuf message `s` under its full name: u32 LE (name bytes + 1), "
                     "the name, a zero byte, the serialized message."),
        fastcall_def("decode", decode,
                     "decode(s)\n--\n\nThe serialized message of the RPC frame `s` (empty when the frame is cut "
                     "short)."),
    };
    py::object modname = m.attr("__name__");
    for (PyMethodDef& def : defs) {
        py::object fn = orvane::bind::own(PyCFunction_NewEx(&def, m.ptr(), modname.ptr()));
        m.attr(def.ml_name) = fn;
    }
}
