// Values computed on demand and reused (lazy attributes, per-instance and
// per-class memos with an optional time-to-live, a process-wide LRU memo of
// function results), and decorators that call a function again when it
// fails or returns an unwanted value.
#include "call_args.hpp"
#include "fast_method.hpp"
#include "function_wrapper.hpp"
#include "host_def.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "signature.hpp"
#include "truth.hpp"
#include "type_init.hpp"

#include <iterator>
#include <string>
#include <utility>

namespace py = pybind11;
using namespace pybind11::literals;
using orvane::bind::def_init;
using orvane::bind::def_method;
using orvane::bind::make_type;

namespace {

// Handed to make_type for the descriptor classes and for the ActiveDescriptor classes made while
// reading.
constexpr const char* kModule = "orvane.mod.kelvra.utils.memo_tools";

using orvane::bind::compare;
using orvane::bind::get_item_or_null;

// The attribute is looked up in the time module at the moment of use, so a replaced time.sleep or
// time.time takes effect on the next call.
py::object time_attr(const char* name) { return py::module_::import("time").attr(name); }

// ---------------------------------------------------------------- wrappers
//
// The callables handed back by global_cache, copy_val and the retry
// decorators are native functions (function_wrapper.hpp): they bind as
// methods and take functools.wraps like plain functions.  Their data is the
// tuple (wrapped function, settings...).

struct Call {
    // Item 0 is the wrapped function and the settings follow it. The tuple is shared by all calls
    // of one wrapper, so a body must copy out a setting that it wants to change.
    py::tuple data;
    py::args args;
    py::kwargs kwargs;
    py::object f() const { return data[0]; }
    // Counts from the first setting, so setting(0) is data[1].
    py::object setting(size_t i) const { return data[i + 1]; }
    // Can be called repeatedly: the retry bodies run the function again with the very same
    // argument objects.
    py::object run() const { return orvane::bind::apply(data[0], args, kwargs); }
};

// Body is a template parameter, not a captured value, so each body yields a plain function pointer
// that make_function can take. Borrowing the tuple adds a reference, which keeps the function and
// settings alive while the call runs.
template <py::object (*Body)(const Call&)>
PyObject* native_body(PyObject* data, PyObject* args, PyObject* kwargs) {
    return orvane::bind::guarded([&] {
        return Body(Call{py::reinterpret_borrow<py::tuple>(data), orvane::bind::args_of(args),
                         orvane::bind::kwargs_of(kwargs)});
    });
}

// Puts f in front of the settings, the layout that Call reads. functools.wraps then copies f's
// name and docs onto the native function and returns that same function.
template <py::object (*Body)(const Call&)>
py::object wrap(py::object f, py::tuple settings) {
    py::object fn = orvane::bind::make_function(&native_body<Body>, py::make_tuple(f) + settings);
    return py::module_::import("functools").attr("wraps")(f)(fn);
}

// The key is text: f(1, 2) in module m gives "m.f-(1, 2)-{}". Arguments therefore need not be
// hashable and count as the same when their text is the same, while f(1) and f(x=1) get separate
// entries.
py::object global_cache_call(const Call& c) {
    // settings: the cache
    py::object cache = c.setting(0), f = c.f();
    // The module and qualified name keep apart functions that share a name.
    py::object module = orvane::bind::getattr_or(f, "__module__", py::none());
    py::object name = orvane::bind::getattr_or(f, "__qualname__", py::none());
    // Covers callables without a qualified name; one that has no __name__ either raises
    // AttributeError here.
    if (name.is_none()) name = f.attr("__name__");
    py::str key = py::str("{0}.{1}-{2}-{3}").format(module, name, c.args, c.kwargs);
    py::object hit = get_item_or_null(cache, key);
    // This tests for a null handle, not for truth, so a stored None, 0 or empty list is a hit too.
    if (hit) return hit;
    // An exception from the function leaves the cache without an entry for this key, so the next
    // call tries again.
    cache[key] = c.run();
    return cache[key];
}

// The copy is shallow. Around a memoized function it lets callers alter the outer list or dict
// without touching the stored one, but nested objects remain shared.
py::object copy_val_call(const Call& c) { return py::module_::import("copy").attr("copy")(c.run()); }

// An except clause's rule: a class derived from BaseException, or a tuple
// of them; anything else is the host's TypeError once something is raised.
bool exception_matches(py::error_already_set& e, const py::handle& check) {
    // The rule is checked before matching, and a tuple passes only if all its items are exception
    // classes. An empty tuple passes and matches nothing, so the exception goes on to the caller.
    PyObject* c = check.ptr();
    bool ok = true;
    if (PyTuple_Check(c)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(c); ++i) ok = ok && PyExceptionClass_Check(PyTuple_GET_ITEM(c, i));
    } else {
        ok = PyExceptionClass_Check(c);
    }
    if (!ok) {
        // raise_from keeps the function's own exception as the cause of the TypeError; the throw
        // below then picks up the pending Python error.
        py::raise_from(e, PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
        throw py::error_already_set();
    }
    return e.matches(check);
}

// One wait between tries: warn, sleep, count down, grow the delay.
void wait_turn(const py::handle& logger, const py::object& text, py::object& mtries, py::object& mdelay,
               const py::handle& backoff) {
    // mtries and mdelay are references to the caller's locals, so the settings stay as given and
    // the next call starts afresh. The sleep comes before the growth: with tries 4, delay 1 and
    // backoff 2 the waits are 1, 2 and 4 seconds, and mtries goes from 4 to 1.
    logger.attr("warn")(text);
    time_attr("sleep")(mdelay);
    mtries = mtries - py::int_(1);
    mdelay = mdelay * backoff;
}

// Affects the message only: a delay of 1.5 is shown as 1, yet the sleep uses the full 1.5.
py::object whole_seconds(const py::object& delay) { return py::str("%d").attr("__mod__")(delay); }

py::object retry_call(const Call& c) {
    // settings: except_check, tries, delay, backoff, logger
    py::object mtries = c.setting(1), mdelay = c.setting(2);
    const py::int_ one(1);
    // The loop covers all tries but the last. With tries at 1 or below it is skipped, so the
    // function still runs once and except_check is not consulted.
    while (compare(mtries, one, Py_GT)) {
        try {
            return c.run();
        } catch (py::error_already_set& e) {
            // An exception outside the rule ends the retrying at once and keeps its own traceback.
            if (!exception_matches(e, c.setting(0))) throw;
            py::object text = py::str(e.value()) + py::str(", Retrying in ") + whole_seconds(mdelay) +
                              py::str(" seconds...");
            wait_turn(c.setting(4), text, mtries, mdelay, c.setting(3));
        }
    }
    // The last try stands outside the try block, so whatever it raises reaches the caller
    // unchanged and no wait follows it.
    return c.run();
}

py::object retry_on_result_call(const Call& c) {
    // settings: except_result, except_return, tries, delay, backoff, logger
    py::object unwanted = c.setting(0), fallback = c.setting(1);
    py::object mtries = c.setting(2), mdelay = c.setting(3);
    const py::int_ one(1);
    // As in retry_call, this covers all tries but the last. Exceptions are not caught here: one
    // raised by the function ends the call whatever tries remain.
    while (compare(mtries, one, Py_GT)) {
        py::object result = c.run();
        // Equality decides, not identity, with the result as the left operand, so the result's own
        // __eq__ is asked first.
        if (!compare(result, unwanted, Py_EQ)) return result;
        wait_turn(c.setting(5), py::str("Retrying in %d seconds...").attr("__mod__")(mdelay), mtries, mdelay,
                  c.setting(4));
    }
    py::object result = c.run();
    // None as except_return means no fallback: the last result is returned even if it is the
    // unwanted one, and the comparison is skipped.
    if (!fallback.is_none() && compare(result, unwanted, Py_EQ)) return fallback;
    return result;
}

// -------------------------------------------------------------- descriptors

// Usage text of the memo descriptors: what is memoised, then an example
// whose attribute counts its computations.
std::string usage_doc(const std::string& decorator, bool per_class, bool ttl) {
    const std::string who = per_class ? "class" : "instance";
    const std::string self = per_class ? "cls" : "self";
    std::string doc = "Decorator for an " + std::string(per_class ? "attribute of a class" : "attribute of an instance") +
                      " that is not computed until it is\nneeded; the value is memoized per " + who +
                      (ttl ? ", with ttl support: a value older\nthan ttl seconds is computed again" : "") +
                      ".\n\nExample:\n\n    class C(object):\n";
    doc += per_class ? "        count = 0\n\n" : "        def __init__(self):\n            self.count = 0\n\n";
    doc += "        @" + decorator + (ttl ? "(60)" : "") + (per_class ? "\n        def val(cls):\n" : "\n        def val(self):\n");
    doc += "            " + self + ".count += 1\n            return \"val\"\n\n";
    const std::string obj = per_class ? "C" : "c";
    if (!per_class) doc += "    >>> c = C()\n";
    doc += "    >>> " + obj + ".count\n    0\n";
    doc += "    >>> " + obj + ".val, " + obj + ".count\n    ('val', 1)\n";
    doc += "    >>> " + obj + ".val, " + obj + ".count\n    ('val', 1)\n";
    // Left out for the class variants because assigning to C.val replaces the attribute in the
    // class without calling the descriptor's __set__.
    if (!per_class)
        doc += "    >>> c.val = 'not_val'\n    Traceback (most recent call last):\n    ...\n"
               "    AttributeError: Can't set read-only attribute.\n";
    return doc;
}

// An entry goes away when its key is collected, so a memo does not by itself keep instances alive,
// unless the value refers back to its instance. Keys must be hashable and weakly referenceable,
// and instances that compare equal share an entry.
py::object new_weak_map() { return py::module_::import("weakref").attr("WeakKeyDictionary")(); }

// The descriptors' constructors take one argument, by position or keyword.
template <typename F>
void def_init1(py::handle cls, const char* param, py::object fallback, F&& store) {
    def_init(cls, [param, fallback, store](py::handle self, py::args args, py::kwargs kwargs) {
        store(self, orvane::bind::bind_params("__init__", {{param, fallback}}, args, kwargs, 1)[0]);
    });
    // The native __init__ accepts args and kwargs, which would hide the parameter's name, so the
    // signature text is set by hand.
    cls.attr("__init__").attr("__text_signature__") =
        orvane::bind::parameter_text({{"self", py::object()}, {param, fallback}});
}

// The key is whatever the caller passes: lazyval gives the instance, classlazyval the owner class.
// If _get raises, nothing is stored and the next read computes again; a None result is stored like
// other values.
py::object lazyval_read(const py::handle& self, const py::handle& instance) {
    py::object cache = self.attr("_cache");
    py::object hit = get_item_or_null(cache, instance);
    if (hit) return hit;
    py::object value = self.attr("_get")(instance);
    cache[instance] = value;
    return value;
}

py::object ttl_read(const py::handle& self, const py::handle& instance) {
    // Taken before _get runs, so a value's age includes the time spent computing it.
    py::object now = time_attr("time")();
    py::object cache = self.attr("_cache");
    py::object pair = get_item_or_null(cache, instance);
    if (pair) {
        py::object ttl = self.attr("ttl");
        py::object age = now - pair[py::int_(1)];
        // A memo is stale only when ttl is truthy and less than the age. With ttl 60, an age of 60
        // still returns the stored value and 60.5 computes it again; a ttl of None or 0 keeps it
        // without limit.
        if (!(orvane::bind::truthy(ttl) && compare(ttl, age, Py_LT))) return pair[py::int_(0)];
    }
    py::object value = self.attr("_get")(instance);
    // Replaces the stale pair only after _get has succeeded; if it raises, the old pair stays and
    // the next read tries again.
    cache[instance] = py::make_tuple(value, now);
    return value;
}

// The name of the last parameter varies because it is open to keyword callers; its None default
// also allows __get__(instance) alone.
template <typename Read>
void def_get(py::handle cls, const char* owner_name, Read read) {
    def_method(cls, "__get__", read, py::arg("instance"), py::arg(owner_name) = py::none());
}

void define_descriptors(py::module_& m) {
    py::tuple object_base = py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    // Creates the class and publishes it in the module under the same name, then returns it so
    // that methods can be added and subclasses made.
    auto new_class = [&](const char* name, py::tuple bases, py::object doc) {
        py::dict ns;
        ns["__doc__"] = doc;
        py::object cls = make_type(name, bases, ns, kModule);
        m.attr(name) = cls;
        return cls;
    };

    py::object lazy_property = new_class("lazy_property", object_base, py::str("lazy_property for lazy load only once"));
    def_init1(lazy_property, "func", py::object(), [](py::handle self, py::object f) { self.attr("func") = f; });
    // No write hook: once stored under the function's name, the instance's
    // own attribute shadows the descriptor.
    def_get(lazy_property, "cls", [](py::handle self, py::object instance, py::object) {
        py::object func = self.attr("func");
        py::object value = func(instance);
        // The shadowing relies on the property being bound under the function's own __name__.
        // Deleting the instance attribute uncovers the descriptor, and the next read computes
        // again.
        py::setattr(instance, func.attr("__name__"), value);
        return value;
    });

    py::object lazyval = new_class("lazyval", object_base, py::str(usage_doc("lazyval", false, false)));
    def_init1(lazyval, "get", py::object(), [](py::handle self, py::object get) {
        // Stored on the descriptor object, not on its class, so Python does not bind it: the
        // function receives only the instance or class passed by the read. The cache belongs to
        // this one descriptor, which keeps attributes of the same instance apart.
        self.attr("_get") = get;
        self.attr("_cache") = new_weak_map();
    });
    def_get(lazyval, "owner", [](py::object self, py::object instance, py::object) -> py::object {
        // Reading through the class gives the descriptor itself, which is how callers reach its
        // item deletion, as in del C.val[c].
        if (instance.is_none()) return self;
        return lazyval_read(self, instance);
    });
    // Besides refusing writes, having __set__ gives the descriptor precedence over the instance's
    // own dictionary, so reads keep coming through __get__.
    def_method(
        lazyval, "__set__",
        [](py::handle, py::handle, py::handle) {
            orvane::bind::raise(PyExc_AttributeError, "Can't set read-only attribute.");
        },
        py::arg("instance"), py::arg("value"));
    // Forgets the memo for one instance, so its next read computes again. Raises KeyError if
    // nothing is stored for it.
    def_method(
        lazyval, "__delitem__", [](py::handle self, py::object instance) { self.attr("_cache").attr("__delitem__")(instance); },
        py::arg("instance"));

    py::object classlazyval = new_class("classlazyval", py::make_tuple(lazyval), py::str(usage_doc("classlazyval", true, false)));
    // The instance is ignored, so C.val and c.val share one entry, while a subclass is its own
    // owner and gets its own value. Construction, the write refusal on instances and item deletion
    // are inherited from lazyval.
    def_get(classlazyval, "owner", [](py::handle self, py::object, py::object owner) { return lazyval_read(self, owner); });

    py::object ttllazyval = new_class("ttllazyval", py::make_tuple(lazyval), py::str(usage_doc("ttllazyval", false, true)));
    // Applied directly, the argument is the function; otherwise it is the
    // time-to-live and the function comes through __call__.
    def_init1(ttllazyval, "ttl", py::none(), [](py::handle self, py::object ttl) {
        // With a bare @ttllazyval the function arrives here and the memo does not expire. With
        // @ttllazyval(60) only ttl is set, and _get does not exist until __call__ supplies it.
        if (PyCallable_Check(ttl.ptr())) {
            self.attr("_get") = ttl;
            self.attr("ttl") = py::none();
        } else {
            self.attr("ttl") = ttl;
        }
        self.attr("_cache") = new_weak_map();
    });
    def_method(
        ttllazyval, "__call__",
        [](py::object self, py::object get) {
            self.attr("_get") = get;
            // The decorator's result becomes the class attribute, so the descriptor itself must be
            // returned. One object serves one function, since another call would replace _get.
            return self;
        },
        py::arg("get"));
    def_get(ttllazyval, "owner", [](py::object self, py::object instance, py::object) -> py::object {
        if (instance.is_none()) return self;
        return ttl_read(self, instance);
    });

    py::object classttllazyval = new_class("classttllazyval", py::make_tuple(ttllazyval), py::str(usage_doc("classttllazyval", true, true)));
    // Uses the owner as key, so each class has its own value and its own age; the ttl handling in
    // the constructor and __call__ is inherited.
    def_get(classttllazyval, "owner", [](py::handle self, py::object, py::object owner) { return ttl_read(self, owner); });

    py::object activedictval = new_class("activedictval", object_base, py::none());
    def_init1(activedictval, "func", py::object(), [](py::handle self, py::object f) { self.attr("func") = f; });
    def_get(activedictval, "owner", [object_base](py::object self, py::object instance, py::object) {
        // Every read makes a class of its own, whose members hold the
        // descriptor and the instance; each use calls the function afresh.
        auto fresh = [self, instance]() { return self.attr("func")(instance); };
        // Real attributes win over items. If the function returns {"a": 1}, .a is no dict
        // attribute and falls to get("a"), giving 1, whereas .keys is the dict's own method; a
        // missing name gives None from dict.get. The fallback calls the function a second time, so
        // the two steps may see different results.
        auto read_attr = [fresh](py::handle, py::object item) -> py::object {
            try {
                return fresh().attr(item);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_AttributeError)) throw;
            }
            return fresh().attr("get")(item);
        };
        py::object proxy = make_type("ActiveDescriptor", object_base, py::dict(), kModule);
        // __getattribute__ catches ordinary attribute reads on the proxy. If it ends in
        // AttributeError, Python goes on to __getattr__, which repeats the lookup, so a result
        // with neither the attribute nor get costs four calls of the function.
        def_method(proxy, "__getattribute__", read_attr, py::arg("item"));
        def_method(proxy, "__getattr__", read_attr, py::arg("item"));
        // Python looks up subscripting on the type, bypassing __getattribute__, so it needs its
        // own method. A missing key raises as it does on the function's result.
        def_method(
            proxy, "__getitem__", [fresh](py::handle, py::object item) { return fresh()[item]; }, py::arg("item"));
        // Applies when a proxy is itself stored as a class attribute: reading it there gives the
        // function's current result instead of the proxy.
        def_get(proxy, "owner", [fresh](py::handle, py::handle, py::handle) { return fresh(); });
        return proxy();
    });
}

