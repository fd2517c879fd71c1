// core: gate kv
// The futures trading-gateway client: broker directory and site selection,
// the encrypted trading password, the terminal information, and the login
// over the gateway session of the host's client base.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "close_on_error.hpp"
#include "gate/gateway.hpp"
#include "kv/codec.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "text_utf8.hpp"
#include "truth.hpp"
#include "type_init.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using orvane::bind::def_classmethod;
using orvane::bind::def_method;
using orvane::bind::import_attr;
using orvane::bind::own;
using orvane::bind::truthy;

namespace {

constexpr const char* kModule = "orvane.mod.tradeapi.sdk.gateway_link";
constexpr const char* kClientModule = "orvane.mod.tradeapi.sdk.client";
constexpr const char* kNoSites = "该券商无可用站点!";
constexpr const char* kNoBroker = "未匹配到支持的券商: {}";

// Each handle owns one reference, released into it by the module initializer and not given back.
// Being plain handles they have no destructor, so nothing here touches a Python object when the
// process ends after the interpreter.
struct Refs {
    py::handle module, base, des, b64, mapping, quote;
};
Refs R;

// Reads the module attribute at each call, so a value rebound on the module, such as QS_TIMEOUT,
// counts from the next use on. R.module must be filled before the first call.
py::object setting(const char* name) { return R.module.attr(name); }

// GET `url`, bounded by the module's time-out; any status outside 2xx is
// refused.
py::object fetch(py::handle url, const char* what) {
    // The two directory addresses start as None on the class, so this is what a caller meets until
    // they are set: a ValueError naming the missing address, before any network use.
    if (url.is_none())
        throw py::value_error(std::string(what) + " address is not set");
    py::object requests = py::module_::import("requests");
    py::object reply = requests.attr("get")(url, "timeout"_a = setting("QS_TIMEOUT"));
    int status = py::int_(reply.attr("status_code")).cast<int>();
    if (status < 200 || status >= 300)
        orvane::bind::raise(requests.attr("HTTPError"),
                            std::string(what) + ": HTTP " + std::to_string(status) + " from " +
                                py::str(url).cast<std::string>());
    return reply;
}

// ---- broker directory and sites

// A text's code points as bytes, for matching: any text has them (lone
// surrogates included), and a substring of the text is a substring of them.
std::string match_bytes(py::handle text) {
    return std::string(py::bytes(text.attr("encode")("utf-8", "surrogatepass")));
}

// Returns the broker table, name to attributes, from the class if it is already there. An empty
// table counts as not loaded, so the first call downloads, and so does a call after a download
// that yielded no named entry.
py::object get_qs_info(py::object cls) {
    py::object cached = cls.attr("_qs_info");
    if (truthy(cached)) return cached;
    py::object reply = fetch(cls.attr("qs_info_url"), "broker directory");
    py::object root = setting("ET").attr("fromstring")(reply.attr("content").attr("decode")("utf-8"));
    py::dict table;
    // Just the direct children of the root are read. If two entries share a name, the later one
    // replaces the earlier.
    for (auto child : root) {
        py::dict attrs = py::module_::import("builtins").attr("dict")(child.attr("attrib"));
        // An entry without a name can never be matched.
        if (!attrs.contains("qsname")) continue;
        table[attrs["qsname"]] = attrs;
    }
    // Stored when the whole document has been read, so a failed download or parse leaves the old
    // value. The attribute goes on the class the method was called on; a subclass therefore keeps
    // a table of its own.
    py::setattr(cls, "_qs_info", table);
    return std::move(table);
}

// Fills the broker's id into the site address, asks for the sites and returns them as one flat
// list. An unset template is passed on as None so that fetch refuses it in its own words.
py::object get_qs_site(py::object cls, py::object qsid) {
    py::object tmpl = cls.attr("qs_site_url");
    // With no safe characters even a slash is escaped, "a/b" becoming "a%2Fb", so the id cannot
    // break out of its place in the address. Going through str first lets a numeric id work too.
    py::object url = tmpl.is_none() ? tmpl : tmpl.attr("format")(R.quote(py::str(qsid), "safe"_a = ""));
    py::object body = fetch(url, "broker site list").attr("json")();
    // Compared as Python compares: 0 passes, the text "0" does not. Another code, or empty data,
    // ends in the error below.
    if (py::object(body["code"]).equal(py::int_(0))) {
        py::object data = body["data"];
        if (truthy(data)) {
            py::list sites;
            // The first element of data is a mapping whose list values hold the sites; values of
            // other types are passed over. For {"a": [s1, s2], "b": "x", "c": [s3]} the result is
            // s1, s2, s3.
            for (auto value : data[py::int_(0)].attr("values")())
                if (PyList_Check(value.ptr()))
                    for (auto site : value) sites.append(site);
            return std::move(sites);
        }
    }
    throw py::value_error(kNoSites);
}

// Finds the broker whose name matches the given text and draws one of its sites. Returns the pair
// that make_session stores as qsinfo and site.
py::object select_site_auto(py::object cls, py::object broker_id) {
    py::object info = cls.attr("get_qs_info")();
    // names and keys run in parallel: the matcher answers with an index into names, which is then
    // used on keys. A key that is not text still gets an entry, or later indexes would point at
    // the wrong broker.
    std::vector<std::string> names;
    std::vector<py::object> keys;
    for (auto key : info) {
        keys.push_back(py::reinterpret_borrow<py::object>(key));
        names.push_back(py::isinstance<py::str>(key) ? match_bytes(key) : std::string());
    }
    // A broker_id that is not text skips the matcher and takes the same error path as a name
    // without a match.
    auto found = py::isinstance<py::str>(broker_id) ? orvane::gate::match_broker(match_bytes(broker_id), names)
                                                    : std::nullopt;
    if (!found) orvane::bind::raise_with(PyExc_ValueError, py::str(kNoBroker).format(broker_id));
    // This is the cached dictionary itself, not a copy, so a change made to it through qsinfo
    // would show in the table as well.
    py::object entry = info[keys[*found]];
    py::object sites = cls.attr("get_qs_site")(entry["qsid"]);
    py::object site = py::module_::import("random").attr("choice")(sites);
    py::dict address;
    address["ip"] = site["ip"];
    // The port may come as a number or as decimal text; "4001" becomes 4001.
    address["port"] = py::int_(site["port"]);
    return py::make_tuple(entry, address);
}

// ---- terminal information and login

py::object get_system_info(py::object) {
    py::object probe = setting("sysinfo_probe");
    py::object collect = R.b64.attr("encode")(probe.attr("get_system_info")()).attr("decode")("ascii");
    // The node number's six bytes: its low 48 bits, whatever integer it is.
    py::object node = own(PyNumber_Index(import_attr("uuid", "getnode")().ptr()));
    py::object low = own(PyNumber_And(node.ptr(), py::int_(0xFFFFFFFFFFFFull).ptr()));
    // After the mask the value lies between 0 and 2^48 - 1, so the conversion can neither overflow
    // nor meet a negative number; a node of -1, for instance, has become 0xFFFFFFFFFFFF.
    std::string mac = orvane::gate::mac_text(PyLong_AsUnsignedLongLong(low.ptr()));
    py::object osv = import_attr("platform", "platform")();
    py::dict info;
    info["collect_info"] = collect;
    info["client_info"] = py::str("mac={}|osv={}|clientver={}").format(mac, osv, import_attr("orvane", "__version__"));
    return std::move(info);
}

// Prepares the instance fields first and calls the base's initializer last. A session opened from
// within that call finds the account, password and system information in place, and the values its
// login stores are not reset afterwards.
void client_init(py::handle self, py::object broker_id, py::object account_id, py::object password) {
    self.attr("broker_id") = broker_id;
    self.attr("account_id") = account_id;
    // The encrypted text is what the instance keeps, what the base receives and what login_args
    // sends; the plain password is not stored here.
    py::object sealed = R.des.attr("encode")(password.attr("encode")("utf-8"), setting("PASSWORD_KEY"));
    self.attr("password") = sealed.attr("decode")("ascii");
    self.attr("logger") = setting("system_log");
    self.attr("system_info") = self.attr("get_system_info")();
    // Placeholders until log_in stores the real values; call_rpc sends whatever these three fields
    // hold.
    self.attr("_investor_key") = 0;
    self.attr("_channel_key") = "";
    self.attr("_service_type") = 0;
    R.base.attr("__init__")(self, py::none(), py::none(), py::none(), self.attr("password"));
}

// Derives the key that opens the auth code: user id, exp and program version are joined without
// separators, hashed with MD5, and the key is taken from the hex digest. For 12, 345 and version
// "1.0" the hashed text is "123451.0", so a change in one of them generally gives another key.
py::str auth_code_key(py::handle user_id, py::handle exp) {
    py::str joined = py::str(user_id) + py::str(exp) + py::str(import_attr("orvane", "__version__"));
    return py::str(orvane::gate::auth_key_from_digest(orvane::kv::md5_hex(orvane::bind::utf8_of(joined))));
}

// The members of `from` put into `into` as the host's dict.update puts them:
// each held while it is stored, a map changed meanwhile refused.
void merge(py::dict& into, py::handle from) {
    // A key already in `into` is overwritten, so the order of the merges decides which value wins.
    if (PyDict_Update(into.ptr(), from.ptr()) < 0) throw py::error_already_set();
}

// Builds the login request. It reads qsinfo, which make_session must have set before.
py::dict login_args(py::handle self, py::handle user_id) {
    py::object qsinfo = self.attr("qsinfo");
    py::dict login;
    login["investor_id"] = self.attr("account_id");
    login["trade_password"] = self.attr("password");
    // System information comes after the account and password and would replace a field of the
    // same name, while is_auto_confirm is set last and stands. Merging into a new dictionary
    // leaves the instance's own one unchanged.
    merge(login, py::dict(self.attr("system_info")));
    login["is_auto_confirm"] = true;
    py::dict args;
    args["client_id"] = user_id;
    args["qsid"] = qsinfo["qsid"];
    args["wtid"] = qsinfo["wtid"];
    args["login"] = login;
    return args;
}

// Logs the account in on an opened session and keeps the three values every
// trader call carries; all three are derived before any is stored.
void log_in(py::handle self, py::handle session, py::handle user_id, py::handle auth_info, py::handle exp) {
    session.attr("protocol_comfirm")();
    session.attr("protocol_auth")();
    // auth_info comes from make_session, and exp must be the one delivered with it, since it is
    // part of the key.
    py::object code = R.des.attr("decode")(auth_info["auth_code"], auth_code_key(user_id, exp));
    session.attr("client_auth")("auth_code"_a = code);
    session.attr("client_login")(user_id, "orvane");
    py::dict meta;
    meta["service_name"] = "rpc.account";
    meta["method_name"] = "login";
    py::object reply = session.attr("request_json")("meta"_a = meta, "args"_a = login_args(self, user_id));
    py::object reply_meta = reply[py::int_(0)];
    py::object data = reply[py::int_(1)];
    // A non-zero error code ends the login with the gateway's own text, which arrives as UTF-8
    // bytes. The fields of the instance are still untouched then.
    if (truthy(reply_meta.attr("error_code")))
        throw py::value_error("登录失败: " +
                              py::str(reply_meta.attr("error_text").attr("decode")("utf-8")).cast<std::string>());
    py::object investor_key = data["login"]["investor_key"];
    // Python's bool is a subclass of int, so the first test alone would let True through as 1.
    if (!PyLong_Check(investor_key.ptr()) || PyBool_Check(investor_key.ptr()))
        throw py::type_error("investor_key must be an integer");
    // Any integer: the host's floor division and decimal text.
    py::str channel_key(own(PyNumber_FloorDivide(investor_key.ptr(), py::int_(100).ptr())));
    // Investor key 123456 gives the channel key "1234". The exponent is worked out from that text,
    // and a text that yields none is refused below.
    auto power = orvane::gate::service_power(orvane::bind::utf8_of(channel_key));
    if (!power)
        orvane::bind::raise_with(PyExc_ValueError,
                                 py::str("investor key {} yields no service type").format(investor_key));
    // Shifted as a Python integer, so a large exponent cannot overflow; an exponent of 3 gives 8.
    py::object service_type = py::int_(1).attr("__lshift__")(*power);
    self.attr("_investor_key") = investor_key;
    self.attr("_channel_key") = channel_key;
    self.attr("_service_type") = service_type;
    py::object user_log = setting("user_log");
    user_log.attr("info")(py::str("登录券商[{}]账号[{}]成功").format(self.attr("qsinfo")["qsname"], self.attr("account_id")));
}

// Fetches the user's authorization, picks a site, opens the session and logs in. Authorization
// comes first, so a failure there costs no directory download.
py::object make_session(py::handle self, py::kwargs kwargs) {
    py::object user_id = import_attr("orvane.mod.kelvra.utils.paths", "get_user_id")();
    py::object auth = import_attr("orvane.mod.kelvra.utils.kvrpc", "kv_api").attr("trade_api")("atype"_a = "futures");
    // The authorization data is JSON in upper-case hexadecimal, so "7B7D" stands for "{}";
    // b16decode refuses lower-case digits by default.
    py::object raw = py::module_::import("base64").attr("b16decode")(auth["data"]);
    py::object auth_info = py::module_::import("json").attr("loads")(raw.attr("decode")("utf-8"));
    py::object exp = auth["exp"];
    // Chosen anew for each session, so a reconnect may reach another site. Both parts are stored
    // before the login because log_in and login_args read qsinfo.
    py::object picked = self.attr("select_site_auto")(self.attr("broker_id"));
    self.attr("qsinfo") = picked[py::int_(0)];
    self.attr("site") = picked[py::int_(1)];
    py::dict site(self.attr("site"));
    // The caller's keywords are merged last and would silently replace these three, so they are
    // refused with the message Python gives for a repeated argument.
    for (const char* fixed : {"ip", "port", "begin"})
        if (kwargs.contains(fixed))
            throw py::type_error(std::string("_make_session() got multiple values for keyword argument '") + fixed +
                                 "'");
    py::dict open_with;
    merge(open_with, site);
    open_with["begin"] = py::bytes("\x0f", 1);
    merge(open_with, kwargs);
    py::object session = import_attr(kClientModule, "GatewaySession")(**open_with);
    // The caller receives the session only on return, so if the login throws, nobody else could
    // close it.
    orvane::bind::close_on_error(session, [&] { log_in(self, session, user_id, auth_info, exp); });
    return session;
}

// Turns a reply into the dictionary handed to callers: success is true just when the error code
// equals 0, and the result is passed through unchanged.
py::dict make_return(py::handle, py::object meta, py::object result) {
    py::dict reply;
    reply["success"] = py::object(meta.attr("error_code")).equal(py::int_(0));
    reply["msg"] = meta.attr("error_text").attr("decode")("utf-8");
    reply["result"] = result;
    return reply;
}

// Sends one trader request under the identity log_in stored.
py::object call_rpc(py::handle self, py::object method_name, py::object args, py::object stream,
                    py::object service_name) {
    if (!py::isinstance(args, R.mapping))
        throw py::type_error("args must be a mapping, not " + py::str(py::type::of(args).attr("__name__")).cast<std::string>());
    py::dict request;
    // The arguments are copied into a new dictionary, so the caller's mapping stays as it was. The
    // investor key goes in first, which lets an argument of the same name override it.
    request["investor_key"] = self.attr("_investor_key");
    for (auto key : args) request[key] = args[key];
    return self.attr("call_rpc_json")(service_name, method_name, request, "stream"_a = stream,
                                      "channel_key"_a = self.attr("_channel_key"),
                                      "service_type"_a = self.attr("_service_type"));
}

}  // namespace

