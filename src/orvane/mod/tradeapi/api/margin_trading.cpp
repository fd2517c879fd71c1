// core: margin
// Trade-API object of a credit (margin) stock account.  Each query sends one
// request through the base's RPC object, checks the reply, builds its rows
// and logs one record per outcome; every failure after the request is built
// reaches the caller as TradeException carrying the formatted traceback.
// The account token never leaves a query: the records leave it out and it
// is masked in every error text.
#include "host_def.hpp"
#include "module_globals.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "text_utf8.hpp"
#include "truth.hpp"
#include "type_init.hpp"

#include <margin/queries.hpp>

namespace py = pybind11;
namespace ob = orvane::bind;
namespace mg = orvane::margin;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "orvane.mod.tradeapi.api.margin_trading";

// The module's globals, read at call time as a Python module reads its own.
ob::ModuleGlobals global;

py::dict record_extra(const char* status, const mg::Query& q) {
    py::dict params;
    params["FunID"] = q.fun_id;
    py::dict extra;
    extra["status"] = status;
    extra["ReqType"] = q.req_type;
    extra["method"] = mg::kMethod;
    extra["params"] = params;
    return extra;
}

std::string text_of(py::handle o) { return ob::utf8_of(py::str(o)); }

// The host's formatted traceback of the exception held by `e`.  An error
// raised here, with no Python frame between raise and catch, has no
// traceback object; the host still prints its "Traceback" head, right
// before the exception's own lines (after any chained ones).
std::string traceback_text(py::error_already_set& e) {
    py::object traceback = global("traceback");
    py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    py::list lines(traceback.attr("format_exception")(e.type(), e.value(), tb));
    if (tb.is_none()) {
        const size_t own_lines = py::len(traceback.attr("format_exception_only")(e.type(), e.value()));
        lines.insert(static_cast<size_t>(py::len(lines)) - own_lines, py::str("Traceback (most recent call last):\n"));
    }
    return text_of(py::str("").attr("join")(lines));
}

// Runs one query: `build(reply)` turns an accepted reply into the result.
// The success record is written once the result stands, so a reply whose
// rows fail to build logs the failure only.
template <class Build>
py::object run_query(py::handle self, mg::QueryId id, Build build) {
    const mg::Query& q = mg::query(id);
    py::object token = self.attr("_get_account_token")();
    py::dict params;
    params["FunID"] = q.fun_id;
    params["fund_token"] = token;
    py::dict request;
    request["ReqType"] = q.req_type;
    request["method"] = mg::kMethod;
    request["params"] = params;
    try {
        py::object reply = self.attr("_trader_rpc").attr("call_rpc_json")(request);
        if (ob::truthy(reply.attr("get")("result"))) {
            py::object out = build(reply);
            global("system_log").attr("info")(q.success_key, "extra"_a = record_extra("success", q));
            return out;
        }
        py::object message = reply.attr("get")("error", py::dict()).attr("get")("message");
        const std::string detail = ob::truthy(message) ? text_of(message) : std::string(mg::kNoMessage);
        ob::raise(global("TradeException"), mg::reply_error(q, text_of(reply.attr("get")("id")), detail));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        global("system_log").attr("error")(q.fail_key, "extra"_a = record_extra("fail", q));
        // No token, nothing to hide ("None" stays readable in the text).
        const std::string detail = mg::scrub(traceback_text(e), token.is_none() ? std::string() : text_of(token));
        ob::raise(global("TradeException"), mg::wrapped_error(q, detail));
    }
}

// The code, a point and the suffix the account's MARKET gives for it, or the
// bare code when there is none.
py::object symbol_of(py::handle self, py::handle row) {
    py::object code = row["SecurityID"];
    py::object market = self.attr("MARKET").attr("revert")(code);
    py::object suffix = ob::truthy(market) ? py::object(py::str(".%s").attr("__mod__")(market)) : py::str("");
    return py::str("{}{}").format(code, suffix);
}

py::object side_of(py::handle self, py::handle row) { return self.attr("SIDE").attr("revert")(row["Side"]); }

// A Timestamp of the date field, one blank and the time field; a date that
// is absent or None adds nothing.
py::object datetime_of(py::handle row, const char* date_field, const char* time_field) {
    py::object date = row.attr("get")(date_field, "");
    if (date.is_none()) date = py::str("");
    py::object blank = ob::truthy(date) ? py::object(py::str(" ")) : date;
    py::object text = py::str("{}{}{}").format(date, blank, row[time_field]);
    return global("pd").attr("Timestamp")(text);
}

py::object rows_of(py::handle reply) { return reply["result"].attr("get")("Array", py::list()); }

py::object name_dict(py::dict d) { return global("NameDict")(d); }

py::object round4(py::handle v) { return py::module_::import("builtins").attr("round")(v, 4); }

py::object portfolio(py::object self) {
    return run_query(self, mg::Portfolio, [](py::handle reply) {
        py::object row = reply["result"]["Array"][py::int_(0)];
        auto get = [&](const char* key) { return row.attr("get")(key, 0); };
        py::dict d;
        d["available_cash"] = row["EnableBalance"];
        d["market_value"] = get("MarketValue");
        d["total_value"] = row["FundAsset"];
        d["frozen_cash"] = get("FrozenBalance");
        d["finance_debt"] = get("FinCompactalance");
        d["stock_debt"] = get("SloCompactBalance");
        d["total_debt"] = get("TotalDebit");
        d["net_assets"] = get("WT_ZJ_JZC");
        d["finance_available"] = get("FinEnableQuota");
        d["available_margin"] = get("AvailableMargin");
        return name_dict(d);
    });
}

