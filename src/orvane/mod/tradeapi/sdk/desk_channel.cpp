// core: gate
// The session with the desktop trading client: one TCP connection carrying
// frames of GBK JSON, a receiver thread that files every frame into the
// queue of its packet type, and the request layer (ids, matching responses,
// authentication).  The receiver loop is the hot path of the channel
// (bench/desk_channel.py): it reads buffered, with the interpreter lock
// released, and files frames through the raw call helpers of src/bind.
#include <Python.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "close_on_error.hpp"
#include "fast_method.hpp"
#include "gate/desk_frame.hpp"
#include "gate/stream_reader.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "truth.hpp"
#include "type_init.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using orvane::bind::call_method;
using orvane::bind::def_method;
using orvane::bind::getattr_;
using orvane::bind::getattr_or;
using orvane::bind::own;
using orvane::bind::truthy;

namespace {

constexpr const char* kModule = "orvane.mod.tradeapi.sdk.desk_channel";
constexpr const char* kDisconnected = "服务端连接断开。";
constexpr const char* kAuthRefused = "认证失败，请确认客户端是否开启";
constexpr long kAuthReqType = 594176;

// Objects used on every call; they live as long as the process.
struct Refs {
    PyObject* module = nullptr;
    PyObject* packet_type = nullptr;  // desk_enums.PacketType
    PyObject* request = nullptr;      // PacketType.Request
    PyObject* response = nullptr;     // PacketType.Response
    PyObject* members[5] = {};        // PacketType member by value (1, 2, 4)
    PyObject* name_dict = nullptr;
    PyObject* system_log = nullptr;
    PyObject* socket_mod = nullptr;
    PyObject* simple_queue = nullptr;
    PyObject* thread = nullptr;
    PyObject* json_encode = nullptr;  // compact JSONEncoder().encode
    PyObject* json_loads = nullptr;
    PyObject* mapping = nullptr;
    PyObject* sample = nullptr;  // random.sample
    PyObject* disconnected = nullptr;
    PyObject* std_logger = nullptr;   // logging.Logger
    PyObject* debug_level = nullptr;  // logging.DEBUG
    PyObject* type_values[5] = {};    // the type numbers 1, 2, 4 as host ints
};
Refs R;

PyObject* keep(py::object o) { return o.release().ptr(); }

std::string bytes_of(py::handle b) {
    char* data;
    Py_ssize_t n;
    if (PyBytes_AsStringAndSize(b.ptr(), &data, &n) < 0) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(n));
}

// logger.<level>(key, extra=extra)
void log(py::handle logger, const char* level, const char* key, py::dict extra) {
    logger.attr(level)(key, "extra"_a = extra);
}

// ---- frames and bodies

py::object encode_json_data(py::handle, py::object d) {
    py::object text = own(orvane::bind::vectorcall(R.json_encode, &d.ptr(), 1, nullptr));
    return text.attr("encode")("gbk");
}

