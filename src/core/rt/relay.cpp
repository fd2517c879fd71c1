/*
 * Scans the outcomes for a refusal and builds its message in one pass, sorting entries into two
 * lists that keep the input order.
 */
#include "rt/relay.hpp"

namespace orvane::rt {

bool any_refused(const std::vector<AccountOutcome>& outcomes) {
    for (const auto& o : outcomes)
        if (!o.placed) return true;
    return false;
}

std::string refusal_message(const std::vector<AccountOutcome>& outcomes) {
    std::string placed, refused;
    size_t n_refused = 0;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const auto& o = outcomes[i];
        // The index is the position in outcomes, so entries with equal account text stay distinct:
        // "[0] A -> 17" if placed, "[1] A: no funds" if refused.
        std::string item = "[" + std::to_string(i) + "] " + o.account + (o.placed ? " -> " : ": ") + o.detail;
        std::string& list = o.placed ? placed : refused;
        if (!list.empty()) list += "; ";
        list += item;
        n_refused += !o.placed;
    }
    std::string msg = "order refused by " + std::to_string(n_refused) + " of " + std::to_string(outcomes.size()) +
                      " trade APIs; placed with: " + (placed.empty() ? "none" : placed) + "; refused by: " + refused;
    return msg;
}

}  // namespace orvane::rt
