// The platform's remote operations: name, path, method and own time-out.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvane::kv {

struct Operation {
    std::string name;
    std::string path;
    std::string method;
    std::optional<int> timeout;  // seconds; none: the request default
};

// Every path is "api/sdk_" + name.
const std::vector<Operation>& operations();

constexpr int kDefaultTimeout = 10;
constexpr int kDefaultTimeoutRetry = 1;
// Login and refresh exchanges wait this long unless the deployment says otherwise.
constexpr int kLoginTimeout = 10;

}  // namespace orvane::kv
