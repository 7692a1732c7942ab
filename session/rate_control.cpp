#include "session/rate_control.h"

#include <algorithm>
#include <cmath>

namespace qv {
namespace {

constexpr double kCruiseShare = 0.92;        // of the estimate, after a drain
constexpr double kCruiseShareHigh = 0.85;    // of an estimate that may be high
constexpr int64_t kHoldUs = 1'500'000;       // before probing again
constexpr int64_t kLongHoldUs = 2'500'000;   // after a probe that failed where the one before did
constexpr int64_t kLongestHoldUs = 3'000'000;
constexpr double kSameLimitShare = 0.15;     // estimates this close are the same limit
constexpr int64_t kOneEventUs = 1'000'000;   // a second overuse this soon is the same event...
constexpr double kSlowerShare = 0.95;        // ... unless the link turned out slower than estimated
constexpr int64_t kRecutAfterUs = 500'000;
// Growth: the start's ramp, far below or above the estimate, and near it (additive, in shares of
// the estimate per second, by the distance from it).
constexpr double kStartGrowth = 1.0;
constexpr double kFarBelowGrowth = 0.25;
constexpr double kFarAboveGrowth = 0.40;
constexpr double kNearBelowShare = 0.85;
constexpr double kNearAboveShare = 1.15;
constexpr double kNearSlowest = 0.01;   // of the estimate per second, at the estimate
constexpr double kNearSlopeBelow = 1.0;  // and this much more per share of distance below it
constexpr double kNearSlopeBelowHigh = 0.5;  // below an estimate that may be high
constexpr double kNearSlopeAbove = 2.0;  // or above it, where each clean second says more that the limit went
constexpr double kNearFastest = 0.08;    // at most, so one report's step never overshoots much
constexpr double kPastFailureShare = 1.05;  // of the rate the last overuse came at
// ... but no further than this share of the estimate: a late signal's rate can lie far above the
// link (the start's jump), and clean reports that far above the estimate say the limit went.
constexpr double kPastFailureReach = 1.3;
// An old limit is gone once the rate is this far above it and that much more was really sent.
constexpr double kForgetShare = 1.5;
constexpr double kSentForgetShare = 1.25;
constexpr double kAppLimitedShare = 1.5;  // more allowance than this over what is sent tells nothing

}  // namespace

RateControl::RateControl(double start_kbps, uint32_t ceiling_kbps, uint32_t floor_kbps, int64_t now_us)
    : rate_(start_kbps), ceiling_(ceiling_kbps), floor_(floor_kbps), since_us_(now_us) {
    set_rate(start_kbps);
}

void RateControl::enter(State s, int64_t now_us) {
    state_ = s;
    since_us_ = now_us;
}

void RateControl::set_rate(double kbps) { rate_ = std::clamp(kbps, floor_, ceiling_); }

void RateControl::set_limits(uint32_t ceiling_kbps, uint32_t floor_kbps, int64_t now_us) {
    (void)now_us;
    // At the old ceiling with no limit known: the link carried all that was asked, so the new one too.
    const bool at_ceiling = rate_ >= ceiling_ && estimate_ <= 0 && (state_ == State::Probe || state_ == State::Start);
    ceiling_ = ceiling_kbps;
    if (at_ceiling) rate_ = ceiling_;
    floor_ = std::min(double(floor_kbps), ceiling_);
    set_rate(rate_);
}

bool RateControl::overuse(double estimate_kbps, double share, int64_t now_us, bool upper_bound, bool late) {
    if (!(estimate_kbps > 0)) return false;
    if (state_ == State::Drain && now_us - since_us_ < kOneEventUs &&
        !(now_us - since_us_ >= kRecutAfterUs && estimate_kbps < kSlowerShare * estimate_))
        return false;
    undo_rate_ = rate_;
    undo_estimate_ = estimate_;
    undo_state_ = state_;
    // A probe that ends where the one before did: the limit stands, so the next waits longer.
    if (state_ == State::Probe && failed_estimate_ > 0 &&
        std::abs(estimate_kbps - failed_estimate_) <= kSameLimitShare * failed_estimate_)
        ++same_failures_;
    else if (state_ == State::Probe)
        same_failures_ = 0;
    failed_estimate_ = estimate_kbps;
    failed_rate_ = late ? rate_ : 0;
    estimate_ = estimate_kbps;
    estimate_high_ = upper_bound;
    congested_before_ = true;
    set_rate(std::min(rate_, share * estimate_kbps));
    enter(State::Drain, now_us);
    return true;
}

void RateControl::refine_estimate(double kbps, bool at_least) {
    if (state_ != State::Drain || !(kbps > 0)) return;
    if (at_least && kbps <= estimate_) return;
    estimate_ = std::clamp(kbps, 0.5 * estimate_, 1.5 * estimate_);
    if (!at_least) estimate_high_ = false;  // measured
    failed_estimate_ = estimate_;
}

void RateControl::drained(int64_t now_us) {
    if (state_ != State::Drain) return;
    // The drain went below the estimate; the estimate itself may lie above the ceiling.
    set_rate(std::max(rate_, (estimate_high_ ? kCruiseShareHigh : kCruiseShare) * estimate_));
    enter(State::Hold, now_us);
}

bool RateControl::probe_due(int64_t now_us) const {
    if (state_ == State::Start || state_ == State::Probe) return true;
    if (state_ != State::Hold) return false;
    const int64_t hold = same_failures_ >= 2 ? kLongestHoldUs : same_failures_ == 1 ? kLongHoldUs : kHoldUs;
    return now_us - since_us_ >= hold;
}

double RateControl::far_above_kbps() const {
    return std::max(kNearAboveShare * estimate_,
                    std::min(kPastFailureShare * failed_rate_, kPastFailureReach * estimate_));
}

double RateControl::growth_per_s() const {
    if (!congested_before_) return kStartGrowth;
    if (estimate_ <= 0 || rate_ >= far_above_kbps()) return kFarAboveGrowth;
    if (rate_ < kNearBelowShare * estimate_) return kFarBelowGrowth;
    const double distance = rate_ / estimate_ - 1.0;
    const double below = estimate_high_ ? kNearSlopeBelowHigh : kNearSlopeBelow;
    const double slope = distance < 0 ? -below * distance : kNearSlopeAbove * distance;
    return estimate_ * std::clamp(slope, kNearSlowest, kNearFastest) / rate_;
}

void RateControl::grow(double seconds, double sent_kbps, int64_t now_us) {
    if (state_ == State::Drain) return;
    if (state_ == State::Hold) {
        if (!probe_due(now_us)) return;
        enter(State::Probe, now_us);
    }
    if (sent_kbps > 0 && rate_ >= kAppLimitedShare * sent_kbps) return;  // a calm picture tests nothing
    const bool near = congested_before_ && estimate_ > 0 && rate_ >= kNearBelowShare * estimate_ &&
                      rate_ < far_above_kbps();
    const double growth = growth_per_s();
    if (near)
        set_rate(rate_ + growth * rate_ * seconds);  // additive: a share of the estimate per second
    else
        set_rate(rate_ * std::pow(1.0 + growth, seconds));
    if (estimate_ > 0 && rate_ >= kForgetShare * estimate_ && sent_kbps >= kSentForgetShare * estimate_) {
        estimate_ = 0;  // that limit has gone
        failed_estimate_ = 0;
        failed_rate_ = 0;
        same_failures_ = 0;
    }
}

void RateControl::back_to(double kbps, int64_t now_us) {
    if (state_ == State::Drain || !(kbps > 0)) return;
    // The queue began between where the link was fine and here: the limit lies about midway.
    const double limit = 0.5 * (kbps + rate_);
    if (failed_estimate_ > 0 && std::abs(limit - failed_estimate_) <= kSameLimitShare * failed_estimate_)
        ++same_failures_;
    else
        same_failures_ = 0;
    failed_estimate_ = limit;
    if (estimate_ <= 0 || limit < estimate_ * kNearAboveShare) estimate_ = limit;
    congested_before_ = true;
    set_rate(std::min(rate_, kbps));
    enter(State::Hold, now_us);
}

void RateControl::undo(int64_t now_us) {
    set_rate(std::max(rate_, undo_rate_));
    estimate_ = undo_estimate_;
    enter(undo_state_ == State::Drain ? State::Hold : undo_state_, now_us);
}

void RateControl::decay(double factor, double lowest_kbps, int64_t now_us) {
    if (estimate_ <= 0) estimate_ = rate_;
    set_rate(std::max(rate_ * factor, lowest_kbps));
    if (state_ != State::Drain) enter(State::Hold, now_us);
}

const char* rate_state_text(RateControl::State state) {
    switch (state) {
        case RateControl::State::Start: return "start";
        case RateControl::State::Drain: return "drain";
        case RateControl::State::Hold: return "hold";
        case RateControl::State::Probe: return "probe";
    }
    return "?";
}

}  // namespace qv
