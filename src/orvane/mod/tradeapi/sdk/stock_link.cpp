// The stock trading-gateway client: a session with the gateway on this
// machine, authenticated without an auth code.
#include <pybind11/pybind11.h>

#include "close_on_error.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "type_init.hpp"

namespace py = pybind11;
using orvane::bind::import_attr;

namespace {

constexpr const char* kModule = "orvane.mod.tradeapi.sdk.stock_link";
constexpr const char* kClientModule = "orvane.mod.tradeapi.sdk.client";

// Non-owning handle that is filled once during module init. client_init reads it on each
// construction, so it must be set before a GatewayClient can be built.
py::handle g_base;

void client_init(py::handle self, py::object account_id) {
    // Stored before the base initialiser runs, so code reached from there can already read it. The
    // four None values fill the base's positional parameters.
    self.attr("account_id") = account_id;
    g_base.attr("__init__")(self, py::none(), py::none(), py::none(), py::none());
}

py::object make_session(py::handle self, py::kwargs kwargs) {
    py::object session = import_attr(kClientModule, "GatewaySession")("127.0.0.1", 9999, **kwargs);
    orvane::bind::close_on_error(session, [&] {
        // These methods are looked up by name at run time, so each string must match the session's
        // attribute exactly. An exception in one step skips the later ones.
        session.attr("protocol_comfirm")();
        session.attr("protocol_auth")();
        session.attr("client_auth")();
        session.attr("client_login")(import_attr("orvane.mod.kelvra.utils.paths", "get_user_id")(), "orvane");
    });
    return session;
}

}  // namespace

ORVANE_MODULE(stock_link, m) {
    m.attr("get_user_id") = import_attr("orvane.mod.kelvra.utils.paths", "get_user_id");
    // release() gives up ownership without dropping the reference, so the base class outlives this
    // function and no static destructor touches Python at exit.
    g_base = import_attr(kClientModule, "GatewayClient").release();
    m.attr("_GatewayClient") = g_base;
    m.attr("GatewaySession") = import_attr(kClientModule, "GatewaySession");
    py::object cls = orvane::bind::make_type("GatewayClient", py::make_tuple(g_base), py::dict(), kModule);
    orvane::bind::def_init(cls, &client_init, py::arg("account_id"));
    orvane::bind::def_method(cls, "_make_session", &make_session);
    m.attr("GatewayClient") = cls;
}
