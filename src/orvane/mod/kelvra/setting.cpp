// The configuration file ~/.trovex/config.yml, read and written with dotted
// keys through the class `confile`, and the folder constants derived from it.
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "truth.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "orvane.mod.kelvra.setting";

// Split at every "."; empty parts are kept, as the host's str.split does.
py::list split_key(const py::object& key) { return key.attr("split")("."); }

py::object load(py::object cls, py::object force) {
    if (!orvane::bind::truthy(force) && !cls.attr("conf").is_none()) return cls.attr("conf");
    py::module_ os = py::module_::import("os");
    py::object path = cls.attr("path");
    py::object conf;
    if (orvane::bind::truthy(os.attr("path").attr("exists")(path))) {
        py::module_ yaml = py::module_::import("yaml");
        py::object f = py::module_::import("io").attr("open")(path, "r", "encoding"_a = "utf-8");
        py::object doc;
        try {
            doc = yaml.attr("safe_load")(f);
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        conf = doc.is_none() ? py::dict() : doc;
    } else {
        conf = py::dict();
    }
    cls.attr("conf") = conf;
    return conf;
}

py::object get(py::object cls, py::object key, py::object fallback) {
    py::object cur = load(cls, py::bool_(false));
    py::list parts = split_key(key);
    const size_t n = py::len(parts);
    // A missing part steps into a fresh empty map; a part holding something
    // other than a map fails with the host's AttributeError on `get`.
    for (size_t i = 0; i + 1 < n; ++i) cur = cur.attr("get")(parts[i], py::dict());
    return cur.attr("get")(parts[n - 1], fallback);
}

// Replaces `path` with `data` without ever leaving a truncated file: the data
// goes to a new file beside it, which is flushed to disk and renamed over the
// old one.  The old file's mode is kept; a new file gets the mode an ordinary
// open would give it.
void write_replace(const py::object& path, const py::bytes& data) {
    py::module_ os = py::module_::import("os");
    py::object ospath = os.attr("path");
    // Write through a symbolic link to the file it names.
    py::object target = ospath.attr("realpath")(path);
    py::object folder = ospath.attr("dirname")(target);
    py::object name = ospath.attr("basename")(target);
    py::object mode = py::none();
    try {
        mode = py::module_::import("stat").attr("S_IMODE")(os.attr("stat")(target).attr("st_mode"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    const int flags = py::int_(os.attr("O_WRONLY")).cast<int>() | py::int_(os.attr("O_CREAT")).cast<int>() |
                      py::int_(os.attr("O_EXCL")).cast<int>();
    py::object tmp, fd;
    for (int attempt = 0;; ++attempt) {
        std::string suffix = "." + std::to_string(py::int_(os.attr("getpid")()).cast<long>()) + "." +
                             py::str(os.attr("urandom")(4).attr("hex")()).cast<std::string>() + ".tmp";
        tmp = ospath.attr("join")(folder, py::str("." + py::str(name).cast<std::string>() + suffix));
        try {
            fd = os.attr("open")(tmp, flags, 0666);
            break;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || attempt >= 100) throw;
        }
    }
    try {
        try {
            py::object view = py::module_::import("builtins").attr("memoryview")(data);
            size_t done = 0, total = py::len(data);
            while (done < total) done += os.attr("write")(fd, view[py::slice(done, total, 1)]).cast<size_t>();
            if (!mode.is_none()) os.attr("fchmod")(fd, mode);
            os.attr("fsync")(fd);
        } catch (...) {
            os.attr("close")(fd);
            throw;
        }
        os.attr("close")(fd);
        os.attr("replace")(tmp, target);
    } catch (...) {
        // Keep the error that stopped the write, not one from cleaning up.
        try {
            os.attr("unlink")(tmp);
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

py::object set(py::object cls, py::object key, py::object value) {
    py::object conf = load(cls, py::bool_(true));
    py::list parts = split_key(key);
    const size_t n = py::len(parts);
    py::object cur = conf;
    // Item access by protocol: a part holding a text, a list or null fails
    // with the host's TypeError, after the maps before it were added.
    for (size_t i = 0; i + 1 < n; ++i) {
        py::object part = parts[i];
        if (!cur.contains(part)) cur[part] = py::dict();
        cur = cur[part];
    }
    cur[parts[n - 1]] = value;
    py::object text = py::module_::import("yaml").attr("safe_dump")(conf);
    write_replace(cls.attr("path"), text.attr("encode")("utf-8"));
    return conf;
}

}  // namespace

ORVANE_MODULE(setting, m) {
    using orvane::bind::def_classmethod;
    m.doc() = "\n配置文件\n";
    py::module_ os = py::module_::import("os");
    py::object ospath = os.attr("path");

    m.attr("USER_PATH") = ospath.attr("expanduser")("~");
    m.attr("ROOT_PATH") = ospath.attr("join")(ospath.attr("expanduser")("~"), ".trovex");
    m.attr("CONF_PATH") = ospath.attr("join")(m.attr("ROOT_PATH"), "config.yml");

    py::dict ns;
    ns["conf"] = py::none();
    ns["path"] = ospath.attr("join")(m.attr("ROOT_PATH"), "config.yml");
    py::object confile = orvane::bind::make_type("confile", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), ns, kModule);
    def_classmethod(confile, "load", &load, py::arg("cls"), py::arg("force") = false);
    def_classmethod(confile, "get", &get, py::arg("cls"), py::arg("key"), py::arg("default") = py::none());
    def_classmethod(confile, "set", &set, py::arg("cls"), py::arg("key"), py::arg("value"));
    m.attr("confile") = confile;

    m.attr("INFO_PATH") = ospath.attr("join")(confile.attr("get")("data.path", m.attr("ROOT_PATH")), "trovex");
    m.attr("DATA_PATH") = ospath.attr("join")(confile.attr("get")("data.path", m.attr("ROOT_PATH")), "kvdata");
}
