// The data kinds of the columnar cache: stored columns in order, the time
// key column, and for the kinds that hold text the structured row type.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvane::kv {

struct Kind {
    std::string name;
    std::vector<std::string> fields;
    std::string index;  // empty: the kind has no own key entry
    // (column, NumPy type text); empty for array kinds.
    std::vector<std::pair<std::string, std::string>> dtype;
};

// In the table's stored order.
const std::vector<Kind>& kinds();

// Why `symbol` cannot name one store folder inside a kind's folder, or
// nullptr when it can.
const char* symbol_problem(const std::string& symbol);

}  // namespace orvane::kv
