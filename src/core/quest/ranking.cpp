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

std::optional<std::pair<size_t, size_t>> option_month(const std::string& classes) {
    // Digits, letters (the comma among them), any digits, a letter, the
    // month, a letter, digits; anything may follow.
    static const std::regex pattern("^d+a+d*a(d+)ad+");
    static_assert(kDigit == 'd' && kLetter == 'a', "the pattern spells the classes");
    std::smatch m;
    if (!std::regex_search(classes, m, pattern)) return std::nullopt;
    const auto first = static_cast<size_t>(m.position(1));
    return std::make_pair(first, first + static_cast<size_t>(m.length(1)));
}

}  // namespace orvane::quest
