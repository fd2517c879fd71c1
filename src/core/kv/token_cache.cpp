/*
 * Keeps owner, token and store time in step under one mutex, with owner 0 marking the cache empty.
 */
#include "kv/token_cache.hpp"

#include <utility>

namespace orvane::kv {

std::optional<std::string> TokenCache::lookup(std::uintptr_t owner, double now) const {
    std::lock_guard<std::mutex> g(mu_);
    if (owner_ == 0 || owner_ != owner) return std::nullopt;
    // Written as a negated test so that a NaN age misses too; an age of exactly kLifetime has
    // expired.
    if (!(now - stored_at_ < kLifetime)) return std::nullopt;
    return token_;
}

std::uintptr_t TokenCache::store(std::uintptr_t owner, std::string token, double now) {
    std::lock_guard<std::mutex> g(mu_);
    std::uintptr_t old = owner_;
    owner_ = owner;
    token_ = std::move(token);
    stored_at_ = now;
    return old;
}

std::uintptr_t TokenCache::clear() {
    std::lock_guard<std::mutex> g(mu_);
    std::uintptr_t old = owner_;
    owner_ = 0;
    token_.clear();
    return old;
}

}  // namespace orvane::kv
