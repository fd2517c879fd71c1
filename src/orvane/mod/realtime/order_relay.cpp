// core: rt
// The order relay between a real-time run and the broker: `TradeProxy`
// sends each order to one trade-API object or to every object of a list and
// reads the account views (cash, holdings) from the first, the primary one;
// `sync_to_portfolio` makes the engine's stock account mirror the broker.
#include "host_def.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "type_init.hpp"

#include <rt/relay.hpp>

#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
namespace ob = orvane::bind;

namespace {

constexpr const char* kModule = "orvane.mod.realtime.order_relay";

// ---- OrderPolicy -----------------------------------------------------------

void policy_init(py::object self, py::object symbol, py::object amount, py::object price) {
    self.attr("symbol") = symbol;
    self.attr("amount") = amount;
    self.attr("price") = price;
}

// ---- TradeProxy --------------------------------------------------------------

void proxy_init(py::object self, py::object trade_api, py::object signal_mode) {
    if (PyList_Check(trade_api.ptr())) {
        py::list apis = py::reinterpret_borrow<py::list>(trade_api);
        if (py::len(apis) == 0) ob::raise(PyExc_IndexError, "list index out of range");
        self.attr("trade_api") = apis[0];
        self.attr("trade_apis") = apis;
    } else {
        self.attr("trade_api") = trade_api;
        self.attr("trade_apis") = py::none();
    }
    self.attr("signal_mode") = signal_mode;
}

// A value's text form (its repr, or its str), or nothing when it has none:
// a refusal message never fails for want of one.
std::optional<std::string> text_form(py::handle o, bool repr) {
    PyObject* t = repr ? PyObject_Repr(o.ptr()) : PyObject_Str(o.ptr());
    const char* utf8 = t ? PyUnicode_AsUTF8(t) : nullptr;
    std::optional<std::string> r;
    if (utf8) r = utf8;
    Py_XDECREF(t);
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    }
    return r;
}

std::string text_of(py::handle o, bool repr = true) {
    return text_form(o, repr).value_or("<" + std::string(Py_TYPE(o.ptr())->tp_name) + " object>");
}

std::string error_text(py::error_already_set& e) {
    std::string kind = py::str(e.type().attr("__name__"));
    std::string msg = text_form(e.value(), false).value_or("");
    return msg.empty() ? kind : kind + ": " + msg;
}

// Every object of the list gets the order, whatever the others answer.
// When one refuses, one error names who took it and who refused it; its
// `results` and `errors` attributes hold the answers and the errors by
// position, and its cause is the first refusal.
py::object proxy_order(py::object self, py::args args, py::kwargs kwargs) {
    py::object apis = self.attr("trade_apis");
    if (apis.is_none()) return self.attr("trade_api").attr("order")(*args, **kwargs);
    std::vector<orvane::rt::AccountOutcome> outcomes;
    py::list results, errors;
    py::object first_error;
    // A copy of the list: an object that changes the caller's list while it
    // is asked does not change who else is asked.
    py::list snapshot = py::reinterpret_borrow<py::list>(apis)[py::slice(0, PY_SSIZE_T_MAX, 1)];
    for (py::handle api : snapshot) {
        py::object r;
        try {
            r = api.attr("order")(*args, **kwargs);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            outcomes.push_back({text_of(api), false, error_text(e)});
            results.append(py::none());
            errors.append(e.value());
            if (!first_error) first_error = e.value();
            continue;
        }
        // Placed, whatever the answer is (one without a text form too).
        results.append(r);
        errors.append(py::none());
        outcomes.push_back({text_of(api), true, text_of(r, false)});
    }
    if (!orvane::rt::any_refused(outcomes)) return std::move(results);
    py::object err = py::module_::import("builtins").attr("RuntimeError")(orvane::rt::refusal_message(outcomes));
    err.attr("results") = results;
    err.attr("errors") = errors;
    PyException_SetCause(err.ptr(), first_error.release().ptr());
    ob::raise_with(py::type::of(err), err);
}

// The account views come from the primary object, or from the object its
// own `trade_api` names.
py::object account_source(py::object self) {
    py::object primary = self.attr("trade_api");
    try {
        return primary.attr("trade_api");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return primary;
    }
}

py::object proxy_portfolio(py::object self) { return account_source(self).attr("portfolio"); }
py::object proxy_positions(py::object self) { return account_source(self).attr("positions"); }

// ---- account sync ------------------------------------------------------------

struct BrokerCash {
    py::object frozen, total;
};

