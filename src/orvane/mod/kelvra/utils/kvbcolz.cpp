// core: kv
// File-locked access to the local columnar data cache: one bcolz store per
// data kind and symbol under DATA_PATH, each guarded by its own lock file.
#include <pybind11/pybind11.h>

#include <string>

#include "call_args.hpp"
#include "context_manager.hpp"
#include "host_def.hpp"
#include "kv/files.hpp"
#include "kv/kinds.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "text_utf8.hpp"
#include "truth.hpp"

#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using orvane::bind::truthy;

namespace {

// Creates, opens, appends to and deletes on-disk stores, with a file lock held around each of
// these operations. `KvBcolz(name)` hands out one shared object per kind, whose folder, fields and
// dtype `kind_init` derives from the table made by `kind_table`. Every path to a store goes
// through `shm_path`, which checks the symbol before it is joined to the folder. Writers then run
// inside `exclusive`, while readers go through the module's `attach` with a shared lock. The
// helpers call `lock`, `attach` and `bcolz` through the module, so a rebound name takes effect
// there too.
constexpr const char* kModule = "orvane.mod.kelvra.utils.kvbcolz";

// The module, kept for the life of the process: its attributes (bcolz,
// filelock, lock...) are read at each call, so callers may rebind them.
py::handle g_module;

py::object mod(const char* name) { return g_module.attr(name); }

// The lock file lies beside the store folder, not in it, so `kind_delete` can remove the folder
// while holding its lock. The suffix is added with `+`, so `rootdir` must be text: a pathlib path
// raises TypeError.
py::object lock(py::object rootdir, py::object share) {
    return mod("filelock").attr("FileLock")(rootdir + py::str(".lock"), "share"_a = share);
}

py::object attach(py::object rootdir, py::object mode, py::dict kwargs) {
    py::object guard = mod("lock")(rootdir, "share"_a = true);
    return orvane::bind::run_in_context(guard, [&]() { return mod("bcolz").attr("open")(rootdir, mode, **kwargs); });
}

// attach(rootdir, mode="r", **kwargs), bound as that def binds its call:
// the keywords it does not name go to bcolz.open.
py::object attach_call(py::args args, py::kwargs kwargs) {
    // Held for the process: nothing is released after the interpreter has gone.
    static const auto& params =
        *new std::vector<orvane::bind::Param>{{"rootdir", py::object()}, {"mode", py::str("r")}};
    // Only the declared names are given to `bind_params`, as it would otherwise meet keywords
    // missing from `params`. For `attach(p, mode="a", cparams=c)`, `mode` lands here and `cparams`
    // in `rest`.
    py::kwargs named;
    py::dict rest;  // for bcolz.open
    // Walked over the call's own copy: the map may be the caller's, and the
    // keys' text forms and comparisons are host code that may change it.
    for (auto item : py::dict(orvane::bind::own(PyDict_Copy(kwargs.ptr())))) {
        const bool ours = py::str(item.first).equal(py::str("rootdir")) || py::str(item.first).equal(py::str("mode"));
        (ours ? static_cast<py::dict&>(named) : rest)[item.first] = item.second;
    }
    auto v = orvane::bind::bind_params("attach", params, args, named);
    return attach(v[0], v[1], rest);
}

py::dict kind_table() {
    py::dict table;
    for (const auto& k : orvane::kv::kinds()) {
        py::dict conf;
        py::list fields;
        for (const auto& f : k.fields) fields.append(f);
        conf["fields"] = fields;
        // An empty index or dtype is left out, not stored empty, because `kind_init` relies on the
        // missing key to choose its default.
        if (!k.index.empty()) conf["index"] = k.index;
        if (!k.dtype.empty()) {
            py::list dtype;
            // NumPy reads a list of (column, type) tuples as a structured dtype, so the pairs must
            // be tuples and not lists.
            for (const auto& [column, type] : k.dtype) dtype.append(py::make_tuple(column, type));
            conf["dtype"] = dtype;
        }
        table[py::str(k.name)] = conf;
    }
    return table;
}

// The cache is keyed by name and found through the class, so a subclass shares it unless it
// defines its own `_instance`. The entry is stored after `_init` succeeds; an unsupported name
// therefore leaves nothing behind and fails again on the next call.
py::object kind_new(py::object cls, py::object name) {
    py::object instances = cls.attr("_instance");
    if (!instances.contains(name)) {
        // `object.__new__` gets the class alone: it rejects extra arguments once a type overrides
        // `__new__`.
        py::object bare = py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr("__new__")(cls);
        instances[name] = bare.attr("_init")(name);
    }
    return instances[name];
}

py::object kind_init(py::object self, py::object name) {
    try {
        py::object conf = self.attr("name_config")[name];
        self.attr("name") = name;
        // The path is fixed here, so changing `CACHE_PATH` later affects only kinds not yet
        // created.
        self.attr("path") = orvane::kv::path_join(orvane::bind::utf8_of(py::str(self.attr("CACHE_PATH"))),
                                                  orvane::bind::utf8_of(name));
        self.attr("fields") = conf["fields"];
        self.attr("index") = conf.attr("get")("index", "trade_date");
        // Position of the index column within the fields: with fields a, trade_date, b it is 1. An
        // index that is not among the fields raises ValueError, which the handler below lets
        // through.
        self.attr("index_col") = self.attr("fields").attr("index")(self.attr("index"));
        py::object dtype = conf.attr("get")("dtype");
        self.attr("dtype") = mod("np").attr("dtype")(dtype);
        // A kind without a column list has dtype None, which NumPy turns into float64, and counts
        // as single; a list means a table with named columns. `kind_create` chooses the container
        // by this flag.
        self.attr("single") = py::bool_(!PyList_Check(dtype.ptr()));
        return self;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
    }
    // The name is wrapped in a tuple so that `%` formats it as one value even when it is a tuple
    // itself.
    py::object error = py::handle(PyExc_KeyError)(py::str("name (%s) is not support.").attr("__mod__")(py::make_tuple(name)));
    // As `raise ... from None`: the failed lookup is not shown with it.
    error.attr("__cause__") = py::none();
    error.attr("__suppress_context__") = true;
    PyErr_SetObject(PyExc_KeyError, error.ptr());
    throw py::error_already_set();
}

// Turns a symbol into its store folder. The symbol must be one plain folder name, since
// `kind_delete` removes the resulting folder with everything in it; keep new operations going
// through here.
py::object shm_path(py::object self, py::object symbol) {
    if (!PyUnicode_Check(symbol.ptr()))
        throw py::type_error("symbol must be a text, not " +
                             py::str(py::type::of(symbol).attr("__name__")).cast<std::string>());
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(symbol.ptr(), &size);
    // The failed conversion leaves a Python error set, which must be cleared before further Python
    // calls.
    if (!utf8) PyErr_Clear();
    // Names that are no valid UTF-8 (undecodable file names) are checked as
    // the file system's bytes.
    std::string raw = utf8 ? std::string(utf8, static_cast<size_t>(size))
                           : std::string(py::bytes(py::module_::import("os").attr("fsencode")(symbol)));
    if (const char* problem = orvane::kv::symbol_problem(raw))
        throw py::value_error("symbol (" + py::repr(symbol).cast<std::string>() + ") is not one folder name: it " +
                              problem);
    py::object folder = self.attr("path");
    Py_ssize_t folder_size = 0;
    // `path` is an ordinary writable slot, so it may hold something other than text; that case is
    // left to `os.path.join`.
    const char* folder_utf8 = PyUnicode_Check(folder.ptr()) ? PyUnicode_AsUTF8AndSize(folder.ptr(), &folder_size) : nullptr;
    if (!folder_utf8) PyErr_Clear();
    if (utf8 && folder_utf8)
        return py::str(orvane::kv::path_join(std::string(folder_utf8, static_cast<size_t>(folder_size)), raw));
    return py::module_::import("os").attr("path").attr("join")(folder, symbol);
}

// Runs `work` on the store folder of `symbol` under its exclusive lock.
template <typename Work>
py::object exclusive(py::object self, py::object symbol, Work work) {
    // The folder is resolved before the lock is made, so a refused symbol never leads to a lock
    // file.
    py::object folder = self.attr("shm_path")(symbol);
    py::object guard = mod("lock")(folder);
    return orvane::bind::run_in_context(guard, [&]() { return work(folder); });
}

py::object kind_create(py::object self, py::object symbol, py::object data) {
    return exclusive(self, symbol, [&](py::object folder) {
        py::object bcolz = mod("bcolz");
        py::object make = truthy(self.attr("single")) ? bcolz.attr("carray") : bcolz.attr("ctable");
        return make(data, "rootdir"_a = folder);
    });
}

py::object kind_append(py::object self, py::object symbol, py::object data) {
    return exclusive(self, symbol, [&](py::object folder) {
        // Append mode keeps the rows already stored and needs an existing store; `kind_create`
        // makes the first one.
        py::object store = mod("bcolz").attr("open")("rootdir"_a = folder, "mode"_a = "a");
        store.attr("append")(data);
        // Flushed while the lock is still held, so the next holder finds the new rows on disk and
        // not just in this object's buffers.
        store.attr("flush")();
        return store;
    });
}

py::object kind_delete(py::object self, py::object symbol, py::object force) {
    return exclusive(self, symbol, [&](py::object folder) -> py::object {
        // With `force`, a missing folder gives False; without it, `rmtree` raises. A completed
        // delete returns None, so callers must compare with False instead of testing truth. The
        // check is made under the lock, so another lock holder cannot remove the folder between it
        // and the delete.
        if (truthy(force) && !truthy(py::module_::import("os").attr("path").attr("exists")(folder)))
            return py::bool_(false);
        py::module_::import("shutil").attr("rmtree")(folder);
        return py::none();
    });
}

// Returns the directory's entries unfiltered and in no set order; it takes no lock and raises if
// the kind's folder does not exist.
py::object kind_list(py::object self) { return py::module_::import("os").attr("listdir")(self.attr("path")); }

}  // namespace

