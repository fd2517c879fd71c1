#include "quest/ranking.hpp"

#include <algorithm>
#include <numeric>
#include <regex>

namespace orvane::quest {

std::vector<size_t> rank_by_volume(const std::vector<Volume>& v) {
    std::vector<size_t> order(v.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (v[a].nan || v[b].nan) return !v[a].nan && v[b].nan;
        return v[a].total > v[b].total;
    });
    return order;
}

std::optional<std::string> option_month(const std::string& name) {
    // The comma sits inside both letter classes; bytes of non-ASCII letters
    // never match.
    static const std::regex pattern("^[0-9]+[a-z,A-Z]+[0-9]*[a-z,A-Z]([0-9]+)[a-z,A-Z][0-9]+");
    std::smatch m;
    if (!std::regex_search(name, m, pattern)) return std::nullopt;
    return m[1].str();
}

}  // namespace orvane::quest
