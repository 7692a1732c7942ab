#include "session/delay_trend.h"

#include <algorithm>
#include <cmath>

namespace qv {
namespace {

constexpr double kThresholdJitterShare = 2.5;  // the threshold, of the calm rise
constexpr double kQueueJitterShare = 4.0;      // the margin above the baseline, of the calm rise (per 1 s)
constexpr double kJitterWeight = 0.2;
constexpr double kSpikeShare = 4.0;  // a rise this far above the threshold teaches nothing about jitter
constexpr double kShortestIntervalS = 0.05;
constexpr double kStepShare = 0.2;            // a second rise below this share of the first is a step's tail
constexpr double kSurelyRisingShare = 3.0;    // ... unless it is this far above the threshold itself

}  // namespace

double DelayTrend::threshold_ms_per_s() const {
    return std::max(kMinThresholdMsPerS, kThresholdJitterShare * jitter_);
}

DelaySignal DelayTrend::add(int64_t at_us, double rtt_ms, bool lossy) {
    if (samples_++ == 0) {
        last_at_us_ = at_us;
        last_ms_ = baseline_ms_ = lowest_ms_ = rtt_ms;
        return signal_ = DelaySignal::Normal;
    }
    const double seconds = std::max(double(at_us - last_at_us_) / 1e6, kShortestIntervalS);
    const double rise = (rtt_ms - last_ms_) / seconds;
    const double previous_ms = last_ms_;
    last_at_us_ = at_us;
    last_ms_ = rtt_ms;
    const double threshold = threshold_ms_per_s();
    const double margin = std::max(kMinQueueMs, kQueueJitterShare * jitter_ * std::min(seconds, 1.0));
    const DelaySignal before = signal_;
    if (have_rise_) {
        // A queue that fills rises at a like pace sample after sample; a step rises once and the
        // next rise is a fraction of it.
        const double larger = std::max(rise, previous_rise_);
        trend_ = std::min(rise, previous_rise_);
        if (trend_ > 0 && trend_ < kStepShare * larger && trend_ < kSurelyRisingShare * threshold) trend_ = 0;
        const double fall = std::max(rise, previous_rise_);
        const bool standing = lossy && queue_ms() > kLossyStandingQueueMs + margin && rise > -threshold;
        if ((trend_ > threshold && queue_ms() > margin) || (standing && standing_before_))
            signal_ = DelaySignal::Overuse;
        else if (rise > threshold && queue_ms() > margin)
            signal_ = DelaySignal::Rising;
        else if (fall < -threshold)
            signal_ = DelaySignal::Underuse;
        else
            signal_ = DelaySignal::Normal;
    } else {
        trend_ = 0;
        signal_ = rise > threshold && queue_ms() > margin ? DelaySignal::Rising : DelaySignal::Normal;
    }
    standing_before_ = lossy && queue_ms() > kLossyStandingQueueMs + margin;
    previous_rise_ = rise;
    have_rise_ = true;
    const bool flat = std::abs(rise) <= threshold;
    // Jitter from calm samples only: a queue that fills or empties (after a back-off it falls
    // fast) is no jitter.
    if (signal_ == DelaySignal::Normal && before == DelaySignal::Normal && rise >= -threshold &&
        std::abs(rise) < kSpikeShare * threshold)
        jitter_ += kJitterWeight * (std::abs(rise) - jitter_);
    // A level that held for an interval is the link's own; a lower one always is.
    if (flat && !lossy && signal_ == DelaySignal::Normal) baseline_ms_ = std::min(previous_ms, rtt_ms);
    baseline_ms_ = std::min(baseline_ms_, rtt_ms);
    lowest_ms_ = std::min(lowest_ms_, rtt_ms);
    return signal_;
}

}  // namespace qv