py::object decode_json_data(py::handle, py::object d) {
    Py_buffer buf;
    if (PyObject_GetBuffer(d.ptr(), &buf, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    std::string_view body(static_cast<const char*>(buf.buf), static_cast<size_t>(buf.len));
    size_t n = orvane::gate::strip_trailing_zeros(body);
    if (n == 0) {
        PyBuffer_Release(&buf);
        return d;
    }
    PyObject* text = PyUnicode_Decode(body.data(), static_cast<Py_ssize_t>(n), "gbk", "strict");
    PyBuffer_Release(&buf);
    py::object t = own(text);
    return own(orvane::bind::vectorcall(R.json_loads, &t.ptr(), 1, nullptr));
}

// ---- connection

void session_connect(py::handle self) {
    py::object socket_mod = py::reinterpret_borrow<py::object>(R.socket_mod);
    py::object sock = socket_mod.attr("socket")(socket_mod.attr("AF_INET"), socket_mod.attr("SOCK_STREAM"));
    sock.attr("setsockopt")(socket_mod.attr("SOL_SOCKET"), socket_mod.attr("SO_KEEPALIVE"), 1);
    self.attr("_socket") = sock;
    sock.attr("connect")(py::make_tuple(self.attr("ip"), self.attr("port")));
    self.attr("_closed") = false;
}

void session_close(py::handle self) {
    self.attr("_closed") = true;
    py::object sock = getattr_or(self, "_socket", py::none());
    if (sock.is_none()) return;
    // Shutting the connection down first releases the receiver's pending
    // read at once, whatever the peer does.
    try {
        sock.attr("shutdown")(py::reinterpret_borrow<py::object>(R.socket_mod).attr("SHUT_RDWR"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    sock.attr("close")();
}

void session_del(py::handle self) {
    try {
        session_close(self);
    } catch (py::error_already_set&) {
        // Nothing to report to at finalisation.
    }
}

void session_init(py::handle self, py::object ip, py::object port, py::object begin, py::object packet_queue) {
    self.attr("ip") = ip;
    self.attr("port") = port;
    self.attr("begin") = begin;
    self.attr("_id_counter") = 5;
    self.attr("connect")();
    self.attr("packet_queue") = packet_queue.is_none() ? py::dict() : packet_queue;
    // Every queue that has served a packet type, told of the disconnection.
    py::list watched;
    if (!packet_queue.is_none())
        for (auto q : packet_queue.attr("values")()) watched.append(q);
    self.attr("_watched_queues") = watched;
    self.attr("_recv_ended") = false;
    self.attr("logger") = py::handle(R.system_log);
    self.attr("_queue") = own(orvane::bind::vectorcall(R.simple_queue, nullptr, 0, nullptr));
    py::object thread = py::handle(R.thread)("target"_a = self.attr("_recv_data"));
    self.attr("_recv_d") = thread;
    thread.attr("start")();
    self.attr("_key") = self.attr("_gen_key")();
}

// Puts the disconnection pair on each queue once; a queue that refuses it
// is skipped, so the others are still told.
void post_to(py::handle queues) {
    py::object pair = py::make_tuple(-1, py::handle(R.disconnected));
    std::vector<PyObject*> done;
    for (auto q : queues) {
        if (std::find(done.begin(), done.end(), q.ptr()) != done.end()) continue;
        done.push_back(q.ptr());
        try {
            q.attr("put")(pair);
        } catch (py::error_already_set&) {
        }
    }
}

void update_packet_queue(py::handle self, py::object packet_queue) {
    py::list added(packet_queue.attr("values")());
    py::object watched = self.attr("_watched_queues");
    for (auto q : added) watched.attr("append")(q);
    self.attr("packet_queue").attr("update")(packet_queue);
    // Queues added once the receiver has ended are told at once; the
    // receiver marks its end before it tells the queues it knows, so every
    // queue hears of it whichever comes first.
    if (truthy(self.attr("_recv_ended"))) post_to(added);
}

// A packet type's value as a u32 header field, refused as struct.pack("<I")
// refuses it.
uint32_t u32_field(py::handle value) {
    auto refuse = [](const char* why) { orvane::bind::raise(py::module_::import("struct").attr("error"), why); };
    if (!PyIndex_Check(value.ptr())) refuse("required argument is not an integer");
    py::object i = own(PyNumber_Index(value.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || v < 0 || v > 0xFFFFFFFFLL) refuse("argument out of range");
    return static_cast<uint32_t>(v);
}

void send_packet(py::handle self, py::object packet_type, py::object data) {
    py::object body = self.attr("_encode_json_data")(data);
    py::object value = packet_type.attr("value");
    std::string b = bytes_of(body);
    if (b.size() > 0xFFFFFFFFu) throw py::value_error("message body too long for one frame");
    std::string frame = orvane::gate::desk_frame(bytes_of(self.attr("begin")), u32_field(value), b);
    self.attr("_socket").attr("sendall")(py::bytes(frame));
    // Bodies carry passwords and account data: only their size is logged.
    py::dict extra;
    extra["length"] = b.size();
    extra["packet_type"] = value;
    log(self.attr("logger"), "debug", "send_packet", extra);
}

// ---- receiver

// Tells every waiter that the connection has ended: the default queue and
// every queue that has served a packet type get the disconnection pair.
void post_disconnection(py::handle self) {
    try {
        self.attr("_recv_ended") = true;
    } catch (py::error_already_set&) {
    }
    py::list queues;
    try {
        queues.append(self.attr("_queue"));
        for (auto q : self.attr("packet_queue").attr("values")()) queues.append(q);
    } catch (py::error_already_set&) {
    }
    try {
        for (auto q : self.attr("_watched_queues")) queues.append(q);
    } catch (py::error_already_set&) {
    }
    post_to(queues);
}

// MAX_FRAME_SIZE read as the host reads a size.
size_t frame_cap() {
    py::object i = own(PyNumber_Index(getattr_(R.module, ORVANE_STR("MAX_FRAME_SIZE")).ptr()));
    Py_ssize_t cap = PyNumber_AsSsize_t(i.ptr(), PyExc_OverflowError);
    if (cap == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (cap < 0) throw py::value_error("MAX_FRAME_SIZE must not be negative");
    return static_cast<size_t>(cap);
}

PyObject* member_of(uint32_t value) { return value < 5 ? R.members[value] : nullptr; }

// Whether logger.debug would write anything: a standard logger says so
// cheaply; any other logger object is always called.
bool debug_on(py::handle logger) {
    if (!py::isinstance(logger, py::handle(R.std_logger))) return true;
    return truthy(call_method(logger.ptr(), ORVANE_STR("isEnabledFor"), R.debug_level));
}

void recv_loop(py::handle self, int fd) {
    using Status = orvane::gate::StreamReader::Status;
    std::string marker = bytes_of(self.attr("begin"));
    size_t cap = frame_cap();
    py::object default_queue = self.attr("_queue");
    py::object logger = self.attr("logger");
    orvane::gate::StreamReader reader(fd);
    constexpr size_t kHeader = orvane::gate::kDeskHeaderSize;
    auto need = [&reader](size_t n) {
        if (reader.available() >= n) return Status::Ok;
        py::gil_scoped_release nogil;
        return reader.need(n);
    };
    while (!truthy(getattr_(self.ptr(), ORVANE_STR("_closed")))) {
        if (need(kHeader) != Status::Ok) return;
        orvane::gate::DeskHeader h =
            orvane::gate::parse_desk_header(reinterpret_cast<const unsigned char*>(reader.data()), marker);
        reader.consume(kHeader);
        if (!h.accepted) continue;
        if (h.body_size > cap) {
            // A runaway length: nothing after it can be trusted.
            py::dict extra;
            extra["length"] = h.body_size;
            extra["limit"] = cap;
            log(logger, "error", "recv_data_oversized", extra);
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        size_t size = size_t(h.body_size) + 1;
        if (need(size) != Status::Ok) return;
        size_t n = orvane::gate::strip_trailing_zeros(std::string_view(reader.data(), size));
        py::object data = own(PyBytes_FromStringAndSize(reader.data(), static_cast<Py_ssize_t>(n)));
        reader.consume(size);
        PyObject* member = member_of(h.packet_type);
        if (!member) {
            py::dict extra;
            extra["length"] = h.body_size;
            extra["packet_type"] = h.packet_type;
            log(logger, "warning", "recv_data_unknown_type", extra);
            continue;
        }
        py::dict fields;
        fields[ORVANE_STR("packet_type")] = py::handle(member);
        fields[ORVANE_STR("data")] = data;
        py::object record = own(orvane::bind::vectorcall(R.name_dict, &fields.ptr(), 1, nullptr));
        py::object table = getattr_(self.ptr(), ORVANE_STR("packet_queue"));
        py::object queue = default_queue;
        if (PyDict_Check(table.ptr())) {
            if (PyObject* q = PyDict_GetItemWithError(table.ptr(), member)) queue = py::reinterpret_borrow<py::object>(q);
            else if (PyErr_Occurred()) throw py::error_already_set();
        } else if (table.contains(py::handle(member))) {
            queue = table[py::handle(member)];
        }
        py::object item = own(PyTuple_Pack(2, R.type_values[h.packet_type], record.ptr()));
        call_method(queue.ptr(), ORVANE_STR("put"), item.ptr());
        if (debug_on(logger)) {
            py::dict extra;
            extra["length"] = h.body_size;
            extra["packet_type"] = h.packet_type;
            log(logger, "debug", "recv_data", extra);
        }
    }
}

void recv_data(py::handle self) {
    int fd = -1;
    PyObject* done = orvane::bind::guarded([&] {
        // A closed socket has no descriptor (-1): the session has ended.
        long long sock_fd = orvane::bind::index_ll(call_method(getattr_(self.ptr(), ORVANE_STR("_socket")).ptr(),
                                                               ORVANE_STR("fileno")));
        if (sock_fd > INT_MAX) throw py::value_error("socket descriptor out of range");
        if (sock_fd >= 0) fd = ::dup(static_cast<int>(sock_fd));
        if (fd >= 0) recv_loop(self, fd);
        return py::none();
    });
    if (done) {
        Py_DECREF(done);
    } else {
        // A closed or broken socket ends the session quietly; anything else
        // is logged before it ends (never a silent death of the receiver).
        py::error_already_set e;
        if (!e.matches(PyExc_OSError)) {
            try {
                py::dict extra;
                extra["reason"] = py::str(py::type::handle_of(e.value()).attr("__name__")) + py::str(": ") +
                                  py::str(e.value());
                log(self.attr("logger"), "error", "recv_data_fail", extra);
            } catch (py::error_already_set&) {
            }
        }
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    if (fd >= 0) ::close(fd);
    post_disconnection(self);
}

// ---- requests

py::object get_context_id(py::handle self) {
    py::object next = py::object(self.attr("_id_counter")) + py::int_(1);
    self.attr("_id_counter") = next;
    return py::str(next);
}

py::object gen_key(py::handle) {
    py::str population("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    return py::str("").attr("join")(py::handle(R.sample)(population, 8));
}

py::object recv_packet(py::handle self, py::object packet_type, py::object queue) {
    if (queue.is_none()) queue = self.attr("_queue");
    while (true) {
        py::object item = call_method(queue.ptr(), ORVANE_STR("get"));
        py::object code = item[py::int_(0)];
        py::object packet = item[py::int_(1)];
        if (code < py::int_(0)) {
            // Left in place, so every later wait on this queue ends at once too.
            queue.attr("put")(item);
            orvane::bind::raise_with(PyExc_RuntimeError, py::handle(PyExc_RuntimeError)(packet));
        }
        try {
            py::object type = packet.attr("packet_type");
            if (!packet_type.is_none() && type.not_equal(packet_type)) continue;
            return py::make_tuple(type, self.attr("_decode_json_data")(packet.attr("data")));
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_Exception)) {
                py::dict extra;
                extra["reason"] = py::str(e.value());
                log(self.attr("logger"), "error", "recv_packet_fail", extra);
            }
            throw;
        }
    }
}

py::object request_json(py::handle self, py::object args) {
    py::object id = self.attr("_get_context_id")();
    if (!py::isinstance(args, py::handle(R.mapping)))
        throw py::type_error("args must be a mapping, not " +
                             py::str(py::type::of(args).attr("__name__")).cast<std::string>());
    py::object message = py::module_::import("builtins").attr("dict")(args);
    message["id"] = id;
    self.attr("send_packet")(py::handle(R.request), message);
    while (true) {
        py::object d = self.attr("recv_packet")(py::handle(R.response))[py::int_(1)];
        if (py::object(d["id"]).equal(id)) return d;
    }
}

void client_auth(py::handle self) {
    py::dict params;
    params["ProgramName"] = "pellora_sdk";
    params["ProgramID"] = py::str("pellora_sdk_") + py::str(self.attr("_key"));
    py::dict request;
    request["ReqType"] = kAuthReqType;
    request["params"] = params;
    // Whatever fails the authentication (a refusal, a reply that cannot be
    // read) closes the session: it is of no use to anyone any more.
    orvane::bind::close_on_error(self, [&] {
        py::object d = self.attr("request_json")(request);
        if (!truthy(d["result"]["Permission"])) orvane::bind::raise(PyExc_AssertionError, kAuthRefused);
    });
}

}  // namespace

ORVANE_MODULE(desk_channel, m) {
    R.module = m.ptr();
    for (const char* name : {"socket", "struct", "json", "random", "string", "time", "queue", "threading"})
        m.attr(name) = py::module_::import(name);
    py::object packet_type = orvane::bind::import_attr("orvane.mod.tradeapi.sdk.common.desk_enums", "PacketType");
    m.attr("PacketType") = packet_type;
    R.packet_type = keep(packet_type);
    R.request = keep(packet_type.attr("Request"));
    R.response = keep(packet_type.attr("Response"));
    for (int v : {1, 2, 4}) {
        R.members[v] = keep(packet_type(v));
        R.type_values[v] = keep(py::int_(v));
    }
    R.std_logger = keep(orvane::bind::import_attr("logging", "Logger"));
    R.debug_level = keep(orvane::bind::import_attr("logging", "DEBUG"));
    py::object name_dict = orvane::bind::import_attr("orvane.mod.tradeapi.sdk.utils", "NameDict");
    m.attr("NameDict") = name_dict;
    R.name_dict = keep(name_dict);
    py::object system_log = orvane::bind::import_attr("orvane.utils.logger", "system_log");
    m.attr("system_log") = system_log;
    R.system_log = keep(system_log);
    R.socket_mod = keep(m.attr("socket"));
    R.simple_queue = keep(m.attr("queue").attr("SimpleQueue"));
    R.thread = keep(m.attr("threading").attr("Thread"));
    py::object json = m.attr("json");
    R.json_encode = keep(json.attr("JSONEncoder")("separators"_a = py::make_tuple(",", ":")).attr("encode"));
    R.json_loads = keep(json.attr("loads"));
    R.mapping = keep(orvane::bind::import_attr("collections.abc", "Mapping"));
    R.sample = keep(m.attr("random").attr("sample"));
    R.disconnected = keep(py::str(kDisconnected));
    // Deployment setting: the longest frame body accepted; a longer one ends
    // the connection.
    m.attr("MAX_FRAME_SIZE") = 64 * 1024 * 1024;

    py::object cls = orvane::bind::make_type(
        "PelloraSession", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), py::dict(),
        kModule);
    orvane::bind::def_init(cls, &session_init, py::arg("ip"), py::arg("port"), py::arg("begin") = py::bytes("\xaa", 1),
                           py::arg("packet_queue") = py::none());
    def_method(cls, "connect", &session_connect);
    def_method(cls, "update_packet_queue", &update_packet_queue, py::arg("packet_queue"));
    def_method(cls, "send_packet", &send_packet, py::arg("packet_type"), py::arg("data"));
    def_method(cls, "close", &session_close);
    def_method(cls, "__del__", &session_del);
    def_method(cls, "_recv_data", &recv_data);
    def_method(cls, "_encode_json_data", &encode_json_data, py::arg("d"));
    def_method(cls, "_decode_json_data", &decode_json_data, py::arg("d"));
    def_method(cls, "recv_packet", &recv_packet, py::arg("packet_type") = py::none(), py::arg("queue") = py::none());
    def_method(cls, "request_json", &request_json, py::arg("args"));
    def_method(cls, "_get_context_id", &get_context_id);
    def_method(cls, "_gen_key", &gen_key);
    def_method(cls, "client_auth", &client_auth);
    m.attr("PelloraSession") = cls;
}
