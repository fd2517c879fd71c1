// core: report fsio
// Report of a finished backtest: a folder named after the strategy holding
// report.xlsx (summary sheet, then one sheet per result table), summary.csv
// and one CSV file per table.  Every file is built whole in memory and put in
// place by rename, so a failed call never leaves a partial file behind.
#include "host_def.hpp"
#include "module_globals.hpp"
#include "orvane_bind.hpp"
#include "text_utf8.hpp"
#include "os_errors.hpp"
#include "truth.hpp"
#include "unpack.hpp"
#include "module_init.hpp"

#include <fsio/replace_file.hpp>
#include <report/files.hpp>

#include <utility>
#include <vector>

namespace py = pybind11;
namespace ob = orvane::bind;
using namespace pybind11::literals;

namespace {

constexpr const char* kTables[] = {"portfolio", "stock_account", "future_account",
                                   "stock_positions", "futures_holdings", "trades"};

ob::ModuleGlobals global;

void write_file(const std::string& dir, const std::string& name, py::bytes data) {
    const std::string path = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
    ob::check_errno(orvane::fsio::replace_file(path, std::string_view(data), orvane::fsio::Mode::keep), path);
}

// The summary's (key, value) entries, unpacked as `for k, v in ...` does.
std::vector<std::pair<py::object, py::object>> summary_items(py::handle summary) {
    std::vector<std::pair<py::object, py::object>> out;
    for (py::handle item : global("six").attr("iteritems")(summary)) out.push_back(ob::unpack_pair(item));
    return out;
}

// The summary lines "key,value", sorted as whole lines, joined by line feeds.
py::str summary_text(py::handle summary) {
    py::list lines;
    py::str line("{},{}");
    for (const auto& [k, v] : summary_items(summary)) lines.append(line.format(k, v));
    lines.attr("sort")();
    return py::str("\n").attr("join")(lines);
}

py::object summary_frame(py::handle summary) {
    py::list data, index;
    for (const auto& [k, v] : summary_items(summary)) {
        data.append(py::dict("val"_a = v));
        index.append(k);
    }
    return global("pd").attr("DataFrame")("data"_a = data, "index"_a = index).attr("sort_index")();
}

// A table whose index is named "date" gets its index as "%Y-%m-%d" texts;
// any other table is written as it is.  The caller's table is not changed.
py::object with_date_text(py::object table) {
    py::object name = table.attr("index").attr("name");
    if (!name.equal(py::str("date"))) return table;
    py::object flat = table.attr("reset_index")();
    py::cpp_function as_text([](py::object v) { return v.attr("strftime")("%Y-%m-%d"); });
    flat.attr("__setitem__")("date", flat.attr("__getitem__")("date").attr("apply")(as_text));
    return flat.attr("set_index")("date");
}

void generate_report(py::object result_dict, py::object target_report_csv_path) {
    py::object os_path = global("os").attr("path");
    py::object given = result_dict["summary"]["strategy_name"];
    // A name of any kind the path functions take (text, bytes, a path
    // object) is checked as the file system will see it.
    py::object name = global("os").attr("fspath")(given);
    if (!orvane::report::single_folder_name(std::string(py::bytes(global("os").attr("fsencode")(name)))))
        ob::raise(PyExc_ValueError, "strategy name is not a single folder name: " + ob::utf8_of(py::repr(given)));
    py::object output_path = os_path.attr("join")(target_report_csv_path, name);
    try {
        global("os").attr("mkdir")(output_path);
    } catch (py::error_already_set& e) {
        // An existing folder is reused; any other failure shows when the
        // first file is written.
        if (!e.matches(PyExc_OSError)) throw;
    }
    // The folder as the file system names it (undecodable names included).
    const std::string dir = py::bytes(global("os").attr("fsencode")(output_path));

    py::object workbook = global("io").attr("BytesIO")();
    py::object xlsx_writer = global("pd").attr("ExcelWriter")(workbook, "engine"_a = "xlsxwriter");

    py::object summary = result_dict["summary"];
    py::object csv_txt = global("six").attr("StringIO")();
    csv_txt.attr("write")(summary_text(summary));
    summary_frame(summary).attr("to_excel")(xlsx_writer, "sheet_name"_a = "summary");
    // summary.csv is text in the locale's character set, as a text-mode
    // open() writes it.
    py::object locale_encoding = global("locale").attr("getpreferredencoding")(false);
    write_file(dir, "summary.csv", csv_txt.attr("getvalue")().attr("encode")(locale_encoding));

    for (const char* key : kTables) {
        py::object table;
        try {
            table = result_dict[key];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError)) throw;
            continue;
        }
        table = with_date_text(table);
        py::object text = table.attr("to_csv")("encoding"_a = "utf-8");
        table.attr("to_excel")(xlsx_writer, "sheet_name"_a = key);
        write_file(dir, std::string(key) + ".csv", text.attr("encode")("utf-8"));
    }
    xlsx_writer.attr("close")();
    write_file(dir, "report.xlsx", workbook.attr("getvalue")());
}

}  // namespace

ORVANE_MODULE(report, m) {
    global.bind(m);
    m.attr("os") = py::module_::import("os");
    m.attr("io") = py::module_::import("io");
    m.attr("locale") = py::module_::import("locale");
    m.attr("six") = py::module_::import("six");
    m.attr("pd") = py::module_::import("pandas");
    ob::def_host(m, "generate_report", {ob::Param{"result_dict", {}}, ob::Param{"target_report_csv_path", {}}},
                 generate_report);
}
