// core: gate
// Payload codecs of the trading gateway: plain, Base64, RSA (PKCS#1 v1.5)
// and DES (ECB, PKCS#5) with Base64, and the table that picks one by its
// encryption kind.  Ciphers come from pycryptodome and are built once per
// key; Base64 is the host's.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "fastcall.hpp"
#include "gate/gateway.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "truth.hpp"

namespace py = pybind11;
using orvane::bind::def_classmethod;
using orvane::bind::make_type;

namespace {

// Each codec is a host class built while the module loads, whose classmethods turn a payload into
// its transport form and back. A caller gives an encryption kind to encryption_factory, receives
// the class, and calls encode or decode with the payload plus, for RSA and DES, a key. Those two
// fetch their cipher from the class's key_store before transforming the data. The Base64, RSA and
// DES codecs share the host objects in R, so the module initialiser must fill it before they run.
constexpr const char* kModule = "orvane.mod.tradeapi.sdk.common.encryption";

struct Refs {
    py::handle b64encode, b64decode, rsa_import, pkcs1_new, des_new, des_ecb;
    // pycryptodome hands back a text sentinel only for malformed sizes, and
    // empty bytes for a bad pad; a random byte sentinel tells a bad pad from
    // an empty payload.
    py::handle bad_pad;
};
Refs R;

// Gives up ownership without dropping the reference, so the object lives as long as the process
// and no static destructor touches the interpreter at exit.
py::handle keep(py::object o) { return o.release(); }

py::object object_base() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type)); }

// The cipher kept under `key` in the class's key_store; built and stored on
// first use (a failure stores nothing).
template <class Build>
py::object cached_cipher(py::handle cls, py::handle key, Build build) {
    // The attribute must be a real dict: another mapping would be converted into a copy here, and
    // the new cipher would be stored in that copy and lost.
    py::dict store = cls.attr("key_store");
    if (PyObject* c = PyDict_GetItemWithError(store.ptr(), key.ptr())) return py::reinterpret_borrow<py::object>(c);
    // A null result means either an absent key or a failed lookup, such as an unhashable key; only
    // the pending error tells them apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object cipher = build();
    store[key] = cipher;
    return cipher;
}

// Encode and decode share one store, so the same key gives the same cipher object whichever of
// them runs first.
py::object rsa_cipher(py::handle cls, py::handle key) {
    return cached_cipher(cls, key, [&] { return R.pkcs1_new(R.rsa_import(key)); });
}

py::object des_cipher(py::handle cls, py::handle key) {
    // ECB carries no chaining state between calls, which is what lets one cached object serve many
    // messages in both directions.
    return cached_cipher(cls, key, [&] { return R.des_new(key.attr("encode")("utf-8"), R.des_ecb); });
}

// Payloads are byte strings; text is refused as the host refuses it.
std::string payload_bytes(py::handle data) {
    if (PyBytes_Check(data.ptr())) return std::string(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()));
    Py_buffer buf;
    if (PyUnicode_Check(data.ptr()) || PyObject_GetBuffer(data.ptr(), &buf, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        throw py::type_error(std::string("a bytes-like object is required, not '") + Py_TYPE(data.ptr())->tp_name +
                             "'");
    }
    // The bytes are copied out first because the view's memory is only valid until the buffer is
    // released.
    std::string out(static_cast<const char*>(buf.buf), static_cast<size_t>(buf.len));
    PyBuffer_Release(&buf);
    return out;
}

// The trailing py::args here and in the Base64 pair swallows a key, so callers can pass one to any
// codec without checking its kind.
py::object same(py::object, py::object s, py::args) { return s; }
py::object b64_encode(py::object, py::object s, py::args) { return R.b64encode(s); }
py::object b64_decode(py::object, py::object s, py::args) { return R.b64decode(s); }

py::object rsa_encode(py::object cls, py::object data, py::object pub_key) {
    py::object cipher = rsa_cipher(cls, pub_key);
    return R.b64encode(cipher.attr("encrypt")(data));
}

py::object rsa_decode(py::object cls, py::object data, py::object pri_key) {
    py::object cipher = rsa_cipher(cls, pri_key);
    py::object plain = cipher.attr("decrypt")(R.b64decode(data), R.bad_pad);
    // A bad pad comes back as the sentinel, not as an exception. The caller then gets the text
    // ERROR, whereas a successful decode gives the decrypted bytes.
    if (plain.equal(R.bad_pad)) return py::str("ERROR");
    return plain;
}

// The class's block size; a pad byte holds it, so it is 1 to 255.
size_t block_size(py::handle cls) {
    long long block = orvane::bind::index_ll(cls.attr("_block_size"));
    if (block < 1 || block > 255) throw py::value_error("_block_size must be from 1 to 255");
    return static_cast<size_t>(block);
}

py::object des_encode(py::object cls, py::object code, py::object token) {
    py::object cipher = des_cipher(cls, token);
    size_t block = block_size(cls);
    // Under PKCS#5 with a block of 8, a 5-byte payload gains three bytes of value 3, and a 16-byte
    // payload gains a whole block of eight 8s, so there is always a pad to remove.
    std::string padded = orvane::gate::pkcs5_pad(payload_bytes(code), block);
    return R.b64encode(cipher.attr("encrypt")(py::bytes(padded)));
}