ORVANE_MODULE(gateway_link, m) {
    R.module = py::reinterpret_borrow<py::object>(m).release();
    // Publishing these does not make them replaceable: the functions above import requests, random
    // and the like by name again. ET, sysinfo_probe and the two loggers, however, are looked up on
    // this module through setting().
    for (const char* name : {"uuid", "json", "random", "base64", "hashlib", "platform", "requests", "difflib"})
        m.attr(name) = py::module_::import(name);
    m.attr("ET") = py::module_::import("xml.etree.ElementTree");
    m.attr("__version__") = import_attr("orvane", "__version__");
    m.attr("kv_api") = import_attr("orvane.mod.kelvra.utils.kvrpc", "kv_api");
    m.attr("user_log") = import_attr("orvane.utils.logger", "user_log");
    m.attr("system_log") = import_attr("orvane.utils.logger", "system_log");
    m.attr("get_user_id") = import_attr("orvane.mod.kelvra.utils.paths", "get_user_id");
    m.attr("sysinfo_probe") = py::module_::import("orvane.mod.tradeapi.ctp.sysinfo_probe");
    py::module_ enc = py::module_::import("orvane.mod.tradeapi.sdk.common.encryption");
    R.b64 = py::object(enc.attr("EncryptionBase64")).release();
    R.des = py::object(enc.attr("EncryptionDesBase64")).release();
    m.attr("EncryptionBase64") = R.b64;
    m.attr("EncryptionDesBase64") = R.des;
    R.base = import_attr(kClientModule, "GatewayClient").release();
    m.attr("_GatewayClient") = R.base;
    m.attr("GatewaySession") = import_attr(kClientModule, "GatewaySession");
    R.mapping = import_attr("collections.abc", "Mapping").release();
    R.quote = import_attr("urllib.parse", "quote").release();
    // Deployment settings: the DES key of the trading password (the key the
    // brokers' gateways decrypt with) and the time-out of the directory and
    // site-list downloads, in seconds.
    m.attr("PASSWORD_KEY") = "k%W2p7Rz";
    m.attr("QS_TIMEOUT") = 10;

    py::dict ns;
    // Empty and therefore false, which makes the first get_qs_info call download. That call puts a
    // new table in its place and does not fill this one.
    ns["_qs_info"] = py::dict();
    // The two directory services are settings without a built-in host:
    // https://<host>/futures/ctp_address.xml and
    // https://<host>/futgwapi/api/trade/v1/trade/gateway/config?qsidList={}.
    ns["qs_info_url"] = py::none();
    ns["qs_site_url"] = py::none();
    py::object cls = orvane::bind::make_type("GatewayClient", py::make_tuple(R.base), ns, kModule);
    def_classmethod(cls, "get_qs_info", &get_qs_info, py::arg("cls"));
    def_classmethod(cls, "get_qs_site", &get_qs_site, py::arg("cls"), py::arg("qsid"));
    def_classmethod(cls, "select_site_auto", &select_site_auto, py::arg("cls"), py::arg("broker_id"));
    def_classmethod(cls, "get_system_info", &get_system_info, py::arg("cls"));
    orvane::bind::def_init(cls, &client_init, py::arg("broker_id"), py::arg("account_id"), py::arg("password"));
    def_method(cls, "_make_session", &make_session);
    def_method(cls, "make_return", &make_return, py::arg("meta"), py::arg("result"));
    // The default for args is one dictionary made here and shared by the calls that omit it, so
    // call_rpc must not write to its args.
    def_method(cls, "call_rpc", &call_rpc, py::arg("method_name"), py::arg("args") = py::dict(),
               py::arg("stream") = false, py::arg("service_name") = "rpc.trader.futures");
    m.attr("GatewayClient") = cls;
}
