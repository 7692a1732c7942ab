#include "session/loss_detector.h"

#include <algorithm>

namespace qv {

LossSignal LossDetector::add(double loss_pct, bool rate_rose) {
    excess_ = loss_pct - base_;
    const bool grew = rate_rose && excess_ >= kGrewPct && previous_pct_ - base_ < kGrewPct &&
                      loss_pct - previous_pct_ >= kGrewPct;
    previous_pct_ = loss_pct;
    if (grew)
        signal_ = LossSignal::Overuse;
    else if (excess_ < kFewPct)
        signal_ = LossSignal::None;
    else if (excess_ <= kManyPct)
        signal_ = rate_rose || held_ + 1 >= kHeldReports ? LossSignal::Overuse : LossSignal::Hold;
    else
        signal_ = LossSignal::Overuse;
    held_ = signal_ == LossSignal::Hold ? held_ + 1 : 0;
    return signal_;
}

void LossDetector::learn_link_loss(double loss_pct) { base_ = std::max(base_, loss_pct); }

}  // namespace qv
