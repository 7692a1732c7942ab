#pragma once
// The adaptive bitrate: what the link carries now, between the launcher's bitrate (the ceiling,
// never exceeded) and a floor in kbit/s. Pure: it is fed what the session sees at each
// frame-loop turn and a monotonic time, and answers the bitrate to encode at.
//
// Detectors turn the evidence into congestion signals, and a rate state machine (RateControl)
// turns those into a rate:
// - the local send path's own delay (a frame's last datagram from the socket to the wire, every
//   frame, with no feedback delay) and what a local queue dropped: a full uplink on this PC;
// - the trend of the launcher's round trip (DelayTrend): a queue that grows further on, told
//   apart from a new path whose delay steps up once and stays;
// - loss in the launcher's statistics (LossDetector): a full queue further on when no round trip
//   shows it, held or backed off from by its size. Loss that stays when the rate is cut, no
//   higher, is the link's own (radio, a lossy hop): the rate goes back and that loss level is
//   tolerated. Loss that grows at the lower rate is another flow filling the queue.
// Receiver statistics from the datagram and from the TCP "stats" message count alike.
// On overuse the rate goes to a share of an honest estimate of the capacity: what got through
// while no queue grew, not what was sent. The start is the last estimate for the same launcher
// when the caller knows one, else a safe share of the ceiling, then a quick ramp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "session/delay_trend.h"
#include "session/loss_detector.h"
#include "session/rate_control.h"

namespace qv {

// What the session saw up to one frame-loop turn. Counters run from the start of the session;
// the controller takes what changed since the turn before.
struct RateSignals {
    // The launcher's receiver statistics: how many arrived, and the latest one's figures.
    uint64_t reports = 0;
    float loss_pct = 0.0f;
    float rtt_ms = 0.0f;  // 0: the launcher measured none
    uint64_t keyframe_requests = 0;
    // Bytes handed to the video sender: the encoder's access units, and the datagrams they became.
    uint64_t encoded_bytes = 0;
    uint64_t wire_bytes = 0;
    // The local send path: how long a frame's last datagram waited before it left the machine
    // (one sample per frame, counted; 0 samples: not measured here), datagrams a local queue
    // dropped, and the rate at which a local queue drained (wire kbit/s, counted samples).
    uint64_t local_delay_samples = 0;
    double local_delay_ms = 0;
    uint64_t local_drops = 0;
    uint64_t local_capacity_samples = 0;
    double local_capacity_kbps = 0;
    // The video send thread: frames it still holds, and whole frames dropped behind it.
    size_t frames_in_flight = 0;
    size_t send_slots = 0;
    uint64_t frames_dropped = 0;
};

class BitrateController {
public:
    // Why the rate last changed, for the log.
    enum class Cause {
        None,
        LocalQueue,      // the local send path's queue grew
        LocalDrops,      // a local queue dropped datagrams
        RemoteDelay,     // the launcher's round trip grew, sample after sample
        RemoteLoss,      // the launcher lost datagrams, with the rate
        RandomLoss,      // loss that stayed at a lower rate: back up, and tolerated from now on
        Probe,           // no congestion: probing upwards
        Ceiling,         // the launcher's bitrate changed
        FeedbackLost,    // the launcher's statistics stopped
    };

    static constexpr uint32_t kFloorKbps = 1000;   // the lowest the adaptive bitrate goes
    static constexpr double kStartShare = 0.4;     // of the ceiling, when nothing is known of the link
    // The video's pacing on the wire, of the bitrate: while nothing is known of the link, and at
    // the least once it is (a probe must be able to send more than the link was found to carry).
    static constexpr double kPacingShare = 1.5;
    static constexpr double kLeastPacingShare = 1.1;

    // `start_kbps`: what the link carried for this launcher lately (0: unknown, start at a safe share).
    BitrateController(uint32_t ceiling_kbps, int64_t now_us, uint32_t start_kbps = 0);
    // Where such a controller starts.
    static uint32_t start_kbps_for(uint32_t ceiling_kbps, uint32_t remembered_kbps);

    // The launcher's bitrate from a set_settings (after the session's clamp): the new ceiling.
    void set_ceiling(uint32_t kbps, int64_t now_us);
    // One frame-loop turn; returns the bitrate to encode at (kbit/s).
    uint32_t update(const RateSignals& signals, int64_t now_us);

    uint32_t target_kbps() const { return uint32_t(rate_.rate_kbps() + 0.5); }
    uint32_t ceiling_kbps() const { return ceiling_kbps_; }
    uint32_t floor_kbps() const { return floor_kbps_; }
    // The link's capacity in encoded kbit/s as last measured at a congestion, 0 when none is known.
    uint32_t link_estimate_kbps() const { return uint32_t(rate_.estimate_kbps() + 0.5); }
    // What the link was measured to carry on the wire (kbit/s: the estimate with the repair
    // packets, headers and tags it takes), 0 when nothing was.
    uint32_t link_capacity_wire_kbps() const;
    // The pacing rate on the wire (kbit/s) for the bitrate in use: kPacingShare x it while nothing
    // is known of the link, else what the link was measured to carry, never below
    // kLeastPacingShare x the bitrate's wire rate. Faster than the link, the datagrams would only
    // queue where it narrows, and a burst that overflows a short queue there loses a frame.
    uint32_t pacing_kbps(uint32_t bitrate_kbps) const;
    // What the link is known to carry now, for the next session with the same launcher: the
    // estimate, or the rate held without congestion.
    uint32_t carried_kbps() const;
    Cause last_cause() const { return cause_; }
    RateControl::State state() const { return rate_.state(); }
    const DelayTrend& delay_trend() const { return trend_; }
    const LossDetector& loss_detector() const { return loss_; }

private:
    struct Sample {
        int64_t at_us;
        double value;
    };
    // A counter's rate over the last second.
    class RateWindow {
    public:
        void add(int64_t at_us, uint64_t total);
        double kbps() const;

