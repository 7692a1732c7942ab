#pragma once
// The adaptive bitrate: what the link carries now, between the launcher's bitrate (the ceiling,
// never exceeded) and a floor that keeps the picture usable. Pure: it is fed what the session
// sees at each frame-loop turn and a monotonic time, and answers the bitrate to encode at.
//
// Two kinds of evidence, as the real-time media controllers use them:
// - queueing delay, and its trend: the local send path's own delay (a frame's last datagram
//   from the socket to the wire, every frame, with no feedback delay) and the launcher's round
//   trip above its lowest; a queue that grows means the link is full, one that shrinks (after a
//   key frame) does not;
// - loss in the launcher's receiver statistics. Loss that comes with a queue, or that goes away
//   when the rate goes down, is congestion; loss that stays when the rate goes down is the
//   link's own (radio, a lossy hop): the rate goes back up and that loss level is tolerated, so
//   a lossy but wide link keeps its rate (the repair packets cover one loss in eight).
//
// Phases: at the ceiling until the link says otherwise; on congestion the rate drops below the
// capacity the link showed, so the queue drains; it then cruises at 90 % of that capacity and
// after a while probes upwards, slowly near the known capacity and faster once above it (the
// limit has gone), back to the ceiling. Reports that stop arriving freeze the probing and, after
// a while, lower the rate step by step.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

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
    enum class Phase { Ceiling, Drain, Cruise, Probe };
    // Why the rate last changed, for the log.
    enum class Cause {
        None,
        LocalQueue,      // the local send path's queue grew
        LocalDrops,      // a local queue dropped datagrams
        RemoteDelay,     // the launcher's round trip grew
        RemoteLoss,      // the launcher lost datagrams, with the rate
        RandomLoss,      // loss that stayed at a lower rate: back up, and tolerated from now on
        Probe,           // no congestion: probing upwards
        Ceiling,         // the launcher's bitrate changed
        FeedbackLost,    // the launcher's statistics stopped
    };

    static constexpr double kFloorShare = 1.0 / 8.0;  // of the ceiling
    static constexpr uint32_t kMinFloorKbps = 200;    // the session's lowest bitrate

    BitrateController(uint32_t ceiling_kbps, int64_t now_us);

    // The launcher's bitrate from a set_settings (after the session's clamp): the new ceiling.
    void set_ceiling(uint32_t kbps, int64_t now_us);
    // One frame-loop turn; returns the bitrate to encode at (kbit/s).
    uint32_t update(const RateSignals& signals, int64_t now_us);

    uint32_t target_kbps() const { return uint32_t(rate_kbps_ + 0.5); }
    uint32_t ceiling_kbps() const { return ceiling_kbps_; }
    uint32_t floor_kbps() const { return floor_kbps_; }
    // The link's capacity in encoded kbit/s as last measured at a congestion, 0 when none is known.
    uint32_t link_estimate_kbps() const { return uint32_t(link_kbps_ + 0.5); }
    Cause last_cause() const { return cause_; }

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
    void judge_report(const RateSignals& s, int64_t now_us);
    void congestion(Cause cause, double link_kbps, int64_t now_us);
    void step_phase(int64_t now_us);
    void probe(int64_t now_us);
    void feedback_timeout(int64_t now_us);
    double wire_to_encoded(double wire_kbps) const;
    void set_rate(double kbps, Cause cause);

    uint32_t ceiling_kbps_;
    uint32_t floor_kbps_;
    double rate_kbps_;
    double link_kbps_ = 0;  // 0: no capacity known
    Phase phase_ = Phase::Ceiling;
    Cause cause_ = Cause::None;
    int64_t phase_since_us_;
    int64_t last_step_us_;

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

    // The launcher's statistics.
    int64_t last_report_us_ = 0;
    int64_t report_window_start_us_ = 0;  // reports are judged over at least kMinReportWindowUs
    double window_loss_weight_ = 0;
    double window_loss_sum_ = 0;
    bool last_report_clean_ = false;
    bool probe_failed_again_ = false;
    double failed_probe_link_kbps_ = 0;
    double base_loss_pct_ = 0;
    std::deque<Sample> rtts_;  // for the lowest round trip
    double last_queue_ms_ = -1;
    double rtt_spread_ms_ = 0;  // smoothed change between two round trips: the link's jitter
    double previous_rtt_ms_ = 0;
    bool drain_remote_ = false;
    int64_t last_local_congestion_us_ = 0;  // the drain ends on the launcher's word, not on the local queue
    uint64_t encoded_at_window_start_ = 0;
    uint64_t encoded_total_ = 0;
    // A back-off for loss alone, on trial: the rate and the loss before it.
    bool loss_trial_ = false;
    double trial_rate_kbps_ = 0;
    double trial_link_kbps_ = 0;
    Phase trial_phase_ = Phase::Ceiling;
    double trial_loss_pct_ = 0;
    int64_t trial_since_us_ = 0;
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

}  // namespace qv
