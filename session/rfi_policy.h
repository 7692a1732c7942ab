#pragma once
// Reference-frame-invalidation policy of one session, behind its own mutex (the feedback
// lock). No encoder backend can invalidate references, so every valid invalidation request
// is answered by a key frame through a rate-limited fallback.
#include <cstdint>
#include <mutex>

namespace qv {

namespace rfi {
// Bit 0 of the handshake's capability mask: reference-frame invalidation.
inline constexpr uint32_t kCapRfi = 1;
// The capabilities the agent offers in the handshake: none, since no encoder backend can
// invalidate references (the granted mask is client caps & agent caps & 3).
inline constexpr uint32_t kAgentCaps = 0;
}  // namespace rfi

class RfiPolicy {
public:
    static constexpr uint64_t kFallbackIntervalUs = 1'000'000;

    explicit RfiPolicy(bool enabled = false) : enabled_(enabled) {}

    // Once after the encoder has started: the backend cannot invalidate references.
    void apply_backend_gate(bool backend_supports = false);
    // A valid invalidation request at `now_us`: true when the fallback may ask for a key
    // frame now (and records the time), false inside the one-second spacing.
    bool take_fallback(int64_t now_us);

    bool enabled() const { return enabled_; }  // fixed at construction
    bool backend_supports() const;

private:
    mutable std::mutex mutex_;
    const bool enabled_;
    bool backend_supports_ = false;
    int64_t last_fallback_us_ = 0;  // 0 = never
};

}  // namespace qv
