/*
 * Builds the fixed table of remote operations on the first call and returns a reference to that
 * same table afterwards.
 */
#include "kv/operations.hpp"

namespace orvane::kv {

namespace {

Operation op(const char* name, std::optional<int> timeout = std::nullopt) {
    return Operation{name, std::string("api/sdk_") + name, "POST", timeout};
}

}  // namespace

const std::vector<Operation>& operations() {
    // A function-local static is initialised once, even with concurrent first calls, and lives
    // until exit.
    static const std::vector<Operation> table = {
        op("api_usage"),       op("instruments"),        op("trading_dates"), op("side_hdf_cache"),
        op("brennic_request"), op("data_array"),         op("all_api", 30),   op("run_api", 30),
        op("trade_api", 30),   op("upload_file", 30),    op("download_file", 30),
        op("get_fundamentals", 60),
    };
    return table;
}

}  // namespace orvane::kv