// The broker's frozen cash, and its available plus frozen cash (in this
// operand order).
BrokerCash read_cash(py::handle real_account) {
    py::object frozen = real_account.attr("frozen_cash");
    py::object available = real_account.attr("available_cash");
    PyObject* total = PyNumber_Add(available.ptr(), frozen.ptr());
    if (!total) throw py::error_already_set();
    return {frozen, py::reinterpret_steal<py::object>(total)};
}

void write_account(py::handle account, const BrokerCash& cash) {
    account.attr("_frozen_cash") = cash.frozen;
    account.attr("_total_cash") = cash.total;
}

struct BrokerHolding {
    py::object symbol, amount, cost_basis, frozen_amount;
};

BrokerHolding read_holding(py::handle real_position) {
    return {real_position.attr("symbol"), real_position.attr("amount"), real_position.attr("cost_basis"),
            real_position.attr("frozen_amount")};
}

void write_position(py::handle position, const BrokerHolding& h) {
    position.attr("_quantity") = h.amount;
    position.attr("_avg_price") = h.cost_basis;
    position.attr("_non_closable") = 0;
    position.attr("_frozen") = h.frozen_amount;
    position.attr("_transaction_cost") = 0;
}

// Keys are collected first and deleted afterwards: the mapping is never
// changed while it is walked.
template <class Holds>
void clean_positions(py::handle positions, Holds&& holds) {
    py::list gone;
    for (py::handle key : positions)
        if (!holds(key)) gone.append(key);
    for (py::handle key : gone) positions.attr("__delitem__")(key);
}

void async_account(py::object account, py::object real_account) { write_account(account, read_cash(real_account)); }

void clean_positions_fn(py::object positions, py::object real_positions) {
    clean_positions(positions, [&](py::handle key) { return real_positions.contains(key); });
}

void async_position(py::object position, py::object real_position) {
    write_position(position, read_holding(real_position));
}

// Each broker view is read once, and everything of it is read and checked
// before the engine account is written.
py::object sync_to_portfolio(py::object self, py::object portfolio_obj) {
    py::object account = portfolio_obj.attr("stock_account");
    py::object positions = account.attr("_positions");
    BrokerCash cash = read_cash(proxy_portfolio(self));
    py::object real_positions = proxy_positions(self);
    py::dict held;
    std::vector<BrokerHolding> holdings;
    for (py::handle item : real_positions.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::object>(item);
        BrokerHolding h = read_holding(pair[1]);
        if (!h.symbol.equal(pair[0]))
            ob::raise(PyExc_ValueError,
                      "broker position under " + text_of(pair[0]) + " names another symbol " + text_of(h.symbol));
        held[pair[0]] = py::none();
        holdings.push_back(std::move(h));
    }
    write_account(account, cash);
    clean_positions(positions, [&](py::handle key) { return held.contains(key); });
    for (const BrokerHolding& h : holdings) write_position(positions.attr("get_or_create")(h.symbol), h);
    return portfolio_obj;
}

}  // namespace

ORVANE_MODULE(order_relay, m) {
    py::tuple bases = py::make_tuple(py::module_::import("builtins").attr("object"));

    py::object policy = ob::make_type("OrderPolicy", bases, py::dict(), kModule);
    ob::def_init(policy, policy_init, py::arg("symbol"), py::arg("amount"), py::arg("price"));
    ob::def_method(policy, "get_vary_amount", [](py::object self) { return self.attr("amount"); });
    ob::def_method(policy, "get_vary_price", [](py::object self) { return self.attr("price"); });
    m.attr("OrderPolicy") = policy;

    py::object proxy = ob::make_type("TradeProxy", bases, py::dict(), kModule);
    ob::def_init(proxy, proxy_init, py::arg("trade_api"), py::arg("signal_mode") = true);
    ob::def_method(proxy, "order", proxy_order);
    ob::def_property(proxy, "portfolio", proxy_portfolio);
    ob::def_property(proxy, "positions", proxy_positions);
    ob::def_method(proxy, "sync_to_portfolio", sync_to_portfolio, py::arg("portfolio_obj"));
    m.attr("TradeProxy") = proxy;

    ob::def_host(m, "_clean_positions", {ob::Param{"positions", {}}, ob::Param{"real_positions", {}}},
                 clean_positions_fn);
    ob::def_host(m, "_async_position", {ob::Param{"position", {}}, ob::Param{"real_position", {}}}, async_position);
    ob::def_host(m, "_async_account", {ob::Param{"account", {}}, ob::Param{"real_account", {}}}, async_account);
}
