// The authentication messages of the trading gateway (file logon.proto,
// package gateway.auth), registered with the protobuf runtime: the file goes
// into the default pool from its serialized descriptor, and the descriptors
// and message classes are those of the pool.
#include <pybind11/pybind11.h>

#include <string>

#include "fastcall.hpp"
#include "module_init.hpp"
#include "objects.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The serialized FileDescriptorProto of logon.proto (600 bytes).
const char kSerialized[] =
    "\012\013logon.proto\022\014gateway.auth\042\024\012\022ProtocolConfirmReq\042\322\001\012\022Prot"
    "ocolConfirmRsp\022F\012\015protocol_type\030\001 \001(\0162/.gateway.auth.ProtocolConfirmRsp.Encr"
    "yptionType\022\030\012\020protocol_content\030\002 \001(\011\022\025\012\015compress_type\030\003"
    " \001(\005\022\027\012\017encryption_type\030\004 \001(\005\042*\012\016EncryptionType\022\013\012"
    "\007RSA_DES\020\000\022\013\012\007RSA_AES\020\001\042&\012\017ProtocolAuthReq\022\023\012\013con"
    "tent_pwd\030\001 \001(\011\0420\012\017ProtocolAuthRsp\022\014\012\004code\030\001 \001(\005\022\017"
    "\012\007message\030\002 \001(\011\042\252\001\012\015ClientAuthReq\022\021\012\011auth_code\030\001"
    " \001(\011\022\017\012\007pc_name\030\002 \001(\011\022\021\012\011host_name\030\003 \001(\011\022"
    "\020\012\010local_ip\030\004 \001(\011\022\017\012\007version\030\005 \001(\011\022\013\012\003ma"
    "c\030\006 \001(\011\022\014\012\004bios\030\007 \001(\011\022\023\012\013system_info\030\010 \001"
    "(\011\022\017\012\007disk_no\030\011 \001(\011\042A\012\015ClientAuthRsp\022\014\012\004code\030\001"
    " \001(\005\022\017\012\007message\030\002 \001(\011\022\021\012\011socket_id\030\003 \001(\004b\006"
    "proto3";
// Taken from the array because the data holds zero bytes, at which strlen would stop; the one
// subtracted is the literal's terminator.
constexpr size_t kSerializedSize = sizeof(kSerialized) - 1;
// Stops the build when an edit changes the length of the literal. The offsets in kMessages and the
// enum's range count into these bytes and have to be changed along with them.
static_assert(kSerializedSize == 600, "logon.proto descriptor");

// Half-open offsets into kSerialized: ProtocolConfirmReq covers 29 to 49, which are 20 bytes, the
// length written just before it. The gap up to the next start holds that message's tag and length,
// three bytes from 49 to 52.
struct Range {
    const char* name;
    int start, end;
};
// Each message's encoding within the serialized file.
const Range kMessages[] = {
    {"ProtocolConfirmReq", 29, 49}, {"ProtocolConfirmRsp", 52, 262}, {"ProtocolAuthReq", 264, 302},
    {"ProtocolAuthRsp", 304, 352},  {"ClientAuthReq", 355, 525},     {"ClientAuthRsp", 527, 592},
};

// Byte ranges are recorded only by runtimes whose descriptors keep them.
void set_range(py::handle descriptor, int start, int end) {
    // Both assignments share one try, so a descriptor that refuses the first is not asked for the
    // second. Errors other than these two types still reach the importer.
    try {
        descriptor.attr("_serialized_start") = start;
        descriptor.attr("_serialized_end") = end;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError)) throw;
    }
}

// _b(s): the bytes of a text whose characters each stand for one byte (on
// a host before 3, the text itself).
bool g_py2 = false;
const char* const kBNames[] = {"s"};
const orvane::bind::Params kBParams{"_b", kBNames, 1, 1, 0};

// Returns a new reference, or null with the Python error set.
PyObject* b_(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* s;
    if (!orvane::bind::bind_args(kBParams, args, nargs, kwnames, &s)) return nullptr;
    if (g_py2) {
        // The argument belongs to the caller, while the result must be a reference of its own.
        Py_INCREF(s);
        return s;
    }
    // Latin-1 maps U+0000 to U+00FF onto the same byte values, so U+00D2 becomes the single byte
    // 0xD2, where UTF-8 would give two. A character above that range raises an encoding error.
    return PyObject_CallMethod(s, "encode", "s", "latin1");
}

