// Outcome of one order fanned out to several trade-API objects: every
// object is asked, and when any refused, one message names the accounts that
// took the order (with their answers) and those that refused it (with their
// errors).
#pragma once

#include <string>
#include <vector>

namespace orvane::rt {

struct AccountOutcome {
    std::string account;  // the account's text form
    bool placed;
    std::string detail;   // its answer, or its error
};

bool any_refused(const std::vector<AccountOutcome>& outcomes);

std::string refusal_message(const std::vector<AccountOutcome>& outcomes);

}  // namespace orvane::rt