py::object des_decode(py::object cls, py::object code, py::object token) {
    // An empty or otherwise falsy payload is returned as it came, before the token is looked at,
    // so a bad token goes unnoticed here.
    if (!orvane::bind::truthy(code)) return code;
    py::object cipher = des_cipher(cls, token);
    std::string plain = py::bytes(cipher.attr("decrypt")(R.b64decode(code)));
    size_t block = block_size(cls);
    auto size = orvane::gate::pkcs5_unpadded_size(plain, block);
    // Unlike the RSA decoder, a bad pad raises here. With a valid one, a final block of 8 ending
    // in three 3s keeps its first 5 bytes.
    if (!size) throw py::value_error("DES payload has no valid PKCS#5 padding");
    return py::bytes(plain.data(), *size);
}

// encryption_factory(encryption_type): the codec class filed under it in the
// module's support_encryption, read at call time.
const char* const kFactoryNames[] = {"encryption_type"};
const orvane::bind::Params kFactoryParams{"encryption_factory", kFactoryNames, 1, 1, 0};

PyObject* encryption_factory(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* encryption_type;
    if (!orvane::bind::bind_args(kFactoryParams, args, nargs, kwnames, &encryption_type)) return nullptr;
    PyObject* table = PyObject_GetAttrString(module, "support_encryption");
    if (!table) return nullptr;
    // A kind with no entry makes the lookup fail, and the null result passes the table's own
    // KeyError to the caller.
    PyObject* codec = PyObject_GetItem(table, encryption_type);
    Py_DECREF(table);
    return codec;
}

py::object codec_class(py::module_& m, const char* name, const char* doc) {
    py::dict ns;
    if (doc) ns["__doc__"] = py::str(doc);
    py::object cls = make_type(name, py::make_tuple(object_base()), ns, kModule);
    m.attr(name) = cls;
    return cls;
}

}  // namespace

ORVANE_MODULE(encryption, m) {
    py::module_ base64 = py::module_::import("base64");
    py::module_ rsa = py::module_::import("Crypto.PublicKey.RSA");
    py::module_ pkcs1 = py::module_::import("Crypto.Cipher.PKCS1_v1_5");
    py::module_ des = py::module_::import("Crypto.Cipher.DES");
    R.b64encode = keep(base64.attr("b64encode"));
    R.b64decode = keep(base64.attr("b64decode"));
    R.rsa_import = keep(rsa.attr("importKey"));
    R.pkcs1_new = keep(pkcs1.attr("new"));
    R.des_new = keep(des.attr("new"));
    R.des_ecb = keep(des.attr("MODE_ECB"));
    // Drawn afresh at each load; 16 random bytes make a real payload equal to the sentinel
    // practically impossible.
    R.bad_pad = keep(py::module_::import("os").attr("urandom")(16));
    m.attr("base64") = base64;
    m.attr("rsa") = rsa;
    m.attr("PKCS1_v1_5") = pkcs1;
    m.attr("DES") = des;
    py::object encryption_type = orvane::bind::import_attr("orvane.mod.tradeapi.sdk.common.enums", "EncryptionType");
    m.attr("EncryptionType") = encryption_type;

    py::object normal = codec_class(m, "EncryptionNormal", nullptr);
    def_classmethod(normal, "encode", &same, py::arg("cls"), py::arg("s"));
    def_classmethod(normal, "decode", &same, py::arg("cls"), py::arg("s"));

    py::object b64 = codec_class(m, "EncryptionBase64", nullptr);
    def_classmethod(b64, "encode", &b64_encode, py::arg("cls"), py::arg("s"));
    def_classmethod(b64, "decode", &b64_decode, py::arg("cls"), py::arg("s"));

    py::object rsa_codec = codec_class(m, "EncryptionRsaBase64", nullptr);
    // RSA and DES each get a dict of their own, so an RSA key and a DES token with equal text
    // cannot pick up each other's cipher.
    rsa_codec.attr("key_store") = py::dict();
    def_classmethod(rsa_codec, "encode", &rsa_encode, py::arg("cls"), py::arg("data"), py::arg("pub_key"));
    def_classmethod(rsa_codec, "decode", &rsa_decode, py::arg("cls"), py::arg("data"), py::arg("pri_key"));

    py::object des_codec = codec_class(m, "EncryptionDesBase64", "\n    des ecb加密\n    padding: PKCS5\n    ");
    des_codec.attr("key_store") = py::dict();
    des_codec.attr("_block_size") = des.attr("block_size");
    def_classmethod(des_codec, "encode", &des_encode, py::arg("cls"), py::arg("code"), py::arg("token"));
    def_classmethod(des_codec, "decode", &des_decode, py::arg("cls"), py::arg("code"), py::arg("token"));

    py::dict table;
    table[encryption_type.attr("Normal")] = normal;
    table[encryption_type.attr("Base64")] = b64;
    table[encryption_type.attr("RsaBase64")] = rsa_codec;
    table[encryption_type.attr("DesBase64")] = des_codec;
    m.attr("support_encryption") = table;
    // Static because the function object keeps a pointer to this definition for its whole life.
    static PyMethodDef factory_def = orvane::bind::fastcall_def(
        "encryption_factory", encryption_factory,
        "encryption_factory(encryption_type)\n--\n\nThe codec class filed under `encryption_type` in "
        "support_encryption.");
    // The module is bound as the function's self argument, which is how encryption_factory reaches
    // support_encryption.
    m.attr("encryption_factory") = orvane::bind::own(PyCFunction_NewEx(&factory_def, m.ptr(), m.attr("__name__").ptr()));
}