    private:
        std::deque<Sample> samples_;
    };

    void take_counters(const RateSignals& s, int64_t now_us);
    bool local_queue_congested(int64_t now_us) const;
    bool local_queue_seen(int64_t now_us) const;
    void take_report(const RateSignals& s, int64_t now_us);
    void judge_report(const RateSignals& s, int64_t now_us);
    void judge_trial(double loss, int64_t now_us);
    void congestion(Cause cause, double estimate_kbps, int64_t now_us, bool upper_bound = false);
    void step(int64_t now_us);
    void end_drain(int64_t now_us);
    void try_probe(int64_t now_us);
    void feedback_timeout(int64_t now_us);
    double wire_to_encoded(double wire_kbps) const;
    double wire_share() const;
    void set_cause(Cause cause) { cause_ = cause; }

    uint32_t ceiling_kbps_;
    uint32_t floor_kbps_;
    RateControl rate_;
    DelayTrend trend_;
    LossDetector loss_;
    Cause cause_ = Cause::None;
    int64_t last_step_us_;
    double last_raise_rate_ = 0;  // the rate before the last probe step
    int64_t last_raise_us_ = 0;

    // Counters of the turn before.
    uint64_t reports_seen_ = 0;
    uint64_t keyframe_requests_seen_ = 0;
    uint64_t local_delay_samples_seen_ = 0;
    uint64_t local_drops_seen_ = 0;
    uint64_t local_capacity_samples_seen_ = 0;
    uint64_t frames_dropped_seen_ = 0;

    RateWindow encoded_;
    RateWindow wire_;
    std::deque<Sample> local_delays_;  // the last 200 ms
    double local_capacity_kbps_ = 0;
    int64_t local_capacity_at_us_ = 0;
    int64_t hold_until_us_ = 0;  // no probing before this (a key-frame request, the sender behind)
    int64_t last_local_congestion_us_ = 0;
    bool drain_remote_ = false;

    // The launcher's statistics, pooled over at least kMinReportWindowUs.
    int64_t last_report_us_ = 0;
    int64_t report_window_start_us_ = 0;
    double window_loss_weight_ = 0;
    double window_loss_sum_ = 0;
    uint64_t encoded_at_window_start_ = 0;
    uint64_t encoded_total_ = 0;
    double rate_at_window_start_ = 0;
    bool last_report_clean_ = false;
    double last_clean_sent_kbps_ = 0;  // what a window without loss or a growing queue carried
    // A back-off for loss alone, on trial.
    bool loss_trial_ = false;
    double trial_loss_pct_ = 0;
    int64_t trial_since_us_ = 0;
    double confirmed_limit_kbps_ = 0;  // a trial found congestion at about this rate
    // Statistics that stopped.
    int64_t last_decay_us_ = 0;
    double rate_before_silence_kbps_ = 0;
};

const char* bitrate_cause_text(BitrateController::Cause cause);

// Whether a new target is worth handing to the encoder: small steps are left out, and a backend
// whose every change costs a key frame changes seldom (at most once a second, 10 % or more). A
// bitrate above the ceiling always comes down: the ceiling is never exceeded.
bool bitrate_change_worth_it(uint32_t applied_kbps, uint32_t target_kbps, uint32_t ceiling_kbps,
                             bool change_costs_keyframe, std::chrono::microseconds since_last_change);

// For a backend whose change costs a key frame or a re-open: the bitrate moves between a few
// levels (shares of the ceiling, down to the floor) instead of following every target. It goes
// down to the highest level at or below the target as soon as the target falls below the level
// in use (at most once a second, at once above the ceiling), and up one level only when the
// target has stayed 10 % above the next one for kLevelUpAfter. Returns the bitrate to apply
// (`applied_kbps` when nothing changes).
inline constexpr double kBitrateLevels[] = {1.0, 0.8, 0.6, 0.45, 0.33, 0.25, 0.18, 0.12};
inline constexpr std::chrono::seconds kLevelUpAfter{4};
uint32_t bitrate_level_for(uint32_t applied_kbps, uint32_t target_kbps, uint32_t ceiling_kbps, uint32_t floor_kbps,
                           std::chrono::microseconds since_last_change, std::chrono::microseconds target_above_since);
// The level just above `applied_kbps` (itself at the ceiling).
uint32_t next_bitrate_level(uint32_t applied_kbps, uint32_t ceiling_kbps);

// What a picture of this size and rate needs to look right, roughly (about 5 Mbit/s for
// 1920x1080@60 in H.264, scaled by pixels per second): the adaptive bitrate says so below it.
uint32_t picture_needs_kbps(uint32_t width, uint32_t height, uint32_t fps);

}  // namespace qv
