// The one bearer-token entry shared by every client object of a process.
// Time comes in from the caller (a monotonic clock in seconds), so the
// expiry rule stays a plain function of its inputs.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace orvane::kv {

class TokenCache {
public:
    static constexpr double kLifetime = 7200.0;

    // The token stored for `owner` less than kLifetime seconds before `now`.
    std::optional<std::string> lookup(std::uintptr_t owner, double now) const;

    // Replaces whatever the cache held; returns the owner it evicted (0: none).
    std::uintptr_t store(std::uintptr_t owner, std::string token, double now);

    // Empties the cache; returns the owner it held (0: none).
    std::uintptr_t clear();

private:
    mutable std::mutex mu_;
    std::uintptr_t owner_ = 0;
    std::string token_;
    double stored_at_ = 0.0;
};

}  // namespace orvane::kv
