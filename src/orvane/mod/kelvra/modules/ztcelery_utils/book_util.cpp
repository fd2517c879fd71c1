// Portfolio measure of a market: the market word picks the measure class
// of the sibling module `PortfolioMeasureKV`, and each call makes a new one.
#include "host_def.hpp"
#include "module_globals.hpp"
#include "module_init.hpp"
#include "orvane_bind.hpp"

namespace py = pybind11;
namespace ob = orvane::bind;

namespace {

constexpr const char* kSibling = "orvane.mod.kelvra.modules.ztcelery_utils.PortfolioMeasureKV";

ob::ModuleGlobals g;

}  // namespace

// Its load fails with the sibling's own error when that cannot be loaded.
ORVANE_MODULE(book_util, m) {
    g.bind(m);
    py::module_ sibling = py::module_::import(kSibling);
    if (!py::hasattr(sibling, "PortfolioMeasureSTOCK")) {
        std::string msg = std::string("cannot import name 'PortfolioMeasureSTOCK' from '") + kSibling + "'";
        py::object err = py::module_::import("builtins").attr("ImportError")(msg, py::arg("name") = kSibling);
        ob::raise_with(py::type::of(err), err);
    }
    py::object stock = sibling.attr("PortfolioMeasureSTOCK");
    m.attr("PortfolioMeasureSTOCK") = stock;
    py::dict table;
    table[py::none()] = stock;
    for (const char* word : {"STOCK", "FUTURES", "STKFUS"}) table[word] = stock;
    m.attr("Market_Portfolio_Measure") = table;
    ob::def_host(m, "get_portfolio_measure", {ob::Param{"market", py::str("STOCK")}},
                 [](py::object market) { return g["Market_Portfolio_Measure"][market](); });
}