ORVANE_MODULE(kvbcolz, m) {
    // The released reference is never given back, which keeps `g_module` valid for `mod` in every
    // later call.
    g_module = py::reinterpret_borrow<py::object>(m).release();
    m.attr("bcolz") = py::module_::import("bcolz");
    m.attr("np") = py::module_::import("numpy");
    // The package's file-lock module, beside this one.
    std::string package(py::str(m.attr("__name__")));
    package = package.substr(0, package.rfind('.'));
    // Cutting at the last dot turns `orvane.mod.kelvra.utils.kvbcolz` into
    // `orvane.mod.kelvra.utils`, so the lock module is found relative to this module's own name.
    m.attr("filelock") = py::module_::import("importlib").attr("import_module")(package + ".filelock");
    m.attr("setting") = py::module_::import("orvane.mod.kelvra.setting");

    {
        py::options options;
        options.disable_function_signatures();
        const orvane::bind::Param lock_params[] = {{"rootdir", py::object()}, {"share", py::bool_(false)}};
        orvane::bind::def_host(m, "lock", lock_params, &lock, "The file lock of a store folder.");
        m.def("attach", &attach_call,
              "attach(rootdir, mode='r', **kwargs)\n--\n\nOpens a store under its shared lock; kwargs go to bcolz.open.");
    }

    py::dict ns;
    // Instances have no `__dict__`, so any new attribute assigned in `kind_init` must be added
    // here as well.
    ns["__slots__"] = py::make_tuple("name", "path", "dtype", "index", "fields", "index_col", "single");
    ns["_instance"] = py::dict();
    // Read once at import: a later change to `DATA_PATH` in the settings does not reach the class.
    ns["CACHE_PATH"] = m.attr("setting").attr("DATA_PATH");
    ns["name_config"] = kind_table();
    py::object cls = orvane::bind::make_type(
        "KvBcolz", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), ns, kModule);
    using orvane::bind::def_host_method;
    using P = orvane::bind::Param;
    const py::object required;  // no default
    const P new_params[] = {{"cls", required}, {"name", required}};
    // Python wraps `__new__` as a static method only while a class is being created. It is set
    // afterwards here, so it must be wrapped by hand for `cls` to arrive as the first argument.
    py::setattr(cls, "__new__",
                orvane::bind::own(PyStaticMethod_New(orvane::bind::host_function("__new__", new_params, &kind_new).ptr())));
    const P name[] = {{"self", required}, {"name", required}};
    def_host_method(cls, "_init", name, &kind_init);
    const P symbol[] = {{"self", required}, {"symbol", required}};
    def_host_method(cls, "shm_path", symbol, &shm_path);
    const P mode[] = {{"self", required}, {"symbol", required}, {"mode", py::str("r")}};
    // Passes on only the mode; extra options for `bcolz.open` need the module-level `attach`.
    def_host_method(cls, "attach", mode, [](py::object self, py::object symbol, py::object mode) {
        return mod("attach")(self.attr("shm_path")(symbol), mode);
    });
    const P data[] = {{"self", required}, {"symbol", required}, {"data", required}};
    def_host_method(cls, "create", data, &kind_create);
    def_host_method(cls, "append", data, &kind_append);
    const P force[] = {{"self", required}, {"symbol", required}, {"force", py::bool_(false)}};
    def_host_method(cls, "delete", force, &kind_delete);
    const P only_self[] = {{"self", required}};
    def_host_method(cls, "list", only_self, &kind_list);
    m.attr("KvBcolz") = cls;
}