// Changes ASCII letters only, whatever the locale: "ClientAuthReq" becomes "CLIENTAUTHREQ".
std::string upper(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

ORVANE_MODULE(logon_pb2, m) {
    py::module_ sys = py::module_::import("sys");
    m.attr("sys") = sys;
    // Must be set before _b is first called, which happens below while the descriptor is built.
    g_py2 = orvane::bind::compare(sys.attr("version_info")[py::int_(0)], py::int_(3), Py_LT);
    // Static because the function object keeps a pointer to this definition for as long as it
    // lives.
    static PyMethodDef b_def = orvane::bind::fastcall_def(
        "_b", b_, "_b(s)\n--\n\nThe bytes of a text whose characters each stand for one byte.");
    m.attr("_b") = orvane::bind::own(PyCFunction_NewEx(&b_def, nullptr, m.attr("__name__").ptr()));
    py::object descriptor = py::module_::import("google.protobuf.descriptor");
    py::object message = py::module_::import("google.protobuf.message");
    py::object reflection = py::module_::import("google.protobuf.reflection");
    py::object symbol_database = py::module_::import("google.protobuf.symbol_database");
    m.attr("_descriptor") = descriptor;
    m.attr("_message") = message;
    m.attr("_reflection") = reflection;
    m.attr("_symbol_database") = symbol_database;
    m.attr("descriptor_pb2") = py::module_::import("google.protobuf.descriptor_pb2");
    py::object sym_db = symbol_database.attr("Default")();
    m.attr("_sym_db") = sym_db;

    // One character per byte, so that _b turns the text back into exactly the 600 bytes above.
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeLatin1(kSerialized, static_cast<Py_ssize_t>(kSerializedSize), nullptr));
    if (!text) throw py::error_already_set();
    py::object file = descriptor.attr("FileDescriptor")("name"_a = "logon.proto", "package"_a = "gateway.auth",
                                                        "syntax"_a = "proto3",
                                                        "serialized_pb"_a = m.attr("_b")(text));
    // The pure-Python runtime makes a descriptor that is not yet in a pool.
    py::object pool = py::module_::import("google.protobuf.descriptor_pool").attr("Default")();
    // A runtime that pools the file as it creates the descriptor finds it here at once. Otherwise
    // the lookup raises KeyError and the bytes are added by hand. Either way `file` ends up as the
    // pool's own descriptor, from which the messages below are taken.
    try {
        file = pool.attr("FindFileByName")("logon.proto");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        pool.attr("AddSerializedFile")(m.attr("_b")(text));
        file = pool.attr("FindFileByName")("logon.proto");
    }
    m.attr("DESCRIPTOR") = file;
    sym_db.attr("RegisterFileDescriptor")(file);

    py::object by_name = file.attr("message_types_by_name");
    py::object rsp = by_name["ProtocolConfirmRsp"];
    py::object enc = rsp.attr("enum_types_by_name")["EncryptionType"];
    // The enum is the last field of ProtocolConfirmRsp, so both end at 262; its 42 bytes start at
    // 220.
    set_range(enc, 220, 262);
    m.attr("_PROTOCOLCONFIRMRSP_ENCRYPTIONTYPE") = enc;
    sym_db.attr("RegisterEnumDescriptor")(enc);

    // Publishes each descriptor under an underscore and its upper-case name, ProtocolAuthReq as
    // _PROTOCOLAUTHREQ.
    for (const Range& r : kMessages) {
        py::object d = by_name[r.name];
        set_range(d, r.start, r.end);
        m.attr(("_" + upper(r.name)).c_str()) = d;
    }
    // This is a metaclass: called with a name, bases and namespace, it builds the message class
    // from the DESCRIPTOR entry, so that entry has to be there before the call.
    py::object make_class = reflection.attr("GeneratedProtocolMessageType");
    py::tuple bases = py::make_tuple(message.attr("Message"));
    for (const Range& r : kMessages) {
        py::dict ns;
        ns["DESCRIPTOR"] = by_name[r.name];
        // The classes report this bare module name, not the dotted path under which the package
        // holds the module.
        ns["__module__"] = "logon_pb2";
        py::object cls = make_class(r.name, bases, ns);
        m.attr(r.name) = cls;
        // Registering lets the symbol database find the class by its full name, such as
        // gateway.auth.ClientAuthReq.
        sym_db.attr("RegisterMessage")(cls);
    }
}
