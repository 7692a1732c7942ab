#pragma once
// Turns key-frame requests into forced key frames, at most one per second. A request that
// meets the limit waits (it is not lost); any key frame leaving the encoder answers it.
#include <cstdint>

namespace qv {

class KeyframeGate {
public:
    static constexpr int64_t kMinSpacingNs = 1'000'000'000;

    // One frame-loop turn: `requested` is what the turn took out of the shared request flag.
    // True when this turn must force a key frame.
    bool poll(bool requested, int64_t now_ns);
    // A key frame (forced or periodic) left the encoder.
    void keyframe_produced() { pending_ = false; }

    bool pending() const { return pending_; }
    uint64_t forced_keyframes() const { return forced_; }

private:
    bool pending_ = false;
    int64_t last_forced_ns_ = 0;
    uint64_t forced_ = 0;
};

}  // namespace qv
