// The base of simulated (paper) runs through the engine: from a market word
// and a schedule frequency it gives the step between due points, the
// engine's frequency text, the account kind of the starting capital and the
// market's engine configuration fragment, merges them into a run
// configuration, and tells trading days of its market.
#include "module_globals.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"
#include "type_init.hpp"

namespace py = pybind11;
namespace ob = orvane::bind;

namespace {

constexpr const char* kModule = "orvane.mod.kelvra.simulate";

ob::ModuleGlobals g;

// Market word -> account kind of the starting capital, bundle word, and
// paper mod; in table order.
struct Market {
    const char* word;
    const char* account;
    const char* bundle;
};
constexpr Market kMarkets[] = {
    {"stock", "stock", "stock"}, {"futures", "stock", "stock"}, {"stkfus", "stock", "stock"},
    {"metal", "metal", "metal"}, {"forex", "forex", "forex"},   {"tick", "stock", "tick"},
    {"fund", "fund", "fund"},
};

py::dict enabled(bool on) {
    py::dict d;
    d["enabled"] = on;
    return d;
}

py::dict fragment(const Market& mk, py::object bundle_path, py::object post_settlement) {
    std::string word = mk.word;
    py::dict base, mod, kelvra;
    base["data_bundle_path"] = bundle_path;
    kelvra["enabled"] = true;
    if (word == "tick") {
        base["frequency"] = "tick";
        base["matching_type"] = "last";
        mod["kelvra"] = kelvra;
        mod["tick"] = enabled(true);
        mod["memory"] = enabled(false);
    } else {
        kelvra["daily_collect_trade"] = false;
        if (word == "forex") kelvra["daily_last_event"] = post_settlement;
        mod["kelvra"] = kelvra;
        const char* paper = word == "metal" ? "metal_paper"
                            : word == "forex" ? "forex_paper"
                            : word == "fund"  ? "fund_paper"
                                              : "stock_paper";
        mod[paper] = enabled(true);
    }
    py::dict frag;
    frag["base"] = base;
    frag["mod"] = mod;
    return frag;
}

void service_init(py::object self, py::object stock_market, py::object frequency, py::object start_time,
                  py::object end_time) {
    py::object timedelta = g["Timedelta"];
    self.attr("stock_market") = stock_market;
    bool minute = frequency.equal(py::str("MINUTE"));
    self.attr("time_delta") = minute ? timedelta(py::arg("minutes") = 1) : timedelta(py::arg("days") = 1);
    self.attr("start_time") = start_time;
    self.attr("end_time") = end_time;
    py::dict freq;
    freq["DAILY"] = "1d";
    freq["MINUTE"] = "1m";
    freq["TICK"] = "tick";
    self.attr("map_frequncy") = freq;
    py::dict accounts;
    for (const Market& mk : kMarkets) accounts[mk.word] = mk.account;
    self.attr("market_accounts") = accounts;
    py::object backtest_path = g["backtest_path"];
    py::object post_settlement = g["EVENT"].attr("POST_SETTLEMENT");
    py::dict fragments;
    for (const Market& mk : kMarkets) {
        py::list parts;
        parts.append("trovex");
        parts.append(mk.bundle);
        fragments[mk.word] = fragment(mk, backtest_path(parts), post_settlement);
    }
    self.attr("market_mod_config") = fragments;
}

// Each run gets its own copy of the market's fragment: the run's
// configuration never shares maps with the service's tables.
py::object gen_mod_config(py::object self, py::object base_config, py::object stock_market, py::object capital_base,
                          py::kwargs kwargs) {
    py::object account = self.attr("market_accounts")[stock_market];
    py::object fragment = self.attr("market_mod_config")[stock_market];
    py::dict accounts, base, wrap;
    accounts[account] = capital_base;
    base["accounts"] = accounts;
    wrap["base"] = base;
    py::object deep_update = g["deep_update"];
    deep_update(wrap, base_config);
    deep_update(g["deepcopy"](fragment), base_config);
    return g["parse_config"](base_config, **kwargs);
}

bool is_trading_day(py::object self, py::object run_date) {
    py::object all_days = ob::import_attr("orvane.mod.kelvra.research.quest_api", "get_all_trade_days");
    py::dict calendars;
    for (const char* word : {"STOCK", "FUTURES", "STKFUS", "FUND"}) calendars[word] = all_days;
    py::object days = calendars[self.attr("stock_market")]();
    return days.contains(run_date);
}

py::object service_main(py::object self, py::args args, py::kwargs kwargs) { return g["main"](*args, **kwargs); }

}  // namespace

ORVANE_MODULE(simulate, m) {
    g.bind(m);
    // `from trovex import main`: an attribute of the package, or its
    // submodule of that name.
    py::module_ trovex = py::module_::import("trovex");
    if (!py::hasattr(trovex, "main")) py::module_::import("trovex.main");
    m.attr("main") = trovex.attr("main");
    m.attr("parse_config") = ob::import_attr("trovex.utils.config", "parse_config");
    m.attr("deep_update") = ob::import_attr("trovex.utils.dict_func", "deep_update");
    m.attr("EVENT") = ob::import_attr("trovex.events", "EVENT");
    m.attr("backtest_path") = ob::import_attr("orvane.mod.kelvra.utils.paths", "backtest_path");
    m.attr("Timedelta") = ob::import_attr("pandas", "Timedelta");
    m.attr("deepcopy") = ob::import_attr("copy", "deepcopy");

    py::object cls =
        ob::make_type("SimulateService", py::make_tuple(py::module_::import("builtins").attr("object")), py::dict(), kModule);
    ob::def_init(cls, service_init, py::arg("stock_market"), py::arg("frequency"), py::arg("start_time"),
                 py::arg("end_time"));
    ob::def_method(cls, "_is_trading_day", is_trading_day, py::arg("run_date"));
    ob::def_method(cls, "gen_mod_config", gen_mod_config, py::arg("base_config"), py::arg("stock_market"),
                   py::arg("capital_base"));
    ob::def_method(cls, "main", service_main);
    m.attr("SimulateService") = cls;
}
