// core: kv fsio
// The on-disk cache of SQL query results: one Feather file per query text,
// asked of the platform once and read from disk ever after.
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

#include "fsio/replace_file.hpp"
#include "host_def.hpp"
#include "kv/codec.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "os_errors.hpp"
#include "type_init.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "orvane.mod.kelvra.data.side_hdf_cache";

// The module, kept for the life of the process; kv_api and feather are read
// from it at each call. The host functions used on every read, likewise.
py::handle g_module, g_join, g_open, g_allocate, g_reader;

py::object mod(const char* name) { return g_module.attr(name); }

void cache_init(py::object self) { self.attr("path") = g_join(mod("setting").attr("INFO_PATH"), "extra_store.h5"); }

py::object cache_enter(py::object self) {
    py::module_::import("os").attr("makedirs")(self.attr("path"), "exist_ok"_a = true);
    return self;
}

// Stores the frame as the entry whole (a reader never finds a partial
// entry). Returns false, after logging, when the entry could not be stored.
bool store(py::object frame, const std::string& entry) {
    try {
        py::object sink = orvane::bind::import_attr("pyarrow", "BufferOutputStream")();
        mod("feather").attr("write_feather")(frame, sink);
        py::bytes data = sink.attr("getvalue")().attr("to_pybytes")();
        orvane::bind::check_errno(orvane::fsio::replace_file(entry, std::string_view(data), orvane::fsio::Mode::keep),
                                  entry);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::dict extra;
        extra["path"] = entry;
        extra["error"] = py::repr(e.value());
        orvane::bind::import_attr("trovex.utils.logger", "system_log")
            .attr("error")("side_hdf_cache: the query result could not be stored, it is asked again next time",
                           "extra"_a = extra);
        return false;
    }
}

// Reads an entry. Its bytes are read whole through the host's file and
// copied into memory the columnar library owns: a reader over a host file
// object (or host bytes) leaves host buffers in the library's worker
// threads, which a damaged file leaves in flight, and one released by a
// worker once the interpreter has begun to exit aborts the process.
// The table is validated in full before it is turned into a frame: the
// conversion trusts offsets and lengths, and a damaged file would make it
// read memory it does not own.
py::object load_entry(py::object file) {
    py::object data = file.attr("read")();
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) throw py::error_already_set();
    py::object owned = g_allocate(size);
    Py_buffer view;
    if (PyObject_GetBuffer(owned.ptr(), &view, PyBUF_WRITABLE) < 0) throw py::error_already_set();
    std::memcpy(view.buf, bytes, static_cast<size_t>(size));
    PyBuffer_Release(&view);
    py::object table = mod("feather").attr("read_table")(g_reader(owned));
    table.attr("validate")("full"_a = true);
    return table.attr("to_pandas")("use_threads"_a = true);
}

py::object cache_read(py::object self, py::object sql) {
    std::string query(py::bytes(sql.attr("encode")("utf-8")));
    std::string encoded = orvane::kv::base64_encode(query);
    std::string key = orvane::kv::md5_hex(encoded);
    std::string entry = py::str(g_join(self.attr("path"), key));

    py::object file;
    try {
        file = g_open(entry, "rb");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    if (file) {
        try {
            py::object frame = load_entry(file);
            file.attr("close")();
            return frame;
        } catch (...) {
            file.attr("close")();
            throw;
        }
    }

    py::object frame = mod("kv_api").attr("side_hdf_cache")("sql"_a = encoded);
    if (!py::isinstance(frame, orvane::bind::import_attr("pandas", "DataFrame")))
        orvane::bind::raise(orvane::bind::import_attr("orvane.utils.exception", "APIException"),
                            "side_hdf_cache: the platform returned " +
                                py::str(py::type::of(frame).attr("__name__")).cast<std::string>() +
                                ", not a data frame");
    // An empty answer may only mean the data is not there yet: ask again.
    if (py::len(frame.attr("index")) > 0) store(frame, entry);
    return frame;
}

}  // namespace

ORVANE_MODULE(side_hdf_cache, m) {
    g_module = py::reinterpret_borrow<py::object>(m).release();
    g_join = orvane::bind::import_attr("os.path", "join").release();
    g_open = orvane::bind::import_attr("builtins", "open").release();
    g_allocate = orvane::bind::import_attr("pyarrow", "allocate_buffer").release();
    g_reader = orvane::bind::import_attr("pyarrow", "BufferReader").release();
    m.attr("setting") = py::module_::import("orvane.mod.kelvra.setting");
    m.attr("kv_api") = orvane::bind::import_attr("orvane.mod.kelvra.utils.kvrpc", "kv_api");
    m.attr("feather") = py::module_::import("pyarrow.feather");

    py::object cls = orvane::bind::make_type(
        "SideHDFCache", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), py::dict(),
        kModule);
    orvane::bind::def_init(cls, &cache_init);
    using P = orvane::bind::Param;
    const py::object required;  // no default
    const P only_self[] = {{"self", required}};
    orvane::bind::def_host_method(cls, "__enter__", only_self, &cache_enter);
    const P sql[] = {{"self", required}, {"sql", required}};
    orvane::bind::def_host_method(cls, "read", sql, &cache_read);
    const P exit[] = {{"self", required}, {"exc_type", required}, {"exc_val", required}, {"exc_tb", required}};
    orvane::bind::def_host_method(cls, "__exit__", exit, [](py::object, py::object, py::object, py::object) {});
    m.attr("SideHDFCache") = cls;
}
