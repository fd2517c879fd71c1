/*
 * Works out which arguments future_commission reads for a fee mode and effect; the two must change
 * together, or the flags would disagree with the formula.
 */
#include "formulas.hpp"

namespace orvane::fees {

FeeUse fee_use(FeeMode mode, Effect effect) {
    FeeUse u;
    // This one case reads T but not Q.
    u.qty = !(mode == FeeMode::Turnover && effect == Effect::CloseOnlyToday);
    if (mode == FeeMode::Turnover) {
        u.multiplier = true;
        u.open = effect == Effect::Open;
        u.today = effect != Effect::Open;
        u.close = effect == Effect::Close;
    } else {
        u.open = effect == Effect::Open;
        u.close = u.today = effect != Effect::Open;
    }
    u.today_qty = u.today;
    return u;
}

}  // namespace orvane::fees
