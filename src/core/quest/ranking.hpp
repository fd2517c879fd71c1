// Ranking of a futures product's contracts and the contract month of an
// option's name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::quest {

// A contract's total volume over the ranking window; `nan` when a missing
// value made the total not a number.
struct Volume {
    double total = 0.0;
    bool nan = false;
};

// Positions of the contracts, largest total first; contracts with equal
// totals keep their list order, and totals that are not a number come last.
std::vector<size_t> rank_by_volume(const std::vector<Volume>& v);

// The contract month of an option name such as 50ETFC3M2400 ("3"): the
// digits after the letter that follows the underlying and the call/put
// letter, or nothing when the name does not have that shape.  The name
// comes as one class per character: kDigit for any decimal digit (of any
// script), kLetter for an ASCII letter or a comma, anything else for the
// rest; the answer is the month's [first, last) character positions.
constexpr char kDigit = 'd', kLetter = 'a';
std::optional<std::pair<size_t, size_t>> option_month(const std::string& classes);

}  // namespace orvane::quest
