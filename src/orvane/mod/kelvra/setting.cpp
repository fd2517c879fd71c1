// core: fsio
// The configuration file ~/.trovex/config.yml, read and written with dotted
// keys through the class `confile`, and the folder constants derived from it.
#include "fsio/replace_file.hpp"
#include "module_init.hpp"
#include "os_errors.hpp"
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

// Replaces the configuration file whole (never a truncated file); a link
// at its path is kept and the file it names replaced. An error names the
// configuration file.
void write_replace(const py::object& path, const py::bytes& data) {
    // The path as the file system takes it (text, bytes or a path object);
    // a NUL would cut it short and name another file.
    const std::string target = py::bytes(py::module_::import("os").attr("fsencode")(path));
    if (target.find('\0') != std::string::npos) orvane::bind::raise(PyExc_ValueError, "embedded null byte");
    orvane::bind::check_errno(orvane::fsio::replace_file(target, std::string_view(data), orvane::fsio::Mode::keep),
                              target);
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
