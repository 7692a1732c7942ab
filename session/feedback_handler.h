#pragma once
// The session's handler for media feedback arriving on the input channel: receiver
// statistics (type 8) and key-frame / reference-invalidation requests (type 7).
// Runs on the input receive thread; shares only SessionControl (atomics) and the RfiPolicy
// (its own lock) with the control reader and the frame loop.
#include <atomic>
#include <cstdint>
#include <string>

#include "core/clock.h"
#include "input/input_packet.h"
#include "session/rfi_policy.h"
#include "session/session_control.h"

namespace qv {

enum class FeedbackVerdict : uint8_t { Legacy = 0, Valid = 1, Invalid = 2 };

struct FeedbackClassification {
    FeedbackVerdict verdict = FeedbackVerdict::Legacy;
    std::string reason;  // empty unless Invalid
    uint32_t last_delivered = 0;
    uint32_t first_missing = 0;
    uint32_t last_missing = 0;
    uint8_t flags = 0;
    uint8_t attempt = 0;
};

// Pure: the seven well-formedness rules, checked in order; the first failing one names the reason.
FeedbackClassification classify_keyframe_request(const InputPacket& packet);

struct FeedbackCounters {
    std::atomic<uint64_t> requests{0};       // every type-7 packet
    std::atomic<uint64_t> valid{0};          // classified Valid
    std::atomic<uint64_t> idr_fallbacks{0};  // Valid ones answered by the fallback, suppressed included
};

// Receiver statistics keep precedence over a queued key frame for rtt + 400 ms (else 500 ms).
int64_t stats_keyframe_window(float rtt_ms);

class FeedbackHandler {
public:
    // All three outlive the handler (the session owns them).
    FeedbackHandler(SessionControl& control, RfiPolicy& policy, FeedbackCounters& counters,
                    MonotonicClock clock = monotonic_us);

    void operator()(const InputPacket& packet) { handle(packet); }
    void handle(const InputPacket& packet);

private:
    void on_statistics(const InputPacket& packet);
    void on_keyframe_request(const InputPacket& packet);

    SessionControl& control_;
    RfiPolicy& policy_;
    FeedbackCounters& counters_;
    MonotonicClock clock_;
};

// The status screen's link figures (frame loop, every statistics update): latency and loss
// from SessionControl when an rtt is known, stored without a revision bump. True when stored.
bool publish_link_figures(const SessionControl& control);

}  // namespace qv
