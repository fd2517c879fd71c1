// DeferredImport: a proxy for a module, or an object reached from one by a
// dotted path, that imports and resolves it only on first use.
#include "call_args.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "type_init.hpp"

#include <string>

namespace py = pybind11;

namespace {

constexpr const char* kModule = "orvane.mod.kelvra.utils.deferred_import";

// The class itself (kept alive by the module): its IMPORTED_MODULE is the
// one map that every proxy, of subclasses too, shares.
PyObject* deferred_class = nullptr;

py::object resolve(py::handle self) {
    py::object path = self.attr("module_path");
    py::object imported = py::handle(deferred_class).attr("IMPORTED_MODULE");
    PyObject* hit = PyObject_GetItem(imported.ptr(), path.ptr());
    if (hit) return py::reinterpret_steal<py::object>(hit);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();

    py::list parts = path.attr("split")(".");
    // Only the top-level module is imported; the rest must already be
    // reachable as attributes (an imported submodule, or anything defined).
    py::object obj = py::module_::import("builtins").attr("__import__")(parts[0]);
    for (size_t i = 1; i < py::len(parts); ++i) obj = py::getattr(obj, parts[i]);
    imported[path] = obj;
    return obj;
}

// Whether the proxy's path is already in the shared map; read without
// forwarding, so a proxy without module_path is simply unresolved.
bool resolved(py::handle self) {
    PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) throw py::error_already_set();
    py::object holder = py::reinterpret_steal<py::object>(dict);
    PyObject* found = PyDict_GetItemWithError(dict, py::str("module_path").ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    // Held: the path's own hash and comparison run next, and may replace it.
    py::object path = orvane::bind::borrow(found);
    py::object imported = py::handle(deferred_class).attr("IMPORTED_MODULE");
    int r = PySequence_Contains(imported.ptr(), path.ptr());
    if (r < 0) {
        // An unhashable path resolves nowhere: the name stays the proxy's.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return r == 1;
}

}  // namespace

ORVANE_MODULE(deferred_import, m) {
    py::dict ns;
    ns["IMPORTED_MODULE"] = py::dict();
    py::object cls = orvane::bind::make_type(
        "DeferredImport", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), ns, kModule);
    m.attr("DeferredImport") = cls;
    deferred_class = cls.ptr();

    orvane::bind::def_init(cls, [](py::handle self, py::args args, py::kwargs kwargs) {
        self.attr("module_path") = orvane::bind::bind_params("__init__", {{"module_path", py::object()}}, args, kwargs, 1)[0];
    });
    cls.attr("__init__").attr("__text_signature__") = "(self, module_path)";
    orvane::bind::def_property(cls, "module", [](py::handle self) { return resolve(self); });
    orvane::bind::def_method(
        cls, "__getattr__",
        [](py::handle self, py::object name) -> py::object {
            // Special names (copy and pickle probe __deepcopy__, __reduce_ex__,
            // __setstate__ ...) and a missing module_path are the proxy's own
            // business until its path is resolved: resolving for them would
            // import, or recurse without end.  Once resolved, __version__,
            // __file__, __all__ ... are the target's.  A name that is no text
            // gets getattr's own error from the target.
            if (PyUnicode_Check(name.ptr()) &&
                (PyUnicode_CompareWithASCIIString(name.ptr(), "module_path") == 0 ||
                 (PyUnicode_Tailmatch(name.ptr(), py::str("__").ptr(), 0, 2, -1) == 1 && !resolved(self)))) {
                py::str text("'{}' object has no attribute '{}'");
                orvane::bind::raise_with(PyExc_AttributeError, text.format(py::type::of(self).attr("__name__"), name));
            }
            return orvane::bind::getattr_(resolve(self).ptr(), name.ptr());
        },
        py::arg("func_name"));
    orvane::bind::def_method(cls, "__call__", [](py::handle self, py::args args, py::kwargs kwargs) {
        PyObject* r = PyObject_Call(resolve(self).ptr(), args.ptr(), kwargs.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    });
}
