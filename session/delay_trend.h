#pragma once
// Overuse from the trend of the launcher's round trip, not from its height: a queue that fills
// makes each round trip longer than the one before, while a new path (a route change, a Wi-Fi
// roam) adds delay once and then stays flat. Pure: fed round-trip samples and their times.
//
// The trend is the smaller of the last two rises (ms per second): a queue that grows shows two
// in a row, a step shows one. It counts as overuse above an adaptive threshold that follows the
// link's own jitter (the usual size of a rise on calm samples; spikes are left out of it, as the
// established real-time controllers do), with the round trip also above its baseline by a margin
// that grows with that jitter. The baseline is the round trip the link has when no queue grows:
// it follows a step once the step has stayed flat for one interval, and falls at once.
#include <cstdint>

namespace qv {

// Rising: one rise above the threshold, the queue above its margin — a queue that starts to
// grow, or a new path; the next sample tells (Overuse when it rises again).
enum class DelaySignal { Normal, Rising, Overuse, Underuse };

class DelayTrend {
public:
    static constexpr double kMinThresholdMsPerS = 5.0;
    static constexpr double kMinQueueMs = 12.0;
    // A queue this far above the baseline on two reports in a row, not falling, with loss in
    // both, is overuse whatever its trend: a full queue drops what overflows it, while a new path
    // loses nothing (and a flat round trip without loss becomes the baseline).
    static constexpr double kLossyStandingQueueMs = 20.0;
    // What the jitter is taken to be until calm samples say: a link is not trusted to be quiet.
    static constexpr double kFirstJitterMsPerS = 6.0;

    // One round trip (ms) at a monotonic time; the signal it gives. `lossy`: the same report lost
    // datagrams, so a flat but full queue is not taken for a new path.
    DelaySignal add(int64_t at_us, double rtt_ms, bool lossy = false);

    DelaySignal signal() const { return signal_; }
    bool has_samples() const { return samples_ > 0; }
    // The smaller of the last two rises, ms per second (0 before two).
    double trend_ms_per_s() const { return trend_; }
    double threshold_ms_per_s() const;
    // The last rise alone, ms per second.
    double last_rise_ms_per_s() const { return previous_rise_; }
    // How far the last round trip lies above the baseline.
    double queue_ms() const { return samples_ > 0 ? last_ms_ - baseline_ms_ : 0; }
    // The lowest round trip so far.
    double lowest_ms() const { return lowest_ms_; }
    double last_ms() const { return last_ms_; }
    // The usual size of a rise on calm samples (ms per second).
    double jitter_ms_per_s() const { return jitter_; }

private:
    uint64_t samples_ = 0;
    int64_t last_at_us_ = 0;
    double last_ms_ = 0;
    double baseline_ms_ = 0;
    double lowest_ms_ = 0;
    double previous_rise_ = 0;
    bool standing_before_ = false;
    bool have_rise_ = false;
    double trend_ = 0;
    double jitter_ = kFirstJitterMsPerS;
    DelaySignal signal_ = DelaySignal::Normal;
};

}  // namespace qv
