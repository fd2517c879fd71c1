// core: kv fsio
// The client of the platform's web API: login and token refresh, the bearer
// token cache, and the remote operations reached as attributes of the client.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bounds/nesting.hpp"
#include "call_args.hpp"
#include "fsio/replace_file.hpp"
#include "host_def.hpp"
#include "kv/codec.hpp"
#include "kv/files.hpp"
#include "kv/msgpack_depth.hpp"
#include "kv/operations.hpp"
#include "kv/pickle_policy.hpp"
#include "kv/pickle_scan.hpp"
#include "kv/token_cache.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "os_errors.hpp"
#include "text_utf8.hpp"
#include "truth.hpp"
#include "type_init.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using orvane::bind::def_method;
using orvane::bind::make_type;
using orvane::bind::truthy;

namespace {

constexpr const char* kModule = "orvane.mod.kelvra.utils.kvrpc";
constexpr const char* kNotLoggedIn = "账号未登录, 请先登录!";
constexpr const char* kAuthFailed = "账号认证失败, 请重新登录!";

// Objects the module uses on every call. They live as long as the process
// (the module is never unloaded), so they are kept as leaked references:
// nothing is released after the interpreter has gone.
struct Refs {
    py::handle module, api_exception, version, setting;
    py::handle requests_post, requests_request, read_timeout;
    py::handle pickle_dumps, zlib_decompress, msgpack_unpackb, bytes_io, open, locale_encoding;
    py::handle envelope_reader, payload_reader;
    py::handle partial, mapping;
};
Refs R;

py::handle keep(py::object o) { return o.release(); }

// The one bearer-token entry of the process. The client object it names is
// kept alive while named, so no later object can take over its address.
orvane::kv::TokenCache g_tokens;

void drop_owner(std::uintptr_t owner) {
    if (owner) Py_DECREF(reinterpret_cast<PyObject*>(owner));
}

void cache_clear() { drop_owner(g_tokens.clear()); }

void cache_store(py::handle self, const std::string& token, double now) {
    Py_INCREF(self.ptr());
    drop_owner(g_tokens.store(reinterpret_cast<std::uintptr_t>(self.ptr()), token, now));
}

double now() {
    py::object t = R.module.attr("_clock")();
    const double v = PyFloat_AsDouble(t.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

[[noreturn]] void api_error(py::object message) { orvane::bind::raise_with(R.api_exception, std::move(message)); }

// A path as the host's open() takes it: its file-system bytes, refused when
// it holds NUL (the C calls would stop there and reach another file).
std::string as_path(py::handle p) {
    std::string raw = py::bytes(py::module_::import("os").attr("fsencode")(p));
    if (raw.find('\0') != std::string::npos) orvane::bind::raise(PyExc_ValueError, "embedded null byte");
    return raw;
}

std::string text_bytes(py::handle text) {
    // The host's default text encoding, as open() uses it.
    return text.attr("encode")(R.locale_encoding(false)).cast<std::string>();
}

// The JSON login/refresh exchange: one attempt, bounded by LOGIN_TIMEOUT.
py::object exchange(py::handle self, py::object passport, const char* action) {
    py::dict body;
    body["passport"] = std::move(passport);
    body["action"] = action;
    py::object url = self.attr("_compose_url")("login");
    py::object reply = R.requests_post(url, "json"_a = body, "timeout"_a = R.module.attr("LOGIN_TIMEOUT"));
    return reply.attr("json")();
}

// 200 or 200.0; the text "200" is no acceptance.
bool accepted(py::handle reply) { return py::object(reply["meta"]["code"]).equal(py::int_(200)); }

void write_notice(py::handle self, py::handle data) {
    if (!data.contains("notice")) return;
    py::object notice = data["notice"];
    if (notice.is_none()) return;
    std::string path = as_path(self.attr("_notice_file"));
    orvane::bind::check_errno(orvane::fsio::replace_file(path, text_bytes(notice), orvane::fsio::Mode::keep), path);
}

void client_init(py::handle self, py::object encoding, py::object base_url) {
    self.attr("encoding") = encoding;
    self.attr("base_url") = truthy(base_url) ? base_url : py::type::of(self).attr("base_url");
    std::string root = as_path(R.setting.attr("ROOT_PATH"));
    std::string token_file = orvane::kv::path_join(root, "auth");
    self.attr("_token_file") = token_file;
    py::object token = py::none();
    if (orvane::kv::path_exists(token_file)) {
        // Read whole and unchanged: a line end belongs to the token.
        py::object f = py::handle(R.open)(token_file, "r", "newline"_a = "");
        try {
            token = f.attr("read")();
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    }
    self.attr("_refresh_token") = token;
    self.attr("_notice_file") = orvane::kv::path_join(root, "notice");
}

py::object client_get_token(py::handle self) {
    if (auto cached = g_tokens.lookup(reinterpret_cast<std::uintptr_t>(self.ptr()), now()))
        return py::str(*cached);
    py::object refresh = self.attr("_refresh_token");
    if (refresh.is_none()) api_error(py::str(kNotLoggedIn));
    py::object reply = exchange(self, refresh, "refresh");
    if (!accepted(reply)) api_error(py::str(kAuthFailed));
    py::object data = reply["data"];
    py::str token(data["token"]);
    self.attr("_refresh_token") = data["token"];
    write_notice(self, data);
    cache_store(self, orvane::bind::utf8_of(token), now());
    return std::move(token);
}

py::object client_login(py::handle self, py::object username, py::object password) {
    py::bytes pickled = R.pickle_dumps(py::make_tuple(username, password), "protocol"_a = 4);
    py::object reply = exchange(self, py::str(orvane::kv::base64_encode(std::string(pickled))), "login");
    if (!accepted(reply)) {
        py::object data = reply["data"];
        api_error(truthy(data) ? data : py::object(reply["meta"]["message"]));
    }
    py::object data = reply["data"];
    py::object token = data["token"];
    self.attr("_refresh_token") = token;
    // A bearer token of the previous account must not outlive this login.
    cache_clear();
    std::string path = as_path(self.attr("_token_file"));
    orvane::bind::check_errno(orvane::fsio::replace_file(path, text_bytes(token), orvane::fsio::Mode::owner_only), path);
    write_notice(self, data);
    return py::bool_(true);
}

py::object client_logout(py::handle self) {
    cache_clear();
    self.attr("_refresh_token") = py::none();
    std::string path = as_path(self.attr("_token_file"));
    if (!orvane::kv::path_exists(path)) return py::bool_(false);
    orvane::bind::check_errno(orvane::kv::remove_file(path), path);
    return py::none();
}

py::object client_compose_url(py::handle self, py::object path) { return py::object(self.attr("base_url")) + path; }

// Reads one pickle with `reader`, which refuses every global its policy does
// not admit, once the pickle has passed the scan for what the reader and
// NumPy would trust unchecked.
py::object unpickle(py::handle reader, py::handle data) {
    py::bytes raw = PyBytes_Check(data.ptr()) ? py::reinterpret_borrow<py::bytes>(data) : py::bytes(py::reinterpret_borrow<py::object>(data));
    char* buffer = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(raw.ptr(), &buffer, &size) != 0) throw py::error_already_set();
    std::string why = orvane::kv::pickle_refusal(std::string_view(buffer, static_cast<size_t>(size)));
    if (!why.empty()) api_error(py::str(why));
    return py::handle(reader)(py::handle(R.bytes_io)(raw)).attr("load")();
}

py::object client_handle_response(py::handle self, py::object response) {
    py::object content = response.attr("content");
    if (!py::object(response.attr("status_code")).equal(py::int_(200)))
        api_error(content.attr("decode")(self.attr("encoding")));
    py::object payload;
    std::optional<std::string_view> plain;
    if (PyBytes_Check(content.ptr()))
        plain = orvane::kv::plain_envelope(std::string_view(PyBytes_AS_STRING(content.ptr()),
                                                            static_cast<size_t>(PyBytes_GET_SIZE(content.ptr()))));
    if (plain) {
        // The usual form, read in place; `content` outlives the view.
        payload = R.zlib_decompress(py::memoryview::from_memory(plain->data(), static_cast<py::ssize_t>(plain->size())));
    } else {
        py::object envelope = unpickle(R.envelope_reader, content);
        if (!PyBytes_CheckExact(envelope.ptr())) api_error(py::str("malformed reply: the body holds no byte string"));
        payload = R.zlib_decompress(envelope);
    }
    if (PyBytes_Check(payload.ptr()) &&
        orvane::kv::msgpack_deeper_than(std::string_view(PyBytes_AS_STRING(payload.ptr()),
                                                         static_cast<size_t>(PyBytes_GET_SIZE(payload.ptr()))),
                                        orvane::bounds::kMaxNesting))
        api_error(py::str("malformed reply: values nested deeper than " + std::to_string(orvane::bounds::kMaxNesting) +
                          " levels"));
    try {
        return R.msgpack_unpackb(payload, "raw"_a = false, "strict_map_key"_a = false);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return unpickle(R.payload_reader, payload);
}

py::object client_request(py::handle self, py::object method, py::object path, py::object headers_in,
                          py::object timeout, py::object timeout_retry, py::kwargs kwargs) {
    py::object url = self.attr("_compose_url")(path);
    // Checked first, so a bad call costs no token refresh either.
    if (!py::isinstance(headers_in, R.mapping))
        throw py::type_error("_headers must be a mapping, not " +
                             py::str(py::type::of(headers_in).attr("__name__")).cast<std::string>());
    py::dict headers;
    headers["serialize-type"] = "0";
    headers["x-consumer-sdk-version"] = R.version;
    headers["Authorization"] = py::str("Bearer {}").format(self.attr("_get_token")());
    headers.attr("update")(headers_in);
    py::object body = R.pickle_dumps(kwargs, "protocol"_a = 4);
    py::object verb = method.attr("upper")();
    auto send = [&]() {
        return R.requests_request(verb, url, "headers"_a = headers, "data"_a = body, "timeout"_a = timeout);
    };
    py::int_ zero(0);
    // Only a read time-out is retried, at once; every other failure is final.
    while (PyObject_RichCompareBool(timeout_retry.ptr(), zero.ptr(), Py_GT) == 1) {
        py::object reply;
        try {
            reply = send();
        } catch (py::error_already_set& e) {
            if (!e.matches(R.read_timeout)) throw;
            timeout_retry = timeout_retry - py::int_(1);
            continue;
        }
        return self.attr("_handle_response")(reply);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return self.attr("_handle_response")(send());
}

// _request(self, _method="POST", _path="", _headers={}, _timeout=10,
// _timeout_retry=1, **kwargs), bound as that def binds its call: the named
// parameters by position or keyword, every other keyword sent on.
py::object request_call(py::args args, py::kwargs kwargs) {
    // Held for the process: nothing is released after the interpreter has gone.
    static const auto& params = *new std::vector<orvane::bind::Param>{
        {"self", py::object()},
        {"_method", py::str("POST")},
        {"_path", py::str("")},
        {"_headers", py::dict()},
        {"_timeout", py::int_(orvane::kv::kDefaultTimeout)},
        {"_timeout_retry", py::int_(orvane::kv::kDefaultTimeoutRetry)}};
    py::kwargs named, sent;
    for (auto item : kwargs) {
        bool control = false;
        for (const auto& p : params) control = control || py::str(item.first).equal(py::str(p.name));
        (control ? named : sent)[item.first] = item.second;
    }
    auto v = orvane::bind::bind_params("_request", params, args, named);
    return client_request(v[0], v[1], v[2], v[3], v[4], v[5], sent);
}

py::object client_getattr(py::handle self, py::object func) {
    if (!PyUnicode_Check(func.ptr()))
        throw py::type_error("attribute name must be string, not '" + std::string(Py_TYPE(func.ptr())->tp_name) + "'");
    // Protocol lookups (copy, pickle, inspect) must see a missing attribute.
    const Py_ssize_t dunder = PyUnicode_Tailmatch(func.ptr(), py::str("__").ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (dunder < 0) throw py::error_already_set();
    if (dunder)
        orvane::bind::raise_with(PyExc_AttributeError, py::str("'{}' object has no attribute '{}'")
                                                           .format(py::type::of(self).attr("__name__"), func));
    py::dict methods = py::type::of(self).attr("request_methods");
    if (methods.contains(func)) {
        py::dict params(methods[func]);
        return R.partial(self.attr("_request"), **params);
    }
    api_error(py::str("该方法({})暂不支持.").format(func));
}

// Stand-ins for the two admitted names that are safe only with the
// arguments pandas gives them.

// getattr(ZoneInfo, "_unpickle") is how a zoneinfo zone names its
// unpickler; nothing else is looked up.
py::object zone_getattr(py::str shown) {
    return py::cpp_function(
        [shown](py::args args, py::kwargs kwargs) -> py::object {
            if (args.size() == 2 && kwargs.empty() && PyUnicode_CheckExact(args[1].ptr()) &&
                py::str(args[1]).equal(py::str("_unpickle"))) {
                // The class is there only if the reader has loaded it.
                py::object zoneinfo = py::module_::import("sys").attr("modules").attr("get")("zoneinfo");
                if (!zoneinfo.is_none() && py::handle(args[0]).is(zoneinfo.attr("ZoneInfo")))
                    return args[0].attr("_unpickle");
            }
            api_error(py::str("unsafe reply refused: it names {}").format(shown));
        },
        py::name("getattr"));
}

// pyarrow rebuilds an array from whatever lengths and buffers it is given and
// trusts them when the array is read (a wrong buffer count crashes it at
// once): only the layout pandas writes for text is rebuilt (large_string,
// three buffers, no children, no dictionary), and validated in full.
py::object arrow_restore(py::object real) {
    return py::cpp_function(
        [real](py::args args, py::kwargs kwargs) -> py::object {
            auto refuse = [] { api_error(py::str("malformed reply: an Arrow array that is no text array")); };
            if (args.size() != 1 || !kwargs.empty() || !PyTuple_CheckExact(args[0].ptr())) refuse();
            py::tuple data = py::reinterpret_borrow<py::tuple>(args[0]);
            if (data.size() != 7) refuse();
            py::object lib = py::module_::import("pyarrow.lib");
            if (!py::isinstance(data[0], lib.attr("DataType")) ||
                !py::object(data[0]).equal(lib.attr("large_string")()))
                refuse();
            const long long least[] = {0, -1, 0};  // length, null count (-1: not known), offset
            for (size_t i = 0; i < 3; ++i) {
                if (!PyLong_CheckExact(data[i + 1].ptr())) refuse();
                int overflow = 0;
                const long long v = PyLong_AsLongLongAndOverflow(data[i + 1].ptr(), &overflow);
                if (overflow || v < least[i]) refuse();
            }
            py::handle buffers = data[4], children = data[5];
            if (!PyList_CheckExact(buffers.ptr()) || PyList_GET_SIZE(buffers.ptr()) != 3) refuse();
            if (!PyList_CheckExact(children.ptr()) || PyList_GET_SIZE(children.ptr()) != 0 || !data[6].is_none())
                refuse();
            py::object buffer_type = lib.attr("Buffer");
            for (auto b : py::reinterpret_borrow<py::list>(buffers))
                if (!b.is_none() && !py::isinstance(b, buffer_type)) refuse();
            py::object array = real(data);
            try {
                array.attr("validate")("full"_a = true);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                api_error(py::str("malformed reply: an Arrow array's buffers do not hold its items"));
            }
            return array;
        },
        py::name("_restore_array"));
}

// An unpickler class whose find_class admits only what `allowed` says.
py::object reader_type(const char* name, bool (*allowed)(std::string_view, std::string_view)) {
    py::object base = py::module_::import("pickle").attr("Unpickler");
    py::object cls = make_type(name, py::make_tuple(base), py::dict(), kModule);
    py::object base_find = base.attr("find_class");
    // Not def_method: the base's own find_class is no overload to extend.
    py::cpp_function find(
        [allowed, base_find](py::handle self, py::object module, py::object global) {
            // A pickle may name a lone surrogate: such a name is admitted by no
            // policy, and its bytes say so.
            auto bytes = [](py::handle text) {
                return std::string(py::bytes(text.attr("encode")("utf-8", "surrogatepass")));
            };
            const std::string m = bytes(module), g = bytes(global);
            if (!allowed(m, g)) api_error(py::str("unsafe reply refused: it names {}.{}").format(module, global));
            py::object found = base_find(self, module, global);
            if (g == "getattr" && (m == "builtins" || m == "__builtin__"))
                return zone_getattr(py::str("{}.{}").format(module, global));
            if (m == "pyarrow.lib" && g == "_restore_array") return arrow_restore(found);
            return found;
        },
        py::name("find_class"), py::is_method(cls));
    py::setattr(cls, "find_class", find);
    return cls;
}

py::dict operation_table() {
    py::dict table;
    for (const auto& op : orvane::kv::operations()) {
        py::dict params;
        params["_method"] = op.method;
        params["_path"] = op.path;
        if (op.timeout) params["_timeout"] = *op.timeout;
        table[py::str(op.name)] = params;
    }
    return table;
}

}  // namespace

ORVANE_MODULE(kvrpc, m) {
    R.module = keep(py::reinterpret_borrow<py::object>(m));
    R.setting = keep(py::module_::import("orvane.mod.kelvra.setting"));
    R.api_exception = keep(orvane::bind::import_attr("orvane.utils.exception", "APIException"));
    R.version = keep(orvane::bind::import_attr("orvane", "__version__"));
    py::module_ requests = py::module_::import("requests");
    R.requests_post = keep(requests.attr("post"));
    R.requests_request = keep(requests.attr("request"));
    R.read_timeout = keep(requests.attr("exceptions").attr("ReadTimeout"));
    R.pickle_dumps = keep(orvane::bind::import_attr("pickle", "dumps"));
    R.zlib_decompress = keep(orvane::bind::import_attr("zlib", "decompress"));
    R.msgpack_unpackb = keep(orvane::bind::import_attr("msgpack", "unpackb"));
    R.bytes_io = keep(orvane::bind::import_attr("io", "BytesIO"));
    R.open = keep(orvane::bind::import_attr("builtins", "open"));
    R.partial = keep(orvane::bind::import_attr("functools", "partial"));
    R.mapping = keep(orvane::bind::import_attr("collections.abc", "Mapping"));
    R.locale_encoding = keep(orvane::bind::import_attr("locale", "getpreferredencoding"));
    R.envelope_reader = keep(reader_type("_EnvelopeUnpickler", orvane::kv::envelope_global_allowed));
    R.payload_reader = keep(reader_type("_ReplyUnpickler", orvane::kv::reply_global_allowed));

    m.attr("APIException") = R.api_exception;
    m.attr("setting") = R.setting;
    // Deployment settings: the login/refresh time-out in seconds, and the
    // monotonic clock of the token cache.
    m.attr("LOGIN_TIMEOUT") = orvane::kv::kLoginTimeout;
    m.attr("_clock") = orvane::bind::import_attr("time", "monotonic");

    py::dict ns;
    // The deployment gives the endpoint's host through ORVANE_URL; the
    // default carries the path only.
    py::object env_url = py::module_::import("os").attr("environ").attr("get")("ORVANE_URL");
    ns["base_url"] = env_url.is_none() ? py::str("/sdk/") : env_url;
    ns["request_methods"] = operation_table();
    py::object cls = make_type("APIClient", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                               ns, kModule);
    using orvane::bind::def_host_method;
    using P = orvane::bind::Param;
    const py::object required;  // no default
    orvane::bind::def_init(cls, &client_init, py::arg("encoding") = "utf-8", py::arg("base_url") = py::none());
    const P only_self[] = {{"self", required}};
    def_host_method(cls, "_get_token", only_self, &client_get_token);
    def_host_method(cls, "logout", only_self, &client_logout);
    const P login[] = {{"self", required}, {"username", required}, {"password", required}};
    def_host_method(cls, "login", login, &client_login);
    const P path[] = {{"self", required}, {"path", required}};
    def_host_method(cls, "_compose_url", path, &client_compose_url);
    const P response[] = {{"self", required}, {"response", required}};
    def_host_method(cls, "_handle_response", response, &client_handle_response);
    {
        py::options options;
        options.disable_function_signatures();
        const std::string doc = "_request(self, _method='POST', _path='', _headers={}, _timeout=" +
                                std::to_string(orvane::kv::kDefaultTimeout) +
                                ", _timeout_retry=" + std::to_string(orvane::kv::kDefaultTimeoutRetry) +
                                ", **kwargs)\n--\n\n";
        def_method(cls, "_request", &request_call, py::doc(doc.c_str()));
    }
    const P func[] = {{"self", required}, {"func", required}};
    def_host_method(cls, "__getattr__", func, &client_getattr);
    m.attr("APIClient") = cls;
    m.attr("kv_api") = cls();
}
