#pragma once
// The adaptive bitrate's state machine: what to encode at, given the congestion signals the
// detectors give. Pure: fed signals and a monotonic time.
//
//   start ──(first overuse)──▶ drain ──(queue gone)──▶ hold ──(a while)──▶ probe ──▶ … ceiling
//     ▲ fast ramp                 ▲ once per event             │ overuse                  │
//     └── a safe share            └────────────────────────────┴──────────────────────────┘
//
// On overuse the rate goes to a share of the estimate of what the link carries (the caller's
// honest estimate: what got through while no queue grew), once per event. After the drain it
// holds just below that estimate, then probes: additively near the last congestion point,
// faster the longer that point holds no congestion, and multiplicatively far from it (far below
// after a deep cut, far above where the old limit has gone).
#include <cstdint>

namespace qv {

class RateControl {
public:
    enum class State { Start, Drain, Hold, Probe };

    RateControl(double start_kbps, uint32_t ceiling_kbps, uint32_t floor_kbps, int64_t now_us);

    // The launcher's bitrate changed: the new ceiling (and floor); the estimate of the link stays.
    void set_limits(uint32_t ceiling_kbps, uint32_t floor_kbps, int64_t now_us);
    // Overuse: `estimate_kbps` is what the link carries, `share` of it the rate to drain at;
    // `upper_bound`: the estimate may be high (taken from loss, whose report a filling queue
    // makes look smaller), so the hold after the drain stays further below it; `late`: the signal
    // came a report after the queue began (a link further on), so quick probing waits until past
    // this rate. False when this is the event already being answered.
    bool overuse(double estimate_kbps, double share, int64_t now_us, bool upper_bound = false, bool late = false);
    // While draining: the link carried `kbps`, measured as the queue emptied (at the link's pace);
    // `at_least`: the queue may have emptied before the measurement ended, so the link carries
    // no less than that.
    void refine_estimate(double kbps, bool at_least);
    // The queue of the last event is gone: hold just below the estimate, then probe.
    void drained(int64_t now_us);
    // Grow for `seconds` (the caller has fresh evidence that the link took the rate so far).
    // `sent_kbps`: what the encoder really sent (a calm picture sends less than it may).
    void grow(double seconds, double sent_kbps, int64_t now_us);
    // A queue may be starting to grow: no higher than `kbps` (where the link was last fine), and
    // hold. No estimate is taken: the next sample tells whether it was congestion.
    void back_to(double kbps, int64_t now_us);
    // The last cut was no congestion (the link's own loss): back to the rate and estimate before it.
    void undo(int64_t now_us);
    // The launcher's statistics stopped: a lower rate, not below `lowest_kbps`; probing waits.
    void decay(double factor, double lowest_kbps, int64_t now_us);

    double rate_kbps() const { return rate_; }
    // What the link carried at its last congestion; 0: none known.
    double estimate_kbps() const { return estimate_; }
    State state() const { return state_; }
    int64_t state_since_us() const { return since_us_; }
    // Hold is over: probing may start.
    bool probe_due(int64_t now_us) const;
    // Growth per second at the rate now (shares; additive near the estimate is its equivalent).
    double growth_per_s() const;
    // Where probing turns multiplicative: well past the estimate and past where it failed last
    // (that rate no further than a share of the estimate counts).
    double far_above_kbps() const;

private:
    void enter(State s, int64_t now_us);
    void set_rate(double kbps);

    double rate_;
    double ceiling_, floor_;
    double estimate_ = 0;
    bool estimate_high_ = false;  // taken from loss: may be high
    State state_ = State::Start;
    int64_t since_us_;
    bool congested_before_ = false;
    double failed_estimate_ = 0;  // the estimate of the event before, for the hold after a failed probe
    double failed_rate_ = 0;      // the rate the last overuse came at: the quick probing starts past it
    int same_failures_ = 0;
    // Before the last cut, for undo.
    double undo_rate_ = 0, undo_estimate_ = 0;
    State undo_state_ = State::Start;
};

const char* rate_state_text(RateControl::State state);

}  // namespace qv