py::object positions(py::object self) {
    return run_query(self, mg::Positions, [&](py::handle reply) {
        py::dict out;
        for (py::handle row : rows_of(reply)) {
            py::object symbol = symbol_of(self, row);
            py::object amount = row["ActualAmt"], cost = row["AvgPx"], last = row["LastPx"];
            py::object net = row.attr("get")("NetMoney");
            py::object pnl = round4(ob::truthy(net) ? net : py::object((last - cost) * amount));
            py::object rate = ob::truthy(cost) ? round4((last - cost) / cost) : py::none();
            py::dict d;
            d["symbol"] = symbol;
            d["name"] = row["Symbol"];
            d["amount"] = amount;
            d["frozen_amount"] = row["FrozenAmt"];
            d["available_amount"] = row["AvailableAmt"];
            d["market_value"] = row["OutMainCntryUIndex"];
            d["cost_basis"] = cost;
            d["last_price"] = last;
            d["pnl"] = pnl;
            d["profit_rate"] = rate;
            py::object record = name_dict(d);
            if (out.contains(symbol)) {
                // The later row stands; say so, since the broker sent both.
                global("system_log").attr("warn")("positions_replaced", "extra"_a = py::dict("symbol"_a = symbol));
            }
            out[symbol] = record;
        }
        return py::object(out);
    });
}

template <class Row>
py::object list_query(py::object self, mg::QueryId id, Row make_row) {
    return run_query(self, id, [&](py::handle reply) {
        py::list out;
        for (py::handle row : rows_of(reply)) out.append(name_dict(make_row(row)));
        return py::object(out);
    });
}

py::object get_stocks(py::object self) {
    return list_query(self, mg::Stocks, [&](py::handle row) {
        py::dict d;
        d["symbol"] = symbol_of(self, row);
        d["name"] = row["Symbol"];
        d["market"] = row["MarketName"];
        return d;
    });
}

py::object secondary_orders(py::object self) {
    return list_query(self, mg::Orders, [&](py::handle row) {
        py::dict d;
        d["symbol"] = symbol_of(self, row);
        d["name"] = row["Symbol"];
        d["secondary_order_id"] = row["OrderID"];
        d["amount"] = row["OrderQty"];
        d["side"] = side_of(self, row);
        d["price"] = row["Price"];
        d["price_type"] = row.attr("get")("OrderTypeMsg");
        d["datetime"] = datetime_of(row, "TradeDate", "OrderEntryTime");
        d["status"] = row.attr("get")("OrderStatusMsg");
        d["trade_amount"] = row["TradeVolume"];
        d["trade_price"] = row["AvgPx"];
        return d;
    });
}

py::object get_tradelogs(py::object self) {
    return list_query(self, mg::Tradelogs, [&](py::handle row) {
        py::dict d;
        d["symbol"] = symbol_of(self, row);
        d["name"] = row["Symbol"];
        d["secondary_order_id"] = row["OrderID"];
        d["amount"] = row["TradeVolume"];
        d["side"] = side_of(self, row);
        d["trade_price"] = row["AvgPx"];
        d["datetime"] = datetime_of(row, "SettleDate", "TransactTime");
        return d;
    });
}

}  // namespace

ORVANE_MODULE(margin_trading, m) {
    global.bind(m);
    m.attr("traceback") = py::module_::import("traceback");
    m.attr("pd") = py::module_::import("pandas");
    py::module_ app = py::module_::import("orvane.mod.tradeapi.api.trade_app");
    for (const char* name : {"TradeAPI", "NameDict", "system_log", "TradeException", "rate_limit"})
        m.attr(name) = app.attr(name);
    py::object base = m.attr("TradeAPI");

    py::dict re_convert;
    re_convert["^(.+)\\.SZ$"] = 81;
    re_convert["^(.+)\\.SH$"] = 82;
    re_convert["^(1.+)\\.OF$"] = 81;
    re_convert["^(5.+)\\.OF$"] = 82;
    py::dict market_ns;
    market_ns["re_convert"] = re_convert;
    py::object market = ob::make_type("MARKET", py::make_tuple(base.attr("MARKET")), market_ns, kModule);
    m.attr("MARKET") = market;

    py::dict ns;
    ns["MARKET"] = market;
    py::object cls = ob::make_type("TradeCredit", py::make_tuple(base), ns, kModule);
    ob::def_init(
        cls,
        [](py::object self, py::object account_id) {
            py::object cls = global("TradeCredit");
            py::module_::import("builtins").attr("super")(cls, self).attr("__init__")(account_id);
            self.attr("_trade_type") = "2";
        },
        py::arg("account_id"));
    ob::def_property(cls, "portfolio", portfolio);
    ob::def_property(cls, "positions", positions);
    ob::def_method(cls, "get_tradelogs", get_tradelogs);
    py::object orders = ob::host_function("secondary_orders", {ob::Param{"self", {}}}, secondary_orders);
    py::object limiter = m.attr("rate_limit")("calls"_a = 1, "period"_a = 3, "raise_message"_a = mg::kRateMessage);
    py::setattr(cls, "secondary_orders", limiter(orders));
    ob::def_method(cls, "get_stocks", get_stocks);
    m.attr("TradeCredit") = cls;

    py::list all;
    all.append("TradeCredit");
    m.attr("__all__") = all;
}