// ----------------------------------------------------- function decorators

void define_functions(py::module_& m) {
    // The 128 entries are shared by all functions under global_cache, so a busy one can push out
    // the results of others; the least recently used entry goes first.
    m.attr("GLOBAL_CACHE") = py::module_::import("cachetools").attr("LRUCache")("maxsize"_a = 128);

    using P = orvane::bind::Param;
    // The decorator holds this object itself. Clearing GLOBAL_CACHE empties the memo, but binding
    // the module attribute to another cache has no effect on global_cache.
    py::object cache = m.attr("GLOBAL_CACHE");
    orvane::bind::def_host(m, "global_cache", {P{"f", {}}},
                           [cache](py::object f) { return wrap<global_cache_call>(f, py::make_tuple(cache)); });
    orvane::bind::def_host(m, "copy_val", {P{"func", {}}},
                           [](py::object func) { return wrap<copy_val_call>(func, py::tuple()); });

    // Defaults are bound now: the engine's system logger as it is named at
    // import.
    py::object system_log = orvane::bind::import_attr("trovex.utils.logger", "system_log");
    // PyExc_Exception is a borrowed pointer, so a reference is added for the object to own.
    py::object exception = py::reinterpret_borrow<py::object>(PyExc_Exception);
    py::int_ one(1);
    // Their defaults have no literal text form: the signature is given whole.
    const P retry_params[] = {
        {"except_check", exception}, {"tries", one}, {"delay", one}, {"backoff", one}, {"logger", system_log}};
    orvane::bind::def_host(
        m, "retry", retry_params,
        [](py::object except_check, py::object tries, py::object delay, py::object backoff, py::object logger) {
            // retry_call reads these by position, so their order must match its setting() indexes.
            // With the default of one try the function runs once and neither delay nor logger is
            // used.
            py::tuple settings = py::make_tuple(except_check, tries, delay, backoff, logger);
            return orvane::bind::host_function("deco_retry", {P{"f", {}}},
                                               [settings](py::object f) { return wrap<retry_call>(f, settings); });
        });
    const P retry_on_result_params[] = {{"except_result", {}}, {"except_return", py::none()}, {"tries", one},
                                        {"delay", one},         {"backoff", one},             {"logger", system_log}};
    orvane::bind::def_host(
        m, "retry_on_result", retry_on_result_params,
        [](py::object except_result, py::object except_return, py::object tries, py::object delay, py::object backoff,
           py::object logger) {
            // The order is that of retry_on_result_call's setting() indexes; except_return sits at
            // 1, which moves tries, delay, backoff and logger one place on from retry's layout.
            py::tuple settings = py::make_tuple(except_result, except_return, tries, delay, backoff, logger);
            return orvane::bind::host_function("deco_retry", {P{"f", {}}},
                                               [settings](py::object f) { return wrap<retry_on_result_call>(f, settings); });
        });
    orvane::bind::set_signature(m.attr("retry"), {std::begin(retry_params), std::end(retry_params)});
    orvane::bind::set_signature(m.attr("retry_on_result"),
                                {std::begin(retry_on_result_params), std::end(retry_on_result_params)});
}

}  // namespace

// Neither step uses the other's results. The second imports cachetools and trovex.utils.logger, so
// both must be importable when this module loads.
ORVANE_MODULE(memo_tools, m) {
    define_descriptors(m);
    define_functions(m);
}
