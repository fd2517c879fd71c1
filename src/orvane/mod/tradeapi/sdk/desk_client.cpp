// The client of the desktop trading client: one authenticated session,
// JSON requests forwarded to it, and push callbacks each served by a
// dispatch thread of its own.
#include <pybind11/pybind11.h>

#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "type_init.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using orvane::bind::def_method;

namespace {

constexpr const char* kModule = "orvane.mod.tradeapi.sdk.desk_client";
constexpr const char* kChannel = "orvane.mod.tradeapi.sdk.desk_channel";
constexpr const char* kDisconnected = "服务端连接断开。";

struct Refs {
    py::handle module, push, simple_queue, thread, disconnected;
};
Refs R;

void client_init(py::handle self, py::object ip, py::object port) {
    self.attr("ip") = ip;
    // None, which callers passed for the default before it was shown as
    // 9999, still takes the deployment setting.
    self.attr("port") = port.is_none() ? R.module.attr("DEFAULT_PORT") : port;
    self.attr("session") = self.attr("_make_session")();
}

py::object make_session(py::handle self, py::kwargs kwargs) {
    py::object session_class = orvane::bind::import_attr(kChannel, "PelloraSession");
    py::object session = session_class(self.attr("ip"), self.attr("port"), **kwargs);
    session.attr("client_auth")();
    return session;
}

py::object call_rpc_json(py::handle self, py::object args) { return self.attr("session").attr("request_json")(args); }

// The session's end, as recv_packet reports it; an error whose text cannot
// be read is not that.
bool is_disconnection(py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) return false;
    PyObject* text = PyObject_Str(e.value().ptr());
    int same = text ? PyObject_RichCompareBool(text, R.disconnected.ptr(), Py_EQ) : -1;
    Py_XDECREF(text);
    if (same < 0) PyErr_Clear();
    return same == 1;
}

// The loop takes no arguments, and says so in the host's words.
py::object get_callback(py::object self, py::object func, py::object queue) {
    return orvane::bind::unbound_function(
        "dispatch",
        [self, func, queue]() {
            while (true) {
                py::object pair;
                try {
                    pair = self.attr("session").attr("recv_packet")("queue"_a = queue);
                } catch (py::error_already_set& e) {
                    // The session's end stops the thread; a push that cannot
                    // be read (already logged) is skipped.
                    if (is_disconnection(e)) return;
                    if (e.matches(PyExc_Exception)) continue;
                    throw;
                }
                func(pair[py::int_(0)], pair[py::int_(1)]);
            }
        });
}

void register_callback(py::handle self, py::object fncpush) {
    py::object queue = R.simple_queue();
    py::dict entry;
    entry[R.push] = queue;
    self.attr("session").attr("update_packet_queue")(entry);
    py::object thread = R.thread("target"_a = self.attr("_get_callback")(fncpush, queue));
    thread.attr("start")();
}

void client_close(py::handle self) {
    py::object session;
    try {
        session = self.attr("session");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return;
    }
    session.attr("close")();
}

void client_del(py::handle self) {
    try {
        client_close(self);
    } catch (py::error_already_set&) {
    }
}

}  // namespace

ORVANE_MODULE(desk_client, m) {
    R.module = py::reinterpret_borrow<py::object>(m).release();
    py::object session_class = orvane::bind::import_attr(kChannel, "PelloraSession");
    py::object packet_type = orvane::bind::import_attr("orvane.mod.tradeapi.sdk.common.desk_enums", "PacketType");
    m.attr("PelloraSession") = session_class;
    m.attr("PacketType") = packet_type;
    py::module_ queue = py::module_::import("queue");
    py::module_ threading = py::module_::import("threading");
    m.attr("queue") = queue;
    m.attr("threading") = threading;
    R.push = py::object(packet_type.attr("Push")).release();
    R.simple_queue = py::object(queue.attr("SimpleQueue")).release();
    R.thread = py::object(threading.attr("Thread")).release();
    R.disconnected = py::str(kDisconnected).release();
    // Deployment setting: the desktop client's port when None is given.
    m.attr("DEFAULT_PORT") = 9999;

    py::object cls = orvane::bind::make_type(
        "PelloraClient", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), py::dict(),
        kModule);
    orvane::bind::def_init(cls, &client_init, py::arg("ip") = "127.0.0.1", py::arg("port") = 9999);
    def_method(cls, "_make_session", &make_session);
    def_method(cls, "call_rpc_json", &call_rpc_json, py::arg("args"));
    def_method(cls, "register_callback", &register_callback, py::arg("fncpush"));
    def_method(cls, "_get_callback", &get_callback, py::arg("func"), py::arg("queue"));
    def_method(cls, "close", &client_close);
    def_method(cls, "__del__", &client_del);
    m.attr("PelloraClient") = cls;
}
